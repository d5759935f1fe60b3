// Internal to the access layer (not installed): the state behind the client
// handles of sql/sql.hpp. A Pool is a DB's driver, data-source name and
// connections; a RowsCore a result set; a StmtState a prepared statement; a
// TxState a transaction. Relies on sql/conn.hpp for the operations on one
// held connection.
//
// Locking: one mutex per Pool guards the idle list, the list of open
// connections and each connection's statement bookkeeping. It is taken when a
// connection is taken and when it is given back, never per row. No driver
// call runs under it: host code that a driver call runs may use the same DB,
// which takes the mutex while the connection's engine mutex is held. Driver
// calls run on a connection that the caller holds alone; closing statements
// of idle connections takes them out of the idle list for the time.
//
// Host code may also use the very handles whose driver call runs it: Rows
// put their close (or release) off until that call returns, and a
// transaction refuses to end meanwhile (kTxBusy) and puts off the end of a
// Tx destroyed meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/sql/conn.hpp>
#include <sqlbridge/sql/driver.hpp>
#include <sqlbridge/sql/sql.hpp>

namespace sqlbridge::sql::detail {

// A DB's connection pool. Shared by the DB and by everything made from it
// that may give a connection back; the last of them to go closes the idle
// connections.
struct Pool {
  Pool(std::shared_ptr<driver::Driver> drv, std::string dsn);
  ~Pool();  // closes the idle connections, like close
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `op(dc, si)` on a connection taken from the pool, and again on
  // another one while the connection answers driver::ErrBadConn, up to
  // kMaxBadConnAttempts attempts in all; returns what `op` last returned, or
  // the failure to get a connection. `si` is the driver statement already
  // prepared on `dc` for statement `stmtId`, or null (always null for
  // stmtId 0, no statement). `op` returns a std::expected: on success it has
  // given the connection back or handed it on; on failure withConn gives it
  // back (closed on ErrBadConn). An exception from `op` is a failure too, so
  // `op` allocates nothing once it has given the connection back or handed it
  // on. `op` is a template parameter rather than a std::function so that the
  // per-statement path stays inline and allocates nothing.
  template <class Op>
  std::invoke_result_t<Op&, Conn*, driver::Stmt*> withConn(std::uint64_t stmtId, Op&& op);

  // Takes an idle connection, or opens one. With a statement key, also gives
  // the driver statement already prepared for it on that connection (or
  // null); the connection keeps it alive while the caller holds it.
  [[nodiscard]] std::expected<Conn*, base::error> conn(std::uint64_t stmtId = 0, driver::Stmt** si = nullptr);
  // Gives a connection back: into the idle list, or closed when it failed with
  // ErrBadConn, when the idle list is full or when the pool is closed.
  void putConn(Conn* dc, bool badConn) { (void)giveBack(dc, badConn, kMaxIdleConns); }
  // Records `si` as the driver statement of statement `stmtId` on `dc` (in use by the caller).
  void addStmt(Conn* dc, std::uint64_t stmtId, std::shared_ptr<driver::Stmt> si);
  // Closes statement `stmtId` on every connection: at once on an idle one,
  // when given back on a busy one. Returns the first failure of the former.
  [[nodiscard]] base::Status closeStmt(std::uint64_t stmtId);
  std::uint64_t newStmtId();
  // DB::Close: closes the idle connections and fails every later conn with
  // ErrDBClosed. Repeatable.
  [[nodiscard]] base::Status close();

  const std::shared_ptr<driver::Driver> driver;
  const std::string dsn;

 private:
  [[nodiscard]] std::expected<Conn*, base::error> takeConn(std::uint64_t stmtId, driver::Stmt** si);
  // putConn, at position `at` of the idle list (or its end); returns the
  // first failure of closing the statements closed while it was out.
  [[nodiscard]] base::Status giveBack(Conn* dc, bool badConn, std::size_t at);
  [[nodiscard]] base::Status closeAll();

  std::mutex mu_;  // guards everything below and the bookkeeping of every Conn
  bool closed_ = false;
  std::vector<Conn*> idle_;                  // FIFO: front is the oldest
  std::vector<std::unique_ptr<Conn>> open_;  // every open connection
  std::uint64_t nextStmtId_ = 0;
};

// The state of one result set, in pool mode (the connection goes back to
// `pool`) or in transaction mode (the connection stays with `tx`).
struct RowsCore {
  RowBuffer row;                     // the current row, which Rows::Scan reads
  std::vector<std::string> columns;  // fetched once, before the first row
  std::vector<std::uint8_t> raw;     // per column: a RawBytes destination asked for views
  bool anyRaw = false;
  bool closed = false;
  // A driver call on the rows is running (Next, or the closes): host code
  // that it runs may close the rows or destroy their Rows meanwhile.
  bool busy = false;
  bool closeDue = false;  // closed meanwhile: closed when the call returns
  bool released = false;  // their Rows is gone: deleted when the call returns
  base::error err;        // what ended the iteration (never EndOfData)
  std::unique_ptr<driver::Rows> rowsi;
  std::shared_ptr<driver::Stmt> ownedStmt;  // closed with the rows (statement made for this query)
  std::shared_ptr<Pool> pool;               // pool mode
  Conn* dc = nullptr;
  std::shared_ptr<TxState> tx;  // transaction mode

  RowsCore() = default;
  RowsCore(const RowsCore&) = delete;
  RowsCore& operator=(const RowsCore&) = delete;
  ~RowsCore();

  // Closes the driver rows (and an owned statement) and gives the connection
  // back. Repeatable: later calls return success and do nothing. While a
  // driver call on the rows runs, the rows count as closed at once and the
  // work waits until that call returns.
  [[nodiscard]] base::Status close();
  // Around a driver Next. leave() answers whether the rows were closed
  // meanwhile; they may then be gone (released), and the caller touches
  // them no more.
  void enter() noexcept;
  bool leave() noexcept;
  // Ends the iteration after a driver Next failed with `cause`.
  void finish(base::error cause);
  // Puts an empty RawBytes into every slot whose destination asked for views.
  void prepareRaw() noexcept;  // NOLINT(bugprone-exception-escape): an empty RawBytes is made without allocating

 private:
  [[nodiscard]] base::Status closeNow();
  bool leaveClosed() noexcept;
};

// What Rows::Next of rows whose Next is running (called by host code that
// the driver's Next runs) ends them with.
extern const base::error kRowsBusy;
// What Commit and Rollback answer while a driver call on the transaction's
// connection runs (called by host code that it runs).
extern const base::error kTxBusy;

// A result set over driver rows: the column names are fetched here, once.
[[nodiscard]] std::unique_ptr<RowsCore> makeRows(std::unique_ptr<driver::Rows> rowsi);

// A prepared statement: in pool mode prepared on each connection it runs on
// (the connections keep the driver statements under key `id`), in
// transaction mode bound to the transaction's connection.
struct StmtState {
  std::shared_ptr<Pool> pool;          // pool mode
  std::shared_ptr<TxState> tx;         // transaction mode
  std::shared_ptr<driver::Stmt> txsi;  // transaction mode: the driver statement
  std::string query;
  std::uint64_t id = 0;  // pool mode: key of its driver statements
};

// A transaction, shared by its Tx, its Stmts and its Rows, all on one thread.
struct TxState {
  std::shared_ptr<Pool> pool;
  Conn* dc = nullptr;
  std::unique_ptr<driver::Tx> txi;
  bool done = false;
  bool bad = false;             // an operation answered ErrBadConn: the connection is not pooled again
  std::vector<RowsCore*> rows;  // open result sets of the transaction
  std::vector<std::shared_ptr<driver::Stmt>> stmts;  // statements prepared in it
  // Driver calls on the connection running now (through the transaction, its
  // Stmts or its Rows); host code that they run may use the transaction.
  int busy = 0;
  bool endDue = false;            // its Tx was destroyed meanwhile: rolled back when the calls return
  std::shared_ptr<TxState> self;  // keeps it alive until then

  // Closes the result sets and statements, commits or rolls back and gives
  // the connection back.
  [[nodiscard]] base::Status end(bool commit);
  void enter() noexcept { ++busy; }
  void leave() noexcept {
    if (--busy == 0 && endDue) [[unlikely]]
      endLater();
  }

  // Whether `r`, the outcome of an operation on the transaction's connection,
  // is a failure; one with ErrBadConn marks the connection bad.
  template <class T>
  bool failed(const std::expected<T, base::error>& r) {
    if (r) [[likely]]
      return false;
    bad |= isBadConn(r.error());
    return true;
  }

 private:
  void endLater() noexcept;
};

// Counts a driver call on a transaction's connection for its scope.
class TxCall {
 public:
  explicit TxCall(TxState& tx) noexcept : tx_(tx) { tx_.enter(); }
  ~TxCall() { tx_.leave(); }
  TxCall(const TxCall&) = delete;
  TxCall& operator=(const TxCall&) = delete;

 private:
  TxState& tx_;
};

inline void RowsCore::enter() noexcept {
  busy = true;
  if (tx) [[unlikely]]
    tx->enter();
}

inline bool RowsCore::leave() noexcept {
  busy = false;
  if (closeDue) [[unlikely]]
    return leaveClosed();
  if (tx) [[unlikely]] {
    tx->leave();
    return closed;  // a Tx destroyed meanwhile has ended the transaction and closed them
  }
  return false;
}

template <class Op>
std::invoke_result_t<Op&, Conn*, driver::Stmt*> Pool::withConn(std::uint64_t stmtId, Op&& op) {
  base::error err;
  for (int attempt = 0; attempt < kMaxBadConnAttempts; ++attempt) {
    driver::Stmt* si = nullptr;
    auto dc = conn(stmtId, stmtId != 0 ? &si : nullptr);
    if (!dc) {
      err = std::move(dc.error());
      if (isBadConn(err)) continue;
      break;
    }
    auto r = Guard([&] { return op(*dc, si); });
    if (r) return r;
    err = std::move(r.error());
    const bool bad = isBadConn(err);
    putConn(*dc, bad);
    if (!bad) break;
  }
  return base::Fail(std::move(err));
}

inline Rows Access::rows(std::unique_ptr<RowsCore> core) noexcept {
  Rows r;
  r.row_ = &core->row;
  r.core_.reset(core.release());
  return r;
}
inline Stmt Access::stmt(std::unique_ptr<StmtState> st) noexcept { return Stmt(std::move(st)); }
inline Tx Access::tx(std::shared_ptr<TxState> st) noexcept { return Tx(std::move(st)); }

}  // namespace sqlbridge::sql::detail
