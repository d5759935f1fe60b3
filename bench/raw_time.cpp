// W7 written directly against SQLite's C interface: each row's instant
// formatted with snprintf (StampText) and bound as text.
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/time_workload.hpp"

namespace bench {
namespace {

std::unexpected<std::string> fail(sqlite3* db, const char* what) {
  return std::unexpected(std::string("raw time insert: ") + what + ": " + sqlite3_errmsg(db));
}

std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "exec");
  return {};
}

}  // namespace

// Has to run before each RawTimeInsert, as RawTimesStored expects the first row of tw to be row 0.
std::expected<void, std::string> RawTimeClear(sqlite3* db) { return exec(db, "DELETE FROM tw"); }

Outcome RawTimeInsert(sqlite3* db, std::int64_t rows) {
  if (auto st = exec(db, "BEGIN"); !st) return std::unexpected(st.error());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kTimeInsertStmt, -1, &st, nullptr) != SQLITE_OK) return fail(db, "prepare");
  char text[40];
  for (std::int64_t i = 0; i < rows; ++i) {
    // The length leaves out the terminator and varies by row: 19 for row 0, which has no fraction,
    // and 23 for row 1, "2001-01-01 00:04:17.001".
    const int n = StampText(i, text);
    // The buffer is overwritten for the next row, so SQLite must copy the text.
    sqlite3_bind_text(st, 1, text, n, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) {
      // Built before the cleanup, whose own calls can replace the error message.
      auto err = fail(db, "insert");
      sqlite3_finalize(st);
      (void)exec(db, "ROLLBACK");
      return err;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (auto c = exec(db, "COMMIT"); !c) return std::unexpected(c.error());
  return static_cast<double>(rows);
}

std::expected<void, std::string> RawTimesStored(sqlite3* db, std::int64_t rows) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, kTimeReadBack, -1, &st, nullptr) != SQLITE_OK) return fail(db, "prepare");
  char want[40];
  std::int64_t i = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const int n = StampText(i, want);
    // Comparing lengths first keeps memcmp within both texts. It also covers a NULL column, whose
    // length is 0 and whose text pointer is null, because n is never 0.
    if (sqlite3_column_bytes(st, 0) != n ||
        std::memcmp(sqlite3_column_text(st, 0), want, static_cast<std::size_t>(n)) != 0) {
      sqlite3_finalize(st);
      return std::unexpected("raw time insert: row " + std::to_string(i) + " holds the wrong text");
    }
    ++i;
  }
  sqlite3_finalize(st);
  // The loop also ends on an error, so rc is checked before the count, which then catches a table
  // that is too short.
  if (rc != SQLITE_DONE) return fail(db, "step");
  if (i != rows) return std::unexpected("raw time insert: wrong row count");
  return {};
}

}  // namespace bench
