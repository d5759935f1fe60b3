// Internal to the driver (not installed): what more than one of the driver's
// sources needs of the others: the failure for an exception, and the failures
// that are made once, at start-up (so that one is at hand when memory has run
// out, and so that each text is written in one place).
#pragma once

#include <sqlbridge/base/error.hpp>

namespace sqlbridge::sqlite::detail {

// The failure for the exception being handled: the engine's out-of-memory
// error for std::bad_alloc (and whenever the failure itself cannot be made),
// else a plain error with the exception's text.
[[nodiscard]] base::error currentFailure() noexcept;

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
