// Host code that calls back into the library from inside the step that runs
// it: a scalar function, an aggregate's Step or its Done closes, destroys or
// ends the very objects of the query that is calling it, at the driver level
// and through the access layer. Each case must end the query in a defined
// way, leave every later call harmless and release everything.
//
// The system engine is not instrumented by the sanitizers, so this program
// gives the engine an allocator that fills freed blocks and keeps them from
// reuse for a while: the engine reading a statement freed under it then
// faults. That is why each case runs in a forked child, and why the test has
// a binary of its own (the allocator must be installed before the engine starts).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sqlbridge/sql/sql.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/reliability.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using sql::driver::Value;

// ---------------------------------------------------------------------------
// The poisoning allocator: a size header before each block; a freed block is
// filled with 0xA5 (a pointer read from it is not canonical and faults) and
// kept in a quarantine of the last kQuarantine blocks before it goes back.

constexpr std::size_t kHeader = 16;
constexpr std::size_t kQuarantine = 1 << 14;
std::mutex gQuarantineMu;
std::array<void*, kQuarantine> gQuarantine{};
std::size_t gQuarantineNext = 0;

int SizeOf(void* p) {
  int n = 0;
  std::memcpy(&n, static_cast<char*>(p) - kHeader, sizeof n);
  return n;
}
void* Malloc(int n) {
  auto* b = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + kHeader));
  if (b == nullptr) return nullptr;
  std::memcpy(b, &n, sizeof n);
  return b + kHeader;
}
void Free(void* p) {
  if (p == nullptr) return;
  char* b = static_cast<char*>(p) - kHeader;
  std::memset(b, 0xA5, static_cast<std::size_t>(SizeOf(p)) + kHeader);
  std::lock_guard lock(gQuarantineMu);
  std::free(gQuarantine[gQuarantineNext]);
  gQuarantine[gQuarantineNext] = b;
  gQuarantineNext = (gQuarantineNext + 1) % kQuarantine;
}
void* Realloc(void* p, int n) {
  void* q = Malloc(n);
  if (q != nullptr && p != nullptr) {
    std::memcpy(q, p, static_cast<std::size_t>(std::min(n, SizeOf(p))));
    Free(p);
  }
  return q;
}
int Roundup(int n) { return (n + 7) & ~7; }
int Init(void*) { return SQLITE_OK; }
void Shutdown(void*) {}

int InstallAllocator() {
  static const int rc = [] {
    static sqlite3_mem_methods m = {Malloc, Free, Realloc, SizeOf, Roundup, Init, Shutdown, nullptr};
    int r = sqlite3_config(SQLITE_CONFIG_MALLOC, &m);
    return r != SQLITE_OK ? r : sqlite3_initialize();
  }();
  return rc;
}

// ---------------------------------------------------------------------------
// The host code: reenter(x) and the aggregate agg(x) run gAction once, at the
// place gWhere names.

enum class Where { kScalar, kStep, kDone };
constexpr std::array<Where, 3> kWheres = {Where::kScalar, Where::kStep, Where::kDone};
const char* NameOf(Where w) {
  switch (w) {
    case Where::kScalar: return "scalar function";
    case Where::kStep: return "aggregate Step";
    case Where::kDone: return "aggregate Done";
  }
  return "?";
}

Where gWhere = Where::kScalar;
std::function<std::string()> gAction;  // answers the text of the call's outcome ("" for success)
std::optional<std::string> gOutcome;   // set once the action has run
std::atomic<int> gStates{0};           // aggregate states alive

void Fire(Where w) {
  if (w == gWhere && !gOutcome && gAction) gOutcome = gAction();
}

constexpr std::uint32_t kAlive = 0x5157A7E5;
struct Agg {
  Agg() { ++gStates; }
  ~Agg() {
    magic = 0;
    --gStates;
  }
  Agg(const Agg&) = delete;
  Agg& operator=(const Agg&) = delete;
  void Step(std::int64_t x) {
    if (magic != kAlive) std::abort();  // a state used after its release
    Fire(Where::kStep);
    sum += x;
  }
  std::int64_t Done() {
    if (magic != kAlive) std::abort();
    Fire(Where::kDone);
    return sum;
  }
  std::uint32_t magic = kAlive;
  std::int64_t sum = 0;
};

base::Status Register(sqlite::SQLiteConn& c) {
  if (auto st = c.RegisterFunc(
          "reenter",
          [](std::int64_t x) {
            Fire(Where::kScalar);
            return x;
          },
          false);
      !st) {
    return st;
  }
  return c.RegisterAggregator(
      "agg", [] { return std::make_unique<Agg>(); }, false);
}

const char* QueryOf(Where w) { return w == Where::kScalar ? "SELECT reenter(x) FROM t" : "SELECT agg(x) FROM t"; }

std::string TextOf(const base::Status& st) { return st ? "" : st.error().text(); }
template <class T>
std::string TextOf(const std::expected<T, base::error>& r) {
  return r ? "" : r.error().text();
}

// ---------------------------------------------------------------------------
// One case: `run` builds the objects, sets gAction, drives the query and
// answers how it ended; then it closes (twice) and drops everything left.

struct Case {
  const char* name;
  std::function<std::string(Where)> run;
  std::string outcome;  // of the re-entrant call
  std::string end;      // of the query that ran it: its error, or "end" for its natural end
};

// Failures inside the child go to standard error and into its exit status.
int gFailures = 0;
void Check(bool ok, const std::string& what) {
  if (!ok) {
    ++gFailures;
    std::fprintf(stderr, "  check failed: %s\n", what.c_str());
  }
}

const std::string kEnd = "end";
const std::string kRefusedStmt = "sqlite statement is in use by its running step";
const std::string kClosedStmt = "sqlite statement is closed";
const std::string kRowsClosed = "sql: Rows are closed";
const std::string kTxBusy = "sql: transaction is in use by the statement that is running";

class Reentry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InstallAllocator(), SQLITE_OK);
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.File("reentry.db");
    // The table, and the engine's one-time set-up, before the baseline.
    auto c = Conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)").has_value());
    ASSERT_TRUE(c->Close().has_value());
    static const bool registered = [] {
      auto d = std::make_shared<sqlite::SQLiteDriver>();
      d->ConnectHook = Register;
      sql::Register("sqlite3_reentry", d);
      return true;
    }();
    (void)registered;
  }

  std::shared_ptr<sqlite::SQLiteConn> Conn() const {
    sqlite::SQLiteDriver d;
    d.ConnectHook = Register;
    auto c = d.Open(path_);
    return c ? std::dynamic_pointer_cast<sqlite::SQLiteConn>(*c) : nullptr;
  }

  // Runs every case at every place in a child of its own.
  void RunAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      for (Where w : kWheres) {
        SCOPED_TRACE(std::string(c.name) + ", from the " + NameOf(w));
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(Child(c, w));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) {
          ADD_FAILURE() << "the child died of signal " << WTERMSIG(status);
        } else {
          EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its standard error says which)";
        }
      }
    }
  }

  int Child(const Case& c, Where w) const {
    std::fprintf(stderr, "[ reentry ] %s, from the %s\n", c.name, NameOf(w));
    const int fds = reliability::OpenFds();
    const sqlite3_int64 memory = sqlite3_memory_used();
    gWhere = w;
    const std::string end = c.run(w);
    Check(gOutcome.has_value(), "the host code ran");
    Check(gOutcome.value_or("(not run)") == c.outcome,
          "the call answered \"" + gOutcome.value_or("") + "\", expected \"" + c.outcome + "\"");
    Check(end == c.end, "the query ended with \"" + end + "\", expected \"" + c.end + "\"");
    Check(gStates == 0, "every aggregate state released");
    Check(sqlite3_memory_used() == memory, "engine memory back where it was");
    Check(reliability::OpenFds() == fds, "descriptors back where they were");
    return gFailures == 0 ? 0 : 1;
  }

  reliability::TempDir dir_;
  std::string path_;
};

// Reads `rows` to its end and answers how it ended; stops without touching
// it again when `gone` says host code destroyed it.
std::string Drain(sql::driver::Rows* rows, const std::function<bool()>& gone) {
  std::vector<Value> dest(1);
  for (;;) {
    base::Status st = rows->Next(dest);
    if (!st) return st.error() == sql::driver::EndOfData ? kEnd : st.error().text();
    if (gone()) return "(row after the cursor went)";
  }
}
std::string Drain(sql::Rows& rows) {
  while (rows.Next()) {
  }
  base::error e = rows.Err();
  return e ? e.text() : kEnd;
}

TEST_F(Reentry, DriverObjectsUsedFromInsideTheirOwnStep) {
  auto never = [] { return false; };
  std::vector<Case> cases = {
      {"SQLiteRows::Close of the cursor that owns the statement",
       [&](Where w) {
         auto conn = Conn();
         auto rows = conn->Query(QueryOf(w), {});
         gAction = [&] { return TextOf((*rows)->Close()); };
         std::string end = Drain(rows->get(), never);
         Check(TextOf((*rows)->Close()).empty(), "a repeated Close returns none");
         std::vector<Value> dest(1);
         Check(!TextOf((*rows)->Next(dest)).empty(), "a later Next fails");
         rows->reset();
         Check(conn->Close().has_value(), "the connection closes");
         return end;
       },
       "", kClosedStmt},
      {"SQLiteStmt::Close of the statement a cursor steps",
       [&](Where w) {
         auto conn = Conn();
         auto stmt = conn->prepare(QueryOf(w));
         auto rows = (*stmt)->Query({});
         gAction = [&] { return TextOf((*stmt)->Close()); };
         std::string end = Drain(rows->get(), never);
         Check(TextOf((*stmt)->Close()).empty(), "a repeated Close returns none");
         Check(TextOf((*rows)->Close()).empty(), "the cursor's Close returns none");
         Check(TextOf((*stmt)->Exec({})) == kClosedStmt, "a later Exec finds it closed");
         rows->reset();
         stmt->reset();
         Check(conn->Close().has_value(), "the connection closes");
         return end;
       },
       "", kClosedStmt},
      {"SQLiteRows::Close of a cursor that does not own the statement",
       [&](Where w) {
         auto conn = Conn();
         auto stmt = conn->prepare(QueryOf(w));
         auto rows = (*stmt)->Query({});
         gAction = [&] { return TextOf((*rows)->Close()); };
         std::string end = Drain(rows->get(), never);
         Check(TextOf((*rows)->Close()).empty(), "Close succeeds once the step is over");
         Check(TextOf((*stmt)->Close()).empty(), "the statement closes");
         rows->reset();
         stmt->reset();
         Check(conn->Close().has_value(), "the connection closes");
         return end;
       },
       kRefusedStmt, kEnd},
      {"destroying the cursor (and with it the last reference to its statement)",
       [&](Where w) {
         auto conn = Conn();
         auto rows = conn->Query(QueryOf(w), {});
         sql::driver::Rows* raw = rows->get();
         gAction = [&] {
           rows->reset();
           return std::string();
         };
         std::string end = Drain(raw, [&] { return *rows == nullptr; });
         Check(conn->Close().has_value(), "the connection closes");
         return end;
       },
       "", kClosedStmt},
      {"destroying the statement whose Exec runs",
       [&](Where w) {
         auto conn = Conn();
         auto stmt = conn->prepare(QueryOf(w));
         sqlite::SQLiteStmt* raw = stmt->get();
         gAction = [&] {
           stmt->reset();
           return std::string();
         };
         std::string end = TextOf(raw->Exec({}));
         Check(conn->Close().has_value(), "the connection closes");
         return end.empty() ? kEnd : end;
       },
       "", kClosedStmt},
      {"Exec of the statement that runs",
       [&](Where w) {
         auto conn = Conn();
         auto stmt = conn->prepare(QueryOf(w));
         auto rows = (*stmt)->Query({});
         gAction = [&] { return TextOf((*stmt)->Exec({})); };
         std::string end = Drain(rows->get(), never);
         Check(TextOf((*rows)->Close()).empty(), "the cursor closes");
         Check(TextOf((*stmt)->Close()).empty(), "the statement closes");
         rows->reset();
         stmt->reset();
         Check(conn->Close().has_value(), "the connection closes");
         return end;
       },
       kRefusedStmt, kEnd},
      {"Next of the cursor that steps",
       [&](Where w) {
         auto conn = Conn();
         auto rows = conn->Query(QueryOf(w), {});
         gAction = [&] {
           std::vector<Value> dest(1);
           return TextOf((*rows)->Next(dest));
         };
         std::string end = Drain(rows->get(), never);
         Check(TextOf((*rows)->Close()).empty(), "the cursor closes");
         rows->reset();
         Check(conn->Close().has_value(), "the connection closes");
         return end;
       },
       kRefusedStmt, kEnd},
  };
  RunAll(cases);
}

// The access layer's handles. Only the Open line depends on how sql::Open
// hands out the DB.
struct Access {
  sql::DB handle;
  sql::DB* db = nullptr;
  explicit Access(const std::string& path) {
    auto opened = sql::Open("sqlite3_reentry", path);
    if (opened) {
      handle = *opened;
      db = &handle;
    }
    Check(db != nullptr, "the DB opens");
  }
  ~Access() { Check(TextOf(db->Close()).empty(), "the DB closes"); }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
};

TEST_F(Reentry, AccessLayerHandlesUsedFromInsideTheirOwnQuery) {
  const std::string kTxDone = "sql: transaction has already been committed or rolled back";
  std::vector<Case> cases = {
      {"Rows::Close",
       [&](Where w) {
         Access a(path_);
         auto rows = a.db->Query(QueryOf(w));
         gAction = [&] { return TextOf(rows->Close()); };
         std::string end = Drain(*rows);
         Check(TextOf(rows->Close()).empty(), "a repeated Close returns none");
         Check(!rows->Next(), "a later Next gives no row");
         return end;
       },
       "", kRowsClosed},
      {"destroying the Rows",
       [&](Where w) {
         Access a(path_);
         std::optional<sql::Rows> rows;
         if (auto r = a.db->Query(QueryOf(w))) rows = std::move(*r);
         sql::Rows* raw = &*rows;
         gAction = [&] {
           rows.reset();
           return std::string();
         };
         Check(!raw->Next(), "Next gives no row");
         return rows ? std::string("(rows still there)") : kRowsClosed;
       },
       "", kRowsClosed},
      {"Rows::Next of the Rows whose Next runs",
       [&](Where w) {
         Access a(path_);
         auto rows = a.db->Query(QueryOf(w));
         gAction = [&] { return rows->Next() ? std::string("(a row)") : rows->Err().text(); };
         return Drain(*rows);
       },
       "sql: Rows are in use by the query that is running", "sql: Rows are in use by the query that is running"},
      {"Rows::Close of the Rows of a prepared Stmt",
       [&](Where w) {
         Access a(path_);
         auto stmt = a.db->Prepare(QueryOf(w));
         auto rows = stmt->Query();
         gAction = [&] { return TextOf(rows->Close()); };
         std::string end = Drain(*rows);
         Check(TextOf(stmt->Close()).empty(), "the statement closes");
         return end;
       },
       "", kRowsClosed},
      {"Stmt::Close of the pooled statement whose Rows run",
       [&](Where w) {
         Access a(path_);
         auto stmt = a.db->Prepare(QueryOf(w));
         auto rows = stmt->Query();
         gAction = [&] { return TextOf(stmt->Close()); };
         std::string end = Drain(*rows);
         Check(TextOf(stmt->Close()).empty(), "a repeated Close returns none");
         return end;
       },
       "", kEnd},
      {"destroying the pooled Stmt whose Exec runs",
       [&](Where w) {
         Access a(path_);
         std::optional<sql::Stmt> stmt;
         if (auto s = a.db->Prepare(QueryOf(w))) stmt = std::move(*s);
         sql::Stmt* raw = &*stmt;
         gAction = [&] {
           stmt.reset();
           return std::string();
         };
         std::string end = TextOf(raw->Exec());
         return end.empty() ? kEnd : end;
       },
       "", kEnd},
      {"Tx::Commit",
       [&](Where w) {
         Access a(path_);
         auto tx = a.db->Begin();
         auto rows = tx->Query(QueryOf(w));
         gAction = [&] { return TextOf(tx->Commit()); };
         std::string end = Drain(*rows);
         Check(TextOf(tx->Commit()).empty(), "Commit succeeds once the query is over");
         return end;
       },
       kTxBusy, kEnd},
      {"Tx::Rollback",
       [&](Where w) {
         Access a(path_);
         auto tx = a.db->Begin();
         auto rows = tx->Query(QueryOf(w));
         gAction = [&] { return TextOf(tx->Rollback()); };
         std::string end = Drain(*rows);
         Check(TextOf(tx->Rollback()).empty(), "Rollback succeeds once the query is over");
         return end;
       },
       kTxBusy, kEnd},
      {"destroying the Tx",
       [&](Where w) {
         Access a(path_);
         std::optional<sql::Tx> tx;
         if (auto t = a.db->Begin()) tx = std::move(*t);
         auto rows = tx->Query(QueryOf(w));
         gAction = [&] {
           tx.reset();
           return std::string();
         };
         std::string end = Drain(*rows);
         Check(TextOf(rows->Close()).empty(), "Close returns none");
         return end;
       },
       "", kTxDone},
      {"Stmt::Close of a statement prepared in the Tx, whose Rows run",
       [&](Where w) {
         Access a(path_);
         auto tx = a.db->Begin();
         auto stmt = tx->Prepare(QueryOf(w));
         auto rows = stmt->Query();
         gAction = [&] { return TextOf(stmt->Close()); };
         std::string end = Drain(*rows);
         Check(TextOf(stmt->Close()).empty(), "a repeated Close returns none");
         Check(TextOf(tx->Commit()).empty(), "the Tx commits");
         return end;
       },
       "", kClosedStmt},
      {"destroying a Stmt prepared in the Tx, whose Exec runs",
       [&](Where w) {
         Access a(path_);
         auto tx = a.db->Begin();
         std::optional<sql::Stmt> stmt;
         if (auto s = tx->Prepare(QueryOf(w))) stmt = std::move(*s);
         sql::Stmt* raw = &*stmt;
         gAction = [&] {
           stmt.reset();
           return std::string();
         };
         std::string end = TextOf(raw->Exec());
         Check(TextOf(tx->Commit()).empty(), "the Tx commits");
         return end.empty() ? kEnd : end;
       },
       "", kClosedStmt},
      {"DB::Close",
       [&](Where w) {
         Access a(path_);
         auto rows = a.db->Query(QueryOf(w));
         gAction = [&] { return TextOf(a.db->Close()); };
         return Drain(*rows);
       },
       "", kEnd},
  };
  RunAll(cases);
}

// One thread's host function queries the same DB from inside its step (which
// takes the pool's mutex under the connection's engine mutex) while another
// thread closes prepared statements and gives connections back. Run under
// ThreadSanitizer by make test-tsan: no lock-order inversion, no race.
TEST_F(Reentry, HostCodeQueriesTheDbWhileAnotherThreadClosesStatements) {
  Access a(path_);
  sql::DB* db = a.db;
  gWhere = Where::kScalar;
  std::atomic<int> nested{0};
  std::atomic<bool> stop{false};
  std::mutex actionMu;  // gAction is called only by the querying thread
  gAction = nullptr;
  std::thread querying([&] {
    struct Stop {
      std::atomic<bool>& flag;
      ~Stop() { flag = true; }
    } stopAtEnd{stop};
    // The outer queries run in a transaction, so that they keep one
    // connection: the nested ones then always take the engine mutex of
    // another connection inside it, never the other way round.
    auto tx = db->Begin();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 50; ++i) {
      // reenter runs Fire, which runs the action only once per outcome: reset it.
      {
        std::lock_guard lock(actionMu);
        gOutcome.reset();
        gAction = [&] {
          std::int64_t n = 0;
          std::string r = TextOf(db->QueryRow("SELECT count(*) FROM t").Scan(&n));
          if (r.empty()) ++nested;
          return r;
        };
      }
      auto rows = tx->Query(QueryOf(Where::kScalar));
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(Drain(*rows), kEnd);
      EXPECT_EQ(gOutcome.value_or("(not run)"), "");
    }
    EXPECT_TRUE(tx->Commit().has_value());
  });
  int closed = 0;
  while (!stop) {
    auto stmt = db->Prepare("SELECT x FROM t");
    ASSERT_TRUE(stmt.has_value());
    std::int64_t x = 0;
    EXPECT_TRUE(stmt->QueryRow().Scan(&x).has_value());
    EXPECT_TRUE(stmt->Close().has_value());
    ++closed;
  }
  querying.join();
  gAction = nullptr;
  EXPECT_EQ(nested, 50);
  EXPECT_GT(closed, 0);
}

}  // namespace
