// Prepared statements: in pool mode prepared again on each connection they
// run on (the connections keep the driver statements), in transaction mode
// bound to the transaction's connection.
#include <algorithm>

#include <sqlbridge/sql/conn.hpp>
#include <sqlbridge/sql/sql.hpp>

namespace sqlbridge::sql {

using detail::prepareOn;
using detail::execStmt;
using detail::queryStmt;
using detail::makeRows;

Stmt::Stmt(Stmt&& o) noexcept
    : db_(std::move(o.db_)),
      tx_(std::move(o.tx_)),
      txsi_(std::move(o.txsi_)),
      query_(std::move(o.query_)),
      id_(o.id_),
      closed_(std::exchange(o.closed_, true)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::move(o.db_);
    tx_ = std::move(o.tx_);
    txsi_ = std::move(o.txsi_);
    query_ = std::move(o.query_);
    id_ = o.id_;
    closed_ = std::exchange(o.closed_, true);
  }
  return *this;
}

Stmt::~Stmt() { (void)Close(); }

base::Status Stmt::Close() {
  if (closed_) return {};
  closed_ = true;
  if (tx_) {
    if (tx_->done) return {};  // the transaction's end closed it
    auto it = std::find(tx_->stmts.begin(), tx_->stmts.end(), txsi_);
    if (it != tx_->stmts.end()) tx_->stmts.erase(it);
    return txsi_->Close();
  }
  return detail::Guard([this] { return db_->closeStmt(id_); });
}

std::expected<driver::Stmt*, base::error> Stmt::preparedOn(detail::Conn* dc, driver::Stmt* si) {
  if (si != nullptr) return si;
  auto p = prepareOn(*dc, query_);  // first use on this connection
  if (!p) return base::Fail(std::move(p.error()));
  si = p->get();
  db_->addStmt(dc, id_, std::move(*p));
  return si;
}

std::expected<Result, base::error> Stmt::execValues(std::span<const driver::Value> args) {
  if (closed_) return base::Fail(ErrStmtClosed);
  if (tx_) {
    return detail::Guard([&]() -> std::expected<Result, base::error> {
      if (tx_->done) return base::Fail(ErrTxDone);
      auto r = execStmt(*txsi_, args);
      if (tx_->failed(r)) return base::Fail(std::move(r.error()));
      return Result(std::move(*r));
    });
  }
  return db_->withConn(id_, [&](detail::Conn* dc, driver::Stmt* si) -> std::expected<Result, base::error> {
    auto s = preparedOn(dc, si);
    if (!s) return base::Fail(std::move(s.error()));
    auto r = execStmt(**s, args);
    if (!r) return base::Fail(std::move(r.error()));
    db_->putConn(dc, false);
    return Result(std::move(*r));
  });
}

std::expected<Rows, base::error> Stmt::queryValues(std::span<const driver::Value> args) {
  if (closed_) return base::Fail(ErrStmtClosed);
  if (tx_) {
    return detail::Guard([&]() -> std::expected<Rows, base::error> {
      if (tx_->done) return base::Fail(ErrTxDone);
      auto r = queryStmt(*txsi_, args);
      if (tx_->failed(r)) return base::Fail(std::move(r.error()));
      auto core = makeRows(std::move(*r));
      core->tx = tx_;
      tx_->rows.push_back(core.get());
      return Rows(std::move(core));
    });
  }
  return db_->withConn(id_, [&](detail::Conn* dc, driver::Stmt* si) -> std::expected<Rows, base::error> {
    auto s = preparedOn(dc, si);
    if (!s) return base::Fail(std::move(s.error()));
    auto r = queryStmt(**s, args);
    if (!r) return base::Fail(std::move(r.error()));
    // The connection stays with the rows until they are closed.
    auto core = makeRows(std::move(*r));
    core->db = db_;
    core->dc = dc;
    return Rows(std::move(core));
  });
}

}  // namespace sqlbridge::sql
