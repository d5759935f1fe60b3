// What the access layer's handles (sql/db.hpp, rows.hpp, stmt.hpp, tx.hpp)
// share: the layer's limits and error values, the Result of an Exec, the way
// from the inline templates into the handles' out-of-line parts (Access), and
// the conversion of client arguments into driver values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/sql/convert.hpp>
#include <sqlbridge/sql/driver.hpp>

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

namespace detail {

// The layer's internal state behind the handles (sql/pool.hpp).
struct Pool;       // a DB's connection pool
struct StmtState;  // a prepared statement's connections and text
struct TxState;    // a transaction, shared by its Tx, Stmts and Rows
struct RowsCore;   // a result set
// Drops a result set's state: closes and deletes it now, or, when a driver
// call on it runs, once that call returns (sql/rows.cpp).
struct DropRows {
  void operator()(RowsCore* core) const noexcept;
};
template <class Self>
class TextOps;  // Exec, Query and QueryRow of DB and Tx (sql/text_ops.hpp)

// The layer's own way into the handles' private parts: the handles' inline
// templates (sql/text_ops.hpp, rows.hpp) reach the out-of-line operations
// through it, and the layer's sources make handles from internal state with
// it. Clients have no use for it.
struct Access {
  template <class H>
  static auto execValues(H& h, std::string_view query, std::span<const driver::Value> args) {
    return h.execValues(query, args);
  }
  template <class H>
  static auto queryValues(H& h, std::string_view query, std::span<const driver::Value> args) {
    return h.queryValues(query, args);
  }
  // Defined in sql/rows.cpp.
  static Row row(std::expected<Rows, base::error> r);
  // Defined in sql/pool.hpp.
  static Rows rows(std::unique_ptr<RowsCore> core) noexcept;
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

}  // namespace sqlbridge::sql
