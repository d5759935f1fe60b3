// The access layer's hot paths allocate nothing: reading rows through Next
// and Scan, and executing a prepared statement (its arguments reach the driver
// as views, its result is a value). The fake driver reuses its slots' buffers,
// so every allocation counted here would be the layer's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <sqlbridge/sql/sql.hpp>
#include "sql_fake.hpp"
#include "testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

// Counts heap allocations made by the current thread, for the tests that
// check the hot paths allocate nothing of their own.
namespace {
thread_local long t_allocs = 0;
}
// Out of line, so that the compiler does not pair malloc/free with new/delete.
__attribute__((noinline)) void* operator new(std::size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using sql::driver::Bytes;

class SqlAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    k_ = std::make_shared<fake::Counters>();
    auto db = sql::Open(fake::RegisterFresh(k_), "");
    ASSERT_OK(db);
    db_ = *db;
  }
  std::shared_ptr<fake::Counters> k_;
  std::shared_ptr<sql::DB> db_;
};

TEST_F(SqlAlloc, ReadingRowsAllocatesNothingPerRow) {
  auto rows = db_->Query("select 1000");
  ASSERT_OK(rows);
  std::int64_t a;
  double b;
  std::string c;
  Bytes d;
  ASSERT_TRUE(rows->Next());
  ASSERT_OK(rows->Scan(&a, &b, &c));  // the first row sizes the buffers
  ASSERT_OK(rows->Scan(&a, &b, &d));
  long before = t_allocs;
  int n = 1;
  while (rows->Next()) {
    if (!rows->Scan(&a, &b, &c) || !rows->Scan(&a, &b, &d)) break;
    ++n;
  }
  long after = t_allocs;
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(after - before, 0);
}

TEST_F(SqlAlloc, PreparedExecAllocatesNothing) {
  auto tx = db_->Begin();
  ASSERT_OK(tx);
  auto st = tx->Prepare("insert ? ? ? ?");
  ASSERT_OK(st);
  const std::string text = "a text of more than sixteen bytes";
  const Bytes blob(32, 7);
  long before = t_allocs;
  int n = 0;
  for (int i = 0; i < 100; ++i) {
    auto r = st->Exec(i, 2.0 * i, text, blob);
    if (!r || *r->RowsAffected() != 4) break;
    ++n;
  }
  long after = t_allocs;
  EXPECT_EQ(n, 100);
  EXPECT_EQ(after - before, 0);
  EXPECT_OK(tx->Commit());
}

}  // namespace
