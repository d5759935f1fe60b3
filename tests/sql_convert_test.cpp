// Tests of the conversions between C++ values and driver values: client
// arguments as the driver receives them, and every Scan destination with the
// values that fit it and those that do not. Values travel through the fake
// driver's "echo" statement, which returns its arguments as one row.
#include <sqlbridge/sql/convert.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <sqlbridge/sql/sql.hpp>
#include "sql_fake.hpp"
#include "testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using sql::driver::Bytes;
using sql::driver::RawBytes;
using sql::driver::Value;

// Takes its length from the view, so B("") is an empty value rather than NULL, and B("123") is the
// three characters, not a number. A literal converts to the view up to its first NUL, so a byte
// value with a zero in it cannot be written this way.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives each test its own counters and a newly registered fake driver, so that checks such as
// opens being 1 or directExecs being 0 see that test's work alone.
class SqlConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    k_ = std::make_shared<fake::Counters>();
    auto db = sql::Open(fake::RegisterFresh(k_), "");
    // Must come before the dereference below: a fatal failure in SetUp makes GoogleTest skip the
    // test body, which would otherwise run on a database that was not opened.
    ASSERT_OK(db);
    db_ = *db;
  }
  // Shared with the registered driver, which records in it what it receives; the tests read it
  // after their calls.
  std::shared_ptr<fake::Counters> k_;
  sql::DB db_;
};

// The show overloads print a scanned result for comparison with the expected text. There is one
// for each destination type used with scanAs, since an integer type without an exact match could
// be ambiguous among the others.
std::string show(std::int64_t v) { return std::to_string(v); }
std::string show(std::uint64_t v) { return std::to_string(v); }
std::string show(std::int32_t v) { return std::to_string(v); }
// An 8-bit integer is a character type, but to_string promotes it to int, so -128 prints as "-128"
// and not as a character.
std::string show(std::int8_t v) { return std::to_string(v); }
std::string show(std::uint8_t v) { return std::to_string(v); }
std::string show(std::uint16_t v) { return std::to_string(v); }
std::string show(std::uint32_t v) { return std::to_string(v); }
// Where int64_t is long, long long is a distinct type and needs its own overload. On a platform
// where the two are the same type, this would be a second definition of the first one.
std::string show(long long v) { return std::to_string(v); }
// %g keeps six significant digits and drops trailing zeros: 7.0 prints as "7" and 1e10 as "1e+10".
// Expected texts must be written in that form, and differences beyond the sixth digit do not show.
std::string show(double v) { return base::Sprintf("%g", v); }
std::string show(float v) { return base::Sprintf("%g", static_cast<double>(v)); }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(const std::string& v) { return "'" + v + "'"; }
std::string show(const Bytes& v) { return "b'" + std::string(v.begin(), v.end()) + "'"; }
// Shows the Unix seconds alone, so a comparison through it does not notice a lost fraction or a
// changed offset.
std::string show(const base::Time& v) { return std::to_string(v.Unix()); }
// Puts the kind before the contents, so that values which would print alike stay apart: the text
// hi gives "text 'hi'" and the same bytes give "bytes b'hi'".
std::string show(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* i = std::get_if<std::int64_t>(&v)) return "int " + show(*i);
  if (auto* d = std::get_if<double>(&v)) return "double " + show(*d);
  if (auto* b = std::get_if<bool>(&v)) return "bool " + show(*b);
  if (auto* s = std::get_if<std::string>(&v)) return "text " + show(*s);
  if (auto* b = std::get_if<Bytes>(&v)) return "bytes " + show(*b);
  if (auto* t = std::get_if<base::Time>(&v)) return "time " + show(*t);
  // An alternative not tested above ends here without its contents. A view that came back as a
  // view would print "raw" and fail a comparison with, say, "bytes b'vw'".
  return "raw";
}
// Has to stand after the plain overloads: the call inside depends on T, and for types such as
// int64_t or std::string only the overloads declared before the template are found.
template <class T>
std::string show(const std::optional<T>& v) {
  // An empty optional prints differently from a Value holding NULL, so the two outcomes cannot be
  // confused in the expected texts.
  return v ? show(*v) : "nullopt";
}

using ScanFn = std::string (*)(sql::DB&, const Value&);

// Scans `in`, as the only column "c0", into a fresh T.
template <class T>
std::string scanAs(sql::DB& db, const Value& in) {
  // Value-initialized, so that a scan which reported success without writing anything would show
  // as 0 or empty instead of reading an indeterminate value.
  T out{};
  base::Status st = db.QueryRow("echo", in).Scan(&out);
  if (!st) {
    // The prefix is checked here once for all cases, which lets the table list only the cause. An
    // error with another column index or name becomes "other error: ..." and matches no expected
    // text.
    const std::string prefix = "sql: Scan error on column index 0, name \"c0\": ";
    std::string t = st.error().text();
    return t.starts_with(prefix) ? "error: " + t.substr(prefix.size()) : "other error: " + t;
  }
  return show(out);
}

TEST_F(SqlConvert, ScanConvertsWhatFitsAndRefusesWhatDoesNot) {
  const base::Time t = base::Time::Unix(1400000000, 0);
  // One conversion: the value the driver returns, the destination type, and the expected text or
  // error. The destination is chosen by naming an instantiation of scanAs; as all of these share
  // one function pointer type, cases with different destinations fit in one array.
  struct Case {
    Value in;
    ScanFn scan;
    const char* want;
  };
  // The cases sit on the edges of each rule. For doubles into integers, 3.0 fits, 3.5 has a
  // fraction, 1e10 exceeds the int32 maximum of 2147483647, and 9223372036854775808.0 is 2^63, one
  // above the int64 maximum. For times as text, 1400000000 is 16:53:20 UTC: an offset of 7 hours
  // gives 23:53:20, and one of -(3 * 3600 + 1800) seconds, or -03:30, gives 13:23:20.
  const Case cases[] = {
      // Integers, with range checks.
      {std::int64_t{42}, scanAs<std::int64_t>, "42"},
      {std::int64_t{-128}, scanAs<std::int8_t>, "-128"},
      {std::int64_t{300}, scanAs<std::int8_t>, "error: converting int64 300 to int8: value out of range"},
      {std::int64_t{-1}, scanAs<std::uint8_t>, "error: converting int64 -1 to uint8: value out of range"},
      {std::int64_t{std::numeric_limits<std::int64_t>::max()}, scanAs<std::uint64_t>, "9223372036854775807"},
      {std::monostate{}, scanAs<std::int64_t>, "error: converting NULL to int64 is unsupported"},
      {true, scanAs<std::int64_t>, "error: converting bool to int64 is unsupported"},
      {t, scanAs<std::int64_t>, "error: converting time to int64 is unsupported"},
      {3.0, scanAs<std::int64_t>, "3"},
      {3.5, scanAs<std::int64_t>, "error: converting double 3.5 to int64: not an integer"},
      {1e10, scanAs<std::int32_t>, "error: converting double 1e+10 to int32: value out of range"},
      {9223372036854775808.0, scanAs<std::int64_t>,
       "error: converting double 9223372036854775808 to int64: value out of range"},
      {std::int64_t{65535}, scanAs<std::uint16_t>, "65535"},
      {std::int64_t{70000}, scanAs<std::uint16_t>, "error: converting int64 70000 to uint16: value out of range"},
      {std::int64_t{-1}, scanAs<std::uint32_t>, "error: converting int64 -1 to uint32: value out of range"},
      // Integer types other than the fixed-width ones go as their fixed-width twin.
      {std::int64_t{-7}, scanAs<long long>, "-7"},
      {2.5, scanAs<long long>, "error: converting double 2.5 to int64: not an integer"},
      // Decimal text into integers: the whole text, strictly.
      {B("123"), scanAs<std::int64_t>, "123"},
      {B("-45"), scanAs<std::int32_t>, "-45"},
      {B("12a"), scanAs<std::int64_t>, "error: converting bytes \"12a\" to int64: invalid syntax"},
      {B(" 12"), scanAs<std::int64_t>, "error: converting bytes \" 12\" to int64: invalid syntax"},
      {B(""), scanAs<std::int64_t>, "error: converting bytes \"\" to int64: invalid syntax"},
      {B("99999999999999999999"), scanAs<std::int64_t>,
       "error: converting bytes \"99999999999999999999\" to int64: value out of range"},
      {B("-3"), scanAs<std::uint64_t>, "error: converting bytes \"-3\" to uint64: value out of range"},
      {std::string("77"), scanAs<std::int64_t>, "77"},
      // Floating point.
      {std::int64_t{7}, scanAs<double>, "7"},
      {2.25, scanAs<double>, "2.25"},
      {B("2.5"), scanAs<double>, "2.5"},
      {B("abc"), scanAs<double>, "error: converting bytes \"abc\" to double: invalid syntax"},
      {B("2.5x"), scanAs<double>, "error: converting bytes \"2.5x\" to double: invalid syntax"},
      {B("1e999"), scanAs<double>, "error: converting bytes \"1e999\" to double: value out of range"},
      {B("a\"b\x01"), scanAs<double>, "error: converting bytes \"a\\\"b\\x01\" to double: invalid syntax"},
      {std::monostate{}, scanAs<double>, "error: converting NULL to double is unsupported"},
      {1.5, scanAs<float>, "1.5"},
      {1e300, scanAs<float>, "error: converting double 1e+300 to float: value out of range"},
      // Booleans.
      {true, scanAs<bool>, "true"},
      {std::int64_t{1}, scanAs<bool>, "true"},
      {std::int64_t{0}, scanAs<bool>, "false"},
      {std::int64_t{2}, scanAs<bool>, "error: converting int64 2 to bool: value out of range"},
      {B("true"), scanAs<bool>, "true"},
      {B("yes"), scanAs<bool>, "error: converting bytes \"yes\" to bool: invalid syntax"},
      {0.0, scanAs<bool>, "error: converting double to bool is unsupported"},
      // Text and bytes.
      {B("hi"), scanAs<std::string>, "'hi'"},
      {std::string("hi"), scanAs<std::string>, "'hi'"},
      {std::int64_t{-42}, scanAs<std::string>, "'-42'"},
      {1.5, scanAs<std::string>, "'1.5'"},
      {false, scanAs<std::string>, "'false'"},
      {std::monostate{}, scanAs<std::string>, "error: converting NULL to string is unsupported"},
      // A time point as text: RFC 3339 with nanoseconds (trailing zeros dropped) and its offset.
      {t, scanAs<std::string>, "'2014-05-13T16:53:20Z'"},
      {base::Time::Unix(1400000000, 120000000, base::Location::Fixed("", 7 * 3600)), scanAs<std::string>,
       "'2014-05-13T23:53:20.12+07:00'"},
      {base::Time::Unix(1400000000, 999999999, base::Location::Fixed("X", -(3 * 3600 + 1800))),
       scanAs<std::optional<std::string>>, "'2014-05-13T13:23:20.999999999-03:30'"},
      {base::Time(), scanAs<std::string>, "'0001-01-01T00:00:00Z'"},
      {t, scanAs<Bytes>, "error: converting time to bytes is unsupported"},
      {std::string("ab"), scanAs<Bytes>, "b'ab'"},
      {B("ab"), scanAs<Bytes>, "b'ab'"},
      {std::int64_t{5}, scanAs<Bytes>, "b'5'"},
      {std::monostate{}, scanAs<Bytes>, "error: converting NULL to bytes is unsupported"},
      // Time points.
      {t, scanAs<base::Time>, "1400000000"},
      // Text is no time point: the message shows what the column held.
      {B("2014-05-13"), scanAs<base::Time>, "error: converting text \"2014-05-13\" to time is unsupported"},
      {std::string("2014-05-13 10:00"), scanAs<std::optional<base::Time>>,
       "error: converting text \"2014-05-13 10:00\" to time is unsupported"},
      {std::int64_t{1400000000}, scanAs<base::Time>, "error: converting int64 to time is unsupported"},
      // NULL goes only into an optional (or a driver value).
      {std::monostate{}, scanAs<std::optional<std::int64_t>>, "nullopt"},
      {std::int64_t{5}, scanAs<std::optional<std::int64_t>>, "5"},
      {std::int64_t{300}, scanAs<std::optional<std::int8_t>>,
       "error: converting int64 300 to int8: value out of range"},
      {std::monostate{}, scanAs<std::optional<std::string>>, "nullopt"},
      {B("x"), scanAs<std::optional<std::string>>, "'x'"},
      {std::monostate{}, scanAs<Value>, "NULL"},
      {B("raw"), scanAs<Value>, "bytes b'raw'"},
      {std::int64_t{3}, scanAs<Value>, "int 3"},
  };
  for (const Case& c : cases) {
    // All cases fail at the same source line, so the trace adds the input and the expected text to
    // the message.
    SCOPED_TRACE(show(c.in) + " -> " + c.want);
    // The left side is a std::string, so this compares contents, not pointers. EXPECT lets the
    // remaining cases run after a mismatch.
    EXPECT_EQ(c.scan(db_, c.in), c.want);
  }
  // This covers the failed scans too: a Row that kept its connection after an error would make the
  // next case open a second one.
  EXPECT_EQ(k_->opens, 1);  // every Row gave its connection back
}

// The same over the SQLite driver, as a client meets it: a date/time column
// (read in the connection's zone) scanned into a string, and a date computed
// as text (no declared type) scanned into a time point.
TEST(SqlConvertSQLite, DateTimeColumnsAndText) {
  // An in-memory database belongs to its connection, so the statements below find the table only
  // as long as they run on the connection that created it.
  auto db = sql::Open("sqlite3", ":memory:?_loc=Asia/Jakarta");
  ASSERT_OK(db);
  ASSERT_OK(db->Exec("create table e (at datetime)"));
  // 1136239445 is 2006-01-02 22:04:05 UTC, so seven hours later the local date is already January
  // 3. The offset equals Jakarta's, and the nine nines would reveal any rounding of the fraction.
  const base::Time at = base::Time::Unix(1136239445, 999999999, base::Location::Fixed("", 7 * 3600));
  ASSERT_OK(db->Exec("insert into e values (?)", at));
  std::string text;
  ASSERT_OK(db->QueryRow("select at from e").Scan(&text));
  EXPECT_EQ(text, "2006-01-03T05:04:05.999999999+07:00");

  // Used by both scans below: the first must fail, the second must then fill it from the declared
  // datetime column.
  base::Time t;
  EXPECT_FAILS_WITH(db->QueryRow("select date('2026-12-30') as d").Scan(&t),
                    "sql: Scan error on column index 0, name \"d\": converting text \"2026-12-30\" to time is "
                    "unsupported");
  ASSERT_OK(db->QueryRow("select at from e").Scan(&t));
  EXPECT_TRUE(t.Equal(at));
  EXPECT_OK(db->Close());
}

// An optional that was filled before the conversion was tried would be left holding a 0 that looks
// like a real column value.
TEST_F(SqlConvert, FailedScanIntoEmptyOptionalLeavesItEmpty) {
  std::optional<std::int64_t> v;
  EXPECT_FALSE(db_.QueryRow("echo", "nope").Scan(&v));
  EXPECT_FALSE(v.has_value());
}

// --- Arguments ----------------------------------------------------------------

// What the driver received for `arg`.
template <class T>
std::string argAs(sql::DB& db, const T& arg) {
  // A Value destination accepts every kind, so what is shown tells which kind the argument became
  // and not only its contents.
  Value got;
  // QueryRow returns no error of its own: an argument refused before the query runs is reported by
  // Scan. Such an error has no column prefix, so its text is kept whole.
  base::Status st = db.QueryRow("echo", arg).Scan(&got);
  if (!st) return "error: " + st.error().text();
  return show(got);
}

// Compares addresses rather than contents: a copy made on the way to the driver would hold equal
// bytes at another address.
TEST_F(SqlConvert, TextAndBytesReachTheDriverAsViewsOfTheArguments) {
  const std::string text = "a text longer than any short-string buffer";
  const Bytes bytes(40, 1);
  // Initializing a Value from the string copies it, so this one has its own buffer. That is why
  // the expected addresses below come from inside ownedText, ownedBytes and optionalText rather
  // than from the originals.
  const Value ownedText = text;
  const Value ownedBytes = bytes;
  const std::optional<std::string> optionalText = text;
  auto rows = db_.Query("echo", text, bytes, std::string_view(text), RawBytes(bytes), text.c_str(), ownedText,
                        ownedBytes, optionalText, 7);
  ASSERT_OK(rows);
  const void* t = text.data();
  const void* b = bytes.data();
  // In the order of the arguments above. The string, its string_view and its c_str() share one
  // address, as do the bytes and their RawBytes; the integer 7 has no data to point to and is
  // recorded as null.
  const std::vector<const void*> want = {t,
                                         b,
                                         t,
                                         b,
                                         t,
                                         std::get<std::string>(ownedText).data(),
                                         std::get<Bytes>(ownedBytes).data(),
                                         optionalText->data(),
                                         nullptr};
  EXPECT_EQ(k_->echoData, want);
}

TEST_F(SqlConvert, ArgumentsBecomeDriverValues) {
  // A null character pointer has to become NULL; measuring its length as a string would be
  // undefined.
  const char* nullText = nullptr;
  std::string s = "str";
  // Has no terminating NUL, so the length must come from the RawBytes view, which covers exactly
  // two bytes.
  const std::uint8_t raw[] = {'v', 'w'};
  EXPECT_EQ(argAs(db_, std::int8_t{-5}), "int -5");
  EXPECT_EQ(argAs(db_, std::uint16_t{65535}), "int 65535");
  EXPECT_EQ(argAs(db_, 7L), "int 7");
  // 2^63 - 1 is the largest unsigned value that an int64 holds. The checks below go past it: 2^64
  // - 1 directly, and 2^63, the first value refused, inside an optional.
  EXPECT_EQ(argAs(db_, std::uint64_t{9223372036854775807ull}), "int 9223372036854775807");
  EXPECT_EQ(argAs(db_, std::numeric_limits<std::uint64_t>::max()),
            "error: sql: converting argument $1 type: uint64 value 18446744073709551615 is above the int64 range");
  EXPECT_EQ(argAs(db_, std::optional<std::uint64_t>(1ull << 63)),
            "error: sql: converting argument $1 type: uint64 value 9223372036854775808 is above the int64 range");
  EXPECT_EQ(argAs(db_, true), "bool true");
  EXPECT_EQ(argAs(db_, 1.5f), "double 1.5");
  EXPECT_EQ(argAs(db_, 2.5), "double 2.5");
  EXPECT_EQ(argAs(db_, s), "text 'str'");
  EXPECT_EQ(argAs(db_, std::string_view("view")), "text 'view'");
  EXPECT_EQ(argAs(db_, "literal"), "text 'literal'");
  EXPECT_EQ(argAs(db_, static_cast<const char*>("ptr")), "text 'ptr'");
  EXPECT_EQ(argAs(db_, nullText), "NULL");
  EXPECT_EQ(argAs(db_, B("bytes")), "bytes b'bytes'");
  EXPECT_EQ(argAs(db_, RawBytes(raw)), "bytes b'vw'");
  EXPECT_EQ(argAs(db_, base::Time::Unix(5, 0)), "time 5");
  EXPECT_EQ(argAs(db_, std::nullopt), "NULL");
  EXPECT_EQ(argAs(db_, std::optional<int>()), "NULL");
  EXPECT_EQ(argAs(db_, std::optional<int>(3)), "int 3");
  EXPECT_EQ(argAs(db_, Value(std::int64_t{8})), "int 8");
  // A Value that holds only a view still comes back as owned bytes, not as "raw".
  EXPECT_EQ(argAs(db_, Value(RawBytes(raw))), "bytes b'vw'");

  // The argument's position is named.
  auto r = db_.Exec("insert ? ?", 1, std::numeric_limits<std::uint32_t>::max() + 0ull + (1ull << 63));
  // Positions count from 1, so the second argument is $2. Its value is 4294967295 + 2^63 =
  // 9223372041149743103.
  EXPECT_FAILS_WITH(r, "sql: converting argument $2 type: uint64 value 9223372041149743103 is above the int64 range");
  // The valid first argument makes no difference: one refused argument stops the whole call before
  // execution.
  EXPECT_EQ(k_->directExecs, 0);  // nothing reached the driver
}

}  // namespace
