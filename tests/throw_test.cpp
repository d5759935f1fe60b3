// Host code that throws: scalar functions, aggregate constructors and the
// states' Step and Done, each throwing a std::runtime_error, a non-standard
// exception (an int) and std::bad_alloc, many times over. No exception may
// unwind through the engine: the process lives on, each statement fails with
// the exception's text (the engine's out-of-memory error for bad_alloc), the
// connection stays usable, from another thread too, and every state object
// that was made is destroyed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <sqlbridge/callback.hpp>
#include <sqlbridge/sql/sql.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/reliability.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using reliability::CodeOf;

constexpr int kRepeats = 10000;

enum class Where { kNowhere, kScalar, kConstructor, kStep, kDone };
enum class What { kRuntimeError, kInt, kBadAlloc };

std::atomic<Where> gWhere{Where::kNowhere};
std::atomic<What> gWhat{What::kRuntimeError};
std::atomic<long> gMade{0};
std::atomic<long> gGone{0};

void MaybeThrow(Where here) {
  if (gWhere.load() != here) return;
  switch (gWhat.load()) {
    case What::kRuntimeError: throw std::runtime_error("host failure");
    case What::kInt: throw 42;
    case What::kBadAlloc: throw std::bad_alloc();
  }
}

// An aggregate state that counts its constructions and destructions.
struct Sum {
  Sum() { ++gMade; }
  ~Sum() { ++gGone; }
  Sum(const Sum&) = delete;
  Sum& operator=(const Sum&) = delete;

  void Step(std::int64_t x) {
    MaybeThrow(Where::kStep);
    s += x;
  }
  std::int64_t Done() {
    MaybeThrow(Where::kDone);
    return s;
  }
  std::int64_t s = 0;
};

class Throw : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto drv = std::make_shared<sqlite::SQLiteDriver>();
    drv->ConnectHook = [](sqlite::SQLiteConn& c) -> base::Status {
      ++opens_;
      conn_ = &c;
      if (auto st = c.RegisterFunc(
              "boom",
              [](std::int64_t x) -> std::int64_t {
                MaybeThrow(Where::kScalar);
                return x;
              },
              false);
          !st) {
        return st;
      }
      return c.RegisterAggregator(
          "boomsum",
          []() -> std::unique_ptr<Sum> {
            MaybeThrow(Where::kConstructor);
            return std::make_unique<Sum>();
          },
          false);
    };
    sql::Register("sqlite3_throw_test", drv);
  }

  void SetUp() override {
    auto db = sql::Open("sqlite3_throw_test", ":memory:");
    ASSERT_TRUE(db.has_value());
    db_ = *db;
    opens_ = 0;
    ASSERT_TRUE(db_.Exec("create table t (g integer, x integer)").has_value());
    ASSERT_TRUE(db_.Exec("insert into t values (1, 1), (1, 2), (2, 3), (2, 4), (3, 5)").has_value());
    ASSERT_EQ(opens_, 1);
  }

  void TearDown() override {
    gWhere = Where::kNowhere;
    (void)db_.Close();
  }

  // The statement that reaches `where`: the scalar once per row, or the
  // aggregate over three groups.
  static const char* QueryFor(Where where) {
    return where == Where::kScalar ? "select sum(boom(x)) from t"
                                   : "select sum(s) from (select boomsum(x) as s from t group by g)";
  }

  // Runs the failing case kRepeats times, then checks the connection.
  void RunCase(Where where, What what) {
    const std::string expected = what == What::kRuntimeError ? "host failure"
                                 : what == What::kBadAlloc   ? sqlite3_errstr(SQLITE_NOMEM)
                                                             : "";
    const long long expectedCode = what == What::kBadAlloc ? SQLITE_NOMEM : SQLITE_ERROR;
    gWhere = where;
    gWhat = what;
    const long made = gMade.load();
    const long gone = gGone.load();
    std::string firstText;
    for (int i = 0; i < kRepeats; ++i) {
      std::int64_t v = 0;
      auto st = db_.QueryRow(QueryFor(where)).Scan(&v);
      ASSERT_FALSE(st.has_value()) << "run " << i << " did not fail";
      const std::string text = st.error().text();
      if (i == 0) firstText = text;
      ASSERT_EQ(CodeOf(st.error()), expectedCode) << text;
      if (!expected.empty()) {
        ASSERT_EQ(text, expected);
      } else {
        // No text to carry: the bridge's own fixed text, the same each time.
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text, firstText);
      }
    }
    gWhere = Where::kNowhere;

    // Every state made was destroyed, and the aggregate holds none.
    EXPECT_EQ(gMade.load() - made, gGone.load() - gone);
    if (where == Where::kStep || where == Where::kDone) {
      EXPECT_GT(gMade.load(), made);
    }
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(conn_->aggregators.size(), 1u);
    EXPECT_TRUE(conn_->aggregators[0]->active.empty());

    // The same connection (there is only one) answers from another thread.
    auto answer = std::async(std::launch::async, [this] {
      std::int64_t one = 0;
      auto st = db_.QueryRow("select 1").Scan(&one);
      return st.has_value() ? one : -1;
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 1);
    std::int64_t total = 0;
    ASSERT_TRUE(db_.QueryRow(QueryFor(where)).Scan(&total).has_value());
    EXPECT_EQ(total, 15);
    EXPECT_EQ(opens_, 1) << "the connection was replaced";
    EXPECT_EQ(gMade.load(), gGone.load());
  }

  static inline std::atomic<int> opens_{0};
  static inline sqlite::SQLiteConn* conn_ = nullptr;
  sql::DB db_;
};

struct Case {
  const char* name;
  Where where;
};
const Case kCases[] = {
    {"scalar function", Where::kScalar},
    {"aggregate constructor", Where::kConstructor},
    {"Step", Where::kStep},
    {"Done", Where::kDone},
};

TEST_F(Throw, RuntimeErrorFailsTheStatementWithItsText) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunCase(c.where, What::kRuntimeError);
  }
}

TEST_F(Throw, NonStandardExceptionFailsTheStatement) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunCase(c.where, What::kInt);
  }
}

TEST_F(Throw, BadAllocFailsTheStatementOutOfMemory) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunCase(c.where, What::kBadAlloc);
  }
}

}  // namespace
