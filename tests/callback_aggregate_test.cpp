// Tests of the bridge's aggregate dispatch: one state per group, ids issued
// in order, the states of two uses in one statement kept apart, failures of
// the constructor, Step and Done, and no state left behind on any path
// (statements stopped in a group, early resets, states behind an interface).
#include <sqlbridge/callback.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include <sqlbridge/host/host.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/bridge_helpers.hpp"
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using bridge_test::cell;
using bridge_test::exec;
using bridge_test::failure;
using bridge_test::Memory;
using bridge_test::one;
using bridge_test::rows;

// ---------------------------------------------------------------------------
// Aggregate dispatch

// Counts state lives, and lets a test make the constructor, Step or Done fail.
struct Tally {
  static inline int made = 0;
  static inline int destroyed = 0;
  static inline int dones = 0;
  static inline std::size_t maxActive = 0;
  // The registration whose live states are inspected. The fixture sets it for each test and clears
  // it afterwards; while it is null, the checks that use it are skipped.
  static inline sqlite::aggInfo* info = nullptr;
  // Clears the counters but leaves `info` alone, which the fixture manages by itself.
  static void reset() { made = destroyed = dones = 0, maxActive = 0; }

  std::int64_t ordinal = 0;
  std::int64_t sum = 0;
  std::int64_t n = 0;

  // Numbers the states from 1 in order of construction. The group ids also start at 1 and grow by
  // one, which is why Done can look up its own ordinal among the live ids.
  Tally() : ordinal(++made) {}
  ~Tally() { ++destroyed; }
  // Without copies, each counted construction is matched by exactly one destruction.
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  base::error Step(std::int64_t x) {
    if (info != nullptr) maxActive = std::max(maxActive, info->active.size());
    if (x == 666) return base::New("step refused");
    if (x == 777) throw std::runtime_error("step threw");
    sum += x;
    ++n;
    return {};
  }
  std::tuple<std::int64_t, base::error> Done() {
    ++dones;
    // The group's own id is still live, and it is this state's ordinal.
    if (info != nullptr && info->active.find(ordinal) == nullptr) return {0, base::New("id mismatch")};
    if (sum == 999) return {0, base::New("done refused")};
    if (sum == 888) throw std::runtime_error("done threw");
    return {sum, base::error()};
  }
};

// Each test runs on both paths: the constructor registered from its C++ type
// (thunks) and as a host::Value (dynamic calls).
class AggregateTest : public ::testing::TestWithParam<bool> {
 protected:
  template <class F>
  [[nodiscard]] base::Status reg(const std::string& name, F ctor) {
    return GetParam() ? m.conn->RegisterAggregator(name, host::Value::Of(ctor), true)
                      : m.conn->RegisterAggregator(name, ctor, true);
  }
  void SetUp() override {
    Tally::reset();
    ASSERT_OK(reg("tally", [] { return std::make_unique<Tally>(); }));
    info = m.conn->aggregators.back().get();
    Tally::info = info;
    ASSERT_FALSE(exec(m.db, "CREATE TABLE t(g, x); CREATE TABLE empty(x)"));
  }
  void TearDown() override {
    Tally::info = nullptr;
    // Every constructed state was dropped, and nothing is live.
    EXPECT_EQ(Tally::made, Tally::destroyed);
    EXPECT_TRUE(info->active.empty());
  }
  void insert(const std::string& values) { ASSERT_FALSE(exec(m.db, "INSERT INTO t VALUES " + values)); }

  Memory m;
  sqlite::aggInfo* info = nullptr;
};

TEST_P(AggregateTest, EmptyTableRunsTheConstructorInTheFinalCall) {
  auto r = one(m.db, "SELECT tally(x) FROM empty");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->i, 0);
  EXPECT_EQ(Tally::made, 1);
  EXPECT_EQ(Tally::dones, 1);
  EXPECT_EQ(info->next, 2);
}

TEST_P(AggregateTest, GroupsGetIdsOneToN) {
  insert("(1, 10), (2, 20), (2, 5), (3, 1), (4, 2), (4, 2), (5, 7)");
  auto r = rows(m.db, "SELECT g, tally(x) FROM t GROUP BY g ORDER BY g");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  const std::int64_t sums[] = {10, 25, 1, 4, 7};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*r)[i][1].i, sums[i]);
  EXPECT_EQ(Tally::made, 5);
  EXPECT_EQ(info->next, 6);
}

TEST_P(AggregateTest, TwoUsesInOneStatementHaveTheirOwnStates) {
  insert("(1, 1), (1, 2), (1, 3)");
  auto r = rows(m.db, "SELECT tally(x), tally(x * 10) FROM t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0][0].i, 6);
  EXPECT_EQ((*r)[0][1].i, 60);
  EXPECT_EQ(Tally::made, 2);
  EXPECT_EQ(Tally::maxActive, 2u);
}

TEST_P(AggregateTest, FailingConstructorIssuesNoId) {
  int calls = 0;
  ASSERT_OK(reg("failing", [&calls] {
    ++calls;
    return std::tuple<std::shared_ptr<Tally>, base::error>(nullptr, base::New("no state today"));
  }));
  ASSERT_OK(reg("nil_state", [] { return std::shared_ptr<Tally>(); }));
  sqlite::aggInfo* failing = m.conn->aggregators[1].get();
  sqlite::aggInfo* nil = m.conn->aggregators[2].get();
  insert("(1, 1)");

  EXPECT_EQ(failure(one(m.db, "SELECT failing(x) FROM t")), "no state today");
  EXPECT_EQ(calls, 2);  // the first row, then again in the clean-up final call
  EXPECT_EQ(failing->next, 1);
  EXPECT_TRUE(failing->active.empty());
  EXPECT_EQ(failure(one(m.db, "SELECT nil_state(x) FROM t")), "aggregator constructor returned nil state");
  EXPECT_EQ(nil->next, 1);

  // The next successful construction gets the id that no failure used.
  EXPECT_EQ(cell(one(m.db, "SELECT tally(x) FROM t")).i, 1);
  EXPECT_EQ(info->next, 2);
}

TEST_P(AggregateTest, StepFailuresKeepTheStateUntilTheFinalCall) {
  insert("(1, 'text'), (1, 2)");
  EXPECT_EQ(failure(one(m.db, "SELECT tally(x) FROM t")), "argument must be an INTEGER");
  EXPECT_EQ(Tally::made, 1);
  EXPECT_EQ(Tally::dones, 1);  // the clean-up final call ran Done on it

  ASSERT_FALSE(exec(m.db, "DELETE FROM t"));
  insert("(1, 1), (1, 666)");
  EXPECT_EQ(failure(one(m.db, "SELECT tally(x) FROM t")), "step refused");
  insert("(1, 777)");
  EXPECT_EQ(failure(one(m.db, "SELECT tally(x) FROM t WHERE x <> 666")), "step threw");
  EXPECT_EQ(Tally::made, 3);
  EXPECT_EQ(Tally::dones, 3);
}

TEST_P(AggregateTest, DoneFailuresStillRemoveTheState) {
  insert("(1, 999), (2, 888)");
  EXPECT_EQ(failure(one(m.db, "SELECT tally(x) FROM t WHERE g = 1")), "done refused");
  EXPECT_EQ(failure(one(m.db, "SELECT tally(x) FROM t WHERE g = 2")), "done threw");
  EXPECT_EQ(Tally::made, 2);
  EXPECT_EQ(Tally::destroyed, 2);
}

// Stops the statement after a few virtual-machine steps, in the middle of a
// group. (The engine yields no row while a group is open, so a stop like this
// is how a statement leaves a group unfinished; the engine's clean-up final
// call comes by the time the statement is reset.)
int interruptAfter(void* countdown) { return --*static_cast<int*>(countdown) <= 0 ? 1 : 0; }

TEST_P(AggregateTest, StatementStoppedInTheMiddleOfAGroupDropsItsState) {
  std::string values = "(1, 0)";
  for (int i = 1; i < 200; ++i) values += ", (1, " + std::to_string(i) + ")";
  insert(values);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(m.db, "SELECT tally(x) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  int countdown = 50;
  sqlite3_progress_handler(m.db, 1, &interruptAfter, &countdown);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_INTERRUPT);
  sqlite3_progress_handler(m.db, 0, nullptr, nullptr);
  EXPECT_EQ(Tally::made, 1);
  sqlite3_reset(stmt);
  EXPECT_TRUE(info->active.empty());
  EXPECT_EQ(Tally::destroyed, 1);
  // The statement runs again from the start.
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 199 * 200 / 2);
  sqlite3_finalize(stmt);
}

TEST_P(AggregateTest, NoStateOutlivesManyGroupsAndEarlyResets) {
  std::string values = "(0, 0)";
  for (int i = 1; i < 300; ++i) values += ", (" + std::to_string(i % 100) + ", " + std::to_string(i) + ")";
  insert(values);
  for (int round = 0; round < 5; ++round) {
    auto r = rows(m.db, "SELECT g, tally(x), tally(g) FROM t GROUP BY g");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), 100u);
  }
  for (int round = 0; round < 20; ++round) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(m.db, "SELECT tally(x) FROM t", -1, &stmt, nullptr), SQLITE_OK);
    int countdown = 20 + round * 7;
    sqlite3_progress_handler(m.db, 1, &interruptAfter, &countdown);
    (void)sqlite3_step(stmt);
    sqlite3_progress_handler(m.db, 0, nullptr, nullptr);
    if (round % 2 == 0) sqlite3_reset(stmt);
    sqlite3_finalize(stmt);
  }
  EXPECT_EQ(Tally::made, 5 * 200 + 20);
}

TEST_P(AggregateTest, StatesBehindAnInterface) {
  class Counter {
   public:
    virtual ~Counter() = default;
    virtual void Step(std::int64_t x) = 0;
    virtual double Done() = 0;
  };
  class Mean final : public Counter {
   public:
    void Step(std::int64_t x) override {
      sum_ += static_cast<double>(x);
      ++n_;
    }
    double Done() override { return n_ ? sum_ / n_ : 0; }

   private:
    double sum_ = 0;
    int n_ = 0;
  };
  ASSERT_OK(reg("mean", []() -> std::shared_ptr<Counter> { return std::make_shared<Mean>(); }));
  insert("(1, 1), (1, 2)");
  EXPECT_EQ(cell(one(m.db, "SELECT mean(x) FROM t")).d, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Paths, AggregateTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Dynamic" : "Thunk"; });

}  // namespace
