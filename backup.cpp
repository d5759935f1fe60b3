// Online backup through the engine's backup facility: SQLiteConn::Backup
// starts a copy, SQLiteBackup steps it and finishes it.
//
// The engine's backup object keeps pointers to both connections and reads
// them until it is finished; a connection released before that would leave
// it reading freed memory. So every backup is linked to its two connections,
// and a connection's Close ends the backups that use it before it releases
// the engine connection. The links change only under linksMu: a backup and its
// connections may be closed from different threads, and two connections may
// share backups, so one mutex for all of them avoids any lock order.
//
// Nothing is thrown out: an allocation failure comes back as the engine's
// out-of-memory error, as everywhere in the driver.
#include <sqlbridge/backup.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sqlbridge/sqlite3.hpp>
#include <sqlbridge/sqlite3_detail.hpp>

namespace sqlbridge::sqlite {
namespace {

std::mutex linksMu;  // guards SQLiteConn::backups_ and the links of every SQLiteBackup

// Made at start-up, as the driver's other fixed failures (sqlite3_detail.hpp).
const base::error kClosedConnection = base::New("sqlite backup with already closed database connection");
const base::error kFinished = base::New("sqlite backup is already finished");

void eraseFrom(std::vector<SQLiteBackup*>& list, SQLiteBackup* bk) noexcept {
  list.erase(std::remove(list.begin(), list.end(), bk), list.end());
}

}  // namespace

std::expected<std::unique_ptr<SQLiteBackup>, base::error> SQLiteConn::Backup(std::string_view dest, SQLiteConn& conn,
                                                                             std::string_view src) {
  return detail::contained([&]() -> std::expected<std::unique_ptr<SQLiteBackup>, base::error> {
    // The engine does not check its handles: a closed connection on either
    // side would be a null handle dereferenced inside the engine.
    if (db == nullptr || conn.db == nullptr) return base::Fail(kClosedConnection);
    // NUL-terminated copies; the engine reads each name up to its first NUL.
    const std::string destName(dest);
    const std::string srcName(src);
    // The object and its links come first, so that nothing can fail once the
    // engine has made its backup object; a failed start (an allocation
    // failure included) unlinks it again, as the object is destroyed.
    auto bk = std::make_unique<SQLiteBackup>(nullptr);
    {
      std::lock_guard lock(linksMu);
      bk->dest_ = this;
      bk->src_ = &conn;
      backups_.push_back(bk.get());
      conn.backups_.push_back(bk.get());
    }
    bk->b = sqlite3_backup_init(db, destName.c_str(), conn.db, srcName.c_str());
    // The engine records why it refused on the destination connection.
    if (bk->b == nullptr) return base::Fail(lastFailure());
    bk->state_ = SQLiteBackup::State::kOpen;
    return bk;
  });
}

void SQLiteConn::endBackups() noexcept {
  std::lock_guard lock(linksMu);
  while (!backups_.empty()) {
    SQLiteBackup* bk = backups_.back();
    bk->unlink();  // takes it off this list and the other connection's
    // The engine rolls back what the backup left open on the destination.
    (void)sqlite3_backup_finish(bk->b);
    bk->b = nullptr;
    bk->state_ = SQLiteBackup::State::kEnded;
  }
}

SQLiteBackup::SQLiteBackup(sqlite3_backup* b_) : b(b_), state_(b_ != nullptr ? State::kOpen : State::kFinished) {}

SQLiteBackup::~SQLiteBackup() { (void)Finish(); }

void SQLiteBackup::unlink() noexcept {
  if (dest_ != nullptr) eraseFrom(dest_->backups_, this);
  if (src_ != nullptr) eraseFrom(src_->backups_, this);
  dest_ = nullptr;
  src_ = nullptr;
}

// NOLINTNEXTLINE(readability-make-member-function-const): advances the engine's copy
std::expected<bool, base::error> SQLiteBackup::Step(std::int64_t p) {
  if (state_ != State::kOpen) return base::Fail(state_ == State::kEnded ? kClosedConnection : kFinished);
  // The engine takes a signed 32-bit page count: the low 32 bits of p.
  int rc = sqlite3_backup_step(b, static_cast<int>(static_cast<std::int32_t>(p)));
  switch (rc) {
    case SQLITE_DONE: return true;
    case SQLITE_OK:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      // A busy or locked source is no failure: the caller simply steps again.
      return false;
    default: return base::Fail(detail::codeFailure(rc));
  }
}

std::int64_t SQLiteBackup::Remaining() const { return state_ == State::kOpen ? sqlite3_backup_remaining(b) : 0; }

std::int64_t SQLiteBackup::PageCount() const { return state_ == State::kOpen ? sqlite3_backup_pagecount(b) : 0; }

base::Status SQLiteBackup::Finish() { return Close(); }

base::Status SQLiteBackup::Close() {
  int rc = SQLITE_OK;
  {
    // Under the links' mutex, so that a connection closing on another thread
    // does not finish the same engine object.
    std::lock_guard lock(linksMu);
    unlink();
    // The engine releases its backup object whatever it answers, so the
    // handle is forgotten in every case. A null handle is a no-op that answers 0.
    rc = sqlite3_backup_finish(b);
    b = nullptr;
    if (state_ == State::kOpen) state_ = State::kFinished;
  }
  if (rc != SQLITE_OK) return base::Fail(detail::codeFailure(rc));
  return {};
}

}  // namespace sqlbridge::sqlite
