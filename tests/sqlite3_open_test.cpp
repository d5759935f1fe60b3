// Opening and closing connections: data-source names and their options,
// extensions, the connect hook, Close, and the start-up registration. The
// engine is observed through its C interface on the connection's handle.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sqlbridge/base/time.hpp>
#include <sqlbridge/sql/registry.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/reliability.hpp"
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

// Heap allocations of the current thread can be made to fail: the Nth one
// after FailAllocation(N) throws std::bad_alloc, once.
#include "tests/alloc_hooks.hpp"

namespace {
using alloc_hooks::t_allocs;
using alloc_hooks::t_failAt;
using alloc_hooks::t_failed;

void FailAllocation(long n) {
  t_allocs = 0;
  t_failed = false;
  t_failAt = n;
}
// Stops failing; true when an allocation was failed since FailAllocation.
bool StopFailing() {
  t_failAt = 0;
  return t_failed;
}
}  // namespace

namespace {

namespace fs = std::filesystem;
using sqlite::SQLiteConn;
using sqlite::SQLiteDriver;

// Opens `dsn` with `driver` and returns the connection in its own type.
std::expected<std::shared_ptr<SQLiteConn>, base::error> open(SQLiteDriver& driver, const std::string& dsn) {
  auto c = driver.Open(dsn);
  if (!c) return base::Fail(c.error());
  auto conn = std::dynamic_pointer_cast<SQLiteConn>(*c);
  if (!conn) return base::Fail(base::New("Open returned no SQLiteConn"));
  return conn;
}

std::expected<std::shared_ptr<SQLiteConn>, base::error> open(const std::string& dsn) {
  SQLiteDriver driver;
  return open(driver, dsn);
}

// The single integer that `sql` yields on `db`, read through the engine directly.
std::optional<std::int64_t> queryInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<std::int64_t> v;
  if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return v;
}

std::int64_t busyTimeout(sqlite3* db) { return queryInt(db, "PRAGMA busy_timeout").value_or(-1); }

// Each test runs in a fresh, empty temporary directory that is its working
// directory, so relative names (and one that starts with "?") land there.
class Open : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = mkTemp();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static fs::path mkTemp() {
    std::string tmpl = (fs::temp_directory_path() / "sqlbridge-open-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    return tmpl;
  }

  // The names of the files in `d`.
  static std::vector<std::string> filesIn(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(d)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path old_;
  fs::path dir_;
};

TEST_F(Open, DataSourceNames) {
  enum class Zone { kNone, kLocal, kUTC, kBerlin };
  struct Case {
    std::string dsn;
    bool precreate;     // make test.db first (read-only URIs need it)
    std::string error;  // expected failure text; empty for success
    std::string file;   // the file the engine opened; empty for in-memory
    Zone zone = Zone::kNone;
    std::int64_t busy = 5000;
    std::string txlock = "BEGIN";
    bool readonly = false;
  };
  auto zoneErr = [](const char* name) { return base::Location::Load(name).error().text(); };
  const std::vector<Case> cases = {
      {"test.db", false, "", "test.db"},
      {"test.db?_loc=auto&_busy_timeout=250&_txlock=immediate", false, "", "test.db", Zone::kLocal, 250,
       "BEGIN IMMEDIATE"},
      {"test.db?", false, "", "test.db"},
      {"?_txlock=exclusive", false, "", "?_txlock=exclusive"},
      {"file:test.db?mode=ro&_txlock=exclusive", true, "", "test.db", Zone::kNone, 5000, "BEGIN EXCLUSIVE", true},
      {"FILE:test.db?_txlock=exclusive", false, "", "FILE:test.db", Zone::kNone, 5000, "BEGIN EXCLUSIVE"},
      {"test.db?_txlock=Immediate", false, "Invalid _txlock: Immediate", ""},
      {"test.db?_txlock=bad&_loc=No/Such_Zone", false, "Invalid _loc: No/Such_Zone: " + zoneErr("No/Such_Zone"), ""},
      {"test.db?_loc=&_txlock=", false, "", "test.db"},
      {"test.db?_loc=UTC&_loc=auto", false, "", "test.db", Zone::kUTC},
      {"test.db?_LOC=auto", false, "", "test.db"},
      // A "+" in a query decodes to a blank, and the number parser takes no
      // blanks: the sign must be written as %2B to reach it.
      {"test.db?_busy_timeout=+250", false, "Invalid _busy_timeout:  250: parsing \" 250\": invalid syntax", ""},
      {"test.db?_busy_timeout=0x10", false, "Invalid _busy_timeout: 0x10: parsing \"0x10\": invalid syntax", ""},
      {"test.db?_busy_timeout=4294967297", false, "", "test.db", Zone::kNone, 1},
      {"test.db?x=%zz", false, "invalid URL escape \"%zz\"", ""},
      // Further options and their edges.
      {"test.db?_loc=Europe/Berlin;_txlock=deferred", false, "", "test.db", Zone::kBerlin},
      {"test.db?_busy_timeout=-7", false, "", "test.db", Zone::kNone, 0},        // waiting off
      {"test.db?_busy_timeout=%2B250", false, "", "test.db", Zone::kNone, 250},  // explicit sign
      {"test.db?_busy_timeout=-0", false, "", "test.db", Zone::kNone, 0},
      {"test.db?_busy_timeout=%2B-5", false, "Invalid _busy_timeout: +-5: parsing \"+-5\": invalid syntax", ""},
      {"test.db?_busy_timeout=%2B250%20", false, "Invalid _busy_timeout: +250 : parsing \"+250 \": invalid syntax", ""},
      {"test.db?_busy_timeout=9223372036854775808", false,
       "Invalid _busy_timeout: 9223372036854775808: parsing \"9223372036854775808\": value out of range", ""},
      {"test.db?_busy_timeout=99999999999999999999x", false,
       "Invalid _busy_timeout: 99999999999999999999x: parsing \"99999999999999999999x\": invalid syntax", ""},
      {"test.db?_busy_timeout=-", false, "Invalid _busy_timeout: -: parsing \"-\": invalid syntax", ""},
      {"test.db?_busy_timeout=-9223372036854775808", false, "", "test.db", Zone::kNone, 0},
      {"test.db?_txlock=immediate&_txlock=bogus", false, "", "test.db", Zone::kNone, 5000, "BEGIN IMMEDIATE"},
      {":memory:?_txlock=exclusive", false, "", "", Zone::kNone, 5000, "BEGIN EXCLUSIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    fs::path d = mkTemp();
    fs::current_path(d);
    if (c.precreate) {
      auto pre = open("test.db");
      ASSERT_OK(pre);
      ASSERT_OK((*pre)->Close());
    }
    auto before = filesIn(d);

    auto got = open(c.dsn);
    if (!c.error.empty()) {
      EXPECT_FAILS_WITH(got, c.error);
      if (!got) {
        EXPECT_EQ(got.error().as<sqlite::Error>(), nullptr) << "a driver check, not an engine error";
      }
      EXPECT_EQ(filesIn(d), before) << "the engine must not have been called";
    } else {
      ASSERT_OK(got);
      SQLiteConn& conn = **got;
      ASSERT_NE(conn.db, nullptr);
      const char* name = sqlite3_db_filename(conn.db, "main");
      ASSERT_NE(name, nullptr);
      if (c.file.empty()) {
        EXPECT_STREQ(name, "");
      } else {
        EXPECT_EQ(fs::path(name), fs::canonical(d) / c.file);
        EXPECT_TRUE(fs::exists(d / c.file));
      }
      EXPECT_EQ(sqlite3_db_readonly(conn.db, "main"), c.readonly ? 1 : 0);
      EXPECT_EQ(busyTimeout(conn.db), c.busy);
      EXPECT_EQ(conn.txlock, c.txlock);
      switch (c.zone) {
        case Zone::kNone: EXPECT_FALSE(conn.loc.has_value()); break;
        case Zone::kLocal:
          ASSERT_TRUE(conn.loc.has_value());
          EXPECT_EQ(*conn.loc, base::Location::Local());
          break;
        case Zone::kUTC:
          ASSERT_TRUE(conn.loc.has_value());
          EXPECT_TRUE(conn.loc->is_utc());
          break;
        case Zone::kBerlin:
          ASSERT_TRUE(conn.loc.has_value());
          EXPECT_EQ(conn.loc->name(), "Europe/Berlin");
          break;
      }
      EXPECT_TRUE(conn.funcs.empty());
      EXPECT_TRUE(conn.aggregators.empty());
      EXPECT_OK(conn.Close());
    }
    fs::current_path(dir_);
    fs::remove_all(d);
  }
}

TEST_F(Open, EngineFailuresCarryOnlyTheCode) {
  struct Case {
    std::string dsn;
    int code;
  };
  const std::vector<Case> cases = {
      {"no/such/dir/test.db", SQLITE_CANTOPEN},
      // The engine hands out a handle with this failure; Open releases it.
      {"file:test.db?mode=bogus", SQLITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = open(c.dsn);
    ASSERT_FALSE(got);
    const sqlite::Error* e = got.error().as<sqlite::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, sqlite::Error(sqlite::ErrNo{c.code}, sqlite::ErrNoExtended{0}, ""));
    EXPECT_EQ(got.error().text(), sqlite3_errstr(c.code));
  }
}

TEST_F(Open, ExtensionLoads) {
  SQLiteDriver driver;
  driver.Extensions = {SQLBRIDGE_TESTEXT_PATH};
  auto conn = open(driver, ":memory:");
  ASSERT_OK(conn);
  EXPECT_EQ(queryInt((*conn)->db, "SELECT testext_answer()"), 42);

  // Loading is switched off again once the extensions are in.
  std::string sql = std::string("SELECT load_extension('") + SQLBRIDGE_TESTEXT_PATH + "')";
  char* msg = nullptr;
  EXPECT_NE(sqlite3_exec((*conn)->db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK);
  EXPECT_STREQ(msg, "not authorized");
  sqlite3_free(msg);
  EXPECT_OK((*conn)->Close());

  // A plain driver never switches loading on.
  auto plain = open(":memory:");
  ASSERT_OK(plain);
  EXPECT_EQ(queryInt((*plain)->db, "SELECT testext_answer()"), std::nullopt);
  EXPECT_OK((*plain)->Close());
}

TEST_F(Open, ExtensionThatCannotBeLoaded) {
  const std::string bad = (dir_ / "no-such-extension").string();
  // What the engine itself says about this path.
  std::string engineMessage;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_enable_load_extension(db, 1);
    char* msg = nullptr;
    EXPECT_NE(sqlite3_load_extension(db, bad.c_str(), nullptr, &msg), SQLITE_OK);
    ASSERT_NE(msg, nullptr);
    engineMessage = msg;
    sqlite3_free(msg);
    sqlite3_close(db);
  }
  ASSERT_NE(engineMessage.find("no-such-extension"), std::string::npos);

  // Alone, or after one that loads: the open fails with the engine's message,
  // as a plain error, and the hook is never reached.
  for (const auto& list : {std::vector<std::string>{bad}, std::vector<std::string>{SQLBRIDGE_TESTEXT_PATH, bad},
                           std::vector<std::string>{bad, SQLBRIDGE_TESTEXT_PATH}}) {
    SCOPED_TRACE(list.size());
    SQLiteDriver driver;
    driver.Extensions = list;
    int hookCalls = 0;
    driver.ConnectHook = [&hookCalls](SQLiteConn&) -> base::Status {
      ++hookCalls;
      return {};
    };
    auto got = open(driver, ":memory:");
    EXPECT_FAILS_WITH(got, engineMessage);
    if (!got) {
      EXPECT_EQ(got.error().as<sqlite::Error>(), nullptr);
    }
    EXPECT_EQ(hookCalls, 0);
  }
}

TEST_F(Open, HookSeesAConfiguredConnection) {
  SQLiteDriver driver;
  driver.Extensions = {SQLBRIDGE_TESTEXT_PATH};
  SQLiteConn* seen = nullptr;
  driver.ConnectHook = [&seen](SQLiteConn& conn) -> base::Status {
    seen = &conn;
    EXPECT_NE(conn.db, nullptr);
    EXPECT_EQ(busyTimeout(conn.db), 250);
    EXPECT_EQ(conn.txlock, "BEGIN EXCLUSIVE");
    EXPECT_TRUE(conn.loc.has_value() && conn.loc->is_utc());
    EXPECT_EQ(queryInt(conn.db, "SELECT testext_answer()"), 42);  // extensions come first
    return {};
  };
  auto conn = open(driver, "hook.db?_busy_timeout=250&_txlock=exclusive&_loc=UTC");
  ASSERT_OK(conn);
  EXPECT_EQ(seen, conn->get());
  EXPECT_OK((*conn)->Close());
}

TEST_F(Open, HookFailureIsReturnedUnchanged) {
  const base::error failure = base::New("hook says no");
  std::shared_ptr<SQLiteConn> kept;
  SQLiteDriver driver;
  driver.ConnectHook = [&](SQLiteConn& conn) -> base::Status {
    kept = conn.shared_from_this();
    return base::Fail(failure);
  };
  auto got = open(driver, "hook.db");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), failure);  // the very same error value
  // The abandoned engine connection is closed, not left dangling.
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->db, nullptr);
  EXPECT_OK(kept->Close());
}

// Open failed at each of its heap allocations in turn, the extension loading
// and the hook included: whether the failure comes back as an error or as
// std::bad_alloc, no engine connection is left open.
TEST_F(Open, AllocationFailureLeavesNoEngineConnection) {
  SQLiteDriver driver;
  driver.Extensions = {SQLBRIDGE_TESTEXT_PATH};
  driver.ConnectHook = [](SQLiteConn& c) {
    return c.RegisterFunc(
        "twice", [](std::int64_t x) { return 2 * x; }, true);
  };
  const std::string dsn = "alloc.db?_loc=UTC&_txlock=immediate&_busy_timeout=100";
  auto warm = open(driver, dsn);  // the engine's one-time set-up stays out of the figures
  ASSERT_OK(warm);
  ASSERT_OK((*warm)->Close());
  warm = base::Fail(base::error());
  const sqlite3_int64 memory = sqlite3_memory_used();

  int failedOpens = 0;
  for (long n = 1; n < 10000; ++n) {
    std::expected<std::shared_ptr<sql::driver::Conn>, base::error> c = base::Fail(base::error());
    bool threw = false;
    FailAllocation(n);
    try {
      c = driver.Open(dsn);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool injected = StopFailing();
    SCOPED_TRACE("allocation " + std::to_string(n) + (threw ? ", thrown" : ""));
    if (c) {
      EXPECT_OK((*c)->Close());
    }
    if (!injected) {
      EXPECT_TRUE(c.has_value()) << "failed without an injected failure";
      break;
    }
    failedOpens += c ? 0 : 1;
    c = base::Fail(base::error());
    EXPECT_EQ(sqlite3_memory_used(), memory) << "engine memory left allocated";
    EXPECT_EQ(reliability::FdsUnder(dir_.string()), 0) << "descriptors left open on the database";
  }
  EXPECT_GT(failedOpens, 5);
  std::printf("[ alloc ] %d opens failed\n", failedOpens);
}

TEST_F(Open, CloseIsRepeatable) {
  auto conn = open("close.db");
  ASSERT_OK(conn);
  EXPECT_OK((*conn)->Close());
  EXPECT_EQ((*conn)->db, nullptr);
  EXPECT_OK((*conn)->Close());
  EXPECT_EQ((*conn)->db, nullptr);
}

TEST_F(Open, CloseWithAnUnfinalizedStatement) {
  auto conn = open(":memory:");
  ASSERT_OK(conn);
  sqlite3* db = (*conn)->db;
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 1", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);

  // The engine defers the release to the statement's finalization.
  EXPECT_OK((*conn)->Close());
  EXPECT_EQ((*conn)->db, nullptr);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  EXPECT_EQ(sqlite3_finalize(stmt), SQLITE_OK);
}

TEST_F(Open, DroppedConnectionIsReleased) {
  auto holder = open("lock.db?_busy_timeout=0");
  ASSERT_OK(holder);
  ASSERT_EQ(sqlite3_exec((*holder)->db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto other = open("lock.db?_busy_timeout=0");
  ASSERT_OK(other);
  EXPECT_EQ(sqlite3_exec((*other)->db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_BUSY);

  // Reclaiming the holder unclosed releases its engine connection and its lock.
  holder->reset();
  EXPECT_EQ(sqlite3_exec((*other)->db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec((*other)->db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_OK((*other)->Close());
}

TEST(Registration, PlainDriverUnderSqlite3) {
  auto registered = sql::LookupDriver("sqlite3");
  ASSERT_NE(registered, nullptr);
  auto* driver = dynamic_cast<SQLiteDriver*>(registered.get());
  ASSERT_NE(driver, nullptr);
  EXPECT_TRUE(driver->Extensions.empty());
  EXPECT_FALSE(driver->ConnectHook);

  auto c = registered->Open(":memory:");
  ASSERT_OK(c);
  EXPECT_OK((*c)->Close());
}

}  // namespace

TEST_F(Open, HookExceptionFailsTheOpen) {
  std::shared_ptr<SQLiteConn> kept;
  SQLiteDriver driver;
  driver.ConnectHook = [&](SQLiteConn& conn) -> base::Status {
    kept = conn.shared_from_this();
    throw std::runtime_error("hook threw");
  };
  EXPECT_FAILS_WITH(open(driver, "throw.db"), "hook threw");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->db, nullptr);  // the engine connection was closed
}
