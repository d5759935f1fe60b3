// Tests of time points, zones and layouts: construction and normalisation,
// zone conversion, writing with layouts, and reading the eight stored layouts.
#include <sqlbridge/base/time.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using base::Location;
using base::Time;

// Tests below compare times through their text in this layout. Its fraction drops trailing zeros
// and disappears when it is zero, so 500000000 ns is written as ".5" and a whole second gets no
// dot, yet no nanosecond is ever lost. Two different instants in the same zone thus never share a
// text.
constexpr const char* kLayout0 = "2006-01-02 15:04:05.999999999";

// The driver's stored layouts, in the order it tries them.
const std::array<const char*, 8> kStored = {
    "2006-01-02 15:04:05.999999999",
    "2006-01-02T15:04:05.999999999",
    "2006-01-02 15:04:05",
    "2006-01-02T15:04:05",
    "2006-01-02 15:04",
    "2006-01-02T15:04",
    "2006-01-02",
    "2006-01-02 15:04:05-07:00",
};

// Index of the first stored layout that reads `text`, or -1; `out` gets its time.
int FirstLayout(const std::string& text, Time* out) {
  // The first match wins, so the order of kStored decides the index: "2014-06-04 14:06:34" stops
  // at 0, although layout 2 has the same fields.
  for (size_t i = 0; i < kStored.size(); ++i) {
    auto r = base::Parse(kStored[i], text);
    // Both parsers run on each layout that is tried. They must agree on whether the text is
    // readable and, if it is, on the time.
    auto q = base::TryParse(kStored[i], text);
    EXPECT_EQ(r.has_value(), q.has_value()) << kStored[i];
    if (r) {
      EXPECT_TRUE(*r == *q);
      *out = *r;
      return static_cast<int>(i);
    }
  }
  // Nothing has been written to `out` here, so a caller must not use it after -1.
  return -1;
}

// A default-constructed time is midnight UTC on 1 January of year 1, which lies 62135596800
// seconds before the Unix epoch. The epoch itself is therefore not the zero value, and a single
// nanosecond past the start of year 1 is enough to leave it.
TEST(Time, ZeroValue) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_TRUE(t.location().is_utc());
  EXPECT_EQ(t.Unix(), -62135596800);
  EXPECT_EQ(t.Format(kLayout0), "0001-01-01 00:00:00");
  EXPECT_TRUE(Time::Date(1, 1, 1, 0, 0, 0, 0).IsZero());
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
  EXPECT_FALSE(Time::Date(1, 1, 1, 0, 0, 0, 1).IsZero());
}

TEST(Time, FormatFraction) {
  struct Case {
    int64_t nsec;
    const char* layout;
    const char* want;
  };
  // Nines give a fraction of up to that many digits with trailing zeros removed, while zeros give
  // a fixed width. Digits beyond the width are cut, not rounded: 123456789 ns under ".999" gives
  // ".123".
  const Case cases[] = {
      {0, kLayout0, "2006-01-02 15:04:05"},
      {500000000, kLayout0, "2006-01-02 15:04:05.5"},
      {1, kLayout0, "2006-01-02 15:04:05.000000001"},
      {123450000, kLayout0, "2006-01-02 15:04:05.12345"},
      {999999999, kLayout0, "2006-01-02 15:04:05.999999999"},
      {123456789, "05.999", "05.123"},  // shorter fractions truncate
      {100000000, "05.999", "05.1"},
      {0, "05.000", "05.000"},  // zeros: always that many digits
      {120000000, "05.000000", "05.120000"},
      {5, "05.9999999999", "05.9999999999"},  // ten nines are plain text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Time::Date(2006, 1, 2, 15, 4, 5, c.nsec).Format(c.layout), c.want);
  }
}

TEST(Time, FormatYear) {
  struct Case {
    int64_t year;
    const char* want;
  };
  // A year is padded to at least four digits and is never shortened. The sign is not counted in
  // the width, so -1 becomes "-0001" and -12345 keeps its five digits.
  const Case cases[] = {
      {0, "0000-01-01"},    {42, "0042-01-01"},     {999, "0999-01-01"},
      {9999, "9999-01-01"}, {10000, "10000-01-01"}, {123456, "123456-01-01"},
      {-1, "-0001-01-01"},  {-42, "-0042-01-01"},   {-12345, "-12345-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Time t = Time::Date(c.year, 1, 1, 0, 0, 0, 0);
    EXPECT_EQ(t.Format("2006-01-02"), c.want);
    EXPECT_EQ(t.Year(), c.year);
  }
}

TEST(Time, FormatElementsAndLiterals) {
  // The clock reading 15:04:05 belongs to the zone seven hours west of UTC, so the same instant is
  // 22:04:05 in UTC. At +05:30 it is 27:34, that is 03:34 on the next day.
  const Time t = Time::Date(2006, 1, 2, 15, 4, 5, 0, Location::Fixed("MST", -7 * 3600));
  EXPECT_EQ(t.Format("2006-01-02T15:04:05-07:00"), "2006-01-02T15:04:05-07:00");
  EXPECT_EQ(t.UTC().Format("2006-01-02 15:04:05-07:00"), "2006-01-02 22:04:05+00:00");
  EXPECT_EQ(t.In(Location::Fixed("", 5 * 3600 + 1800)).Format("15:04 -07:00"), "03:34 +05:30");
  // Elements are found inside any surrounding text and the rest is copied. The time has the same
  // field values as the layout's elements, so the output equals the layout.
  EXPECT_EQ(t.Format("at 15h04, day 02 of 01 (2006)"), "at 15h04, day 02 of 01 (2006)");
  EXPECT_EQ(Time::Date(2006, 1, 2, 7, 8, 9, 0).Format("15:04:05"), "07:08:09");
  EXPECT_EQ(t.Format(""), "");
  EXPECT_EQ(t.Format("x.y.9"), "x.y");  // ".9" after any text is a fraction element, empty here
}

// FormatDateTime writes the stored layout without scanning it: byte for byte
// what the general formatter writes, over the fields' edges, zones, the whole
// range, and random instants.
TEST(Time, FormatDateTimeIsFormatOfTheStoredLayout) {
  EXPECT_EQ(base::kDateTimeLayout, kLayout0);
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // The fixed cases cover every fraction length class, years that need padding, a sign or more
  // than four digits, and both ends of the range. The last one moves the smallest second 99 hours
  // west, so its clock reading lies below what an int64_t count of seconds can hold.
  std::vector<Time> times = {
      Time(),
      Time::Unix(0, 0),
      Time::Date(2006, 1, 2, 15, 4, 5, 500000000, Location::Fixed("MST", -7 * 3600)),
      Time::Date(2006, 1, 2, 15, 4, 5, 1),
      Time::Date(2006, 12, 31, 23, 59, 59, 999999999),
      Time::Date(2006, 1, 2, 15, 4, 5, 123450000).In(Location::Fixed("", 5 * 3600 + 1800)),
      Time::Date(0, 1, 1, 0, 0, 0, 0),
      Time::Date(42, 2, 3, 4, 5, 6, 70000000),
      Time::Date(9999, 12, 31, 23, 59, 59, 0),
      Time::Date(10000, 1, 1, 0, 0, 0, 0),
      Time::Date(-1, 1, 1, 0, 0, 0, 100),
      Time::Date(-12345, 6, 7, 8, 9, 10, 0),
      Time::Unix(kMax, 999999999),
      Time::Unix(kMin, 999999999),
      Time::Unix(kMin, 0).In(Location::Fixed("", -99 * 3600)),
  };
  // The fixed seed gives the same instants on each run, so a failure can be repeated.
  std::mt19937_64 rng(2006);
  for (int n = 0; n < 3000; ++n) {
    // Instants near the present, across the four-digit years, and anywhere;
    // fractions whole, in milliseconds and in nanoseconds.
    const uint64_t r = rng();
    // The first range runs from 1970 into 2096. The second has 315537897600 seconds, the exact
    // length of years 1 to 9999, shifted to begin at the zero time. The third uses all 64 bits, so
    // negative and enormous years turn up as well.
    const int64_t sec = n % 3 == 0   ? static_cast<int64_t>(r % 4000000000)
                        : n % 3 == 1 ? static_cast<int64_t>(r % 315537897600) - 62135596800
                                     : static_cast<int64_t>(r);
    // The fraction's kind goes by n % 4 and the range by n % 3. As 3 and 4 share no factor, any
    // twelve consecutive rounds pair each range with each kind of fraction.
    const int64_t nsec = n % 4 == 0   ? 0
                         : n % 4 == 1 ? static_cast<int64_t>(rng() % 1000) * 1000000
                                      : static_cast<int64_t>(rng() % 1000000000);
    times.push_back(Time::Unix(sec, nsec));
  }
  for (const Time& t : times) {
    const std::string want = t.Format(kLayout0);
    SCOPED_TRACE(want);
    char buf[base::kDateTimeTextMax];
    const std::string_view got = t.FormatDateTime(buf);
    EXPECT_EQ(got, want);
    // The returned view must start at the caller's buffer, so its text is valid only as long as
    // that buffer is.
    EXPECT_EQ(got.data(), buf);
  }
  // The longest text there is fits the buffer.
  char buf[base::kDateTimeTextMax];
  // The smallest second falls in a negative year of twelve digits: 13 characters with the sign, 15
  // for the rest of the date and the clock, and 10 for the full fraction, 38 in all. The check
  // pins the buffer size to two more than that.
  EXPECT_EQ(Time::Unix(kMin, 999999999).FormatDateTime(buf).size(), base::kDateTimeTextMax - 2);
}

TEST(Time, UnixConstruction) {
  const Time t = Time::Unix(1400000000, 0);
  EXPECT_EQ(t.Format(kLayout0), "2014-05-13 16:53:20");
  EXPECT_TRUE(Time::UnixMilli(1400000000000).Equal(t));
  // A negative count of milliseconds reaches back before 1970.
  EXPECT_EQ(Time::UnixMilli(-100000000000).Format(kLayout0), "1966-10-31 14:13:20");

  struct Case {
    Time t;
    int64_t sec;
    int32_t nsec;
  };
  // Nanoseconds outside 0 to 999999999 are carried into the seconds, rounding down, so the stored
  // fraction is never negative. Five seconds less 2500000000 ns is 2.5 s, kept as second 2 plus
  // 500000000 ns; -1 ms becomes second -1 plus 999000000 ns.
  const Case cases[] = {
      {Time::Unix(0, -1), -1, 999999999},
      {Time::Unix(5, 2500000000), 7, 500000000},
      {Time::Unix(5, -2500000000), 2, 500000000},
      {Time::UnixMilli(-1), -1, 999000000},
      {Time::UnixMilli(1234), 1, 234000000},
      {Time::Date(1970, 1, 1, 0, 0, 0, -1), -1, 999999999},
      {Time::Date(2006, 1, 2, 15, 4, 5, 500000000, Location::Fixed("", -7 * 3600)), 1136239445, 500000000},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index serves as the label, since these cases carry no text of their own.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].t.Unix(), cases[i].sec);
    EXPECT_EQ(cases[i].t.Nanosecond(), cases[i].nsec);
  }
}

TEST(Time, DateRoundTripsThroughFields) {
  // The values sit on edges: the zero time, the second before the epoch, 29 February 2000
  // (951782400), and the last second of year 9999 next to the first of year 10000. The two largest
  // magnitudes lie well outside the years 0 to 9999.
  const int64_t secs[] = {-62135596800,  -1, 0, 951782400, 1136214245, 253402300799, 253402300800, -99999999999,
                          99999999999999};
  for (int64_t s : secs) {
    SCOPED_TRACE(s);
    const Time t = Time::Unix(s, 42);
    const Time back = Time::Date(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(), 42);
    // Equality with == needs the same zone as well as the same instant; both sides are in UTC
    // here.
    EXPECT_TRUE(back == t);
    const auto parsed = base::Parse(kLayout0, t.Format(kLayout0));
    // The year element reads exactly four digits. For "10000-01-01" it takes "1000" and then finds
    // "0" where the layout has "-"; a leading minus sign is refused as well.
    if (t.Year() >= 0 && t.Year() <= 9999) {
      ASSERT_OK(parsed);
      EXPECT_TRUE(*parsed == t);
    } else {
      EXPECT_FALSE(parsed.has_value());  // such years are written but never read back
    }
  }
}

TEST(Time, ExtremesDoNotOverflow) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  for (int64_t s : {kMax, kMin}) {
    const Time t = Time::Unix(s, 999999999);
    EXPECT_FALSE(t.Format(kLayout0).empty());
    // Changing the zone must leave the stored second alone, even when the shifted clock reading
    // would pass the largest int64_t.
    EXPECT_EQ(t.In(Location::Fixed("", 99 * 3600)).Unix(), s);
  }
  EXPECT_EQ(Time::Unix(kMax, 2000000000).Unix(), kMax);  // saturates
  // A year far beyond the range is clamped to the nearest end instead of wrapping round to the
  // other sign.
  EXPECT_EQ(Time::Date(kMax, 1, 1, 0, 0, 0, 0).Unix(), kMax);
  EXPECT_EQ(Time::Date(kMin, 1, 1, 0, 0, 0, 0).Unix(), kMin);
  EXPECT_EQ(Time::Unix(kMax, 0).Year(), 292277026596);
}

TEST(Time, DateNormalises) {
  struct Case {
    Time t;
    const char* want;
  };
  // Out-of-range fields carry into the next larger one. Day 0 is the day before the 1st, so day 0
  // of March is the last of February, leap years included. Month 0 is December of the year before,
  // and month -11 is eleven months earlier still, January 2005. Day 400 of January 2006 is 365
  // days plus 35, and the 35th of January 2007 is 4 February.
  const Case cases[] = {
      {Time::Date(2006, 3, 0, 0, 0, 0, 0), "2006-02-28 00:00:00"},
      {Time::Date(2004, 3, 0, 0, 0, 0, 0), "2004-02-29 00:00:00"},
      {Time::Date(2006, 1, 0, 0, 0, 0, 0), "2005-12-31 00:00:00"},
      {Time::Date(2006, 2, 31, 0, 0, 0, 0), "2006-03-03 00:00:00"},
      {Time::Date(2014, 6, 31, 0, 0, 0, 0), "2014-07-01 00:00:00"},
      {Time::Date(2006, 1, 2, 25, 0, 0, 0), "2006-01-03 01:00:00"},
      {Time::Date(2006, 1, 2, 24, 0, 0, 0), "2006-01-03 00:00:00"},
      {Time::Date(2006, 13, 1, 0, 0, 0, 0), "2007-01-01 00:00:00"},
      {Time::Date(2006, 0, 1, 0, 0, 0, 0), "2005-12-01 00:00:00"},
      {Time::Date(2006, -11, 1, 0, 0, 0, 0), "2005-01-01 00:00:00"},
      {Time::Date(2006, 1, 1, 0, -1, 0, 0), "2005-12-31 23:59:00"},
      {Time::Date(2006, 1, 1, 0, 0, 59, 1500000000), "2006-01-01 00:01:00.5"},
      {Time::Date(2006, 1, 400, 0, 0, 0, 0), "2007-02-04 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.t.Format(kLayout0), c.want);
  }
}

TEST(Time, InKeepsInstant) {
  // Half an hour before midnight, so that a zone two hours east also changes the date.
  const Time t = Time::Date(2014, 6, 4, 23, 30, 0, 7);
  const Time east = t.In(Location::Fixed("", 2 * 3600));
  // Equal and <=> look at the instant alone, whereas == also compares the zone. Two times can
  // therefore be ordered as equal and still differ under ==, which matters to code that mixes
  // sorting with ==.
  EXPECT_TRUE(east.Equal(t));
  EXPECT_FALSE(east == t);  // other zone
  EXPECT_EQ(east <=> t, std::strong_ordering::equal);
  EXPECT_EQ(east.Format(kLayout0), "2014-06-05 01:30:00.000000007");
  EXPECT_EQ(east.Offset(), 7200);
  EXPECT_TRUE(east.UTC() == t);
  // The machine's own zone is unknown to the test, so only the instant can be checked.
  EXPECT_TRUE(t.Local().Equal(t));
  EXPECT_TRUE(Time::Unix(1, 0) < Time::Unix(1, 1));
  EXPECT_TRUE(Time::Unix(0, 999999999) < Time::Unix(1, 0));
}

TEST(Location, Basics) {
  EXPECT_TRUE(Location().is_utc());
  EXPECT_EQ(Location::UTC().name(), "UTC");
  EXPECT_EQ(Location::UTC().offset_at(0), 0);
  // The name stays "Local" whichever zone the machine is set to.
  EXPECT_EQ(Location::Local().name(), "Local");
  EXPECT_TRUE(Location::Local() == Location::Local());
  EXPECT_FALSE(Location::Local() == Location::UTC());
  // Fixed zones are equal when both name and offset match. A fixed zone with offset 0 is still not
  // UTC.
  EXPECT_TRUE(Location::Fixed("", 3600) == Location::Fixed("", 3600));
  EXPECT_FALSE(Location::Fixed("", 3600) == Location::Fixed("A", 3600));
  EXPECT_FALSE(Location::Fixed("", 3600) == Location::Fixed("", 7200));
  EXPECT_FALSE(Location::Fixed("", 0) == Location::UTC());
  // Offsets count seconds east, so a zone to the west is negative. A fixed zone gives the same
  // answer for any instant.
  EXPECT_EQ(Location::Fixed("X", -1800).offset_at(123), -1800);
}

TEST(Location, Load) {
  struct Case {
    const char* name;
    Location want;
  };
  const Case ok[] = {{"", Location::UTC()}, {"UTC", Location::UTC()}, {"Local", Location::Local()}};
  for (const Case& c : ok) {
    SCOPED_TRACE(c.name);
    auto r = Location::Load(c.name);
    ASSERT_OK(r);
    EXPECT_TRUE(*r == c.want);
  }
  // Names are matched exactly, without trimming or folding case, and a path that climbs out of the
  // zone directory is refused like an unknown name. The error repeats the name as it was given.
  const char* bad[] = {"No/Such_Zone", "../../etc/passwd", "utc", "Europe/", " UTC"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_FAILS_WITH(Location::Load(name), std::string("unknown time zone ") + name);
  }
}

TEST(Location, NamedZone) {
  auto berlin = Location::Load("Europe/Berlin");
  if (!berlin) GTEST_SKIP() << "zoneinfo lacks Europe/Berlin";
  EXPECT_EQ(berlin->name(), "Europe/Berlin");
  // Loading a name twice gives equal zones, but a fixed zone with the same name and the winter
  // offset is not equal to the loaded one.
  EXPECT_TRUE(*berlin == *Location::Load("Europe/Berlin"));
  EXPECT_FALSE(*berlin == Location::Fixed("Europe/Berlin", 3600));

  struct Case {
    Time utc;
    int offset;
    const char* local;
  };
  // Before standard time the offset was 3208 s, which is 53 min 28 s. The clock reading keeps the
  // 28 seconds, while the written offset has only hours and minutes and shows +00:53.
  const Case cases[] = {
      {Time::Date(2014, 7, 1, 10, 0, 0, 0), 7200, "2014-07-01 12:00:00+02:00"},
      {Time::Date(2014, 1, 1, 10, 0, 0, 0), 3600, "2014-01-01 11:00:00+01:00"},
      {Time::Date(1, 1, 1, 0, 0, 0, 0), 3208, "0001-01-01 00:53:28+00:53"},  // local mean time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    const Time t = c.utc.In(*berlin);
    EXPECT_EQ(t.Offset(), c.offset);
    EXPECT_EQ(t.Format("2006-01-02 15:04:05-07:00"), c.local);
    // A clock reading in the zone maps back to the same instant.
    EXPECT_TRUE(Time::Date(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(), 0, *berlin) == t);
  }
  // Summer and winter rules go on beyond the zone files' last listed year.
  struct Later {
    const char* zone;
    Time utc;
    int offset;
  };
  // These dates need the recurring rule, not a list of past changes. The pair in March 2041 checks
  // the switch to the minute, and year 20000 checks that the rule has no end. New York covers a
  // zone west of UTC, Tokyo and Istanbul zones whose offset is the same in both halves of the
  // year.
  const Later later[] = {
      {"Europe/Berlin", Time::Date(2037, 7, 1, 0, 0, 0, 0), 7200},
      {"Europe/Berlin", Time::Date(2040, 7, 1, 0, 0, 0, 0), 7200},
      {"Europe/Berlin", Time::Date(2040, 12, 1, 0, 0, 0, 0), 3600},
      // Last Sunday of March 2041 is the 31st: 00:59 UTC is still winter, 01:00 summer.
      {"Europe/Berlin", Time::Date(2041, 3, 31, 0, 59, 0, 0), 3600},
      {"Europe/Berlin", Time::Date(2041, 3, 31, 1, 0, 0, 0), 7200},
      {"Europe/Berlin", Time::Date(2100, 7, 1, 0, 0, 0, 0), 7200},
      {"Europe/Berlin", Time::Date(20000, 7, 1, 0, 0, 0, 0), 7200},
      {"Europe/Berlin", Time::Date(20000, 1, 1, 0, 0, 0, 0), 3600},
      {"America/New_York", Time::Date(2050, 7, 1, 0, 0, 0, 0), -4 * 3600},
      {"America/New_York", Time::Date(2050, 1, 1, 0, 0, 0, 0), -5 * 3600},
      {"Asia/Tokyo", Time::Date(2050, 7, 1, 0, 0, 0, 0), 9 * 3600},
      {"Europe/Istanbul", Time::Date(2050, 1, 1, 0, 0, 0, 0), 3 * 3600},  // no changes since 2016
      {"Europe/Istanbul", Time::Date(2050, 7, 1, 0, 0, 0, 0), 3 * 3600},
  };
  for (const Later& c : later) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.utc.Format(kLayout0));
    auto loc = Location::Load(c.zone);
    // A zone missing from this machine is passed over, so the others are still checked.
    if (!loc) continue;
    EXPECT_EQ(c.utc.In(*loc).Offset(), c.offset);
  }
  // The rule must also cope with the largest second without overflowing.
  EXPECT_EQ(Time::Unix(std::numeric_limits<int64_t>::max(), 0).In(*berlin).Year(), 292277026596);
  // 02:30 on 2014-03-30 does not exist there; either side of the gap is taken.
  const int64_t gap = Time::Date(2014, 3, 30, 2, 30, 0, 0, *berlin).Unix();
  // With the winter offset of +01:00 the reading 02:30 is 01:30 UTC, and with the summer offset of
  // +02:00 it is 00:30 UTC. Either is accepted; any other instant is an error.
  EXPECT_TRUE(gap == Time::Date(2014, 3, 30, 0, 30, 0, 0).Unix() || gap == Time::Date(2014, 3, 30, 1, 30, 0, 0).Unix())
      << gap;
}

TEST(Location, LocalFromManyThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element. The elements of this array are separate objects,
  // unlike the packed bits of a std::vector<bool>, so the writes need no lock.
  std::array<bool, 8> same{};
  for (size_t i = 0; i < same.size(); ++i) {  // NOLINT(modernize-loop-convert): each thread gets its index
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&same, i] {
      const Location loc = Location::Local();
      same[i] = loc == Location::Local() && loc.name() == "Local";
      (void)Time::Unix(1400000000, 0).In(loc).Hour();
    });
  }
  // All threads are joined before the results are read, which makes their writes visible here.
  for (auto& t : threads) t.join();
  for (bool s : same) EXPECT_TRUE(s);
}

// The local zone is fixed on its first use, so each TZ value is tried in a
// fresh process: a death test in the "threadsafe" style runs this test again
// in a new process of this binary, with the case's TZ set before any look-up.
TEST(Location, LocalFollowsTZ) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* tz;
    const char* zone;  // the zone that Local must then follow
  };
  const Case cases[] = {
      {"Asia/Tokyo", "Asia/Tokyo"},
      {":Europe/Berlin", "Europe/Berlin"},  // the leading colon is dropped
      {"America/New_York", "America/New_York"},
      {"UTC", "UTC"},
      {"", "UTC"},  // set but empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TZ=") + c.tz);
    // The expected zone is loaded by name, which does not go through TZ, so it is an independent
    // yardstick for what Local gives in the child process.
    auto want = Location::Load(c.zone);
    if (!want) GTEST_SKIP() << "zoneinfo lacks " << c.zone;
    EXPECT_EXIT(
        {
          setenv("TZ", c.tz, 1);
          const Location local = Location::Local();
          int bad = 0;
          for (int64_t s : {int64_t{0}, int64_t{1400000000}, int64_t{1420000000}}) {
            // The child process reports through its exit status, so each mismatch is printed to
            // stderr and counted, and any count above zero becomes exit code 1.
            if (local.offset_at(s) != want->offset_at(s)) {
              std::fprintf(stderr, "at %lld: Local is %d s east, %s is %d s east\n", static_cast<long long>(s),
                           local.offset_at(s), c.zone, want->offset_at(s));
              ++bad;
            }
          }
          if (local.name() != "Local") ++bad;
          std::exit(bad == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(Layout, StoredLayouts) {
  struct Case {
    const char* text;
    // Layouts 2 and 3 are reached only by texts whose fraction is too long for layouts 0 and 1,
    // which come first and read everything shorter.
    int index;             // first layout that reads it, -1 for none
    const char* utc;       // the instant in UTC, layout 0
    int offset;            // seconds east of the result's zone
    // The default lets rows for texts without an offset leave this out.
    bool utc_zone = true;  // the result's zone is UTC
  };
  // The offset is subtracted to get UTC: 14:06:34-07:30 is 21:36:34. Its two fields are read as
  // two digits each with no upper limit, so +99:00 goes back four days and three hours, to 31 May
  // 11:06:34, and +00:99 is 99 minutes, or 5940 s. An offset of zero, with either sign, gives UTC
  // itself and not a fixed zone. A "T" together with an offset matches no stored layout.
  const Case cases[] = {
      {"2014-06-04 14:06:34", 0, "2014-06-04 14:06:34", 0},
      {"2014-06-04 14:06:34.5", 0, "2014-06-04 14:06:34.5", 0},
      {"2014-06-04T14:06:34.250", 1, "2014-06-04 14:06:34.25", 0},
      {"2014-06-04T14:06:34", 1, "2014-06-04 14:06:34", 0},
      {"2014-06-04 14:06", 4, "2014-06-04 14:06:00", 0},
      {"2014-06-04T14:06", 5, "2014-06-04 14:06:00", 0},
      {"2014-06-04", 6, "2014-06-04 00:00:00", 0},
      {"2014-06-04 14:06:34.5+02:00", 7, "2014-06-04 12:06:34.5", 7200, false},
      {"2014-06-04 14:06:34+00:00", 7, "2014-06-04 14:06:34", 0},
      {"2014-06-04 14:06:34-00:00", 7, "2014-06-04 14:06:34", 0},
      {"2014-06-04 14:06:34-07:30", 7, "2014-06-04 21:36:34", -27000, false},
      {"2014-06-04 14:06:34+99:00", 7, "2014-05-31 11:06:34", 356400, false},
      {"2014-06-04 14:06:34+00:99", 7, "2014-06-04 12:27:34", 5940, false},
      {"2014-06-04T14:06:34+02:00", -1, "", 0},
      // One-digit hour; hour 24 refused.
      {"2014-06-04 4:06:34", 0, "2014-06-04 04:06:34", 0},
      {"2014-06-04T4:06", 5, "2014-06-04 04:06:00", 0},
      {"2014-06-04 24:00:00", -1, "", 0},
      {"2014-06-04 24:00", -1, "", 0},
      // Day and month are checked only against their own ranges, then normalised.
      {"2014-06-31", 6, "2014-07-01 00:00:00", 0},
      {"2014-06-00", 6, "2014-05-31 00:00:00", 0},
      {"2006-02-31 10:00:00", 0, "2006-03-03 10:00:00", 0},
      {"2014-06-32", -1, "", 0},
      {"2014-13-01", -1, "", 0},
      {"2014-00-01", -1, "", 0},
      {"0000-01-01", 6, "0000-01-01 00:00:00", 0},
      // Blanks and dots.
      {"2014-06-04  14:06:34", 0, "2014-06-04 14:06:34", 0},
      {"2014-06-04   14:06", 4, "2014-06-04 14:06:00", 0},
      {"2014-06-04 14:06:34.", -1, "", 0},
      {"2014-06-04 14:06:34.+02:00", -1, "", 0},
      {"2014-06-04 14:06:34 ", -1, "", 0},
      {" 2014-06-04", -1, "", 0},
      // Fractions: nine digits at most for the fraction element; a seconds
      // element alone takes all digits and keeps the first nine.
      {"2014-06-04 14:06:34.123456789", 0, "2014-06-04 14:06:34.123456789", 0},
      {"2014-06-04 14:06:34.1234567891", 2, "2014-06-04 14:06:34.123456789", 0},
      {"2014-06-04T14:06:34.1234567891", 3, "2014-06-04 14:06:34.123456789", 0},
      {"2014-06-04 14:06:34.1234567891+01:00", 7, "2014-06-04 13:06:34.123456789", 3600, false},
      {"2014-06-04 14:06:34.25+01:00", 7, "2014-06-04 13:06:34.25", 3600, false},
      // Field widths and ranges.
      {"14-06-04", -1, "", 0},
      {"20140-06-04", -1, "", 0},
      {"2014-6-04", -1, "", 0},
      {"2014-06-4", -1, "", 0},
      {"2014-06-04 14:6:34", -1, "", 0},
      {"2014-06-04 14:06:3", -1, "", 0},
      {"2014-06-04 14:60:00", -1, "", 0},
      {"2014-06-04 14:06:60", -1, "", 0},
      {"2014-06-04 14:06:34+2:00", -1, "", 0},
      {"2014-06-04 14:06:34+02:0", -1, "", 0},
      {"2014-06-04 14:06:34 02:00", -1, "", 0},
      {"2014-06-04 14:06:34+0200", -1, "", 0},
      {"+014-06-04", -1, "", 0},
      {"", -1, "", 0},
      {"not a date", -1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Time t;
    EXPECT_EQ(FirstLayout(c.text, &t), c.index);
    // No layout read the text, so `t` holds no result to compare.
    if (c.index < 0) continue;
    EXPECT_EQ(t.UTC().Format(kLayout0), c.utc);
    EXPECT_EQ(t.Offset(), c.offset);
    EXPECT_EQ(t.location().is_utc(), c.utc_zone);
    if (!c.utc_zone) {
      EXPECT_EQ(t.location().name(), "");
    }
  }
}

TEST(Layout, ParseErrors) {
  struct Case {
    const char* layout;
    std::string text;
    const char* want;
  };
  // There are two forms of message. When an element or a literal does not match, the text names
  // the layout, the unread rest and the piece that was wanted: "2006/01/02" stops after the year
  // with "/01/02" left against "-". A value out of range or text left over at the end names only
  // the input. The last case shows that quotes, backslashes and control bytes are escaped.
  const Case cases[] = {
      {"2006-01-02", "x", R"(parsing time "x" as "2006-01-02": cannot parse "x" as "2006")"},
      {"2006-01-02", "2006/01/02", R"(parsing time "2006/01/02" as "2006-01-02": cannot parse "/01/02" as "-")"},
      {"2006-01-02", "2006-13-01", R"(parsing time "2006-13-01": month out of range)"},
      {"2006-01-02", "2006-01-32", R"(parsing time "2006-01-32": day out of range)"},
      {"2006-01-02 15:04", "2006-01-02 24:00", R"(parsing time "2006-01-02 24:00": hour out of range)"},
      {"15:04:05", "10:60:00", R"(parsing time "10:60:00": minute out of range)"},
      {"15:04:05", "10:00:61", R"(parsing time "10:00:61": second out of range)"},
      {"2006-01-02", "2006-01-02x", R"(parsing time "2006-01-02x": extra text: "x")"},
      {kLayout0, "2006-01-02 15:04:05.", R"(parsing time "2006-01-02 15:04:05.": extra text: ".")"},
      {kLayout0, "2006-01-02 15:04:05.1234567891", R"(parsing time "2006-01-02 15:04:05.1234567891": extra text: "1")"},
      {"2006-01-02 15:04", "2006-01-02T15:04",
       R"(parsing time "2006-01-02T15:04" as "2006-01-02 15:04": cannot parse "T15:04" as " ")"},
      {"15:04:05-07:00", "10:00:00Z", R"(parsing time "10:00:00Z" as "15:04:05-07:00": cannot parse "Z" as "-07:00")"},
      {"15:04:05.000", "10:00:00.12", R"(parsing time "10:00:00.12" as "15:04:05.000": cannot parse ".12" as ".000")"},
      {"2006", std::string("20\x01\"\\", 5),
       R"(parsing time "20\x01\"\\" as "2006": cannot parse "20\x01\"\\" as "2006")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FAILS_WITH(base::Parse(c.layout, c.text), c.want);
    // TryParse must refuse the same texts; only Parse is asked for the reason.
    EXPECT_FALSE(base::TryParse(c.layout, c.text).has_value());
  }
}

TEST(Layout, OtherLayouts) {
  struct Case {
    const char* layout;
    const char* text;
    const char* want;  // layout 0 in UTC
  };
  // Fields that the layout lacks default to 1 January of year 0 at midnight. A fraction of nines
  // accepts fewer digits than it has, so ".99" reads ".1", whereas one of zeros needs its exact
  // width. A null `want` marks a text that must be refused.
  const Case cases[] = {
      {"15:04:05", "10:11:12", "0000-01-01 10:11:12"},
      {"15:04:05.000", "10:11:12.120", "0000-01-01 10:11:12.12"},
      {"15:04:05.99", "10:11:12.1", "0000-01-01 10:11:12.1"},
      {"02/01/2006", "31/12/1999", "1999-12-31 00:00:00"},
      {"2006 01 02", "1999 \t", nullptr},
      {"", "", "0000-01-01 00:00:00"},
      {"", "x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base::Parse(c.layout, c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_OK(r);
    // None of these layouts has an offset element, so the parsed time is already in UTC and needs
    // no conversion.
    EXPECT_EQ(r->Format(kLayout0), c.want);
  }
}

// Random short texts built from the characters that matter to the layouts:
// nothing may crash, and TryParse must agree with Parse.
TEST(Layout, ArbitraryBytes) {
  // The length is given explicitly because the alphabet contains a zero byte, at which a plain C
  // string would end.
  const std::string alphabet("0123456789-:.T +Z\x00\xff", 19);
  std::mt19937 rng(12345);
  std::string text;
  for (int n = 0; n < 20000; ++n) {
    text.clear();
    // Lengths run from 0 to 35, while the valid text has 27 characters.
    const size_t len = rng() % 36;
    // Start from a valid text half of the time, so the deeper paths are reached.
    if (n % 2 == 0) text = "2014-06-04 14:06:34.5+02:00";
    // A shorter length cuts the valid text off at an arbitrary point, 27 leaves it whole, and a
    // longer one adds random characters after it. In odd rounds the text is empty at this point,
    // so all of it is random.
    text.resize(std::min(text.size(), len));
    while (text.size() < len) text.push_back(alphabet[rng() % alphabet.size()]);
    // All eight layouts are tried on each text, without stopping at the first match as FirstLayout
    // does.
    for (const char* layout : kStored) {
      const auto r = base::Parse(layout, text);
      ASSERT_EQ(r.has_value(), base::TryParse(layout, text).has_value()) << text;
      if (!r) {
        // A refusal must come with a message, whatever bytes the text holds.
        ASSERT_FALSE(r.error().text().empty());
      }
    }
  }
}

}  // namespace
