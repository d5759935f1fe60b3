// Prepared statements: preparing (tail, parameter names), binding by
// position and by "$<n>" names, the binding of each kind of value, single-step
// execution and closing, including closing after the connection.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <sqlbridge/sqlite3.hpp>
#include "tests/sqlite3_fixture.hpp"
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using sql::driver::Bytes;
using sql::driver::RawBytes;
using sql::driver::Value;
using sqlite::SQLiteConn;
using sqlite::SQLiteStmt;
using namespace sqlite_testing;

class StmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = OpenConn();
    ASSERT_NE(c, nullptr);
  }

  std::shared_ptr<SQLiteStmt> Prep(std::string_view text) {
    auto s = c->prepare(text);
    EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().text());
    return s ? *s : nullptr;
  }

  // Binds `args` to a statement of the form "SELECT ..." and returns its first
  // row as rendered by the engine's own column reads (INTEGER as int, TEXT as
  // text, NULL as null).
  std::vector<std::string> FirstRow(SQLiteStmt& s) {
    std::vector<std::string> out;
    for (int i = 0; i < sqlite3_column_count(s.s); ++i) {
      switch (sqlite3_column_type(s.s, i)) {
        case SQLITE_NULL: out.push_back("null"); break;
        case SQLITE_INTEGER: out.push_back(std::to_string(sqlite3_column_int64(s.s, i))); break;
        default: out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s.s, i)));
      }
    }
    return out;
  }

  std::shared_ptr<SQLiteConn> c;
};

TEST_F(StmtTest, PrepareKeepsTheTrimmedTail) {
  struct Case {
    std::string text;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"SELECT 1; SELECT 2", "SELECT 2"},
      {"SELECT 1;\n\t SELECT 2; SELECT 3 \r\n", "SELECT 2; SELECT 3"},
      {"SELECT 1;   \n", ""},
      {"SELECT 1", ""},
      {"SELECT 1;", ""},
      // Unicode white space at both ends: U+00A0, U+3000, U+2028, U+0085, U+1680, U+205F.
      {"SELECT 1;\xc2\xa0\xe3\x80\x80SELECT 2\xe2\x80\xa8\xc2\x85", "SELECT 2"},
      {"SELECT 1;\xe1\x9a\x80 x \xe2\x81\x9f", "x"},
      // Not white space: U+00E9, U+200B (zero width space), a stray byte.
      {"SELECT 1; \xc3\xa9 ", "\xc3\xa9"},
      {"SELECT 1; x\xe2\x80\x8b", "x\xe2\x80\x8b"},
      {"SELECT 1; x\xff ", "x\xff"},
      {"SELECT 1; \xc2", "\xc2"},
      // Nothing after an embedded NUL is compiled or kept.
      {std::string("SELECT 1;\0SELECT 2", 18), ""},
      {std::string("SELECT 1\0; SELECT 2", 19), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto s = Prep(k.text);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->s, nullptr);
    EXPECT_EQ(s->t, k.tail);
    EXPECT_OK(s->Close());
  }
}

TEST_F(StmtTest, TextWithoutSqlGivesAStatementWithoutEngineStatement) {
  for (const char* text : {"", "   \n", "-- a comment", "/* c */ ;", ";", ";;"}) {
    SCOPED_TRACE(text);
    auto s = Prep(text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->s, nullptr);
    EXPECT_EQ(s->NumInput(), 0);
    EXPECT_TRUE(s->nn.empty());
    EXPECT_EQ(s->t, "");
    // Running it touches no engine statement and yields nothing.
    auto r = s->Exec({});
    ASSERT_OK(r);
    EXPECT_EQ(*r->LastInsertId(), 0);
    EXPECT_EQ(*r->RowsAffected(), 0);
    auto rows = s->Query({});
    ASSERT_OK(rows);
    std::vector<Value> dest;
    EXPECT_TRUE((*rows)->Next(dest).error() == sql::driver::EndOfData);
    EXPECT_OK(s->Close());
  }
}

TEST_F(StmtTest, PrepareFailureCarriesTheEnginesError) {
  auto s = c->prepare("SELEC 1");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "near \"SELEC\": syntax error");
  EXPECT_EQ(CodeOf(s.error()), SQLITE_ERROR);
  EXPECT_EQ(OpenStatements(c->db), 0);
}

TEST_F(StmtTest, ParameterCountAndDollarDigitNames) {
  struct Case {
    const char* text;
    std::int64_t nv;
    std::vector<std::string> nn;
  };
  const std::vector<Case> cases = {
      {"SELECT ?, ?3", 3, {}},
      {"SELECT $1, $2", 2, {"$1", "$2"}},
      {"SELECT $2, $1", 2, {"$2", "$1"}},
      {"SELECT $1abc, $a, :a, @a, ?1", 4, {"$1abc"}},
      {"SELECT $9, $10, $1", 3, {"$9", "$10", "$1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto s = Prep(k.text);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->NumInput(), k.nv);
    EXPECT_EQ(s->nn, k.nn);
  }
}

TEST_F(StmtTest, BindsByPositionOrByDollarNumber) {
  struct Case {
    const char* text;
    std::vector<std::int64_t> args;
    std::vector<std::string> row;
  };
  const std::vector<Case> cases = {
      // A nameless parameter and ?3: positions 1, 2 and 3.
      {"SELECT ?, ?3", {1, 2, 3}, {"1", "3"}},
      {"SELECT ?, ?2, ?3", {1, 2, 3}, {"1", "2", "3"}},
      // The i-th "$" name sends the i-th value to the index written in it.
      {"SELECT $1, $2", {10, 20}, {"10", "20"}},
      {"SELECT $2, $1", {10, 20}, {"20", "10"}},
      {"SELECT $2, $3, $1", {10, 20, 30}, {"30", "10", "20"}},
      // Colon, at-sign and lettered dollar names are bound by position.
      {"SELECT :a, @b, $c", {1, 2, 3}, {"1", "2", "3"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto s = Prep(k.text);
    ASSERT_NE(s, nullptr);
    std::vector<Value> args(k.args.begin(), k.args.end());
    ASSERT_OK(s->Exec(args));  // stands on the first row
    EXPECT_EQ(FirstRow(*s), k.row);
  }
}

TEST_F(StmtTest, BadPositionsFailWithTheRangeError) {
  const std::string range = sqlite3_errstr(SQLITE_RANGE);
  struct Case {
    const char* text;
    std::vector<std::int64_t> args;
    std::vector<std::string> bound;  // what the parameters hold after the failure
  };
  const std::vector<Case> cases = {
      {"SELECT $5", {1}, {"null"}},
      // $1 is bound, then the bare "?" has no position.
      {"SELECT $1, ?", {1, 2}, {"1", "null"}},
      // A "$" name that goes on with anything but digits has no position.
      {"SELECT $1x, $2", {1, 2}, {"null", "null"}},
      {"SELECT $0", {1}, {"null"}},
      // 2^32 + 1: its low 32 bits are 1, a valid index.
      {"SELECT $4294967297, ?", {7, 8}, {"7", "null"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto s = Prep(k.text);
    ASSERT_NE(s, nullptr);
    std::vector<Value> args(k.args.begin(), k.args.end());
    auto b = s->bind(args);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(), range);
    EXPECT_EQ(CodeOf(b.error()), SQLITE_RANGE);
    ASSERT_EQ(sqlite3_step(s->s), SQLITE_ROW);
    EXPECT_EQ(FirstRow(*s), k.bound);
    // Exec reports the same failure, and leaves every parameter NULL.
    auto r = s->Exec(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), SQLITE_RANGE);
    ASSERT_EQ(sqlite3_step(s->s), SQLITE_ROW);
    EXPECT_EQ(FirstRow(*s), std::vector<std::string>(k.bound.size(), "null"));
  }
}

TEST_F(StmtTest, FewerValuesThanNamesBindsOnlyThoseGiven) {
  auto s = Prep("SELECT $1, $2");
  ASSERT_NE(s, nullptr);
  std::vector<Value> one = {std::int64_t{5}};
  ASSERT_OK(s->Exec(one));
  EXPECT_EQ(FirstRow(*s), (std::vector<std::string>{"5", "null"}));
}

TEST_F(StmtTest, BindingEachKindOfValue) {
  const base::Location minus7 = base::Location::Fixed("", -7 * 3600);
  const char nulText[] = "a\0b";
  const std::uint8_t blob[] = {0, 1, 2};
  struct Case {
    const char* name;
    Value v;
    std::string type;  // typeof() of the stored value
    std::string hex;   // hex() of its bytes
  };
  const std::vector<Case> cases = {
      {"null", Value{}, "null", ""},
      {"true", Value{true}, "integer", "31"},
      {"false", Value{false}, "integer", "30"},
      {"int64", Value{std::int64_t{-9223372036854775807 - 1}}, "integer", "2D39323233333732303336383534373735383038"},
      {"float", Value{1.5}, "real", "312E35"},
      {"text", Value{std::string("abc")}, "text", "616263"},
      {"empty text is an empty TEXT", Value{std::string()}, "text", ""},
      {"text with NUL bytes", Value{std::string(nulText, 3)}, "text", "610062"},
      {"bytes", Value{Bytes(blob, blob + 3)}, "blob", "000102"},
      {"empty bytes are NULL", Value{Bytes()}, "null", ""},
      {"raw bytes", Value{RawBytes(blob, 3)}, "blob", "000102"},
      {"empty raw bytes are NULL", Value{RawBytes()}, "null", ""},
      {"time at -07:00 with a fraction", Value{base::Time::Date(2006, 1, 2, 15, 4, 5, 500000000, minus7)}, "text",
       "323030362D30312D30322032323A30343A30352E35"},  // 2006-01-02 22:04:05.5
      {"time without a fraction", Value{base::Time::Date(2006, 1, 2, 15, 4, 5, 0, minus7)}, "text",
       "323030362D30312D30322032323A30343A3035"},  // 2006-01-02 22:04:05
      {"time with one nanosecond", Value{base::Time::Date(2006, 1, 2, 22, 4, 5, 1)}, "text",
       "323030362D30312D30322032323A30343A30352E303030303030303031"},  // ...05.000000001
      {"time in the year 10000", Value{base::Time::Date(10000, 1, 1, 0, 0, 0, 0)}, "text",
       "31303030302D30312D30312030303A30303A3030"},  // 10000-01-01 00:00:00
  };
  auto s = Prep("SELECT typeof(?1), hex(?1)");
  ASSERT_NE(s, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Value> args = {k.v};
    ASSERT_OK(s->Exec(args));
    EXPECT_EQ(FirstRow(*s), (std::vector<std::string>{k.type, k.hex}));
  }
}

TEST_F(StmtTest, TimeValuesNeedALayout) {
  const std::vector<std::string> saved = sqlite::SQLiteTimestampFormats;
  auto s = Prep("SELECT ?");
  ASSERT_NE(s, nullptr);
  std::vector<Value> args = {base::Time::Date(2006, 1, 2, 15, 4, 5, 0)};

  // The table's first entry as it stands at the call.
  sqlite::SQLiteTimestampFormats[0] = "2006/01/02";
  ASSERT_OK(s->Exec(args));
  EXPECT_EQ(FirstRow(*s), std::vector<std::string>{"2006/01/02"});

  sqlite::SQLiteTimestampFormats.clear();
  auto r = s->Exec(args);
  sqlite::SQLiteTimestampFormats = saved;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sql: SQLiteTimestampFormats is empty: no layout to write a time value in");
  EXPECT_EQ(r.error().as<sqlite::Error>(), nullptr);
}

TEST_F(StmtTest, ValuesTooLargeForTheByteCountAreRefused) {
  // 2^31 bytes of untouched address space: never read, because the driver
  // refuses the value before the engine sees it.
  const size_t size = size_t{1} << 31;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto s = Prep("SELECT ?");
  ASSERT_NE(s, nullptr);
  std::vector<Value> args = {RawBytes(static_cast<const std::uint8_t*>(p), size)};
  auto r = s->Exec(args);
  munmap(p, size);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sql: value too large to bind: 2147483648 bytes");
}

TEST_F(StmtTest, ExecReturnsRowidAndChanges) {
  MustExec(*c, "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
  auto s = Prep("INSERT INTO t (b) VALUES (?)");
  ASSERT_NE(s, nullptr);
  for (std::int64_t want = 1; want <= 2; ++want) {
    std::vector<Value> args = {std::string("x")};
    auto r = s->Exec(args);
    ASSERT_OK(r);
    EXPECT_EQ(*r->LastInsertId(), want);
    EXPECT_EQ(*r->RowsAffected(), 1);
  }
  auto u = Prep("UPDATE t SET b = 'y'");
  ASSERT_NE(u, nullptr);
  auto r = u->Exec({});
  ASSERT_OK(r);
  EXPECT_EQ(*r->RowsAffected(), 2);
  EXPECT_EQ(*r->LastInsertId(), 2);
}

TEST_F(StmtTest, ExecOfARowYieldingStatementStopsAtTheFirstRow) {
  auto s = Prep("SELECT 1 UNION ALL SELECT 2");
  ASSERT_NE(s, nullptr);
  ASSERT_OK(s->Exec({}));
  EXPECT_EQ(FirstRow(*s), std::vector<std::string>{"1"});
  // The next run starts from the beginning.
  ASSERT_OK(s->Exec({}));
  EXPECT_EQ(FirstRow(*s), std::vector<std::string>{"1"});
  auto rows = s->Query({});
  ASSERT_OK(rows);
  EXPECT_EQ(ReadAll(**rows), (std::vector<std::vector<std::string>>{{"int:1"}, {"int:2"}}));
}

TEST_F(StmtTest, ConstraintFailureLeavesEveryParameterNull) {
  MustExec(*c, "CREATE TABLE t (a INTEGER UNIQUE, b TEXT)");
  auto s = Prep("INSERT INTO t VALUES (?, ?)");
  ASSERT_NE(s, nullptr);
  std::vector<Value> args = {std::int64_t{1}, std::string("a")};
  ASSERT_OK(s->Exec(args));
  auto r = s->Exec(args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "UNIQUE constraint failed: t.a");
  EXPECT_EQ(CodeOf(r.error()), sqlite::ErrConstraint.value);
  EXPECT_EQ(ExtendedCodeOf(r.error()), sqlite::ErrConstraintUnique.value);
  char* sql = sqlite3_expanded_sql(s->s);
  EXPECT_STREQ(sql, "INSERT INTO t VALUES (NULL, NULL)");
  sqlite3_free(sql);
}

TEST_F(StmtTest, CloseIsRepeatableAndReleasesTheStatement) {
  auto s = Prep("SELECT 1");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(OpenStatements(c->db), 1);
  EXPECT_OK(s->Close());
  EXPECT_TRUE(s->closed());
  EXPECT_EQ(OpenStatements(c->db), 0);
  EXPECT_OK(s->Close());
  // Running a closed statement is refused without touching the engine.
  EXPECT_FAILS_WITH(s->Exec({}), "sqlite statement is closed");
  EXPECT_FAILS_WITH(s->Query({}), "sqlite statement is closed");
}

TEST_F(StmtTest, DroppingAnUnclosedStatementFinalizesIt) {
  {
    auto s = Prep("SELECT 1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(OpenStatements(c->db), 1);
  }
  EXPECT_EQ(OpenStatements(c->db), 0);
}

TEST(StmtClose, AfterTheConnectionClosedFailsButReleasesEverything) {
  // A warm-up open and close, so that the engine's one-time allocations are
  // made before the baseline is taken.
  { auto warm = OpenConn(); }
  const sqlite3_int64 baseline = sqlite3_memory_used();
  {
    auto c = OpenConn();
    ASSERT_NE(c, nullptr);
    auto s = c->prepare("SELECT 1");
    ASSERT_OK(s);
    ASSERT_OK((*s)->Exec({}));
    ASSERT_OK(c->Close());
    EXPECT_FAILS_WITH((*s)->Close(), "sqlite statement with already closed database connection");
    EXPECT_OK((*s)->Close());
    // Finalizing the last statement let the engine release the connection.
    EXPECT_EQ(sqlite3_memory_used(), baseline);
  }
  EXPECT_EQ(sqlite3_memory_used(), baseline);
}

TEST(StmtClose, DroppedAfterTheConnectionClosedReleasesEverything) {
  { auto warm = OpenConn(); }
  const sqlite3_int64 baseline = sqlite3_memory_used();
  {
    auto c = OpenConn();
    ASSERT_NE(c, nullptr);
    auto s = c->prepare("SELECT 1");
    ASSERT_OK(s);
    ASSERT_OK(c->Close());
  }
  EXPECT_EQ(sqlite3_memory_used(), baseline);
}

}  // namespace
