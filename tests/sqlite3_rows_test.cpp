// The row cursor: column names, decoding by storage class and declared type
// (date/time and boolean columns, the RawBytes view), failures of a step and
// of a millisecond value, and closing owning and non-owning cursors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include <sqlbridge/sqlite3.hpp>
#include "tests/sqlite3_fixture.hpp"
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using sql::driver::Bytes;
using sql::driver::EndOfData;
using sql::driver::RawBytes;
using sql::driver::Value;
using sqlite::SQLiteConn;
using sqlite::SQLiteRows;
using namespace sqlite_testing;

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = OpenConn();
    ASSERT_NE(c, nullptr);
  }

  // A cursor that owns its statement, as the connection's Query hands out.
  std::unique_ptr<sql::driver::Rows> Query(std::string_view text) {
    auto rows = c->Query(text, {});
    EXPECT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error().text());
    return rows ? std::move(*rows) : nullptr;
  }

  // Stores the SQL literal `literal` in a column declared `decl` and reads it
  // back into `slot`; returns the status of that Next.
  base::Status ReadBack(const std::string& decl, const std::string& literal, Value& slot) {
    MustExec(*c, "DROP TABLE IF EXISTS t; CREATE TABLE t (v " + decl + "); INSERT INTO t VALUES (" + literal + ")");
    auto rows = Query("SELECT v FROM t");
    if (!rows) return base::Fail(base::New("no cursor"));
    auto st = rows->Next(std::span<Value>(&slot, 1));
    EXPECT_OK(rows->Close());
    return st;
  }

  std::shared_ptr<SQLiteConn> c;
};

std::string UTCTime(const char* clock) { return std::string("time:") + clock + " +00:00 [UTC]"; }

TEST_F(RowsTest, DecodesByStorageClassAndDeclaredType) {
  const std::string zero = UTCTime("0001-01-01 00:00:00");
  const std::string local = "[" + base::Location::Local().name() + "]";
  struct Case {
    std::string decl;
    std::string literal;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Plain columns.
      {"INTEGER", "42", "int:42"},
      {"", "-7", "int:-7"},
      {"REAL", "1.5", "float:1.5"},
      {"TEXT", "'abc'", BytesOf("abc")},
      {"TEXT", "''", "bytes:"},
      {"TEXT", "'a' || char(0) || 'b'", BytesOf(std::string("a\0b", 3))},
      {"BLOB", "x'00ff'", "bytes:00ff"},
      {"BLOB", "x''", "null"},
      {"TEXT", "NULL", "null"},
      // Booleans: INTEGER only, true when greater than 0.
      {"BOOLEAN", "2", "bool:true"},
      {"boolean", "1", "bool:true"},
      {"Boolean", "0", "bool:false"},
      {"BOOLEAN", "-1", "bool:false"},
      {"BOOLEAN", "'true'", BytesOf("true")},
      {"bool", "1", "int:1"},
      // Integer dates: seconds in the local zone, 13 characters milliseconds in UTC.
      {"timestamp", "1400000000000", UTCTime("2014-05-13 16:53:20")},
      {"timestamp", "-100000000000", UTCTime("1966-10-31 14:13:20")},
      {"date", "9223372036854", UTCTime("2262-04-11 23:47:16.854")},
      {"DATE", "1000000000000", UTCTime("2001-09-09 01:46:40")},
      // Declared types are matched as whole words.
      {"timestamp(3)", "1400000000000", "int:1400000000000"},
      {"datetime2", "'2014-06-04'", BytesOf("2014-06-04")},
      // A FLOAT stays a float, whatever the declared type.
      {"datetime", "1.5", "float:1.5"},
      // Text dates, one per layout, with and without "Z".
      {"datetime", "'2014-06-04 14:06:34'", UTCTime("2014-06-04 14:06:34")},
      {"datetime", "'2014-06-04 14:06:34.123456789'", UTCTime("2014-06-04 14:06:34.123456789")},
      {"DATETIME", "'2014-06-04T14:06:34.250Z'", UTCTime("2014-06-04 14:06:34.25")},
      {"datetime", "'2014-06-04T14:06:34Z'", UTCTime("2014-06-04 14:06:34")},
      {"datetime", "'2014-06-04 14:06'", UTCTime("2014-06-04 14:06:00")},
      {"datetime", "'2014-06-04T14:06'", UTCTime("2014-06-04 14:06:00")},
      {"datetime", "'2014-06-04'", UTCTime("2014-06-04 00:00:00")},
      {"datetime", "'2014-06-04 14:06:34.5+02:00'", "time:2014-06-04 14:06:34.5 +02:00 []"},
      {"datetime", "'2014-06-04 14:06:34+00:00'", UTCTime("2014-06-04 14:06:34")},
      {"timestamp", "'2014-06-04 9:06:34'", UTCTime("2014-06-04 09:06:34")},
      {"timestamp", "'2014-06-31 14:06'", UTCTime("2014-07-01 14:06:00")},
      {"timestamp", "'2014-06-04  14:06:34'", UTCTime("2014-06-04 14:06:34")},
      // Unreadable texts give the zero time point, without a failure.
      {"datetime", "'2014-06-04T14:06:34+02:00'", zero},
      {"datetime", "'2014-06-04T14:06:34ZZ'", zero},
      {"datetime", "'not a date'", zero},
      {"datetime", "'2014-06-04 24:00:00'", zero},
      {"datetime", "'2014-06-04 14:06:34.'", zero},
      {"datetime", "''", zero},
      {"date", "NULL", "null"},
      {"date", "x'01'", "bytes:01"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.decl + " " + k.literal);
    Value slot = std::string("previous");
    ASSERT_OK(ReadBack(k.decl, k.literal, slot));
    EXPECT_EQ(Show(slot), k.want);
  }

  // Seconds come out in the local zone; 12 and 14 digits are seconds too.
  for (std::int64_t v : {std::int64_t{1400000000}, std::int64_t{100000000000}, std::int64_t{10000000000000},
                         std::int64_t{-10000000000}}) {
    SCOPED_TRACE(v);
    Value slot;
    ASSERT_OK(ReadBack("timestamp", std::to_string(v), slot));
    ASSERT_TRUE(std::holds_alternative<base::Time>(slot)) << Show(slot);
    EXPECT_EQ(std::get<base::Time>(slot), base::Time::Unix(v, 0, base::Location::Local()));
  }
}

TEST_F(RowsTest, MillisecondsBeyondTheNanosecondRangeFailNext) {
  MustExec(*c, "CREATE TABLE t (a INTEGER, d date, e INTEGER); INSERT INTO t VALUES (5, 9223372036855, 7)");
  auto rows = Query("SELECT a, d, e FROM t");
  ASSERT_NE(rows, nullptr);
  std::vector<Value> dest = {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}};
  auto st = rows->Next(dest);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "error parsing date value 9223372036855, time: overflow parsing duration");
  EXPECT_EQ(st.error().as<sqlite::Error>(), nullptr);
  // The slots before the failing column hold the new row, the others the old.
  EXPECT_EQ(Show(dest[0]), "int:5");
  EXPECT_EQ(Show(dest[1]), "int:2");
  EXPECT_EQ(Show(dest[2]), "int:3");
}

TEST_F(RowsTest, TimePointsAreConvertedToTheConnectionsZone) {
  auto zoned = OpenConn(":memory:?_loc=America/New_York");
  ASSERT_NE(zoned, nullptr);
  const base::Location ny = *base::Location::Load("America/New_York");
  MustExec(*zoned, "CREATE TABLE t (v datetime)");
  MustExec(*zoned, "INSERT INTO t VALUES (1400000000), (1400000000000), ('2014-06-04 14:06:34.5+02:00'), ('x')");
  auto rows = zoned->Query("SELECT v FROM t", {});
  ASSERT_OK(rows);
  const std::vector<base::Time> want = {
      base::Time::Unix(1400000000, 0),
      base::Time::Unix(1400000000, 0),
      base::Time::Date(2014, 6, 4, 12, 6, 34, 500000000),
      base::Time(),
  };
  std::vector<Value> dest(1);
  for (const base::Time& w : want) {
    SCOPED_TRACE(ShowTime(w));
    ASSERT_OK((*rows)->Next(dest));
    ASSERT_TRUE(std::holds_alternative<base::Time>(dest[0])) << Show(dest[0]);
    EXPECT_EQ(std::get<base::Time>(dest[0]), w.In(ny));
  }
}

TEST_F(RowsTest, RawBytesSlotsReceiveAViewOfTheEnginesBytes) {
  MustExec(*c, "CREATE TABLE t (v)");
  MustExec(*c, "INSERT INTO t VALUES (x'0102'), (x'0405'), ('hi'), (x''), (x'03')");
  auto rows = Query("SELECT v FROM t");
  ASSERT_NE(rows, nullptr);
  std::vector<Value> dest = {RawBytes()};

  ASSERT_OK(rows->Next(dest));
  EXPECT_EQ(Show(dest[0]), "raw:0102");
  ASSERT_OK(rows->Next(dest));  // the request for a view stays with the slot
  EXPECT_EQ(Show(dest[0]), "raw:0405");
  ASSERT_OK(rows->Next(dest));  // text is always copied
  EXPECT_EQ(Show(dest[0]), "bytes:6869");
  dest[0] = RawBytes();
  ASSERT_OK(rows->Next(dest));  // a zero-length blob is null, also here
  EXPECT_EQ(Show(dest[0]), "null");
  ASSERT_OK(rows->Next(dest));  // and the slot now takes a copy
  EXPECT_EQ(Show(dest[0]), "bytes:03");
}

TEST_F(RowsTest, ByteSlotsAreReusedAcrossRows) {
  MustExec(*c, "CREATE TABLE t (v)");
  MustExec(*c, "INSERT INTO t VALUES ('first text'), (x'0a0b'), ('')");
  auto rows = Query("SELECT v FROM t");
  ASSERT_NE(rows, nullptr);
  std::vector<Value> dest(1);
  Bytes& buffer = dest[0].emplace<Bytes>();
  buffer.reserve(64);
  const std::uint8_t* data = buffer.data();
  for (const std::string& want : {BytesOf("first text"), std::string("bytes:0a0b"), std::string("bytes:")}) {
    ASSERT_OK(rows->Next(dest));
    EXPECT_EQ(Show(dest[0]), want);
    EXPECT_EQ(std::get<Bytes>(dest[0]).data(), data);
  }
}

TEST_F(RowsTest, SlotsBeyondTheColumnsAreLeftAlone) {
  auto rows = Query("SELECT 1");
  ASSERT_NE(rows, nullptr);
  std::vector<Value> dest = {Value{}, std::string("keep")};
  ASSERT_OK(rows->Next(dest));
  EXPECT_EQ(Show(dest[0]), "int:1");
  EXPECT_EQ(Show(dest[1]), "text:keep");
}

TEST_F(RowsTest, ColumnsAndDeclaredTypes) {
  MustExec(*c, "CREATE TABLE t (a INTEGER, b TIMESTAMP, c)");
  MustExec(*c, "INSERT INTO t VALUES (1, 2, 3)");
  auto s = c->prepare("SELECT a, b AS bee, c, a + 1 FROM t");
  ASSERT_OK(s);
  auto q = (*s)->Query({});
  ASSERT_OK(q);
  auto* rows = dynamic_cast<SQLiteRows*>(q->get());
  ASSERT_NE(rows, nullptr);
  const std::vector<std::string> names = {"a", "bee", "c", "a + 1"};
  EXPECT_EQ(rows->Columns(), names);
  EXPECT_EQ(&rows->Columns(), &rows->cols);
  EXPECT_EQ(rows->Columns(), names);
  EXPECT_TRUE(rows->decltypes.empty());  // not before the first row
  std::vector<Value> dest(4);
  ASSERT_OK(rows->Next(dest));
  EXPECT_EQ(rows->decltypes, (std::vector<std::string>{"integer", "timestamp", "", ""}));
}

TEST_F(RowsTest, StatementsWithoutColumnsOrWithoutSql) {
  // A CREATE TABLE: no names, and the first Next runs it.
  auto create = Query("CREATE TABLE t (a)");
  ASSERT_NE(create, nullptr);
  EXPECT_TRUE(create->Columns().empty());
  std::vector<Value> none;
  EXPECT_TRUE(create->Next(none).error() == EndOfData);
  MustExec(*c, "INSERT INTO t VALUES (1)");

  for (const char* text : {"", "  ", "-- c", ";"}) {
    SCOPED_TRACE(text);
    auto rows = Query(text);
    ASSERT_NE(rows, nullptr);
    EXPECT_TRUE(rows->Columns().empty());
    EXPECT_TRUE(rows->Next(none).error() == EndOfData);
    EXPECT_TRUE(rows->Next(none).error() == EndOfData);
    EXPECT_OK(rows->Close());
  }
}

TEST_F(RowsTest, AFailedStepResetsAndLeavesTheSlots) {
  MustExec(*c, "CREATE TABLE t (a INTEGER UNIQUE); INSERT INTO t VALUES (1)");
  auto rows = Query("INSERT INTO t VALUES (1) RETURNING a");
  ASSERT_NE(rows, nullptr);
  std::vector<Value> dest = {std::string("old")};
  auto st = rows->Next(dest);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "UNIQUE constraint failed: t.a");
  EXPECT_EQ(ExtendedCodeOf(st.error()), sqlite::ErrConstraintUnique.value);
  EXPECT_EQ(Show(dest[0]), "text:old");
  EXPECT_OK(rows->Close());
}

TEST_F(RowsTest, CloseOfOwningAndNonOwningCursors) {
  MustExec(*c, "CREATE TABLE t (a); INSERT INTO t VALUES (1), (2)");
  // Owning: closes the statement; a second close returns none.
  auto owned = Query("SELECT a FROM t");
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(OpenStatements(c->db), 1);
  EXPECT_OK(owned->Close());
  EXPECT_EQ(OpenStatements(c->db), 0);
  EXPECT_OK(owned->Close());

  // Not owning: rewinds the statement, which can be queried again.
  auto s = c->prepare("SELECT a FROM t");
  ASSERT_OK(s);
  auto first = (*s)->Query({});
  ASSERT_OK(first);
  std::vector<Value> dest(1);
  ASSERT_OK((*first)->Next(dest));
  EXPECT_OK((*first)->Close());
  EXPECT_OK((*first)->Close());
  EXPECT_FALSE((*s)->closed());
  auto again = (*s)->Query({});
  ASSERT_OK(again);
  EXPECT_EQ(ReadAll(**again), (std::vector<std::vector<std::string>>{{"int:1"}, {"int:2"}}));
  EXPECT_OK((*s)->Close());
  EXPECT_OK((*again)->Close());  // the statement is closed: nothing to do
}

TEST_F(RowsTest, CloseAfterTheConnectionClosed) {
  auto rows = Query("SELECT 1");
  ASSERT_NE(rows, nullptr);
  ASSERT_OK(c->Close());
  EXPECT_FAILS_WITH(rows->Close(), "sqlite statement with already closed database connection");
  EXPECT_OK(rows->Close());
}

}  // namespace
