// Online backup: copies one connection's database into another's, page by
// page, while both stay open. Made by SQLiteConn::Backup.
#pragma once

#include <cstdint>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>

struct sqlite3_backup;

namespace sqlbridge::sqlite {

class SQLiteConn;

// A backup is linked to both of its connections: closing either of them (or
// destroying it) ends the backup first, because the engine's backup object
// reads both connections until it is finished. A backup so ended holds no
// engine object; its Step fails with "sqlite backup with already closed
// database connection" and its Close returns none.
class SQLiteBackup {
 public:
  explicit SQLiteBackup(sqlite3_backup* b_);
  ~SQLiteBackup();  // finishes the backup when it is still open
  SQLiteBackup(const SQLiteBackup&) = delete;
  SQLiteBackup& operator=(const SQLiteBackup&) = delete;

  sqlite3_backup* b = nullptr;  // null once finished or ended

  // Copies up to `p` pages (all when negative). True when the copy is complete;
  // a busy or locked source is no failure, just no progress.
  [[nodiscard]] std::expected<bool, base::error> Step(std::int64_t p);
  std::int64_t Remaining() const;
  std::int64_t PageCount() const;
  // Ends the backup; repeatable. The engine object is released whatever it answers.
  [[nodiscard]] base::Status Finish();
  [[nodiscard]] base::Status Close();

 private:
  friend class SQLiteConn;
  // Both links are guarded by one mutex shared by all backups (backup.cpp).
  void unlink() noexcept;

  // The life of a backup:
  //   kOpen --Close() or Finish()--> kFinished
  //   kOpen --Close() of either connection--> kEnded
  // Only kOpen holds an engine object (`b`). A backup made without one is
  // kFinished from the start; a later Close or Finish keeps kEnded as it is.
  enum class State : unsigned char {
    kOpen,      // `b` is the engine's backup object
    kFinished,  // closed by its own Close or Finish
    kEnded,     // ended by the close of one of its connections
  };

  SQLiteConn* dest_ = nullptr;  // the connections it is linked to; null once unlinked
  SQLiteConn* src_ = nullptr;
  State state_;
};

}  // namespace sqlbridge::sqlite
