// A first program: opens the plain "sqlite3" driver by name and queries. It
// names nothing of the driver itself, so it works only when linking the
// library alone registers the driver before main.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <sqlbridge/sql/sql.hpp>

namespace sql = sqlbridge::sql;

namespace {

int fail(const char* what, const sqlbridge::base::error& err) {
  std::fprintf(stderr, "open: %s: %s\n", what, err.text().c_str());
  return 1;
}

}  // namespace

int main() {
  auto db = sql::Open("sqlite3", ":memory:");
  if (!db) return fail("open", db.error());
  if (auto r = db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"); !r) return fail("create", r.error());
  if (auto r = db->Exec("INSERT INTO t (id, name) VALUES (?, ?), (?, ?)", 41, "pear", 42, std::nullopt); !r) {
    return fail("insert", r.error());
  }

  std::int64_t n = 0;
  std::string name;
  if (auto st = db->QueryRow("SELECT count(*), max(name) FROM t").Scan(&n, &name); !st) {
    return fail("query", st.error());
  }
  if (n != 2 || name != "pear") {
    std::fprintf(stderr, "open: got %" PRId64 " rows and \"%s\"\n", n, name.c_str());
    return 1;
  }
  if (auto st = db->Close(); !st) return fail("close", st.error());
  std::printf("open: %" PRId64 " rows, %s\n", n, name.c_str());
  return 0;
}
