// Online backup: copies one connection's database into another's, page by
// page, while both stay open. Made by SQLiteConn::Backup.
#pragma once

#include <cstdint>
#include <expected>

#include <sqlbridge/base/error.hpp>

struct sqlite3_backup;

namespace sqlbridge::sqlite {

class SQLiteBackup {
 public:
  explicit SQLiteBackup(sqlite3_backup* b_);
  ~SQLiteBackup();  // finishes the backup when it was not closed
  SQLiteBackup(const SQLiteBackup&) = delete;
  SQLiteBackup& operator=(const SQLiteBackup&) = delete;

  sqlite3_backup* b = nullptr;  // null once finished

  // Copies up to `p` pages (all when negative). True when the copy is complete;
  // a busy or locked source is no failure, just no progress.
  [[nodiscard]] std::expected<bool, base::error> Step(std::int64_t p);
  std::int64_t Remaining();
  std::int64_t PageCount();
  // Ends the backup; repeatable. The engine object is released whatever it answers.
  [[nodiscard]] base::Status Finish();
  [[nodiscard]] base::Status Close();
};

}  // namespace sqlbridge::sqlite
