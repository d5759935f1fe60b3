// Prepared statements: in pool mode prepared again on each connection they
// run on (the connections keep the driver statements), in transaction mode
// bound to the transaction's connection. The state is a StmtState
// (sql/pool.hpp); a closed Stmt has none.
#include <algorithm>

#include <sqlbridge/sql/pool.hpp>
#include <sqlbridge/sql/sql.hpp>

namespace sqlbridge::sql {

using detail::Access;
using detail::execStmt;
using detail::makeRows;
using detail::prepareOn;
using detail::queryStmt;
using detail::StmtState;

namespace {

// Pool mode: the driver statement of `st` on `dc`, which is `si` when it was
// prepared there before, else prepared now and recorded on `dc`.
std::expected<driver::Stmt*, base::error> preparedOn(StmtState& st, detail::Conn* dc, driver::Stmt* si) {
  if (si != nullptr) return si;
  auto p = prepareOn(*dc, st.query);  // first use on this connection
  if (!p) return base::Fail(std::move(p.error()));
  si = p->get();
  st.pool->addStmt(dc, st.id, std::move(*p));
  return si;
}

}  // namespace

Stmt::Stmt() noexcept = default;
Stmt::Stmt(std::unique_ptr<StmtState> st) noexcept : st_(std::move(st)) {}
Stmt::Stmt(Stmt&& o) noexcept = default;

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    (void)Close();  // the statement being replaced has nobody to report to
    st_ = std::move(o.st_);
  }
  return *this;
}

Stmt::~Stmt() { (void)Close(); }  // nobody to report to

base::Status Stmt::Close() {
  if (!st_) return {};
  const std::unique_ptr<StmtState> st = std::move(st_);
  if (st->tx) {
    detail::TxState& tx = *st->tx;
    if (tx.done) return {};  // the transaction's end closed it
    auto it = std::find(tx.stmts.begin(), tx.stmts.end(), st->txsi);
    if (it != tx.stmts.end()) tx.stmts.erase(it);
    const detail::TxCall call(tx);  // the finalize may run host code
    return st->txsi->Close();
  }
  return detail::Guard([&] { return st->pool->closeStmt(st->id); });
}

std::expected<Result, base::error> Stmt::execValues(std::span<const driver::Value> args) {
  if (!st_) return base::Fail(ErrStmtClosed);
  StmtState& st = *st_;
  // Host code that the driver statement runs may close or destroy this Stmt
  // (and with it `st`): nothing of either is used after the driver call.
  if (st.tx) {
    detail::TxState& tx = *st.tx;  // alive while not done: its Tx keeps it, or itself once the Tx is gone
    driver::Stmt& si = *st.txsi;
    return detail::Guard([&]() -> std::expected<Result, base::error> {
      if (tx.done) return base::Fail(ErrTxDone);
      const detail::TxCall call(tx);
      auto r = execStmt(si, args);
      if (tx.failed(r)) return base::Fail(std::move(r.error()));
      return Result(*r);
    });
  }
  const std::shared_ptr<detail::Pool> pool = st.pool;
  return pool->withConn(st.id, [&](detail::Conn* dc, driver::Stmt* si) -> std::expected<Result, base::error> {
    auto s = preparedOn(st, dc, si);
    if (!s) return base::Fail(std::move(s.error()));
    auto r = execStmt(**s, args);
    if (!r) return base::Fail(std::move(r.error()));
    pool->putConn(dc, false);
    return Result(*r);
  });
}

std::expected<Rows, base::error> Stmt::queryValues(std::span<const driver::Value> args) {
  if (!st_) return base::Fail(ErrStmtClosed);
  StmtState& st = *st_;
  // As in execValues: the binding's reset may run host code (the end of an
  // aggregate group left open by an Exec).
  if (st.tx) {
    std::shared_ptr<detail::TxState> tx = st.tx;
    driver::Stmt& si = *st.txsi;
    return detail::Guard([&]() -> std::expected<Rows, base::error> {
      if (tx->done) return base::Fail(ErrTxDone);
      const detail::TxCall call(*tx);
      auto r = queryStmt(si, args);
      if (tx->failed(r)) return base::Fail(std::move(r.error()));
      auto core = makeRows(std::move(*r));
      tx->rows.push_back(core.get());
      core->tx = std::move(tx);
      return Access::rows(std::move(core));
    });
  }
  std::shared_ptr<detail::Pool> pool = st.pool;
  return pool->withConn(st.id, [&](detail::Conn* dc, driver::Stmt* si) -> std::expected<Rows, base::error> {
    auto s = preparedOn(st, dc, si);
    if (!s) return base::Fail(std::move(s.error()));
    auto r = queryStmt(**s, args);
    if (!r) return base::Fail(std::move(r.error()));
    // The connection stays with the rows until they are closed.
    auto core = makeRows(std::move(*r));
    core->pool = pool;
    core->dc = dc;
    return Access::rows(std::move(core));
  });
}

}  // namespace sqlbridge::sql
