// Opening refuses an engine built without thread safety. The system's engine
// is thread-safe, so this program answers the engine's sqlite3_threadsafe
// itself: its definition takes the place of the engine's for the whole
// program (and so for the driver), which is why the test has a binary of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <sqlbridge/sql/sql.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/testing.hpp"

namespace {

int engineThreadsafe = 0;  // what sqlite3_threadsafe answers

}  // namespace

extern "C" int sqlite3_threadsafe(void) { return engineThreadsafe; }

namespace {

namespace fs = std::filesystem;

TEST(Open, RefusesAnEngineWithoutThreadSafety) {
  std::string tmpl = (fs::temp_directory_path() / "sqlbridge-threadsafe-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / "test.db").string();
  const char* refusal = "sqlite library was not compiled for thread-safe operation";

  engineThreadsafe = 0;
  EXPECT_FAILS_WITH(sqlite::SQLiteDriver{}.Open(path), refusal);
  EXPECT_FALSE(fs::exists(path)) << "nothing else is done";

  // Through the access layer: opening the handle runs no driver code, the
  // first statement meets the refusal.
  auto db = sql::Open("sqlite3", path);
  ASSERT_OK(db);
  EXPECT_FAILS_WITH(db->Exec("CREATE TABLE t (x)"), refusal);
  EXPECT_OK(db->Close());

  // The same name opens once the engine answers that it is thread-safe.
  engineThreadsafe = 1;
  auto conn = sqlite::SQLiteDriver{}.Open(path);
  EXPECT_OK(conn);
  if (conn) {
    EXPECT_OK((*conn)->Close());
  }
  EXPECT_TRUE(fs::exists(path));

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
