// Allocations in the access layer and the driver. The hot paths allocate
// nothing: reading rows through Next and Scan, and executing a prepared
// statement (its arguments reach the driver as views, its result is a value).
// Arguments are never copied, so a huge one is refused without the memory for
// a copy. An allocation that fails anywhere comes back as an error value.
//
// This binary replaces operator new to count the current thread's
// allocations and to make a chosen one fail.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlbridge/backup.hpp>
#include <sqlbridge/base/time.hpp>
#include <sqlbridge/sql/sql.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "sql_fake.hpp"
#include "testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

#include "tests/alloc_hooks.hpp"
using alloc_hooks::t_allocs;
using alloc_hooks::t_failAt;
using alloc_hooks::t_failed;

namespace {

using sql::driver::Bytes;
using sql::driver::RawBytes;

// ---------------------------------------------------------------------------
// The hot paths, over the fake driver (which reuses its slots' buffers) and
// over the SQLite driver.

class SqlAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    k_ = std::make_shared<fake::Counters>();
    auto db = sql::Open(fake::RegisterFresh(k_), "");
    ASSERT_OK(db);
    db_ = *db;
  }
  std::shared_ptr<fake::Counters> k_;
  sql::DB db_;
};

TEST_F(SqlAlloc, ReadingRowsAllocatesNothingPerRow) {
  auto rows = db_.Query("select 1000");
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
  auto tx = db_.Begin();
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

TEST(SqlAllocSqlite, InsertAndScanAllocateNothingPerRow) {
  auto db = sql::Open("sqlite3", ":memory:");
  ASSERT_OK(db);
  ASSERT_OK(db->Exec("CREATE TABLE t (i INTEGER, f REAL, s TEXT, b BLOB)"));
  const std::string text = "a text of more than sixteen bytes";
  const Bytes blob(40, 9);
  {
    auto tx = db->Begin();
    ASSERT_OK(tx);
    auto ins = tx->Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    ASSERT_OK(ins);
    long before = t_allocs;
    int n = 0;
    for (int i = 0; i < 100; ++i) {
      auto r = ins->Exec(i, 0.5 * i, text, blob);
      if (!r || *r->LastInsertId() != i + 1) break;
      ++n;
    }
    long after = t_allocs;
    EXPECT_EQ(n, 100);
    EXPECT_EQ(after - before, 0) << "allocations in 100 executions";
    ASSERT_OK(tx->Commit());
  }
  auto rows = db->Query("SELECT i, f, s, b FROM t");
  ASSERT_OK(rows);
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  Bytes b;
  ASSERT_TRUE(rows->Next());
  ASSERT_OK(rows->Scan(&i, &f, &s, &b));  // the first row sizes the buffers
  long before = t_allocs;
  int n = 1;
  while (rows->Next()) {
    if (!rows->Scan(&i, &f, &s, &b) || s != text || b != blob) break;
    ++n;
  }
  long after = t_allocs;
  EXPECT_EQ(n, 100);
  EXPECT_EQ(after - before, 0) << "allocations in 99 rows";
  EXPECT_EQ(rows->Err(), base::error());
}

// ---------------------------------------------------------------------------
// Huge arguments. A copy of one would need gigabytes; in a process whose
// address space has no room for that, the call must still come back with the
// refusal, not with an out-of-memory failure or an escaped std::bad_alloc.

// The sanitizers' allocators abort rather than throw when the address space
// runs out, and they reserve far more of it than they use: under them the
// huge arguments are passed without the limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

// The process's address space in use now, in bytes.
std::size_t AddressSpaceInUse() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long pages = 0;
  if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
  std::fclose(f);
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child process and returns what it reported: empty when
// all went well. `body` may limit the child's address space.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("exception escaped: ") + e.what();
    } catch (...) {
      out = "exception escaped";
    }
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    got += "child ended abnormally (status " + std::to_string(status) + ")";
  }
  return got;
}

TEST(SqlAllocHuge, HugeArgumentsAreRefusedWithoutACopy) {
  const std::string report = InChild([]() -> std::string {
    const std::size_t kOver32Bits = std::size_t{1} << 31;  // beyond the 32-bit byte count
    const std::size_t kOverLimit = 1'000'000'001;          // beyond the engine's default length limit
    // Untouched address space stands in for the caller's data: never read,
    // because nothing copies it.
    auto map = [](std::size_t n) {
      void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      return p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
    };
    const std::uint8_t* big = map(kOver32Bits);
    const std::uint8_t* large = map(kOverLimit);
    if (big == nullptr || large == nullptr) return "mmap failed";

    auto db = sql::Open("sqlite3", ":memory:");
    if (!db) return "open: " + db.error().text();
    if (auto r = db->Exec("CREATE TABLE t (x)"); !r) return "create: " + r.error().text();

    if (kLimitAddressSpace) {
      // From here on, no allocation of 256 MiB or more can succeed.
      const rlim_t limit = AddressSpaceInUse() + (rlim_t{256} << 20);
      const rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_AS, &rl) != 0) return "setrlimit failed";
      try {
        std::string copy(reinterpret_cast<const char*>(large), kOverLimit);
        // Keep the compiler from eliding the unused allocation.
        asm volatile("" : : "r"(copy.data()) : "memory");
        return "the limit lets a copy through";
      } catch (const std::bad_alloc&) {
      }
    }

    const std::string tooLarge = "sql: value too large to bind: 2147483648 bytes";
    const std::string tooBig = sqlite3_errstr(SQLITE_TOOBIG);
    struct Case {
      const char* name;
      std::function<base::error()> run;
      std::string want;
    };
    auto queryRow = [&db](auto arg) {
      return [&db, arg]() -> base::error {
        std::int64_t n = 0;
        auto st = db->QueryRow("SELECT length(?)", arg).Scan(&n);
        return st ? base::New("succeeded") : st.error();
      };
    };
    auto exec = [&db](auto arg) {
      return [&db, arg]() -> base::error {
        auto r = db->Exec("INSERT INTO t VALUES (?)", arg);
        return r ? base::New("succeeded") : r.error();
      };
    };
    const RawBytes bigBytes(big, kOver32Bits), largeBytes(large, kOverLimit);
    const std::string_view bigText(reinterpret_cast<const char*>(big), kOver32Bits);
    const std::string_view largeText(reinterpret_cast<const char*>(large), kOverLimit);
    const Case cases[] = {
        {"2^31-byte RawBytes to QueryRow", queryRow(bigBytes), tooLarge},
        {"2^31-byte RawBytes to Exec", exec(bigBytes), tooLarge},
        {"2^31-byte string_view to QueryRow", queryRow(bigText), tooLarge},
        {"2^31-byte string_view to Exec", exec(bigText), tooLarge},
        {"10^9+1-byte RawBytes to QueryRow", queryRow(largeBytes), tooBig},
        {"10^9+1-byte RawBytes to Exec", exec(largeBytes), tooBig},
        {"10^9+1-byte string_view to QueryRow", queryRow(largeText), tooBig},
        {"10^9+1-byte string_view to Exec", exec(largeText), tooBig},
    };
    std::string out;
    for (const Case& c : cases) {
      base::error e = c.run();
      if (e.text() != c.want) out += std::string(c.name) + ": \"" + e.text() + "\", want \"" + c.want + "\"\n";
    }
    // The connection is still sound.
    std::int64_t n = -1;
    if (auto st = db->QueryRow("SELECT count(*) FROM t").Scan(&n); !st || n != 0) out += "count afterwards\n";
    return out;
  });
  EXPECT_EQ(report, "");
}

// ---------------------------------------------------------------------------
// Every allocation failing in turn. One pass of a client's work, through the
// access layer and the SQLite driver, runs once for each allocation it makes,
// with that allocation failing: the pass must stop with an out-of-memory
// error, and nothing may be thrown.

// The pass; returns its first failure (none: it went through). Allocates
// nothing beyond what the calls it makes allocate.
base::error ClientPass(const std::string& text, const Bytes& blob) {
  auto db = sql::Open("sqlite3", ":memory:");
  if (!db) return db.error();
  sql::DB& d = *db;
  if (auto r = d.Exec("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, at DATETIME)"); !r) return r.error();
  const base::Time at = base::Time::Unix(1400000000, 5);
  if (auto r = d.Exec("INSERT INTO t VALUES (?, ?, ?, ?)", 1, text, blob, at); !r) return r.error();

  auto ins = d.Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
  if (!ins) return ins.error();
  if (auto r = ins->Exec(2, std::string_view(text), RawBytes(blob), std::nullopt); !r) return r.error();

  auto tx = d.Begin();
  if (!tx) return tx.error();
  auto txIns = tx->Prepare("INSERT INTO t (i, s) VALUES (?, ?)");
  if (!txIns) return txIns.error();
  for (int i = 3; i < 6; ++i) {
    if (auto r = txIns->Exec(i, "row"); !r) return r.error();
  }
  {
    auto rows = tx->Query("SELECT i FROM t WHERE i > ?", 4);
    if (!rows) return rows.error();
    std::int64_t i = 0;
    while (rows->Next()) {
      if (auto st = rows->Scan(&i); !st) return st.error();
    }
    if (base::error e = rows->Err()) return e;
  }
  if (auto st = tx->Commit(); !st) return st.error();

  auto rows = d.Query("SELECT i, s, b, at FROM t ORDER BY i");
  if (!rows) return rows.error();
  if (auto cols = rows->Columns(); !cols) return cols.error();
  std::int64_t i = 0;
  std::string s;
  std::optional<Bytes> b;
  std::optional<base::Time> t;
  while (rows->Next()) {
    if (auto st = rows->Scan(&i, &s, &b, &t); !st) return st.error();
  }
  if (base::error e = rows->Err()) return e;

  {
    auto raw = d.Query("SELECT b FROM t WHERE b IS NOT NULL");
    if (!raw) return raw.error();
    RawBytes view;
    while (raw->Next()) {
      if (auto st = raw->Scan(&view); !st) return st.error();
    }
    if (base::error e = raw->Err()) return e;
  }

  std::int64_t n = 0;
  if (auto st = d.QueryRow("SELECT count(*) FROM t WHERE s = ?", text).Scan(&n); !st) return st.error();
  if (n != 2) return base::New("wrong count");
  if (auto st = ins->Close(); !st) return st.error();
  if (auto st = d.Close(); !st) return st.error();
  return {};
}

// The online backup, which the access layer does not reach: two connections
// of the driver, a whole copy between them, and its end.
base::error BackupPass() {
  sqlite::SQLiteDriver drv;
  auto src = drv.Open(":memory:");
  if (!src) return src.error();
  auto dst = drv.Open(":memory:");
  if (!dst) return dst.error();
  auto& s = static_cast<sqlite::SQLiteConn&>(**src);
  auto& d = static_cast<sqlite::SQLiteConn&>(**dst);
  if (auto r = s.Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)", {}); !r) return r.error();
  auto bk = d.Backup("main", s, "main");
  if (!bk) return bk.error();
  auto done = (*bk)->Step(-1);
  if (!done) return done.error();
  if (!*done) return base::New("backup incomplete");
  if (auto st = (*bk)->Close(); !st) return st.error();
  if (auto st = d.Close(); !st) return st.error();
  if (auto st = s.Close(); !st) return st.error();
  return {};
}

// Registering a function and an aggregate on a driver connection, from
// lambdas (their descriptions are made in the caller's code), and one call of
// each.
struct SumState {
  std::int64_t s = 0;
  void Step(std::int64_t x) { s += x; }
  std::int64_t Done() { return s; }
};

base::error RegisterPass() {
  sqlite::SQLiteDriver drv;
  auto opened = drv.Open(":memory:");
  if (!opened) return opened.error();
  auto& c = static_cast<sqlite::SQLiteConn&>(**opened);
  const char* suffix = "a suffix longer than a short string";  // the test itself allocates nothing
  if (auto st = c.RegisterFunc(
          "tag", [suffix](std::string s) { return s + suffix; }, true);
      !st)
    return st.error();
  if (auto st = c.RegisterAggregator(
          "total", [] { return std::make_unique<SumState>(); }, true);
      !st) {
    return st.error();
  }
  auto r = c.Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2); SELECT tag('x'), total(x) FROM t", {});
  if (!r) return r.error();
  if (auto st = c.Close(); !st) return st.error();
  return {};
}

// Runs `pass` once with every allocation it makes failing in turn, and says
// where the failure did not come back as an out-of-memory error value.
std::vector<std::string> FaultsOf(const std::function<base::error()>& pass) {
  t_allocs = 0;
  base::error clean = pass();
  const long total = t_allocs;
  if (clean) return {"clean pass: " + clean.text()};
  if (total == 0) return {"clean pass: no allocation"};

  const std::string noMemory = sql::ErrNoMemory.text();
  const std::string engineNoMemory = sqlite3_errstr(SQLITE_NOMEM);
  std::vector<std::string> faults;
  for (long k = 1; k <= total; ++k) {
    base::error e;
    bool threw = false;
    t_allocs = 0;
    t_failed = false;
    t_failAt = k;
    try {
      e = pass();
    } catch (...) {
      threw = true;
    }
    t_failAt = 0;
    if (!t_failed) continue;  // this pass made fewer allocations
    std::string what = e.text();
    if (threw) {
      faults.push_back("allocation " + std::to_string(k) + ": an exception escaped");
    } else if (!e) {
      faults.push_back("allocation " + std::to_string(k) + ": the failure went unreported");
    } else if (what != noMemory && what != engineNoMemory) {
      faults.push_back("allocation " + std::to_string(k) + ": " + what);
    }
  }
  return faults;
}

TEST(SqlAllocFailure, EveryAllocationFailingComesBackAsAnError) {
  const std::string text = "a text that does not fit a short string";
  const Bytes blob(24, 3);
  EXPECT_EQ(FaultsOf([&] { return ClientPass(text, blob); }), std::vector<std::string>{});
}

TEST(SqlAllocFailure, EveryAllocationFailingInABackupComesBackAsAnError) {
  EXPECT_EQ(FaultsOf(BackupPass), std::vector<std::string>{});
}

TEST(SqlAllocFailure, EveryAllocationFailingInARegistrationComesBackAsAnError) {
  EXPECT_EQ(FaultsOf(RegisterPass), std::vector<std::string>{});
}

}  // namespace
