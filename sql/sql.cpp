// The access layer's database handle and its connection pool, the
// operations a DB runs itself, and Result.
//
// Locking: one mutex per DB guards the pool (the idle list, the list of open
// connections and each connection's statement bookkeeping). It is taken when a
// connection is taken and when it is given back, never per row. Driver calls
// run without it, on a connection that the caller holds alone; the only
// driver calls made under it are closes of statements on idle connections.
#include <sqlbridge/sql/sql.hpp>

#include <algorithm>
#include <cinttypes>

#include <sqlbridge/sql/conn.hpp>

namespace sqlbridge::sql {

const base::error ErrNoRows = base::New("sql: no rows in result set");
const base::error ErrTxDone = base::New("sql: transaction has already been committed or rolled back");
const base::error ErrDBClosed = base::New("sql: database is closed");
const base::error ErrStmtClosed = base::New("sql: statement is closed");
const base::error ErrRowsClosed = base::New("sql: Rows are closed");
// Made at start-up: when memory has run out, there may be none for an error.
const base::error ErrNoMemory = base::New("sql: out of memory");

namespace detail {

base::error ArgRangeError(std::size_t index, std::uint64_t value) noexcept {
  try {
    return base::Errorf("sql: converting argument $%zu type: uint64 value %" PRIu64 " is above the int64 range",
                        index + 1, value);
  } catch (...) {
    return ErrNoMemory;
  }
}

base::error CurrentError() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  } catch (const std::exception& e) {
    try {
      return base::New(std::string("sql: ") + e.what());
    } catch (...) {
      return ErrNoMemory;
    }
  } catch (...) {
    return ErrNoMemory;
  }
}

}  // namespace detail

using detail::Conn;
using detail::closeConn;
using detail::prepareOn;
using detail::execOn;
using detail::queryOn;
using detail::makeRows;
using driver::Value;

// ---------------------------------------------------------------------------
// Open

std::expected<std::shared_ptr<DB>, base::error> Open(std::string_view driverName, std::string_view dsn) {
  return detail::Guard([&]() -> std::expected<std::shared_ptr<DB>, base::error> {
    std::shared_ptr<driver::Driver> d = LookupDriver(driverName);
    if (!d) {
      return base::Fail(base::Errorf("sql: unknown driver \"%.*s\" (forgotten Register?)",
                                     static_cast<int>(driverName.size()), driverName.data()));
    }
    return std::make_shared<DB>(DB::Passkey(), std::move(d), std::string(dsn));
  });
}

// ---------------------------------------------------------------------------
// DB: the pool

DB::DB(Passkey, std::shared_ptr<driver::Driver> drv, std::string dsn)
    : driver_(std::move(drv)), dsn_(std::move(dsn)) {
  idle_.reserve(kMaxIdleConns);  // giving a connection back never allocates
}

DB::~DB() { (void)Close(); }

std::uint64_t DB::newStmtId() {
  std::lock_guard lock(mu_);
  return ++nextStmtId_;
}

std::expected<detail::Conn*, base::error> DB::conn(std::uint64_t stmtId, driver::Stmt** si) {
  return detail::Guard([&] { return takeConn(stmtId, si); });
}

std::expected<detail::Conn*, base::error> DB::takeConn(std::uint64_t stmtId, driver::Stmt** si) {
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
  auto ci = driver_->Open(dsn_);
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
    (void)owned->ci->Close();
    return base::Fail(ErrDBClosed);
  }
  Conn* dc = owned.get();
  open_.push_back(std::move(owned));
  return dc;
}

void DB::putConn(detail::Conn* dc, bool badConn) {
  std::unique_lock lock(mu_);
  if (!dc->toClose.empty()) {
    // Still ours: nobody else can reach it until it is back in the list.
    for (auto& si : dc->toClose) (void)si->Close();
    dc->toClose.clear();
  }
  if (!badConn && !closed_ && idle_.size() < kMaxIdleConns) {
    dc->inUse = false;
    idle_.push_back(dc);
    return;
  }
  auto it = std::find_if(open_.begin(), open_.end(), [dc](const auto& p) { return p.get() == dc; });
  std::unique_ptr<Conn> owned = std::move(*it);
  open_.erase(it);
  lock.unlock();
  (void)closeConn(*owned);
}

void DB::addStmt(detail::Conn* dc, std::uint64_t stmtId, std::shared_ptr<driver::Stmt> si) {
  std::lock_guard lock(mu_);
  dc->stmts.emplace_back(stmtId, std::move(si));
}

base::Status DB::closeStmt(std::uint64_t stmtId) {
  base::Status first;
  std::lock_guard lock(mu_);
  for (auto& up : open_) {
    auto& list = up->stmts;
    for (auto it = list.begin(); it != list.end();) {
      if (it->first != stmtId) {
        ++it;
        continue;
      }
      if (up->inUse) {
        up->toClose.push_back(std::move(it->second));
      } else if (base::Status st = it->second->Close(); !st && first) {
        first = std::move(st);
      }
      it = list.erase(it);
    }
  }
  return first;
}

base::Status DB::Close() {
  return detail::Guard([this] { return closeAll(); });
}

base::Status DB::closeAll() {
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

// ---------------------------------------------------------------------------
// DB: operations. Each one runs through withConn, which tries it again on
// another connection while the connection answers ErrBadConn, up to
// kMaxBadConnAttempts attempts in all; what differs is what happens to the
// connection on success.

std::expected<Result, base::error> DB::execValues(std::string_view query, std::span<const Value> args) {
  return withConn(0, [&](Conn* dc, driver::Stmt*) -> std::expected<Result, base::error> {
    auto r = execOn(*dc, query, args);
    if (!r) return base::Fail(std::move(r.error()));
    putConn(dc, false);
    return Result(std::move(*r));
  });
}

std::expected<Rows, base::error> DB::queryValues(std::string_view query, std::span<const Value> args) {
  return withConn(0, [&](Conn* dc, driver::Stmt*) -> std::expected<Rows, base::error> {
    auto q = queryOn(*dc, query, args);
    if (!q) return base::Fail(std::move(q.error()));
    // The connection stays with the rows until they are closed.
    auto core = makeRows(std::move(q->rows));
    core->ownedStmt = std::move(q->stmt);
    core->db = shared_from_this();
    core->dc = dc;
    return Rows(std::move(core));
  });
}

std::expected<Stmt, base::error> DB::Prepare(std::string_view query) {
  const std::uint64_t id = newStmtId();
  return withConn(0, [&](Conn* dc, driver::Stmt*) -> std::expected<Stmt, base::error> {
    // Everything that allocates happens before the connection goes back.
    Stmt s;
    s.query_.assign(query);
    auto si = prepareOn(*dc, query);
    if (!si) return base::Fail(std::move(si.error()));
    addStmt(dc, id, std::move(*si));
    s.db_ = shared_from_this();
    s.id_ = id;
    s.closed_ = false;
    putConn(dc, false);
    return s;
  });
}

std::expected<Tx, base::error> DB::Begin() {
  return withConn(0, [&](Conn* dc, driver::Stmt*) -> std::expected<Tx, base::error> {
    // Made first: once the driver has begun, nothing may fail before the Tx
    // owns the transaction.
    auto st = std::make_shared<detail::TxState>();
    auto txi = dc->ci->Begin();
    if (!txi) return base::Fail(std::move(txi.error()));
    if (!*txi) return base::Fail(base::New("sql: driver gave no transaction"));
    // The connection stays with the transaction until it ends.
    st->db = shared_from_this();
    st->dc = dc;
    st->txi = std::move(*txi);
    return Tx(std::move(st));
  });
}

}  // namespace sqlbridge::sql
