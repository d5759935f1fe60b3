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
    return st->txsi->Close();
  }
  return detail::Guard([&] { return st->pool->closeStmt(st->id); });
}

std::expected<Result, base::error> Stmt::execValues(std::span<const driver::Value> args) {
  if (!st_) return base::Fail(ErrStmtClosed);
  StmtState& st = *st_;
  if (st.tx) {
    return detail::Guard([&]() -> std::expected<Result, base::error> {
      if (st.tx->done) return base::Fail(ErrTxDone);
      auto r = execStmt(*st.txsi, args);
      if (st.tx->failed(r)) return base::Fail(std::move(r.error()));
      return Result(*r);
    });
  }
  return st.pool->withConn(st.id, [&](detail::Conn* dc, driver::Stmt* si) -> std::expected<Result, base::error> {
    auto s = preparedOn(st, dc, si);
    if (!s) return base::Fail(std::move(s.error()));
    auto r = execStmt(**s, args);
    if (!r) return base::Fail(std::move(r.error()));
    st.pool->putConn(dc, false);
    return Result(*r);
  });
}

std::expected<Rows, base::error> Stmt::queryValues(std::span<const driver::Value> args) {
  if (!st_) return base::Fail(ErrStmtClosed);
  StmtState& st = *st_;
  if (st.tx) {
    return detail::Guard([&]() -> std::expected<Rows, base::error> {
      if (st.tx->done) return base::Fail(ErrTxDone);
      auto r = queryStmt(*st.txsi, args);
      if (st.tx->failed(r)) return base::Fail(std::move(r.error()));
      auto core = makeRows(std::move(*r));
      core->tx = st.tx;
      st.tx->rows.push_back(core.get());
      return Access::rows(std::move(core));
    });
  }
  return st.pool->withConn(st.id, [&](detail::Conn* dc, driver::Stmt* si) -> std::expected<Rows, base::error> {
    auto s = preparedOn(st, dc, si);
    if (!s) return base::Fail(std::move(s.error()));
    auto r = queryStmt(**s, args);
    if (!r) return base::Fail(std::move(r.error()));
    // The connection stays with the rows until they are closed.
    auto core = makeRows(std::move(*r));
    core->pool = st.pool;
    core->dc = dc;
    return Access::rows(std::move(core));
  });
}

}  // namespace sqlbridge::sql
