// Tests of the demonstration's functions: pow, xor, rand and the stddev
// aggregate, called directly and through SQL on a real connection whose
// driver installs them with the demonstration's connect hook; and the format
// of the demonstration's fatal log line and of a run that fails part-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing.hpp"

// The demonstration is one translation unit; take its functions without its main.
#define DEMO_NO_MAIN
#include "_example/functions/main.cpp"

namespace {

constexpr std::int64_t kMin = INT64_MIN;

TEST(Functions, PowTruncatesAndSaturatesToInt64Min) {
  struct Case {
    std::int64_t x, y, want;
  };
  const Case cases[] = {
      {2, 3, 8},
      {-2, 3, -8},
      {2, -1, 0},   // 0.5 truncates toward zero
      {-2, -1, 0},  // -0.5 too
      {7, 0, 1},
      {0, 0, 1},
      {0, -1, kMin},  // infinite power
      {2, 62, 4611686018427387904},
      {2, 63, kMin},   // 2^63 is out of range
      {-2, 63, kMin},  // -2^63 is exact and in range
      {3, 40, kMin},   // 3^40 is about 1.2e19: beyond int64
      {-3, 40, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pow(" << c.x << ", " << c.y << ")");
    EXPECT_EQ(demo::pow(c.x, c.y), c.want);
  }
}

TEST(Functions, XorCombinesAllArguments) {
  struct Case {
    host::Variadic<std::int64_t> xs;
    std::int64_t want;
  };
  const Case cases[] = {
      {{}, 0},
      {{42}, 42},
      {{-5}, -5},
      {{1, 2, 3, 4, 5, 6}, 7},
      {{1, 2, 3, 4, 5}, 1},
      {{-1, 0}, -1},
      {{INT64_MIN, -1}, INT64_MAX},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 11},  // more than fit inline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.xs.size() << " arguments");
    EXPECT_EQ(demo::xor_(c.xs), c.want);
  }
}

TEST(Functions, GetrandIsNeverNegative) {
  for (int i = 0; i < 1000; ++i) ASSERT_GE(demo::getrand(), 0) << "draw " << i;
}

double stddevOf(const std::vector<std::int64_t>& xs) {
  std::shared_ptr<demo::stddev> s = demo::newStddev();
  for (std::int64_t x : xs) s->Step(x);
  return s->Done();
}

TEST(Functions, StddevIsThePopulationDeviationInAnyOrder) {
  struct Case {
    std::vector<std::int64_t> xs;
    double want;
  };
  const Case cases[] = {
      {{10, 20, 45}, 14.719601443879744}, {{42, 115}, 36.5}, {{7}, 0.0}, {{-3, -3, -3}, 0.0},
      {{1, 2, 3, 4}, std::sqrt(1.25)},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> xs = c.xs;
    std::sort(xs.begin(), xs.end());
    do {
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(xs));
      EXPECT_DOUBLE_EQ(stddevOf(xs), c.want);
    } while (std::next_permutation(xs.begin(), xs.end()));
  }
}

TEST(Functions, StddevOfNoValueIsNaN) { EXPECT_TRUE(std::isnan(stddevOf({}))); }

TEST(Functions, StddevStepKeepsValuesAndWrapsTheSum) {
  std::shared_ptr<demo::stddev> s = demo::newStddev();
  EXPECT_TRUE(s->xs.empty());
  EXPECT_EQ(s->sum, 0);
  EXPECT_EQ(s->n, 0);
  s->Step(INT64_MAX);
  s->Step(1);  // two's complement wrap, not undefined behaviour
  EXPECT_THAT(s->xs, ::testing::ElementsAre(INT64_MAX, 1));
  EXPECT_EQ(s->sum, INT64_MIN);
  EXPECT_EQ(s->n, 2);
  (void)s->Done();
  EXPECT_EQ(s->n, 2);  // Done leaves the state as it was
  EXPECT_EQ(s->xs.size(), 2u);
}

TEST(FunctionsDeathTest, FatalWritesOneStampedLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(demo::fatal("POW query error:boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} POW query error:boom\n$");
  // A message that ends its own line gets no second line feed.
  EXPECT_EXIT(demo::fatal("boom\n"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n$");
}

// Engine auto-extensions: each runs inside the engine's open of every new
// connection, before the connect hook, and prepares that connection so that a
// later step of the run fails.
int createFoo(sqlite3* db, char** /*err*/, const sqlite3_api_routines* /*api*/) {
  return sqlite3_exec(db, "CREATE TABLE foo (x)", nullptr, nullptr, nullptr);
}
// Makes a pow of two arguments and leaves a statement running: the engine then
// refuses to replace that pow, so the connect hook's first registration fails.
void nothing(sqlite3_context* /*ctx*/, int /*argc*/, sqlite3_value** /*argv*/) {}
// The statement stays reachable, so that the leak checker of a sanitized
// build does not count it when the run exits with it open.
sqlite3_stmt* heldStatement = nullptr;
int holdStatement(sqlite3* db, char** /*err*/, const sqlite3_api_routines* /*api*/) {
  sqlite3_stmt*& s = heldStatement;
  if (sqlite3_create_function(db, "pow", 2, SQLITE_UTF8, nullptr, nothing, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT 1", -1, &s, nullptr) != SQLITE_OK || sqlite3_step(s) != SQLITE_ROW) {
    return SQLITE_ERROR;
  }
  // The step left "another row available" as the connection's last code,
  // which would fail the engine's open; an empty execution clears it.
  return sqlite3_exec(db, "", nullptr, nullptr, nullptr);
}

TEST(FunctionsDeathTest, FailedRunKeepsEarlierLinesAndLogsOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Setup = int (*)(sqlite3*, char**, const sqlite3_api_routines*);
  struct Case {
    const char* name;
    Setup setup;
    const char* out;  // standard output of the run
    const char* log;  // the message of its fatal line
  };
  const Case cases[] = {
      {"table_exists", createFoo,
       "pow(2,3) = 8\nxor(1,2,3,4,5) = 7\nrand() = ", "Failed to create table:table foo already exists"},
      {"registration_fails", holdStatement, "",
       "POW query error:unable to delete/modify user-function due to active statements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child runs the test again from its start: the path must be the same
    // in both processes.
    const std::string outPath = ::testing::TempDir() + "functions_run_" + c.name;
    EXPECT_EXIT(
        {
          if (std::freopen(outPath.c_str(), "w", stdout) == nullptr) std::_Exit(2);
          // The engine takes every entry point as void (*)().
          sqlite3_auto_extension(reinterpret_cast<void (*)()>(c.setup));
          demo::run();
        },
        ::testing::ExitedWithCode(1),
        std::string("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ") + c.log + "\n$");
    std::ifstream in(outPath);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(outPath.c_str());
    EXPECT_EQ(out.substr(0, std::string(c.out).size()), c.out);
    // The third line's number ends the output: nothing after it.
    if (*c.out != '\0') {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// A database handle whose connections carry the demonstration's functions.
class FunctionsSql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool registered = [] {
      auto driver = std::make_shared<sqlite::SQLiteDriver>();
      driver->ConnectHook = demo::registerFunctions;
      sql::Register("sqlite3_functions_test", driver);
      return true;
    }();
    (void)registered;
  }

  void SetUp() override {
    auto opened = sql::Open("sqlite3_functions_test", ":memory:");
    ASSERT_OK(opened);
    db_ = *opened;
  }
  void TearDown() override { EXPECT_OK(db_.Close()); }

  sql::DB db_;
};

TEST_F(FunctionsSql, CallsReachTheHostFunctions) {
  struct Case {
    const char* query;
    std::int64_t want;
  };
  const Case cases[] = {
      {"SELECT pow(2,3)", 8},
      {"SELECT pow(0,-1)", kMin},
      {"SELECT xor()", 0},
      {"SELECT xor(1,2,3,4,5,6)", 7},
      {"SELECT rand() >= 0", 1},
      // rand is not deterministic: each row draws anew.
      {"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5) "
       "SELECT count(DISTINCT rand()) FROM c",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::int64_t got = 0;
    EXPECT_OK(db_.QueryRow(c.query).Scan(&got));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FunctionsSql, HostPowReplacesTheBuiltInOne) {
  // The engine's own pow would give REAL 8.0.
  std::string type;
  ASSERT_OK(db_.QueryRow("SELECT typeof(pow(2,3))").Scan(&type));
  EXPECT_EQ(type, "integer");
}

TEST_F(FunctionsSql, NonIntegerArgumentsFailTheStatement) {
  const char* queries[] = {
      "SELECT pow(2.5, 3)",
      "SELECT pow('2', 3)",
      "SELECT pow(2, NULL)",
      "SELECT pow(x'02', 3)",
      "SELECT xor(1, 2.0)",
      "SELECT xor(NULL)",
      "SELECT stddev(v) FROM (SELECT 1 AS v UNION ALL SELECT 'two')",
      "SELECT stddev(NULL)",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    std::int64_t got = 0;
    EXPECT_FAILS_WITH(db_.QueryRow(q).Scan(&got), "argument must be an INTEGER");
  }
}

TEST_F(FunctionsSql, StddevPerGroupAndOverNoRows) {
  ASSERT_OK(db_.Exec("CREATE TABLE foo (department integer, profits integer)"));
  std::optional<double> dev = 1.0;
  ASSERT_OK(db_.QueryRow("SELECT stddev(profits) FROM foo").Scan(&dev));
  EXPECT_EQ(dev, std::nullopt);  // not-a-number comes back as NULL

  ASSERT_OK(db_.Exec("INSERT INTO foo VALUES (1, 10), (2, 42), (1, 20), (2, 115), (1, 45), (3, 9)"));
  auto rows = db_.Query("SELECT department, stddev(profits) FROM foo GROUP BY department");
  ASSERT_OK(rows);
  std::vector<std::pair<std::int64_t, double>> got;
  while (rows->Next()) {
    std::int64_t dept = 0;
    double d = -1;
    ASSERT_OK(rows->Scan(&dept, &d));
    got.emplace_back(dept, d);
  }
  EXPECT_FALSE(rows->Err());
  EXPECT_THAT(got, ::testing::ElementsAre(::testing::Pair(1, ::testing::DoubleEq(14.719601443879744)),
                                          ::testing::Pair(2, 36.5), ::testing::Pair(3, 0.0)));
}

}  // namespace
