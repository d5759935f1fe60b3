// Internal to the access layer (not for clients): a pooled connection, the
// shared state of a transaction, and the operations that run statement text
// or a prepared statement on a connection that the caller holds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "sql/driver.hpp"
#include "sql/sql.hpp"

namespace sql::detail {

// One connection of a DB's pool.
struct Conn {
  std::shared_ptr<driver::Conn> ci;
  driver::Execer* execer = nullptr;  // the optional capabilities, probed once at open
  driver::Queryer* queryer = nullptr;
  // The fields below are guarded by the DB's mutex.
  bool inUse = false;
  // Driver statements prepared here for pool-mode Stmts, by Stmt key.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<driver::Stmt>>> stmts;
  // Statements whose Stmt was closed while this connection was in use; closed
  // when it is given back.
  std::vector<std::shared_ptr<driver::Stmt>> toClose;
};

// A transaction, shared by its Tx, its Stmts and its Rows, all on one thread.
struct TxState {
  std::shared_ptr<DB> db;
  Conn* dc = nullptr;
  std::unique_ptr<driver::Tx> txi;
  bool done = false;
  bool bad = false;  // an operation answered ErrBadConn: the connection is not pooled again
  std::vector<RowsCore*> rows;                       // open result sets of the transaction
  std::vector<std::shared_ptr<driver::Stmt>> stmts;  // statements prepared in it
};

inline bool isBadConn(const base::error& e) { return e == driver::ErrBadConn; }

// Closes a connection that has left the pool for good: its statements first.
base::Status closeConn(Conn& dc);

std::expected<std::shared_ptr<driver::Stmt>, base::error> prepareOn(Conn& dc, std::string_view query);

// Run a driver statement after checking its parameter count against `args`.
std::expected<std::unique_ptr<driver::Result>, base::error> execStmt(driver::Stmt& si,
                                                                    std::span<const driver::Value> args);
std::expected<std::unique_ptr<driver::Rows>, base::error> queryStmt(driver::Stmt& si,
                                                                   std::span<const driver::Value> args);

// Statement text on a connection: the connection's own Exec / Query when it
// has one, else (or when it answers ErrSkip) a statement prepared for the call.
std::expected<std::unique_ptr<driver::Result>, base::error> execOn(Conn& dc, std::string_view query,
                                                                  std::span<const driver::Value> args);

struct QueryOut {
  std::unique_ptr<driver::Rows> rows;
  std::shared_ptr<driver::Stmt> stmt;  // made for this query: closed with the rows
};
std::expected<QueryOut, base::error> queryOn(Conn& dc, std::string_view query,
                                             std::span<const driver::Value> args);

// A result set over driver rows: the column names are fetched here, once.
std::unique_ptr<RowsCore> makeRows(std::unique_ptr<driver::Rows> rowsi);

}  // namespace sql::detail
