// Internal to the driver (not installed): what more than one of the driver's
// sources needs of the others: containment of exceptions, the failure for an
// exception and for a result code, and the failures that are made once, at start-up (so that one is at hand when memory
// has run out, and so that each text is written in one place).
#pragma once

#include <type_traits>
#include <utility>

#include <sqlbridge/base/error.hpp>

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

}  // namespace sqlbridge::sqlite::detail
