// Internal to the driver (not installed): what more than one of the driver's
// sources needs of the others: containment of exceptions, the failure for an
// exception and for a result code, and the failures that are made once, at
// start-up (so that one is at hand when memory has run out, and so that each
// text is written in one place).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/sqlite3.hpp>

namespace sqlbridge::sqlite::detail {

// The failure for the exception being handled: the engine's out-of-memory
// error for std::bad_alloc (and whenever the failure itself cannot be made),
// else a plain error with the exception's text.
[[nodiscard]] base::error currentFailure() noexcept;

// Every driver operation that may throw runs its work through this:
//
//   return detail::contained([&]() -> std::expected<T, base::error> { ... });
//
// `work` returns std::expected<T, base::error> or base::Status, and so does
// contained(work). An exception escaping it becomes currentFailure(): the
// engine's out-of-memory error for std::bad_alloc, "sqlite: " and the text
// of any other standard exception.
template <class F>
[[nodiscard]] std::invoke_result_t<F&> contained(F&& work) noexcept {
  return base::Contain(std::forward<F>(work), currentFailure);
}

// The failure of an engine result code alone: an Error whose Code is `rc`,
// with no extended code and no message, so that its text is the code's
// generic text. The engine's out-of-memory error when it cannot be made.
[[nodiscard]] base::error codeFailure(int rc) noexcept;

// The engine's out-of-memory error.
extern const base::error kNoMemory;
// An operation on a closed connection: the engine's misuse error, which is
// what the engine would answer, without reading a handle that is gone.
extern const base::error kMisuse;
// "sqlite statement with already closed database connection": a statement or
// cursor used after its connection was closed.
extern const base::error kStmtConnClosed;
// "sqlite: connection is not held by a shared_ptr": statements and
// transactions keep their connection alive, so it must be shared.
extern const base::error kConnNotShared;
// "sqlite statement is closed": a statement used after its Close, or closed
// by host code while a call on it ran.
extern const base::error kStmtClosed;
// "sqlite statement is in use by its running step": host code that a step or
// reset of a statement runs asked to step, reset or bind that same statement.
extern const base::error kStmtRunning;

}  // namespace sqlbridge::sqlite::detail

namespace sqlbridge::sqlite {

// An engine call on a statement that may run host code: a step runs the
// registered functions, and a reset or a finalize ends the aggregate groups
// still open, which runs their Done. The host code may call back into the
// driver meanwhile. While the call runs, the statement refuses to be stepped,
// reset or bound (kStmtRunning) and puts its Close off until the call returns;
// a statement or cursor destroyed meanwhile leaves what the call still uses
// to this frame. Between engine calls the caller asks cut() and, once it is
// true, touches neither the statement nor the cursor again.
struct SQLiteStmt::Run {
  // What host code did to the call so far, one bit each: cut() reads them as
  // one byte.
  enum : unsigned char { kClosing = 1, kStmtGone = 2, kCursorGone = 4 };

// The statement points at the frame only until end(), which every call
// reaches; GCC cannot see that through the out-of-line endCut().
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  Run(SQLiteStmt& st, SQLiteRows* cur) noexcept : stmt(&st), cursor(cur) { st.run_ = this; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // Every call ends with end(), which releases `kept`.
  ~Run() {}  // NOLINT(modernize-use-equals-default): `kept` is released by end(), only when it was made

  // Whether host code closed or destroyed the statement, or destroyed the
  // cursor, during the call so far.
  [[nodiscard]] bool cut() const noexcept { return cutBy != 0; }
  // Ends the call: finalizes a statement closed or destroyed meanwhile. The
  // answer is cut(): when true, the caller reports the statement closed.
  bool end() noexcept {
    if (cutBy == 0) [[likely]] {
      stmt->run_ = nullptr;
      return false;
    }
    return endCut();
  }
  // end() for a call that host code cut off.
  bool endCut() noexcept;

  SQLiteStmt* stmt;         // not to be touched with kStmtGone
  SQLiteRows* cursor;       // the cursor stepping it, or none
  unsigned char cutBy = 0;  // the k* bits above
  union {
    sqlite3_stmt* orphan;  // kStmtGone: the engine statement of the statement destroyed meanwhile
  };
  union {
    std::shared_ptr<SQLiteStmt> kept;  // kCursorGone: the statement reference of the cursor destroyed meanwhile
  };
};

}  // namespace sqlbridge::sqlite
