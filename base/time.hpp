// Time points with zones, and their text layouts.
//
// A Time is an instant at nanosecond precision (seconds since the Unix epoch
// plus nanoseconds) together with a Location, the zone in which its calendar
// fields are read. The range reaches far beyond 0001-01-01 and 9999-12-31.
// Zones come from the date library; this unit keeps no zone database of its own.
//
// Layouts use the reference-time notation: each element is the matching field
// of 2006-01-02 15:04:05 at offset -07:00, written as it should appear:
//   "2006" year, "01" month, "02" day, "15" hour (24h), "04" minute,
//   "05" second, ".999999999" (1 to 9 nines or zeros) fraction of a second,
//   "-07:00" numeric zone offset; a blank matches one or more blanks when
//   reading; every other character stands for itself.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>

namespace sqlbridge::base {

// The layout of date, blank, clock time and optional fraction of a second,
// which Time::FormatDateTime writes without scanning it.
inline constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05.999999999";
// Room for the longest text of kDateTimeLayout: a sign and twelve digits of
// year (the range of Time reaches the year 292277026596), fifteen characters
// of month to second, a dot and nine digits.
inline constexpr std::size_t kDateTimeTextMax = 40;

// A time zone: UTC, the process's local zone, a fixed offset with an optional
// name, or a named zone of the date library. Cheap to copy; immutable.
class Location {
 public:
  Location() = default;  // UTC

  static Location UTC();
  // The process's local zone, named "Local": the zone named by TZ when TZ is
  // set to a known zone name (set but empty: UTC), else the system's zone,
  // else UTC. Determined once, on the first call; safe from any thread.
  static Location Local();
  // A zone that is always `offset_seconds` east of UTC.
  static Location Fixed(std::string name, int offset_seconds);

  // Looks up a zone by name: "UTC", "Local", or an IANA name such as
  // "Europe/Berlin". Fails with a clear error for an unknown name.
  [[nodiscard]] static std::expected<Location, error> Load(std::string_view name);

  // The zone's name ("UTC", "Local", the IANA name, or the fixed zone's name).
  std::string name() const;

  // Offset east of UTC, in seconds, at the instant `unix_sec`. Named zones
  // keep following their yearly rule after the last year that the system's
  // zone files list; a lookup that the date library cannot answer gives 0.
  int offset_at(int64_t unix_sec) const;

  bool is_utc() const noexcept;

  // Same zone: both UTC, both Local, the same named zone, or fixed zones with
  // equal name and offset.
  friend bool operator==(const Location& a, const Location& b) noexcept;

  struct Impl;

 private:
  explicit Location(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;  // null means UTC
};

class Time {
 public:
  // The zero time point, 0001-01-01 00:00:00 UTC.
  Time() noexcept;

  // Seconds (and nanoseconds, which may be out of [0, 1e9) and are normalised)
  // since 1970-01-01 00:00:00 UTC, expressed in `loc`.
  static Time Unix(int64_t sec, int64_t nsec, Location loc = Location());
  // Milliseconds since the epoch, in `loc`.
  static Time UnixMilli(int64_t msec, Location loc = Location());

  // A calendar date and clock time in `loc`. Out-of-range fields are normalised
  // (day 0 is the last day of the previous month, February 31 is in March,
  // 25:00 is the next day's 01:00).
  static Time Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
                   Location loc = Location());

  // The same instant in another zone.
  Time In(Location loc) const;
  Time UTC() const { return In(Location::UTC()); }
  Time Local() const { return In(Location::Local()); }

  const Location& location() const noexcept { return loc_; }

  int64_t Unix() const noexcept { return sec_; }
  int32_t Nanosecond() const noexcept { return nsec_; }
  bool IsZero() const noexcept;

  // Calendar fields as read in the time's zone.
  int64_t Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Offset() const;  // seconds east of UTC in the time's zone

  // Instant comparison; the zones play no part.
  bool Equal(const Time& o) const noexcept { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const noexcept {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  // Same instant and same zone.
  friend bool operator==(const Time& a, const Time& b) noexcept { return a.Equal(b) && a.loc_ == b.loc_; }

  // The time's clock reading in its zone, written with `layout`.
  std::string Format(std::string_view layout) const;
  // Format(kDateTimeLayout), the same bytes, written into `buf` without an
  // allocation; the text is a view of `buf`.
  std::string_view FormatDateTime(char (&buf)[kDateTimeTextMax]) const;

 private:
  Time(int64_t sec, int32_t nsec, Location loc) : sec_(sec), nsec_(nsec), loc_(std::move(loc)) {}

  int64_t sec_;   // since the Unix epoch, UTC
  int32_t nsec_;  // [0, 1e9)
  Location loc_;
};

// Reads `text` with `layout`. The whole text must match. A clock time without
// an offset element is taken as UTC; one with an offset gives a fixed zone of
// that offset without a name (UTC when the offset is zero).
//
// Reading rules: "2006" takes exactly four digits; "01" two digits 01..12;
// "02" two digits 00..31, and the date is then normalised (day 00 is the last
// day of the month before, February 31 falls in March); "15" one or two digits
// 0..23; "04" and "05" two digits 00..59. ".999999999" is optional: a dot
// followed by a digit takes the dot and at most nine digits (more digits are
// left over, so the match fails); ".000" (n zeros) needs a dot and exactly n
// digits. A "05" not followed by a fraction element still takes a dot and all
// the digits behind it; only the first nine count, the rest are ignored.
// "-07:00" takes a sign, two digits, ":" and two digits, with no range limit.
// Fails with a plain error describing where the text did not match.
// Safe for arbitrary bytes; nothing throws except allocation failure.
[[nodiscard]] std::expected<Time, error> Parse(std::string_view layout, std::string_view text);

// Parse without the error value, for callers that try several layouts in turn
// and only want the first that matches: allocates nothing except the zone of a
// non-zero offset. Never throws.
[[nodiscard]] std::optional<Time> TryParse(std::string_view layout, std::string_view text) noexcept;

}  // namespace sqlbridge::base
