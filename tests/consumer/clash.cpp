// A consumer with headers and namespaces of its own that share sqlbridge's
// names: base/time.hpp, base/error.hpp, sql/sql.hpp, host/host.hpp,
// sqlite3.hpp and error.hpp on its include path, and the namespaces base
// (with a base::error), host, sql and sqlite. Both sets must coexist.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <base/error.hpp>
#include <base/time.hpp>
#include <error.hpp>
#include <host/host.hpp>
#include <sql/sql.hpp>
#include <sqlite3.hpp>

#include <sqlbridge/sqlbridge.hpp>

namespace sb = sqlbridge;

namespace {

int fail(const char* what, const sb::base::error& err) {
  base::error mine = base::New(what);
  std::fprintf(stderr, "clash: %s: %s\n", mine.what.c_str(), err.text().c_str());
  return 1;
}

}  // namespace

int main() {
  sql::DB mine{sqlite::version()};
  auto driver = std::make_shared<sb::sqlite::SQLiteDriver>();
  driver->ConnectHook = [](sb::sqlite::SQLiteConn& c) {
    return c.RegisterFunc(
        "host_name", [] { return std::string(host::name()); }, true);
  };
  sb::sql::Register("sqlite3_clash", driver);

  auto db = sb::sql::Open("sqlite3_clash", ":memory:");
  if (!db) return fail("open", db.error());
  std::string name, at;
  std::int64_t n = 0;
  if (auto st = db->QueryRow("SELECT host_name(), datetime(?, 'unixepoch'), ?", base::time(), mine.handle)
                    .Scan(&name, &at, &n);
      !st) {
    return fail("query", st.error());
  }
  if (name != "localhost" || at != "2023-11-14 22:13:20" || n != 3) {
    std::fprintf(stderr, "clash: got \"%s\", \"%s\" and %" PRId64 "\n", name.c_str(), at.c_str(), n);
    return 1;
  }
  if (auto st = db->Close(); !st) return fail("close", st.error());
  std::printf("clash: %s at %s, handle %" PRId64 "\n", name.c_str(), at.c_str(), n);
  return 0;
}
