// Concurrent load through one database handle on a file database: writers on
// many threads, the lock modes that decide whether they fail, the busy
// timeout against a held lock, and an online backup made while a writer
// commits. These tests also run under ThreadSanitizer (scripts/test-tsan).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlbridge/backup.hpp>
#include <sqlbridge/sql/sql.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/reliability.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using reliability::CodeOf;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kTxPerThread = 500;

struct LoadResult {
  std::int64_t rows = 0;
  int busy = 0;
  std::vector<std::string> other;  // failures other than busy, with where they happened
};

// Every thread runs kTxPerThread transactions that read, then write: the
// row count, then one row holding what it read. A busy failure anywhere ends
// that transaction (rolled back); any other failure is recorded.
LoadResult RunWriters(const std::string& dsn) {
  LoadResult res;
  auto db = sql::Open("sqlite3", dsn);
  if (!db) {
    res.other.push_back("open: " + db.error().text());
    return res;
  }
  if (auto r = db->Exec("create table t (id integer primary key, thread integer, seq integer, seen integer)"); !r) {
    res.other.push_back("create: " + r.error().text());
    return res;
  }

  std::mutex mu;
  std::atomic<int> busy{0};
  auto fail = [&](const char* where, const base::error& e) {
    if (CodeOf(e) == sqlite::ErrBusy.value) {
      ++busy;
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    res.other.push_back(std::string(where) + ": " + e.text());
  };

  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTxPerThread; ++i) {
        auto tx = db->Begin();
        if (!tx) {
          fail("begin", tx.error());
          continue;
        }
        std::int64_t seen = 0;
        if (auto st = tx->QueryRow("select count(*) from t").Scan(&seen); !st) {
          fail("read", st.error());
          (void)tx->Rollback();
          continue;
        }
        if (auto r = tx->Exec("insert into t (thread, seq, seen) values (?, ?, ?)", t, i, seen); !r) {
          fail("write", r.error());
          (void)tx->Rollback();
          continue;
        }
        if (auto st = tx->Commit(); !st) fail("commit", st.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  res.busy = busy.load();

  if (auto st = db->QueryRow("select count(*) from t").Scan(&res.rows); !st) {
    res.other.push_back("count: " + st.error().text());
  }
  (void)db->Close();
  return res;
}

TEST(Load, ImmediateWritersAllCommit) {
  reliability::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto start = Clock::now();
  LoadResult r = RunWriters(dir.File("load.db") + "?_txlock=immediate");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("[ load     ] _txlock=immediate: %lld rows, %d busy, %zu other errors, %lld ms\n",
              static_cast<long long>(r.rows), r.busy, r.other.size(), static_cast<long long>(ms));
  EXPECT_THAT(r.other, ::testing::IsEmpty());
  EXPECT_EQ(r.busy, 0);
  EXPECT_EQ(r.rows, kThreads * kTxPerThread);
  EXPECT_EQ(reliability::QueryFile(dir.File("load.db"), "pragma integrity_check"), "ok");
}

// Deferred transactions that read and then write can deadlock on the lock
// upgrade; the engine then answers busy at once instead of waiting. Every
// transaction is either a row or a busy failure, nothing else.
TEST(Load, DeferredWritersEitherCommitOrFailBusy) {
  reliability::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto start = Clock::now();
  LoadResult r = RunWriters(dir.File("load.db"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("[ load     ] default lock mode: %lld rows, %d busy, %zu other errors, %lld ms\n",
              static_cast<long long>(r.rows), r.busy, r.other.size(), static_cast<long long>(ms));
  EXPECT_THAT(r.other, ::testing::IsEmpty());
  EXPECT_EQ(r.rows + r.busy, kThreads * kTxPerThread);
  EXPECT_EQ(reliability::QueryFile(dir.File("load.db"), "pragma integrity_check"), "ok");
}

// A raw engine connection that holds the database's exclusive lock.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    ok_ = reliability::RawQuery(db_, "create table if not exists t (x)").empty() &&
          reliability::RawQuery(db_, "begin exclusive").empty();
  }
  ~HeldLock() {
    reliability::RawQuery(db_, "rollback");
    sqlite3_close_v2(db_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool ok() const { return ok_; }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

TEST(Load, BusyTimeoutWaitsThatLongThenFailsBusy) {
  reliability::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("locked.db");
  HeldLock lock(path);
  ASSERT_TRUE(lock.ok());

  struct Case {
    const char* option;
    long long minMs;
    long long maxMs;
  };
  for (const Case& c : {Case{"_busy_timeout=200", 200, 1000}, Case{"_busy_timeout=0", 0, 100}}) {
    SCOPED_TRACE(c.option);
    auto db = sql::Open("sqlite3", path + "?" + c.option);
    ASSERT_TRUE(db.has_value());
    const auto start = Clock::now();
    std::int64_t n = 0;
    auto st = db->QueryRow("select count(*) from t").Scan(&n);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(CodeOf(st.error()), sqlite::ErrBusy.value) << st.error().text();
    EXPECT_EQ(st.error().text(), "database is locked");
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    (void)db->Close();
  }
}

// A busy COMMIT leaves the engine's transaction open. The connection goes
// back to the pool after it all the same, so the transaction must not stay
// open on it: the next transaction on that connection must begin, and a
// later statement must commit on its own instead of joining a transaction
// that nobody will end.
TEST(Load, BusyCommitLeavesNoTransactionOpenOnThePooledConnection) {
  reliability::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("commit.db");
  auto db = sql::Open("sqlite3", path + "?_busy_timeout=0");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->Exec("create table t (x integer)").has_value());

  // A reader in the middle of a read transaction keeps its shared lock, so
  // the writer's commit cannot take the exclusive one.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(reliability::RawQuery(reader, "begin"), "");
  ASSERT_EQ(reliability::RawQuery(reader, "select count(*) from t"), "0");

  auto tx = db->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec("insert into t values (1)").has_value());
  auto commit = tx->Commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(CodeOf(commit.error()), sqlite::ErrBusy.value) << commit.error().text();

  ASSERT_EQ(reliability::RawQuery(reader, "commit"), "");
  sqlite3_close_v2(reader);

  // The pool has one connection: the one whose commit failed.
  auto again = db->Begin();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(again->Rollback().has_value());
  ASSERT_TRUE(db->Exec("insert into t values (2)").has_value());
  EXPECT_EQ(reliability::QueryFile(path, "select group_concat(x) from t"), "2");
  (void)db->Close();
}

// The backup reads the source one page per step while another connection
// keeps committing to it; the engine restarts the copy after each foreign
// commit. Once the writer stops, the copy completes, and it is a committed
// state of the source: ids 1..n with no gap, passing the integrity check.
TEST(Load, BackupOnePagePerStepCompletesWhileWriterCommits) {
  reliability::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string src = dir.File("src.db");
  auto db = sql::Open("sqlite3", src + "?_txlock=immediate");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->Exec("create table t (id integer primary key, v blob)").has_value());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(db->Exec("insert into t (v) values (randomblob(1000))").has_value());
  }

  sqlite::SQLiteDriver drv;
  auto srcConn = drv.Open(src);
  auto dstConn = drv.Open(dir.File("copy.db"));
  ASSERT_TRUE(srcConn.has_value() && dstConn.has_value());
  auto& s = static_cast<sqlite::SQLiteConn&>(**srcConn);
  auto& d = static_cast<sqlite::SQLiteConn&>(**dstConn);

  std::atomic<bool> writing{true};
  std::atomic<int> commits{0};
  std::string writerError;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      auto r = db->Exec("insert into t (v) values (randomblob(1000))");
      if (!r) {
        writerError = r.error().text();
        break;
      }
      ++commits;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writing = false;
  });

  auto bk = d.Backup("main", s, "main");
  ASSERT_TRUE(bk.has_value()) << bk.error().text();
  bool done = false;
  int steps = 0;
  bool duringWrites = false;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!done && Clock::now() < deadline) {
    auto st = (*bk)->Step(1);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    done = *st;
    ++steps;
    if (writing) duringWrites = true;
  }
  EXPECT_TRUE((*bk)->Close().has_value());
  writer.join();
  std::printf("[ load     ] backup: %d steps, %d commits meanwhile\n", steps, commits.load());
  EXPECT_TRUE(done);
  EXPECT_TRUE(duringWrites);
  EXPECT_EQ(writerError, "");

  EXPECT_TRUE(d.Close().has_value());
  EXPECT_TRUE(s.Close().has_value());
  EXPECT_EQ(reliability::QueryFile(dir.File("copy.db"), "pragma integrity_check"), "ok");
  EXPECT_EQ(reliability::QueryFile(dir.File("copy.db"), "select count(*) = max(id) and count(*) >= 100 from t"), "1");
  (void)db->Close();
}

}  // namespace
