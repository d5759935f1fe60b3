// The connection pool behind a DB: taking a connection (an idle one first in,
// first out, else a new one opened on the caller's thread), giving it back,
// the bookkeeping of the driver statements prepared on each connection, and
// closing. The locking is described in sql/pool.hpp.
#include <sqlbridge/sql/pool.hpp>

#include <algorithm>
#include <ranges>

namespace sqlbridge::sql::detail {

Pool::Pool(std::shared_ptr<driver::Driver> drv, std::string dsn_) : driver(std::move(drv)), dsn(std::move(dsn_)) {
  idle_.reserve(kMaxIdleConns);  // giving a connection back never allocates
}

Pool::~Pool() { (void)close(); }  // nobody is left to be told of a failure

std::uint64_t Pool::newStmtId() {
  std::lock_guard lock(mu_);
  return ++nextStmtId_;
}

std::expected<Conn*, base::error> Pool::conn(std::uint64_t stmtId, driver::Stmt** si) {
  return Guard([&] { return takeConn(stmtId, si); });
}

std::expected<Conn*, base::error> Pool::takeConn(std::uint64_t stmtId, driver::Stmt** si) {
  std::unique_lock lock(mu_);
  if (closed_) return base::Fail(ErrDBClosed);
  if (!idle_.empty()) {
    Conn* dc = idle_.front();
    idle_.erase(idle_.begin());
    dc->inUse = true;
    if (si != nullptr) {
      *si = nullptr;
      for (auto& [id, s] : dc->stmts) {
        if (id == stmtId) {
          *si = s.get();
          break;
        }
      }
    }
    return dc;
  }
  lock.unlock();

  // No idle connection: open one on this thread, without the lock.
  if (si != nullptr) *si = nullptr;
  auto ci = driver->Open(dsn);
  if (!ci) return base::Fail(std::move(ci.error()));
  if (!*ci) return base::Fail(base::New("sql: driver gave no connection"));
  // Should an allocation fail from here on, `owned` or `ci` releases the
  // driver's connection, which closes itself.
  auto owned = std::make_unique<Conn>();
  owned->ci = std::move(*ci);
  owned->execer = dynamic_cast<driver::Execer*>(owned->ci.get());
  owned->queryer = dynamic_cast<driver::Queryer*>(owned->ci.get());
  owned->inUse = true;

  lock.lock();
  if (closed_) {
    lock.unlock();
    (void)owned->ci->Close();  // the caller is told ErrDBClosed, which is what counts
    return base::Fail(ErrDBClosed);
  }
  Conn* dc = owned.get();
  open_.push_back(std::move(owned));
  return dc;
}

base::Status Pool::giveBack(Conn* dc, bool badConn, std::size_t at) {
  base::Status first;
  std::unique_lock lock(mu_);
  while (!dc->toClose.empty()) {
    // Still ours: nobody else can reach it until it is back in the list, so
    // its statements are closed without the lock. More may arrive meanwhile.
    std::vector<std::shared_ptr<driver::Stmt>> closing;
    closing.swap(dc->toClose);
    lock.unlock();
    for (auto& si : closing) {
      if (base::Status st = si->Close(); !st && first) first = std::move(st);
    }
    closing.clear();
    lock.lock();
  }
  if (!badConn && !closed_ && idle_.size() < kMaxIdleConns) {
    dc->inUse = false;
    idle_.insert(idle_.begin() + static_cast<std::ptrdiff_t>(std::min(at, idle_.size())), dc);
    return first;
  }
  auto it = std::find_if(open_.begin(), open_.end(), [dc](const auto& p) { return p.get() == dc; });
  std::unique_ptr<Conn> owned = std::move(*it);
  open_.erase(it);
  lock.unlock();
  (void)closeConn(*owned);  // leaving the pool for good: nobody to tell
  return first;
}

void Pool::addStmt(Conn* dc, std::uint64_t stmtId, std::shared_ptr<driver::Stmt> si) {
  std::lock_guard lock(mu_);
  dc->stmts.emplace_back(stmtId, std::move(si));
}

base::Status Pool::closeStmt(std::uint64_t stmtId) {
  // Every connection's statements of that key go to its toClose list: a busy
  // connection closes them when it is given back; an idle one is taken out
  // of the idle list and given back at once, at its old place.
  std::vector<std::pair<std::size_t, Conn*>> taken;  // idle position, connection
  {
    std::lock_guard lock(mu_);
    taken.reserve(idle_.size());
    for (auto& up : open_) {
      auto& list = up->stmts;
      for (auto it = list.begin(); it != list.end();) {
        if (it->first != stmtId) {
          ++it;
          continue;
        }
        up->toClose.push_back(std::move(it->second));
        it = list.erase(it);
      }
    }
    for (std::size_t i = 0; i < idle_.size(); ++i) {
      if (!idle_[i]->toClose.empty()) taken.emplace_back(i, idle_[i]);
    }
    for (auto& [at, dc] : std::views::reverse(taken)) {
      dc->inUse = true;
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  base::Status first;
  for (auto& [at, dc] : taken) {
    if (base::Status st = giveBack(dc, false, at); !st && first) first = std::move(st);
  }
  return first;
}

base::Status Pool::close() {
  return Guard([this] { return closeAll(); });
}

base::Status Pool::closeAll() {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(mu_);
    toClose.reserve(idle_.size());  // before anything changes: the only allocation
    closed_ = true;
    for (Conn* dc : idle_) {
      auto it = std::find_if(open_.begin(), open_.end(), [dc](const auto& p) { return p.get() == dc; });
      toClose.push_back(std::move(*it));
      open_.erase(it);
    }
    idle_.clear();
  }
  base::Status first;
  for (auto& dc : toClose) {
    if (base::Status st = closeConn(*dc); !st && first) first = std::move(st);
  }
  return first;
}

}  // namespace sqlbridge::sql::detail
