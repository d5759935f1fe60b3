// Online backup through the engine's backup facility: SQLiteConn::Backup
// starts a copy, SQLiteBackup steps it and finishes it.
#include <sqlbridge/backup.hpp>

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sqlbridge/sqlite3.hpp>

namespace sqlbridge::sqlite {

std::expected<std::unique_ptr<SQLiteBackup>, base::error> SQLiteConn::Backup(std::string_view dest,
                                                                            SQLiteConn& conn,
                                                                            std::string_view src) {
  // The engine does not check its handles: a closed connection on either side
  // would be a null handle dereferenced inside the engine.
  if (db == nullptr || conn.db == nullptr) {
    return base::Fail(base::New("sqlite backup with already closed database connection"));
  }
  // NUL-terminated copies; the engine reads each name up to its first NUL.
  const std::string destName(dest);
  const std::string srcName(src);
  sqlite3_backup* b = sqlite3_backup_init(db, destName.c_str(), conn.db, srcName.c_str());
  // The engine records why it refused on the destination connection.
  if (b == nullptr) return base::Fail(lastFailure());
  return std::make_unique<SQLiteBackup>(b);
}

SQLiteBackup::SQLiteBackup(sqlite3_backup* b_) : b(b_) {}

SQLiteBackup::~SQLiteBackup() {
  if (b != nullptr) (void)Finish();
}

std::expected<bool, base::error> SQLiteBackup::Step(std::int64_t p) {
  if (b == nullptr) return base::Fail(base::New("sqlite backup is already finished"));
  // The engine takes a signed 32-bit page count: the low 32 bits of p.
  int rc = sqlite3_backup_step(b, static_cast<int>(static_cast<std::int32_t>(p)));
  switch (rc) {
    case SQLITE_DONE:
      return true;
    case SQLITE_OK:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      // A busy or locked source is no failure: the caller simply steps again.
      return false;
    default:
      return base::Fail(AsFailure(Error::FromCode(rc)));
  }
}

std::int64_t SQLiteBackup::Remaining() { return b == nullptr ? 0 : sqlite3_backup_remaining(b); }

std::int64_t SQLiteBackup::PageCount() { return b == nullptr ? 0 : sqlite3_backup_pagecount(b); }

base::Status SQLiteBackup::Finish() { return Close(); }

base::Status SQLiteBackup::Close() {
  // The engine releases its backup object whatever it answers, so the handle
  // is forgotten in every case. A null handle is a no-op that answers 0.
  int rc = sqlite3_backup_finish(b);
  b = nullptr;
  if (rc != SQLITE_OK) return base::Fail(AsFailure(Error::FromCode(rc)));
  return {};
}

}  // namespace sqlbridge::sqlite
