// Calendar arithmetic shared by the time units (private to base/).
//
// Converts between day counts since 1970-01-01 and proleptic Gregorian dates
// for every year an int64_t can hold. The C++20 calendar types do the actual
// date arithmetic; their year type ends at +-32767, so dates are shifted by
// whole 400-year cycles (146097 days, which repeat the calendar exactly) into
// the range those types handle and shifted back afterwards.
#pragma once

#include <chrono>
#include <cstdint>

namespace sqlbridge::base::calendar {

__extension__ typedef __int128 Int128;  // NOLINT(modernize-use-using): __extension__ takes a typedef

inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr int64_t kDaysPer400Years = 146097;

// Floor division and the matching non-negative remainder (b > 0).
constexpr int64_t FloorDiv(int64_t a, int64_t b) noexcept {
  int64_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}
constexpr int64_t FloorMod(int64_t a, int64_t b) noexcept {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}
constexpr Int128 FloorDiv128(Int128 a, Int128 b) noexcept {
  Int128 q = a / b;
  return (a % b < 0) ? q - 1 : q;
}

// Days since 1970-01-01 of the first day of `month` (1..12) in `year`.
inline Int128 DaysFromCivil(int64_t year, unsigned month) noexcept {
  const int64_t cycles = FloorDiv(year, 400);
  const int64_t y = year - cycles * 400;  // [0, 400)
  const auto d =
      std::chrono::sys_days(std::chrono::year(static_cast<int>(y)) / std::chrono::month(month) / std::chrono::day(1));
  return static_cast<Int128>(d.time_since_epoch().count()) + static_cast<Int128>(cycles) * kDaysPer400Years;
}

// A calendar date and clock time.
struct Civil {
  int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
};

// The calendar reading of `unix_sec` seen at `offset` seconds east of UTC.
inline Civil ToCivil(int64_t unix_sec, int offset) noexcept {
  // Within +-2^62 seconds the sums below fit 64 bits, whose divisions by
  // constants are cheap; beyond, they are counted in 128.
  constexpr int64_t kNarrow = int64_t{1} << 62;
  int secs;
  int64_t cycles;  // whole 400-year cycles since 1970
  int64_t rem;     // days into the cycle, [0, 146097)
  if (unix_sec > -kNarrow && unix_sec < kNarrow) {
    const int64_t local = unix_sec + offset;
    const int64_t days = FloorDiv(local, kSecondsPerDay);
    secs = static_cast<int>(local - days * kSecondsPerDay);
    cycles = FloorDiv(days, kDaysPer400Years);
    rem = days - cycles * kDaysPer400Years;
  } else {
    const Int128 local = static_cast<Int128>(unix_sec) + offset;
    const Int128 days = FloorDiv128(local, kSecondsPerDay);
    secs = static_cast<int>(local - days * kSecondsPerDay);
    const Int128 wide = FloorDiv128(days, kDaysPer400Years);
    cycles = static_cast<int64_t>(wide);
    rem = static_cast<int64_t>(days - wide * kDaysPer400Years);
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(rem))};
  Civil c;
  c.year = static_cast<int64_t>(static_cast<int>(ymd.year()) + cycles * 400);
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  return c;
}

}  // namespace sqlbridge::base::calendar
