// Zones and time points: construction, zone conversion and calendar fields.
//
// Zones other than UTC and fixed offsets are the date library's time_zone
// objects, which live as long as the process; a Location only points at one.
// Every call into the library is wrapped so that none of its exceptions leave
// this unit: a failed lookup becomes an error value, a failed offset lookup
// counts as offset 0.
#include <sqlbridge/base/time.hpp>

#include <date/tz.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include <sqlbridge/base/calendar.hpp>

namespace sqlbridge::base {

struct Location::Impl {
  enum class Kind { kLocal, kFixed, kNamed };
  Kind kind;
  std::string name;
  int offset = 0;                       // kFixed, and kLocal without a zone
  const date::time_zone* tz = nullptr;  // kNamed, and kLocal when known
};

namespace {

using calendar::Int128;

// Unix seconds of 0001-01-01 00:00:00 UTC, the zero time point.
constexpr int64_t kZeroUnix = -62135596800;
// Unix seconds of 0001-01-01 and 10000-01-01. Outside this span the offset of
// a named zone is looked up at the same date shifted by whole 400-year cycles,
// which keeps the library's own year arithmetic within its range.
constexpr int64_t kTzLow = -62135596800;
constexpr int64_t kTzHigh = 253402300800;
constexpr int64_t kSecondsPer400Years = calendar::kDaysPer400Years * calendar::kSecondsPerDay;

// Start of 2037 and of 2038, UTC. The system's zone files list transitions
// only up to 2037; the library does not apply the zone's yearly rule after
// the last one, and would keep the standard offset for ever.
constexpr int64_t k2037 = 2114380800;
constexpr int64_t k2038 = 2145916800;

int64_t JanFirstUnix(int64_t year) {
  return static_cast<int64_t>(calendar::DaysFromCivil(year, 1)) * calendar::kSecondsPerDay;
}

bool IsLeap(int64_t year) { return std::chrono::year(static_cast<int>(year)).is_leap(); }

unsigned JanFirstWeekday(int64_t year) {
  return std::chrono::weekday(std::chrono::sys_days(std::chrono::days(calendar::DaysFromCivil(year, 1)))).c_encoding();
}

int ZoneOffset(const date::time_zone* tz, int64_t unix_sec) noexcept {
  if (unix_sec < kTzLow) {
    unix_sec = kTzLow;  // every zone keeps its earliest offset before its first transition
  } else if (unix_sec >= kTzHigh) {
    const int64_t cycles = (unix_sec - kTzHigh) / kSecondsPer400Years + 1;
    unix_sec -= cycles * kSecondsPer400Years;
  }
  try {
    auto info = tz->get_info(date::sys_seconds(std::chrono::seconds(unix_sec)));
    if (unix_sec >= k2038 && info.begin.time_since_epoch().count() >= k2037) {
      // The zone still changed its offset in the table's last year, so it
      // follows a yearly rule: read the offset at the same moment of a listed
      // year that has the same length and starts on the same weekday (every
      // such pair occurs within 2010..2037).
      const int64_t year = calendar::ToCivil(unix_sec, 0).year;
      for (int64_t y = 2010; y <= 2037; ++y) {
        if (IsLeap(y) == IsLeap(year) && JanFirstWeekday(y) == JanFirstWeekday(year)) {
          const int64_t mapped = unix_sec - JanFirstUnix(year) + JanFirstUnix(y);
          info = tz->get_info(date::sys_seconds(std::chrono::seconds(mapped)));
          break;
        }
      }
    }
    return static_cast<int>(info.offset.count());
  } catch (...) {
    return 0;
  }
}

const date::time_zone* FindZone(std::string_view name) noexcept {
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

// The process's local zone: the zone named by TZ when it is set to a known
// name (TZ set but empty means UTC), otherwise the system's configured zone,
// otherwise UTC. The location is always named "Local".
std::shared_ptr<const Location::Impl> MakeLocal() {
  auto impl = std::make_shared<Location::Impl>();
  impl->kind = Location::Impl::Kind::kLocal;
  impl->name = "Local";
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return impl;
    if (name != "UTC") impl->tz = FindZone(name);
    if (impl->tz != nullptr || name == "UTC") return impl;
  }
  try {
    impl->tz = date::current_zone();
  } catch (...) {
    impl->tz = nullptr;
  }
  return impl;
}

Int128 Clamp(Int128 v, Int128 lo, Int128 hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// ---- Location ----

Location Location::UTC() { return Location(); }

Location Location::Local() {
  static const Location local(MakeLocal());
  return local;
}

Location Location::Fixed(std::string name, int offset_seconds) {
  auto impl = std::make_shared<Impl>();
  impl->kind = Impl::Kind::kFixed;
  impl->name = std::move(name);
  impl->offset = offset_seconds;
  return Location(std::move(impl));
}

std::expected<Location, error> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  const date::time_zone* tz = FindZone(name);
  if (tz == nullptr) return Fail(New("unknown time zone " + std::string(name)));
  auto impl = std::make_shared<Impl>();
  impl->kind = Impl::Kind::kNamed;
  impl->name = std::string(name);
  impl->tz = tz;
  return Location(std::move(impl));
}

std::string Location::name() const { return impl_ ? impl_->name : std::string("UTC"); }

int Location::offset_at(int64_t unix_sec) const {
  if (!impl_) return 0;
  if (impl_->tz != nullptr) return ZoneOffset(impl_->tz, unix_sec);
  return impl_->offset;
}

bool Location::is_utc() const noexcept { return impl_ == nullptr; }

bool operator==(const Location& a, const Location& b) noexcept {
  if (a.impl_ == b.impl_) return true;
  if (!a.impl_ || !b.impl_) return false;
  const Location::Impl& x = *a.impl_;
  const Location::Impl& y = *b.impl_;
  if (x.kind != y.kind) return false;
  switch (x.kind) {
    case Location::Impl::Kind::kLocal: return true;
    case Location::Impl::Kind::kNamed: return x.tz == y.tz && x.name == y.name;
    case Location::Impl::Kind::kFixed: return x.offset == y.offset && x.name == y.name;
  }
  return false;
}

// ---- Time ----

Time::Time() noexcept : sec_(kZeroUnix), nsec_(0) {}

Time Time::Unix(int64_t sec, int64_t nsec, Location loc) {
  const Int128 total = static_cast<Int128>(sec) + calendar::FloorDiv(nsec, 1000000000);
  const Int128 s = Clamp(total, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  return Time(static_cast<int64_t>(s), static_cast<int32_t>(calendar::FloorMod(nsec, 1000000000)), std::move(loc));
}

Time Time::UnixMilli(int64_t msec, Location loc) {
  return Time(calendar::FloorDiv(msec, 1000), static_cast<int32_t>(calendar::FloorMod(msec, 1000) * 1000000),
              std::move(loc));
}

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec, Location loc) {
  // Carry every field into the next larger one, then count days and seconds
  // in 128 bits so that no input can overflow; the result saturates at the
  // ends of the int64_t range.
  const Int128 y = static_cast<Int128>(year) + calendar::FloorDiv(static_cast<int64_t>(month) - 1, 12);
  const int m = static_cast<int>(calendar::FloorMod(static_cast<int64_t>(month) - 1, 12)) + 1;
  constexpr Int128 kYearLimit = Int128(1) << 40;  // far beyond any int64_t second count
  const int64_t yc = static_cast<int64_t>(Clamp(y, -kYearLimit, kYearLimit));
  const Int128 days = calendar::DaysFromCivil(yc, static_cast<unsigned>(m)) + (static_cast<Int128>(day) - 1);
  const Int128 local = days * calendar::kSecondsPerDay + static_cast<Int128>(hour) * 3600 +
                       static_cast<Int128>(min) * 60 + sec + calendar::FloorDiv(nsec, 1000000000);
  const int32_t ns = static_cast<int32_t>(calendar::FloorMod(nsec, 1000000000));

  // The clock reading is local to `loc`: find the offset in force at that
  // reading. Around a transition the first guess may land on the other side;
  // a second lookup settles it (a reading inside a gap takes either side).
  constexpr Int128 kMin = std::numeric_limits<int64_t>::min();
  constexpr Int128 kMax = std::numeric_limits<int64_t>::max();
  const int64_t lc = static_cast<int64_t>(Clamp(local, kMin, kMax));
  const int off1 = loc.offset_at(lc);
  Int128 unix = local - off1;
  if (!loc.is_utc()) {
    const int off2 = loc.offset_at(static_cast<int64_t>(Clamp(unix, kMin, kMax)));
    if (off2 != off1) {
      const Int128 alt = local - off2;
      if (loc.offset_at(static_cast<int64_t>(Clamp(alt, kMin, kMax))) == off2) unix = alt;
    }
  }
  return Time(static_cast<int64_t>(Clamp(unix, kMin, kMax)), ns, std::move(loc));
}

Time Time::In(Location loc) const { return Time(sec_, nsec_, std::move(loc)); }

bool Time::IsZero() const noexcept { return sec_ == kZeroUnix && nsec_ == 0; }

int64_t Time::Year() const { return calendar::ToCivil(sec_, Offset()).year; }
int Time::Month() const { return calendar::ToCivil(sec_, Offset()).month; }
int Time::Day() const { return calendar::ToCivil(sec_, Offset()).day; }
int Time::Hour() const { return calendar::ToCivil(sec_, Offset()).hour; }
int Time::Minute() const { return calendar::ToCivil(sec_, Offset()).minute; }
int Time::Second() const { return calendar::ToCivil(sec_, Offset()).second; }
int Time::Offset() const { return loc_.offset_at(sec_); }

}  // namespace sqlbridge::base
