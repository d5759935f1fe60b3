// Prepared statements: in pool mode prepared again on each connection they
// run on (the connections keep the driver statements), in transaction mode
// bound to the transaction's connection.
#include <algorithm>

#include "sql/conn.hpp"
#include "sql/sql.hpp"

namespace sql {

using detail::isBadConn;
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
      closed_(std::exchange(o.closed_, true)),
      args_(std::move(o.args_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::move(o.db_);
    tx_ = std::move(o.tx_);
    txsi_ = std::move(o.txsi_);
    query_ = std::move(o.query_);
    id_ = o.id_;
    closed_ = std::exchange(o.closed_, true);
    args_ = std::move(o.args_);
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
  return db_->closeStmt(id_);
}

std::expected<Result, base::error> Stmt::execValues() {
  if (closed_) return base::Fail(ErrStmtClosed);
  if (tx_) {
    if (tx_->done) return base::Fail(ErrTxDone);
    auto r = execStmt(*txsi_, args_);
    if (!r) {
      tx_->bad |= isBadConn(r.error());
      return base::Fail(std::move(r.error()));
    }
    return Result(std::move(*r));
  }
  base::error err;
  for (int attempt = 0; attempt < kMaxBadConnAttempts; ++attempt) {
    driver::Stmt* si = nullptr;
    auto dc = db_->conn(id_, &si);
    if (!dc) {
      err = std::move(dc.error());
      if (isBadConn(err)) continue;
      return base::Fail(std::move(err));
    }
    if (si == nullptr) {  // first use on this connection
      auto p = prepareOn(**dc, query_);
      if (!p) {
        err = std::move(p.error());
        bool bad = isBadConn(err);
        db_->putConn(*dc, bad);
        if (bad) continue;
        break;
      }
      si = p->get();
      db_->addStmt(*dc, id_, std::move(*p));
    }
    auto r = execStmt(*si, args_);
    bool bad = !r && isBadConn(r.error());
    db_->putConn(*dc, bad);
    if (r) return Result(std::move(*r));
    err = std::move(r.error());
    if (!bad) break;
  }
  return base::Fail(std::move(err));
}

std::expected<Rows, base::error> Stmt::queryValues() {
  if (closed_) return base::Fail(ErrStmtClosed);
  if (tx_) {
    if (tx_->done) return base::Fail(ErrTxDone);
    auto r = queryStmt(*txsi_, args_);
    if (!r) {
      tx_->bad |= isBadConn(r.error());
      return base::Fail(std::move(r.error()));
    }
    auto core = makeRows(std::move(*r));
    core->tx = tx_;
    tx_->rows.push_back(core.get());
    return Rows(std::move(core));
  }
  base::error err;
  for (int attempt = 0; attempt < kMaxBadConnAttempts; ++attempt) {
    driver::Stmt* si = nullptr;
    auto dc = db_->conn(id_, &si);
    if (!dc) {
      err = std::move(dc.error());
      if (isBadConn(err)) continue;
      return base::Fail(std::move(err));
    }
    if (si == nullptr) {
      auto p = prepareOn(**dc, query_);
      if (!p) {
        err = std::move(p.error());
        bool bad = isBadConn(err);
        db_->putConn(*dc, bad);
        if (bad) continue;
        break;
      }
      si = p->get();
      db_->addStmt(*dc, id_, std::move(*p));
    }
    auto r = queryStmt(*si, args_);
    if (!r) {
      err = std::move(r.error());
      bool bad = isBadConn(err);
      db_->putConn(*dc, bad);
      if (bad) continue;
      break;
    }
    auto core = makeRows(std::move(*r));
    core->db = db_;
    core->dc = *dc;
    return Rows(std::move(core));
  }
  return base::Fail(std::move(err));
}

}  // namespace sql
