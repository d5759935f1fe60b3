// The generic SQL access layer: a database handle over a registered driver,
// with a connection pool, result sets, prepared statements and transactions.
//
//   auto db = sql::Open("sqlite3", "file:app.db");           // finds the driver; no connection yet
//   if (!db) return db.error();                              // *db is the sql::DB handle
//
//   auto res = db->Exec("insert into t (id, name) values (?, ?)", 42, "pear");
//   if (!res) return res.error();
//   std::int64_t id = *res->LastInsertId();
//
//   auto rows = db->Query("select id, name from t where id > ?", 10);
//   if (!rows) return rows.error();
//   std::int64_t k;
//   std::string name;                                        // reused row after row
//   while (rows->Next()) {
//     if (auto st = rows->Scan(&k, &name); !st) return st.error();
//   }
//   if (base::error err = rows->Err()) return err;           // end of data is no error
//
//   std::int64_t n = 0;
//   if (auto st = db->QueryRow("select count(*) from t").Scan(&n); !st) return st.error();
//
//   auto tx = db->Begin();                                   // holds one connection
//   if (!tx) return tx.error();
//   auto ins = tx->Prepare("insert into t (id) values (?)");
//   for (int i = 0; i < 100 && ins; ++i) (void)ins->Exec(i);
//   if (auto st = tx->Commit(); !st) return st.error();
//
// Errors: every fallible call returns std::expected / base::Status; nothing
// throws, and an allocation failure comes back as ErrNoMemory. Driver errors
// reach the caller unchanged; the layer's own errors are plain errors whose
// texts begin with "sql: ".
//
// Arguments are not copied on their way to the driver: text and bytes reach it
// as views of the caller's values, which live for the call.
//
// Threads: a DB may be used from any number of threads at once. Rows, Row,
// Stmt and Tx belong to one thread at a time (they may be handed on, not
// shared). A connection serves one caller at a time: it leaves the pool for
// one Exec, or until its Rows is closed (or its Row scanned), or until its Tx
// ends.
//
// Pool: connections are opened lazily, through Driver::Open on the caller's
// thread, when no idle one is free; idle ones are reused first in, first out;
// at most kMaxIdleConns stay idle and one given back beyond that is closed.
// An operation whose connection answers driver::ErrBadConn closes that
// connection and runs again, up to kMaxBadConnAttempts attempts in all.
//
// Prepared statements: DB::Prepare gives a Stmt that is prepared again on each
// connection it runs on (once per connection, kept until the Stmt or the
// connection is closed), so it takes no connection out of the pool between
// executions. Tx::Prepare gives a Stmt bound to the transaction's connection,
// closed when the transaction ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/sql/convert.hpp>
#include <sqlbridge/sql/driver.hpp>
#include <sqlbridge/sql/registry.hpp>

namespace sqlbridge::sql {

class DB;
class Rows;
class Row;
class Stmt;
class Tx;
class Result;

// At most this many connections stay idle in a DB's pool.
inline constexpr std::size_t kMaxIdleConns = 2;
// An operation meeting driver::ErrBadConn is tried this many times in all.
inline constexpr int kMaxBadConnAttempts = 10;

// The layer's own errors, compared by identity.
extern const base::error ErrNoRows;      // "sql: no rows in result set": Row::Scan found no row
extern const base::error ErrTxDone;      // "sql: transaction has already been committed or rolled back"
extern const base::error ErrDBClosed;    // "sql: database is closed"
extern const base::error ErrStmtClosed;  // "sql: statement is closed"
extern const base::error ErrRowsClosed;  // "sql: Rows are closed"
extern const base::error ErrNoMemory;    // "sql: out of memory": an allocation failed

// Opens a database handle over the driver registered as `driverName`; `dsn` is
// handed to the driver's Open whenever a connection is needed. Runs no driver
// code. Fails only for an unknown driver name.
[[nodiscard]] std::expected<DB, base::error> Open(std::string_view driverName, std::string_view dsn);

namespace detail {

// The layer's internal state behind the handles (sql/pool.hpp).
struct Pool;       // a DB's connection pool
struct StmtState;  // a prepared statement's connections and text
struct TxState;    // a transaction, shared by its Tx, Stmts and Rows
struct RowBuffer;  // what Rows::Scan reads of a result set (below)
template <class Self>
class TextOps;  // Exec, Query and QueryRow of DB and Tx (below)

// The layer's own way into the handles' private parts: the inline templates
// below reach the out-of-line operations through it, and the layer's sources
// make handles from internal state with it. Clients have no use for it.
struct Access {
  template <class H>
  static auto execValues(H& h, std::string_view query, std::span<const driver::Value> args) {
    return h.execValues(query, args);
  }
  template <class H>
  static auto queryValues(H& h, std::string_view query, std::span<const driver::Value> args) {
    return h.queryValues(query, args);
  }
  static Row row(std::expected<Rows, base::error> r);
  // Defined in sql/pool.hpp.
  static Rows rows(std::unique_ptr<RowBuffer> core) noexcept;
  static Stmt stmt(std::unique_ptr<StmtState> st) noexcept;
  static Tx tx(std::shared_ptr<TxState> st) noexcept;
  // Defined in sql/sql.cpp.
  static DB db(std::shared_ptr<Pool> pool) noexcept;
};

// An argument that has no driver value (an unsigned value above INT64_MAX).
[[nodiscard]] base::error ArgRangeError(std::size_t index, std::uint64_t value) noexcept;

// The error for the exception being handled: ErrNoMemory for std::bad_alloc
// (and whenever the error itself cannot be made), else the exception's text.
[[nodiscard]] base::error CurrentError() noexcept;

template <class T>
std::uint64_t UnsignedOf(const T& a) {
  if constexpr (convert::IsOptional<T>::value) {
    return a ? UnsignedOf(*a) : 0;
  } else if constexpr (convert::kIsInteger<T>) {
    return static_cast<std::uint64_t>(a);
  } else {
    return 0;
  }
}

template <class... A, std::size_t... I>
[[nodiscard]] base::error CheckArgs(std::index_sequence<I...>, const A&... args) noexcept {
  base::error err;
  (void)((convert::InRange(args) || (err = ArgRangeError(I, UnsignedOf(args)), false)) && ...);
  return err;
}

// The failure for the first argument that has no driver value, or none.
template <class... A>
[[nodiscard]] base::error CheckArgs(const A&... args) noexcept {
  return CheckArgs(std::index_sequence_for<A...>{}, args...);
}

// The driver values of client arguments, built in place: text and bytes are
// views of the arguments, valid while the arguments live. Of the values an
// argument can give, only a time point owns anything (its zone), so the
// values are destroyed only when an argument's type can give one.
template <class... A>
class ArgValues {
 public:
  explicit ArgValues(const A&... args) noexcept : v_{convert::ArgValue(args)...} {}
  ~ArgValues() {
    if constexpr ((convert::kArgMayOwn<A> || ...)) std::destroy_at(&v_);
  }
  ArgValues(const ArgValues&) = delete;
  ArgValues& operator=(const ArgValues&) = delete;

  std::span<const driver::Value> values() const noexcept { return v_; }

 private:
  union {
    std::array<driver::Value, sizeof...(A)> v_;
  };
};

// Where and why a Scan stopped; plain data, so that the success path builds
// no error value.
struct ScanFailure {
  std::size_t index = 0;
  const char* dest = nullptr;  // the destination's type name; null: no failure
  convert::Outcome why = convert::Outcome::kOk;
  bool nullDest = false;  // the destination pointer was null
};

// The part of a result set's state that the inline Rows::Scan reads: the
// current row. The whole state (sql/pool.hpp) derives from it; it lives on
// the heap so that its address stays put while the Rows handle moves.
struct RowBuffer {
  virtual ~RowBuffer() = default;
  std::vector<driver::Value> values;  // one slot per column, handed to every driver Next
  bool hasRow = false;                // the slots hold a row that Scan may read
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Result of an Exec.

class Result {
 public:
  Result() = default;  // answers 0 for both
  explicit Result(driver::Result r) noexcept : r_(r) {}

  // The driver's answers.
  [[nodiscard]] std::expected<std::int64_t, base::error> LastInsertId() const { return r_.LastInsertId(); }
  [[nodiscard]] std::expected<std::int64_t, base::error> RowsAffected() const { return r_.RowsAffected(); }

 private:
  driver::Result r_;
};

// ---------------------------------------------------------------------------
// A result set. Next advances to a row, Scan copies it into variables. The
// connection goes back to the pool when the rows are closed: by Close, by the
// destructor, or by Next when the driver reports the end of data or an error.

class Rows {
 public:
  Rows() = default;  // an empty, closed result set
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& o) noexcept;
  ~Rows();  // closes the state (when a driver call on it runs: once that returns)

  // Advances to the next row. False at the end of data and after an error
  // (see Err); either way the rows are closed then.
  bool Next();

  // Copies the current row's columns, in order, into the destinations:
  // integers of any width, bool, float, double, std::string,
  // std::vector<uint8_t>, base::Time, driver::Value, driver::RawBytes, or
  // std::optional of these (which alone take NULL). A time point goes into a
  // std::string as RFC 3339 text with nanoseconds and its offset
  // ("2006-01-02T15:04:05.999999999+07:00", "Z" for UTC). A value that does not fit
  // its destination is an error naming the column; destinations before it
  // are filled, it and those after keep their values. A RawBytes destination
  // views bytes that stay valid only until the next Next or Close; from the
  // following row on the driver is asked to hand that column out without a copy.
  template <class... D>
  [[nodiscard]] base::Status Scan(D*... dest);

  // The error that ended the iteration, or none (end of data is none).
  [[nodiscard]] base::error Err() const;

  // Closes the rows and gives the connection back. Repeatable.
  [[nodiscard]] base::Status Close();

  // The result's column names. Fails once the rows are closed.
  [[nodiscard]] std::expected<std::vector<std::string>, base::error> Columns() const;

 private:
  friend struct detail::Access;
  explicit Rows(std::unique_ptr<detail::RowBuffer> core) noexcept : core_(std::move(core)) {}

  template <class... D, std::size_t... I>
  [[nodiscard]] base::Status scanAll(std::index_sequence<I...>, D*... dest);
  // The slow paths of Scan, out of line.
  void markRaw(std::size_t i);
  [[nodiscard]] base::error scanCheck(std::size_t n) const;
  [[nodiscard]] base::error scanError(const detail::ScanFailure& f) const;

  std::unique_ptr<detail::RowBuffer> core_;  // null: empty, or moved from
};

// ---------------------------------------------------------------------------
// The outcome of a single-row query. Scan reads the first row and closes the
// result set; any earlier failure (opening a connection, preparing, the first
// step) is reported by Scan, as is a missing row (ErrNoRows). Scan works once.

class Row {
 public:
  template <class... D>
  [[nodiscard]] base::Status Scan(D*... dest);

 private:
  friend struct detail::Access;
  explicit Row(std::expected<Rows, base::error> r);

  // Hands the result set over to `rows` (so that a second Scan finds none)
  // and moves it to its first row; the failure for Scan to report otherwise.
  [[nodiscard]] base::error first(Rows& rows);

  base::error err_;
  Rows rows_;
};

// ---------------------------------------------------------------------------
// A prepared statement. Used by one thread at a time.

class Stmt {
 public:
  Stmt() noexcept;  // a closed statement
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();  // closes

  // Runs the statement with `args` (converted as for DB::Exec). The driver's
  // parameter count must match the number of arguments.
  template <class... A>
  [[nodiscard]] std::expected<Result, base::error> Exec(const A&... args);
  template <class... A>
  [[nodiscard]] std::expected<Rows, base::error> Query(const A&... args);
  template <class... A>
  [[nodiscard]] Row QueryRow(const A&... args) {
    return detail::Access::row(Query(args...));
  }

  // Closes the statement on every connection it was prepared on (on a busy
  // connection, when that connection is given back). Repeatable.
  [[nodiscard]] base::Status Close();

 private:
  friend struct detail::Access;
  explicit Stmt(std::unique_ptr<detail::StmtState> st) noexcept;

  [[nodiscard]] std::expected<Result, base::error> execValues(std::span<const driver::Value> args);
  [[nodiscard]] std::expected<Rows, base::error> queryValues(std::span<const driver::Value> args);

  std::unique_ptr<detail::StmtState> st_;  // null once closed
};

// ---------------------------------------------------------------------------
namespace detail {

// The statement-text operations that DB and Tx share: the arguments are
// converted into driver values on the stack (views of the arguments), then
// handed to Self's execValues / queryValues, which decide where the statement
// runs.
template <class Self>
class TextOps {
 public:
  // Runs a statement that returns no rows. Arguments are ordinary C++ values:
  // integers of every width (unsigned ones above INT64_MAX are an error), bool,
  // float, double, std::string, std::string_view, const char* (null is NULL),
  // std::vector<uint8_t>, driver::RawBytes, base::Time, std::nullopt,
  // std::optional<T> (empty is NULL) and driver::Value.
  template <class... A>
  [[nodiscard]] std::expected<Result, base::error> Exec(std::string_view query, const A&... args) {
    if (base::error e = CheckArgs(args...)) return base::Fail(std::move(e));
    const ArgValues<A...> vals(args...);
    return Access::execValues(static_cast<Self&>(*this), query, vals.values());
  }
  // Runs a query; the connection stays with the Rows until they are closed
  // (DB), or with the transaction (Tx).
  template <class... A>
  [[nodiscard]] std::expected<Rows, base::error> Query(std::string_view query, const A&... args) {
    if (base::error e = CheckArgs(args...)) return base::Fail(std::move(e));
    const ArgValues<A...> vals(args...);
    return Access::queryValues(static_cast<Self&>(*this), query, vals.values());
  }
  // Runs a query for one row; see Row.
  template <class... A>
  [[nodiscard]] Row QueryRow(std::string_view query, const A&... args) {
    return Access::row(Query(query, args...));
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// A transaction: holds one connection from Begin until Commit or Rollback.
// Ending it closes its open Rows and its prepared statements first. A Tx
// destroyed while still open is rolled back.

class Tx : public detail::TextOps<Tx> {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& o) noexcept;
  ~Tx();

  // Exec, Query and QueryRow (from TextOps) run on the transaction's connection.

  // A statement bound to this transaction's connection.
  [[nodiscard]] std::expected<Stmt, base::error> Prepare(std::string_view query);

  // End the transaction and give the connection back; a second call fails
  // with ErrTxDone. A failed Commit ends it as well and returns the commit's
  // error: the transaction is rolled back, or, when that fails too, the
  // connection is closed rather than given back.
  [[nodiscard]] base::Status Commit();
  [[nodiscard]] base::Status Rollback();

 private:
  friend struct detail::Access;
  explicit Tx(std::shared_ptr<detail::TxState> st) noexcept : st_(std::move(st)) {}

  [[nodiscard]] std::expected<Result, base::error> execValues(std::string_view query,
                                                              std::span<const driver::Value> args);
  [[nodiscard]] std::expected<Rows, base::error> queryValues(std::string_view query,
                                                             std::span<const driver::Value> args);
  [[nodiscard]] base::Status end(bool commit);

  std::shared_ptr<detail::TxState> st_;
};

// ---------------------------------------------------------------------------
// A database handle: a driver, a data-source name and a pool of connections.
// Thread-safe. Made by sql::Open; a copy is another handle on the same pool,
// and closing one closes them all. The pool lives as long as any handle or
// anything made from one (Rows, Stmt, Tx); when the last of them is gone it
// closes its idle connections, as Close does.

class DB : public detail::TextOps<DB> {
 public:
  DB() noexcept = default;  // no pool: every operation fails with ErrDBClosed
  DB(const DB&) noexcept = default;
  DB(DB&&) noexcept = default;  // leaves `o` without a pool
  DB& operator=(const DB&) noexcept = default;
  DB& operator=(DB&&) noexcept = default;
  ~DB() = default;

  // Exec, Query and QueryRow (from TextOps) run on a pooled connection.

  // A statement prepared on each connection it runs on. Preparing checks the
  // text once, on a pooled connection.
  [[nodiscard]] std::expected<Stmt, base::error> Prepare(std::string_view query);

  // Starts a transaction on a connection of its own.
  [[nodiscard]] std::expected<Tx, base::error> Begin();

  // Closes every idle connection and fails every later operation with
  // ErrDBClosed; connections in use are closed when given back. Returns the
  // first failure of closing a connection. Repeatable.
  [[nodiscard]] base::Status Close();

 private:
  friend struct detail::Access;
  explicit DB(std::shared_ptr<detail::Pool> pool) noexcept : pool_(std::move(pool)) {}

  [[nodiscard]] std::expected<Result, base::error> execValues(std::string_view query,
                                                              std::span<const driver::Value> args);
  [[nodiscard]] std::expected<Rows, base::error> queryValues(std::string_view query,
                                                             std::span<const driver::Value> args);

  std::shared_ptr<detail::Pool> pool_;  // null: default-made or moved from
};

// ---------------------------------------------------------------------------
// Templates

template <class... D, std::size_t... I>
base::Status Rows::scanAll(std::index_sequence<I...>, D*... dest) {
  if constexpr ((convert::kWantsRaw<D> || ...)) {
    ((convert::kWantsRaw<D> ? markRaw(I) : void()), ...);
  }
  // Destination by destination, in order, until one fails.
  const driver::Value* v = core_->values.data();
  convert::Outcome o = convert::Outcome::kOk;
  std::size_t at = 0;
  const bool ok =
      (((dest != nullptr && (o = convert::Assign(v[I], *dest)) == convert::Outcome::kOk) || (at = I, false)) && ...);
  if (ok) [[likely]]
    return {};
  detail::ScanFailure f;
  ((I == at ? (void)(f = {I, convert::DestName<D>(), o, dest == nullptr}) : void()), ...);
  return base::Fail(scanError(f));
}
template <class... D>
base::Status Rows::Scan(D*... dest) {
  static_assert((!std::is_const_v<D> && ...), "sql: Scan destinations must be pointers to non-const");
  // The copies into the destinations may fail to allocate.
  try {
    const detail::RowBuffer* c = core_.get();
    // One test on the usual path; scanCheck says what is wrong otherwise.
    if (c == nullptr || !c->hasRow || c->values.size() != sizeof...(D)) [[unlikely]] {
      return base::Fail(scanCheck(sizeof...(D)));
    }
    return scanAll(std::index_sequence_for<D...>{}, dest...);
  } catch (...) {
    return base::Fail(detail::CurrentError());
  }
}

template <class... D>
base::Status Row::Scan(D*... dest) {
  static_assert((!convert::kWantsRaw<D> && ...),
                "sql: RawBytes is no Row::Scan destination: the row's bytes are gone when Scan returns");
  Rows rows;
  if (base::error e = first(rows)) return base::Fail(std::move(e));
  base::Status st = rows.Scan(dest...);
  base::Status cl = rows.Close();
  if (!st) return st;
  return cl;
}

inline Row detail::Access::row(std::expected<Rows, base::error> r) { return Row(std::move(r)); }

template <class... A>
std::expected<Result, base::error> Stmt::Exec(const A&... args) {
  if (base::error e = detail::CheckArgs(args...)) return base::Fail(std::move(e));
  const detail::ArgValues<A...> vals(args...);
  return execValues(vals.values());
}

template <class... A>
std::expected<Rows, base::error> Stmt::Query(const A&... args) {
  if (base::error e = detail::CheckArgs(args...)) return base::Fail(std::move(e));
  const detail::ArgValues<A...> vals(args...);
  return queryValues(vals.values());
}

}  // namespace sqlbridge::sql
