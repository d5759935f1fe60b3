// Test helpers for the function bridge: an in-memory connection made over the
// raw engine interface, and statements run through that interface, so the
// bridge's tests depend on nothing but the engine and the connection object.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/sqlite3.hpp>

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace bridge_test {

// One result column value: its storage class and content.
struct Cell {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  std::string bytes;  // TEXT or BLOB content, exactly as stored
};

// Every row of `sql` (one statement), or the engine's message on failure.
inline std::expected<std::vector<std::vector<Cell>>, std::string> rows(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  std::vector<std::vector<Cell>> out;
  int rc = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<Cell> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      Cell cell;
      cell.type = sqlite3_column_type(stmt, c);
      if (cell.type == SQLITE_INTEGER) cell.i = sqlite3_column_int64(stmt, c);
      if (cell.type == SQLITE_FLOAT) cell.d = sqlite3_column_double(stmt, c);
      if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) {
        const void* p = cell.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, c))
                                                 : sqlite3_column_blob(stmt, c);
        int n = sqlite3_column_bytes(stmt, c);
        if (n > 0) cell.bytes.assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
      }
      row.push_back(cell);
    }
    out.push_back(std::move(row));
  }
  std::string msg = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return std::unexpected(msg);
  return out;
}

// The first column of the first row of `sql`, or the engine's message.
inline std::expected<Cell, std::string> one(sqlite3* db, std::string_view sql) {
  auto r = rows(db, sql);
  if (!r) return std::unexpected(r.error());
  if (r->empty() || r->front().empty()) return std::unexpected(std::string("no row"));
  return r->front().front();
}

// The failure message of `r`, or "(succeeded)".
inline std::string failure(const std::expected<Cell, std::string>& r) { return r ? "(succeeded)" : r.error(); }

// The value of `r`; a test failure (and a cell of type -1) when it failed.
inline Cell cell(const std::expected<Cell, std::string>& r) {
  if (!r) {
    ADD_FAILURE() << "statement failed: " << r.error();
    Cell bad;
    bad.type = -1;
    return bad;
  }
  return *r;
}

// Runs a statement string; the engine's message on failure.
inline std::optional<std::string> exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return std::nullopt;
  std::string text = msg ? msg : "";
  sqlite3_free(msg);
  return text;
}

// An in-memory database with its connection object (armed, so destroying it
// closes the engine handle). Statements made through `db` must be finalized
// before the fixture ends.
struct Memory {
  sqlite3* db = nullptr;
  std::shared_ptr<sqlite::SQLiteConn> conn;

  Memory() {
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    conn = std::make_shared<sqlite::SQLiteConn>(db, std::nullopt, "BEGIN");
    conn->arm();
  }
};

}  // namespace bridge_test
