// The access layer's entry: Open, the layer's own error values, and the
// operations that a DB runs on its pool (sql/pool.cpp).
#include <sqlbridge/sql/sql.hpp>

#include <cinttypes>

#include <sqlbridge/sql/pool.hpp>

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

base::error CurrentError() noexcept { return base::CurrentException("sql: ", ErrNoMemory); }

DB Access::db(std::shared_ptr<Pool> pool) noexcept { return DB(std::move(pool)); }

}  // namespace detail

using detail::Access;
using detail::Conn;
using detail::execOn;
using detail::makeRows;
using detail::prepareOn;
using detail::queryOn;
using driver::Value;

// ---------------------------------------------------------------------------
// Open

std::expected<DB, base::error> Open(std::string_view driverName, std::string_view dsn) {
  return detail::Guard([&]() -> std::expected<DB, base::error> {
    std::shared_ptr<driver::Driver> d = LookupDriver(driverName);
    if (!d) {
      return base::Fail(base::Errorf("sql: unknown driver \"%.*s\" (forgotten Register?)",
                                     static_cast<int>(driverName.size()), driverName.data()));
    }
    return Access::db(std::make_shared<detail::Pool>(std::move(d), std::string(dsn)));
  });
}

// ---------------------------------------------------------------------------
// DB: operations. Each one runs through withConn, which tries it again on
// another connection while the connection answers ErrBadConn, up to
// kMaxBadConnAttempts attempts in all; what differs is what happens to the
// connection on success.

base::Status DB::Close() { return pool_ ? pool_->close() : base::Status(); }

std::expected<Result, base::error> DB::execValues(std::string_view query, std::span<const Value> args) {
  if (!pool_) [[unlikely]]
    return base::Fail(ErrDBClosed);
  detail::Pool& pool = *pool_;
  return pool.withConn(0, [&](Conn* dc, driver::Stmt*) -> std::expected<Result, base::error> {
    auto r = execOn(*dc, query, args);
    if (!r) return base::Fail(std::move(r.error()));
    pool.putConn(dc, false);
    return Result(*r);
  });
}

std::expected<Rows, base::error> DB::queryValues(std::string_view query, std::span<const Value> args) {
  if (!pool_) [[unlikely]]
    return base::Fail(ErrDBClosed);
  return pool_->withConn(0, [&](Conn* dc, driver::Stmt*) -> std::expected<Rows, base::error> {
    auto q = queryOn(*dc, query, args);
    if (!q) return base::Fail(std::move(q.error()));
    // The connection stays with the rows until they are closed.
    auto core = makeRows(std::move(q->rows));
    core->ownedStmt = std::move(q->stmt);
    core->pool = pool_;
    core->dc = dc;
    return Access::rows(std::move(core));
  });
}

std::expected<Stmt, base::error> DB::Prepare(std::string_view query) {
  if (!pool_) return base::Fail(ErrDBClosed);
  detail::Pool& pool = *pool_;
  const std::uint64_t id = pool.newStmtId();
  return pool.withConn(0, [&](Conn* dc, driver::Stmt*) -> std::expected<Stmt, base::error> {
    // Everything that allocates happens before the connection goes back.
    auto st = std::make_unique<detail::StmtState>();
    st->query.assign(query);
    auto si = prepareOn(*dc, query);
    if (!si) return base::Fail(std::move(si.error()));
    pool.addStmt(dc, id, std::move(*si));
    st->pool = pool_;
    st->id = id;
    pool.putConn(dc, false);
    return Access::stmt(std::move(st));
  });
}

std::expected<Tx, base::error> DB::Begin() {
  if (!pool_) return base::Fail(ErrDBClosed);
  return pool_->withConn(0, [&](Conn* dc, driver::Stmt*) -> std::expected<Tx, base::error> {
    // Made first: once the driver has begun, nothing may fail before the Tx
    // owns the transaction.
    auto st = std::make_shared<detail::TxState>();
    auto txi = dc->ci->Begin();
    if (!txi) return base::Fail(std::move(txi.error()));
    if (!*txi) return base::Fail(base::New("sql: driver gave no transaction"));
    // The connection stays with the transaction until it ends.
    st->pool = pool_;
    st->dc = dc;
    st->txi = std::move(*txi);
    return Access::tx(std::move(st));
  });
}

}  // namespace sqlbridge::sql
