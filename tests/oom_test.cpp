// The engine out of memory. This binary installs, before the engine
// initializes, an allocator that wraps the engine's default one and fails
// the Nth allocation (once, or from then on). A workload over the driver and
// the function bridge (open with a connect hook that registers a scalar
// function and an aggregate, create, a transaction, a query calling both, a
// backup) runs once per allocation it makes, with that allocation failing.
//
// Every operation must succeed or fail with an engine Error; nothing may
// crash or leak (descriptors, engine memory, aggregate states); afterwards
// the database passes the integrity check and the transaction is all or
// nothing.
//
// This must be a process of its own: the allocator can only be changed
// before the engine's first use.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sqlbridge/backup.hpp>
#include <sqlbridge/callback.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/reliability.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using reliability::CodeOf;
using sql::driver::Value;

// ---------------------------------------------------------------------------
// The failing allocator

sqlite3_mem_methods gReal;
std::atomic<std::int64_t> gCount{0};
std::atomic<std::int64_t> gFailAt{0};  // 0: never
std::atomic<bool> gPersistent{false};
std::atomic<std::int64_t> gInjected{0};

bool FailNow() {
  const std::int64_t k = gCount.fetch_add(1) + 1;
  const std::int64_t n = gFailAt.load();
  if (n > 0 && (k == n || (gPersistent.load() && k > n))) {
    gInjected.fetch_add(1);
    return true;
  }
  return false;
}
void* Malloc(int n) { return FailNow() ? nullptr : gReal.xMalloc(n); }
void* Realloc(void* p, int n) { return FailNow() ? nullptr : gReal.xRealloc(p, n); }
void Free(void* p) { gReal.xFree(p); }
int Size(void* p) { return gReal.xSize(p); }
int Roundup(int n) { return gReal.xRoundup(n); }
int Init(void* app) { return gReal.xInit(app); }
void Shutdown(void* app) { gReal.xShutdown(app); }

// Installs the allocator; the engine must not have been used before.
int InstallAllocator() {
  static int rc = [] {
    int r = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &gReal);
    if (r != SQLITE_OK) return r;
    static sqlite3_mem_methods m = {Malloc, Free, Realloc, Size, Roundup, Init, Shutdown, nullptr};
    r = sqlite3_config(SQLITE_CONFIG_MALLOC, &m);
    if (r != SQLITE_OK) return r;
    return sqlite3_initialize();
  }();
  return rc;
}

void Arm(std::int64_t n, bool persistent) {
  gFailAt = 0;
  gCount = 0;
  gInjected = 0;
  gPersistent = persistent;
  gFailAt = n;
}
void Disarm() { gFailAt = 0; }

// ---------------------------------------------------------------------------
// The workload

std::atomic<long> gStatesMade{0};
std::atomic<long> gStatesGone{0};

struct Total {
  Total() { ++gStatesMade; }
  ~Total() { ++gStatesGone; }
  Total(const Total&) = delete;
  Total& operator=(const Total&) = delete;
  void Step(std::int64_t x) { s += x; }
  std::int64_t Done() { return s; }
  std::int64_t s = 0;
};

constexpr const char* kEmpty = "0:";
constexpr const char* kCommitted = "20:210";

struct Outcome {
  bool committed = false;
  std::vector<std::string> bad;  // failures that are no engine Error
  std::map<long long, int> codes;
  std::size_t liveStates = 0;  // aggregate states still held after the query
};

Outcome RunWorkload(const std::string& path) {
  Outcome out;
  auto note = [&out](const base::error& e) {
    long long code = CodeOf(e);
    if (code <= 0) {
      out.bad.push_back(e.text());
    } else {
      ++out.codes[code];
    }
  };

  sqlite::SQLiteDriver drv;
  drv.ConnectHook = [](sqlite::SQLiteConn& c) -> base::Status {
    if (auto st = c.RegisterFunc(
            "shout", [](std::string s) { return s + "!"; }, true);
        !st)
      return st;
    return c.RegisterAggregator(
        "total", [] { return std::make_unique<Total>(); }, true);
  };
  auto opened = drv.Open(path);
  if (!opened) {
    note(opened.error());
    return out;
  }
  auto conn = std::dynamic_pointer_cast<sqlite::SQLiteConn>(*opened);
  opened = base::Fail(base::error());  // drop the second reference

  if (auto r = conn->Exec("create table t (id integer primary key, g integer, v text)", {}); !r) note(r.error());
  if (auto tx = conn->Begin(); !tx) {
    note(tx.error());
  } else {
    base::error failed;
    if (auto ins = conn->Prepare("insert into t (id, g, v) values (?, ?, ?)"); !ins) {
      failed = ins.error();
    } else {
      for (std::int64_t id = 1; id <= 20 && !failed; ++id) {
        Value args[] = {id, id % 3, std::string(100, static_cast<char>('a' + id))};
        if (auto r = (*ins)->Exec(args); !r) failed = r.error();
      }
      if (auto st = (*ins)->Close(); !st) note(st.error());
    }
    if (!failed) {
      if (auto st = (*tx)->Commit(); st) {
        out.committed = true;
      } else {
        failed = st.error();
      }
    }
    if (failed) {
      note(failed);
      if (auto st = (*tx)->Rollback(); !st) note(st.error());
    }
  }

  if (auto rows = conn->Query("select g, total(id), max(shout(v)) from t group by g", {}); !rows) {
    note(rows.error());
  } else {
    std::vector<Value> dest((*rows)->Columns().size());
    for (;;) {
      auto st = (*rows)->Next(dest);
      if (!st) {
        if (!(st.error() == sql::driver::EndOfData)) note(st.error());
        break;
      }
    }
    if (auto st = (*rows)->Close(); !st) note(st.error());
  }
  if (!conn->aggregators.empty()) out.liveStates = conn->aggregators[0]->active.size();

  if (auto copy = drv.Open(":memory:"); !copy) {
    note(copy.error());
  } else {
    auto& d = static_cast<sqlite::SQLiteConn&>(**copy);
    if (auto bk = d.Backup("main", *conn, "main"); !bk) {
      note(bk.error());
    } else {
      if (auto st = (*bk)->Step(-1); !st) note(st.error());
      if (auto st = (*bk)->Close(); !st) note(st.error());
    }
    if (auto st = d.Close(); !st) note(st.error());
  }
  if (auto st = conn->Close(); !st) note(st.error());
  return out;
}

// "rows:sum of ids" of the database at `path`; a database that was never
// made (the open failed) is empty.
std::string State(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return kEmpty;
  std::string s = reliability::QueryFile(path, "select count(*) || ':' || ifnull(sum(id), '') from t");
  return s.starts_with("error: no such table") ? kEmpty : s;
}

class OutOfMemory : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_EQ(InstallAllocator(), SQLITE_OK) << "the engine was used before the test"; }
};

TEST_P(OutOfMemory, EveryAllocationFailingLeavesConsistentDatabase) {
  const bool persistent = GetParam();
  reliability::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("oom.db");
  auto reset = [&] {
    std::remove(path.c_str());
    std::remove((path + "-journal").c_str());
  };

  // A clean run counts the allocations and is the reference.
  reset();
  Arm(0, false);
  Outcome clean = RunWorkload(path);
  const std::int64_t allocations = gCount.load();
  ASSERT_TRUE(clean.committed);
  ASSERT_TRUE(clean.bad.empty() && clean.codes.empty());
  ASSERT_EQ(State(path), kCommitted);
  const int fds = reliability::OpenFds();
  const sqlite3_int64 memory = sqlite3_memory_used();

  int runs = 0;
  int injected = 0;
  std::map<long long, int> codes;
  for (std::int64_t n = 1; n <= allocations + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations) +
                 (persistent ? " and every later one" : "") + " fails");
    reset();
    Arm(n, persistent);
    Outcome o = RunWorkload(path);
    Disarm();
    ++runs;
    injected += gInjected.load() > 0 ? 1 : 0;
    for (auto [code, k] : o.codes) codes[code] += k;

    EXPECT_TRUE(o.bad.empty()) << "a failure without an engine code: " << o.bad.front();
    EXPECT_EQ(o.liveStates, 0u) << "aggregate states left after the query";
    EXPECT_EQ(gStatesMade.load(), gStatesGone.load()) << "aggregate states never destroyed";
    EXPECT_EQ(reliability::OpenFds(), fds) << "descriptors left open";
    EXPECT_EQ(sqlite3_memory_used(), memory) << "engine memory left allocated";
    if (std::filesystem::exists(path)) {
      EXPECT_EQ(reliability::QueryFile(path, "pragma integrity_check"), "ok");
    }
    const std::string state = State(path);
    if (o.committed) {
      EXPECT_EQ(state, kCommitted);
    } else {
      EXPECT_TRUE(state == kEmpty || state == kCommitted) << state;
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::string seen;
  for (auto [code, k] : codes) seen += " " + std::to_string(code) + " x" + std::to_string(k);
  std::printf("[ oom      ] %s: %d allocation points, %d injected; codes%s\n", persistent ? "from then on" : "once",
              runs, injected, seen.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, OutOfMemory, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FromThenOn" : "Once");
                         });

}  // namespace
