// Internal to the access layer (not for clients): a pooled connection, the
// shared state of a transaction, the operations that run statement text or a
// prepared statement on a connection that the caller holds, and the pool's
// loop that tries an operation again while its connection answers ErrBadConn.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/sql/driver.hpp>
#include <sqlbridge/sql/sql.hpp>

namespace sqlbridge::sql::detail {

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

inline bool isBadConn(const base::error& e) { return e == driver::ErrBadConn; }

// A transaction, shared by its Tx, its Stmts and its Rows, all on one thread.
struct TxState {
  std::shared_ptr<DB> db;
  Conn* dc = nullptr;
  std::unique_ptr<driver::Tx> txi;
  bool done = false;
  bool bad = false;  // an operation answered ErrBadConn: the connection is not pooled again
  std::vector<RowsCore*> rows;                       // open result sets of the transaction
  std::vector<std::shared_ptr<driver::Stmt>> stmts;  // statements prepared in it

  // Whether `r`, the outcome of an operation on the transaction's connection,
  // is a failure; one with ErrBadConn marks the connection bad.
  template <class T>
  bool failed(const std::expected<T, base::error>& r) {
    if (r) [[likely]] return false;
    bad |= isBadConn(r.error());
    return true;
  }
};

// Closes a connection that has left the pool for good: its statements first.
base::Status closeConn(Conn& dc);

std::expected<std::shared_ptr<driver::Stmt>, base::error> prepareOn(Conn& dc, std::string_view query);

// The failure for `n` arguments to a statement that takes `want` (a negative
// count means the driver does not know it, and any number goes); none when
// they match.
base::error checkArgCount(std::int64_t want, std::size_t n);

// Run a driver statement after checking its parameter count against `args`.
// Inline: it is on the path of every execution of a prepared statement.
inline std::expected<driver::Result, base::error> execStmt(driver::Stmt& si, std::span<const driver::Value> args) {
  const std::int64_t want = si.NumInput();
  if (want >= 0 && static_cast<std::uint64_t>(want) != args.size()) [[unlikely]] {
    return base::Fail(checkArgCount(want, args.size()));
  }
  return si.Exec(args);
}
std::expected<std::unique_ptr<driver::Rows>, base::error> queryStmt(driver::Stmt& si,
                                                                   std::span<const driver::Value> args);

// Statement text on a connection: the connection's own Exec / Query when it
// has one, else (or when it answers ErrSkip) a statement prepared for the call.
std::expected<driver::Result, base::error> execOn(Conn& dc, std::string_view query,
                                                  std::span<const driver::Value> args);

struct QueryOut {
  std::unique_ptr<driver::Rows> rows;
  std::shared_ptr<driver::Stmt> stmt;  // made for this query: closed with the rows
};
std::expected<QueryOut, base::error> queryOn(Conn& dc, std::string_view query,
                                             std::span<const driver::Value> args);

// A result set over driver rows: the column names are fetched here, once.
std::unique_ptr<RowsCore> makeRows(std::unique_ptr<driver::Rows> rowsi);

}  // namespace sqlbridge::sql::detail

namespace sqlbridge::sql {

// Declared in sql.hpp, defined here: it runs only in the layer's own files.
// `op` is a template parameter rather than a std::function so that the
// per-statement path stays inline and allocates nothing.
template <class Op>
std::invoke_result_t<Op&, detail::Conn*, driver::Stmt*> DB::withConn(std::uint64_t stmtId, Op&& op) {
  base::error err;
  for (int attempt = 0; attempt < kMaxBadConnAttempts; ++attempt) {
    driver::Stmt* si = nullptr;
    auto dc = conn(stmtId, stmtId != 0 ? &si : nullptr);
    if (!dc) {
      err = std::move(dc.error());
      if (detail::isBadConn(err)) continue;
      break;
    }
    auto r = detail::Guard([&] { return op(*dc, si); });
    if (r) return r;
    err = std::move(r.error());
    const bool bad = detail::isBadConn(err);
    putConn(*dc, bad);
    if (!bad) break;
  }
  return base::Fail(std::move(err));
}

}  // namespace sqlbridge::sql
