// A tiny client of the installed library: a driver whose connect hook
// registers the C++ function twice, one query through the access layer, and
// the result on standard output. Built against an installed prefix, both
// through the CMake package and through pkg-config.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <sqlbridge/sqlbridge.hpp>

using namespace sqlbridge;

namespace {

std::int64_t twice(std::int64_t x) { return 2 * x; }

int fail(const char* what, const base::error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  return 1;
}

}  // namespace

int main() {
  auto driver = std::make_shared<sqlite::SQLiteDriver>();
  driver->ConnectHook = [](sqlite::SQLiteConn& conn) { return conn.RegisterFunc("twice", twice, true); };
  sql::Register("sqlite3_twice", driver);

  auto db = sql::Open("sqlite3_twice", ":memory:");
  if (!db) return fail("open", db.error());
  std::int64_t v = 0;
  if (auto st = (*db)->QueryRow("SELECT twice(21)").Scan(&v); !st) return fail("query", st.error());
  std::printf("%" PRId64 "\n", v);
  if (auto st = (*db)->Close(); !st) return fail("close", st.error());
  return 0;
}
