// W7 through the library: each row's instant bound as a base::Time.
#include <cstdint>
#include <string>
#include <string_view>

#include <sqlbridge/base/time.hpp>
#include <sqlbridge/sql/sql.hpp>
#include "bench/time_workload.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace bench {
namespace {

std::unexpected<std::string> failed(const char* what, const base::error& e) {
  return std::unexpected(std::string("library time insert: ") + what + ": " + e.text());
}

}  // namespace

// LibTimesStored numbers the rows it reads from 0, so tw has to be empty before each
// LibTimeInsert.
std::expected<void, std::string> LibTimeClear(sql::DB& db) {
  if (auto r = db.Exec("DELETE FROM tw"); !r) return failed("delete", r.error());
  return {};
}

Outcome LibTimeInsert(sql::DB& db, std::int64_t rows) {
  auto tx = db.Begin();
  if (!tx) return failed("begin", tx.error());
  auto stmt = tx->Prepare(kTimeInsertStmt);
  if (!stmt) return failed("prepare", stmt.error());
  for (std::int64_t i = 0; i < rows; ++i) {
    // Row 1 binds 978307457 s and 1000000 ns; row 1000 binds 0 ns, so its stored text must have no
    // fraction.
    if (auto r = stmt->Exec(base::Time::Unix(StampSec(i), StampNsec(i))); !r) return failed("insert", r.error());
  }
  if (auto st = tx->Commit(); !st) return failed("commit", st.error());
  return static_cast<double>(rows);
}

std::expected<void, std::string> LibTimesStored(sql::DB& db, std::int64_t rows) {
  auto cursor = db.Query(kTimeReadBack);
  if (!cursor) return failed("query", cursor.error());
  char want[40];
  std::string got;
  std::int64_t i = 0;
  while (cursor->Next()) {
    if (auto st = cursor->Scan(&got); !st) return failed("scan", st.error());
    // StampText drops trailing zeros by shortening the length it returns and leaves the buffer as
    // it was, so the view needs that length: row 100 ends in ".1" although more zeros follow in
    // want.
    if (got != std::string_view(want, static_cast<std::size_t>(StampText(i, want)))) {
      return std::unexpected("library time insert: row " + std::to_string(i) + " holds \"" + got + "\"");
    }
    ++i;
  }
  // Next also returns false on an error, so Err is asked before the count is judged; otherwise a
  // broken read would be reported as missing rows.
  if (base::error e = cursor->Err()) return failed("next", e);
  if (i != rows) return std::unexpected("library time insert: wrong row count");
  return {};
}

}  // namespace bench
