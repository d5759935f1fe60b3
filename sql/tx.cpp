// Transactions: a connection held from Begin to Commit or Rollback, with the
// result sets and statements made in it closed before it goes back. The
// state is a TxState (sql/pool.hpp), shared with the transaction's Stmts and
// Rows.
#include <sqlbridge/sql/pool.hpp>
#include <sqlbridge/sql/sql.hpp>

namespace sqlbridge::sql {

using detail::Access;
using detail::execOn;
using detail::isBadConn;
using detail::makeRows;
using detail::prepareOn;
using detail::queryOn;
using detail::RowsCore;
using driver::Value;

namespace detail {

const base::error kTxBusy = base::New("sql: transaction is in use by the statement that is running");

namespace {

// Ends the transaction of a Tx that is going away, with nobody to report to:
// when a driver call on its connection runs (host code that it runs dropped
// the Tx), once that call returns.
void dropTx(std::shared_ptr<TxState> st) noexcept {
  if (!st || st->done) return;
  if (st->busy != 0) {
    TxState& s = *st;
    s.endDue = true;
    s.self = std::move(st);
    return;
  }
  (void)st->end(false);
}

}  // namespace

void TxState::endLater() noexcept {
  endDue = false;
  const std::shared_ptr<TxState> keep = std::move(self);  // released last
  (void)end(false);
}

base::Status TxState::end(bool commit) {
  TxState& s = *this;
  s.done = true;
  // Nothing of the transaction may outlive it on a connection that goes back
  // to the pool: close its result sets and statements first.
  while (!s.rows.empty()) {
    RowsCore* rc = s.rows.back();
    if (!rc->err) rc->err = ErrTxDone;
    if (!rc->closed) {
      (void)rc->close();  // removes it from s.rows; the transaction's own outcome is what counts
    } else {
      s.rows.pop_back();
    }
  }
  for (auto& si : s.stmts) (void)si->Close();  // likewise
  s.stmts.clear();
  base::Status st = commit ? s.txi->Commit() : s.txi->Rollback();
  bool discard = s.bad || (!st && isBadConn(st.error()));
  if (commit && !st && !discard) {
    // A failed commit may leave the transaction open in the driver (a busy
    // COMMIT does), yet this Tx is over: roll it back, so that the connection
    // goes back to the pool outside any transaction. When the rollback fails
    // too, whether a transaction is still open is unknown: close the
    // connection rather than hand it to the next caller. The caller gets the
    // commit's error either way.
    discard = !s.txi->Rollback();
  }
  s.pool->putConn(s.dc, discard);
  s.dc = nullptr;
  return st;
}

}  // namespace detail

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    detail::dropTx(std::move(st_));  // the replaced transaction has nobody to report to
    st_ = std::move(o.st_);
  }
  return *this;
}

Tx::~Tx() { detail::dropTx(std::move(st_)); }  // nobody to report to

base::Status Tx::end(bool commit) {
  if (!st_ || st_->done) return base::Fail(ErrTxDone);
  // Called by host code that a statement of the transaction runs: its end
  // would close that statement and give the connection back under it.
  if (st_->busy != 0) return base::Fail(detail::kTxBusy);
  return st_->end(commit);
}

base::Status Tx::Commit() { return end(true); }
base::Status Tx::Rollback() { return end(false); }

// An allocation failure in these is a failure of the call; the connection
// stays with the transaction.

std::expected<Result, base::error> Tx::execValues(std::string_view query, std::span<const Value> args) {
  return detail::Guard([&]() -> std::expected<Result, base::error> {
    if (!st_ || st_->done) return base::Fail(ErrTxDone);
    // Host code that the statements run may drop this Tx: only `s` is used after.
    detail::TxState& s = *st_;
    const detail::TxCall call(s);
    auto r = execOn(*s.dc, query, args);
    if (s.failed(r)) return base::Fail(std::move(r.error()));
    return Result(*r);
  });
}

std::expected<Rows, base::error> Tx::queryValues(std::string_view query, std::span<const Value> args) {
  return detail::Guard([&]() -> std::expected<Rows, base::error> {
    if (!st_ || st_->done) return base::Fail(ErrTxDone);
    auto q = queryOn(*st_->dc, query, args);
    if (st_->failed(q)) return base::Fail(std::move(q.error()));
    auto core = makeRows(std::move(q->rows));
    core->ownedStmt = std::move(q->stmt);
    core->tx = st_;
    st_->rows.push_back(core.get());
    return Access::rows(std::move(core));
  });
}

std::expected<Stmt, base::error> Tx::Prepare(std::string_view query) {
  return detail::Guard([&]() -> std::expected<Stmt, base::error> {
    if (!st_ || st_->done) return base::Fail(ErrTxDone);
    auto st = std::make_unique<detail::StmtState>();
    st->query.assign(query);
    auto si = prepareOn(*st_->dc, query);
    if (st_->failed(si)) return base::Fail(std::move(si.error()));
    st_->stmts.push_back(*si);
    st->tx = st_;
    st->txsi = std::move(*si);
    return Access::stmt(std::move(st));
  });
}

}  // namespace sqlbridge::sql
