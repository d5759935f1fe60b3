// Result codes and the engine's error value.
//
// ErrNo is a primary result code, ErrNoExtended an extended one (primary code in
// the low 8 bits, a multiplier above). Error carries the codes and the engine's
// message of one failure; engine failures reach callers as a base::error that
// holds an Error, so err.as<sqlite::Error>() gives the codes back.
#pragma once

#include <cstdint>
#include <string>

#include <sqlbridge/base/error.hpp>

namespace sqlbridge::sqlite {

struct ErrNoExtended;

struct ErrNo {
  std::int64_t value = 0;

  constexpr ErrNoExtended Extend(std::int64_t by) const noexcept;
  // The engine's generic text for this code.
  std::string Error() const;

  friend constexpr bool operator==(ErrNo, ErrNo) noexcept = default;
};

struct ErrNoExtended {
  std::int64_t value = 0;

  // The engine's generic text for the primary part (low 8 bits).
  std::string Error() const;

  friend constexpr bool operator==(ErrNoExtended, ErrNoExtended) noexcept = default;
};

constexpr ErrNoExtended ErrNo::Extend(std::int64_t by) const noexcept {
  return ErrNoExtended{value | static_cast<std::int64_t>(static_cast<std::uint64_t>(by) << 8)};
}

// One engine failure: primary code, extended code (0 when built from a code
// alone) and the engine's message (empty when built from a code alone).
class Error final : public base::ErrorObject {
 public:
  Error() = default;
  Error(ErrNo code, ErrNoExtended extended, std::string message)
      : Code(code), ExtendedCode(extended), err(std::move(message)) {}
  // Built from an engine result code alone.
  static Error FromCode(int rc) { return Error(ErrNo{rc}, ErrNoExtended{0}, std::string()); }

  ErrNo Code;
  ErrNoExtended ExtendedCode;
  std::string err;

  // `err` when it is not empty, else the engine's generic text for Code.
  // (The text operation cannot be named Error() on a class named Error.)
  std::string text() const override;

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.Code == b.Code && a.ExtendedCode == b.ExtendedCode && a.err == b.err;
  }
};

// The engine's generic English text for e.Code (sqlite3_errstr of its low 32 bits).
std::string errorString(const Error& e);

// The failure that carries `e`.
[[nodiscard]] inline base::error AsFailure(Error e) { return base::Wrap(std::move(e)); }

// Named result codes; each equals the engine's published code of the same meaning.
inline constexpr ErrNo ErrIoErr{10};
inline constexpr ErrNo ErrLocked{6};
inline constexpr ErrNo ErrBusy{5};
inline constexpr ErrNo ErrCantOpen{14};
inline constexpr ErrNo ErrCorrupt{11};
inline constexpr ErrNo ErrReadonly{8};
inline constexpr ErrNo ErrAbort{4};
inline constexpr ErrNo ErrConstraint{19};
inline constexpr ErrNo ErrNotice{27};
inline constexpr ErrNo ErrWarning{28};

inline constexpr ErrNoExtended ErrIoErrRead = ErrIoErr.Extend(1);
inline constexpr ErrNoExtended ErrIoErrShortRead = ErrIoErr.Extend(2);
inline constexpr ErrNoExtended ErrIoErrWrite = ErrIoErr.Extend(3);
inline constexpr ErrNoExtended ErrIoErrFsync = ErrIoErr.Extend(4);
inline constexpr ErrNoExtended ErrIoErrDirFsync = ErrIoErr.Extend(5);
inline constexpr ErrNoExtended ErrIoErrTruncate = ErrIoErr.Extend(6);
inline constexpr ErrNoExtended ErrIoErrFstat = ErrIoErr.Extend(7);
inline constexpr ErrNoExtended ErrIoErrUnlock = ErrIoErr.Extend(8);
inline constexpr ErrNoExtended ErrIoErrRDlock = ErrIoErr.Extend(9);
inline constexpr ErrNoExtended ErrIoErrDelete = ErrIoErr.Extend(10);
inline constexpr ErrNoExtended ErrIoErrBlocked = ErrIoErr.Extend(11);
inline constexpr ErrNoExtended ErrIoErrNoMem = ErrIoErr.Extend(12);
inline constexpr ErrNoExtended ErrIoErrAccess = ErrIoErr.Extend(13);
inline constexpr ErrNoExtended ErrIoErrCheckReservedLock = ErrIoErr.Extend(14);
inline constexpr ErrNoExtended ErrIoErrLock = ErrIoErr.Extend(15);
inline constexpr ErrNoExtended ErrIoErrClose = ErrIoErr.Extend(16);
inline constexpr ErrNoExtended ErrIoErrDirClose = ErrIoErr.Extend(17);
inline constexpr ErrNoExtended ErrIoErrSHMOpen = ErrIoErr.Extend(18);
inline constexpr ErrNoExtended ErrIoErrSHMSize = ErrIoErr.Extend(19);
inline constexpr ErrNoExtended ErrIoErrSHMLock = ErrIoErr.Extend(20);
inline constexpr ErrNoExtended ErrIoErrSHMMap = ErrIoErr.Extend(21);
inline constexpr ErrNoExtended ErrIoErrSeek = ErrIoErr.Extend(22);
inline constexpr ErrNoExtended ErrIoErrDeleteNoent = ErrIoErr.Extend(23);
inline constexpr ErrNoExtended ErrIoErrMMap = ErrIoErr.Extend(24);
inline constexpr ErrNoExtended ErrIoErrGetTempPath = ErrIoErr.Extend(25);
inline constexpr ErrNoExtended ErrIoErrConvPath = ErrIoErr.Extend(26);
inline constexpr ErrNoExtended ErrLockedSharedCache = ErrLocked.Extend(1);
inline constexpr ErrNoExtended ErrBusyRecovery = ErrBusy.Extend(1);
inline constexpr ErrNoExtended ErrBusySnapshot = ErrBusy.Extend(2);
inline constexpr ErrNoExtended ErrCantOpenNoTempDir = ErrCantOpen.Extend(1);
inline constexpr ErrNoExtended ErrCantOpenIsDir = ErrCantOpen.Extend(2);
inline constexpr ErrNoExtended ErrCantOpenFullPath = ErrCantOpen.Extend(3);
inline constexpr ErrNoExtended ErrCantOpenConvPath = ErrCantOpen.Extend(4);
inline constexpr ErrNoExtended ErrCorruptVTab = ErrCorrupt.Extend(1);
inline constexpr ErrNoExtended ErrReadonlyRecovery = ErrReadonly.Extend(1);
inline constexpr ErrNoExtended ErrReadonlyCantLock = ErrReadonly.Extend(2);
inline constexpr ErrNoExtended ErrReadonlyRollback = ErrReadonly.Extend(3);
inline constexpr ErrNoExtended ErrReadonlyDbMoved = ErrReadonly.Extend(4);
inline constexpr ErrNoExtended ErrAbortRollback = ErrAbort.Extend(2);
inline constexpr ErrNoExtended ErrConstraintCheck = ErrConstraint.Extend(1);
inline constexpr ErrNoExtended ErrConstraintCommitHook = ErrConstraint.Extend(2);
inline constexpr ErrNoExtended ErrConstraintForeignKey = ErrConstraint.Extend(3);
inline constexpr ErrNoExtended ErrConstraintFunction = ErrConstraint.Extend(4);
inline constexpr ErrNoExtended ErrConstraintNotNull = ErrConstraint.Extend(5);
inline constexpr ErrNoExtended ErrConstraintPrimaryKey = ErrConstraint.Extend(6);
inline constexpr ErrNoExtended ErrConstraintTrigger = ErrConstraint.Extend(7);
inline constexpr ErrNoExtended ErrConstraintUnique = ErrConstraint.Extend(8);
inline constexpr ErrNoExtended ErrConstraintVTab = ErrConstraint.Extend(9);
inline constexpr ErrNoExtended ErrConstraintRowId = ErrConstraint.Extend(10);
inline constexpr ErrNoExtended ErrNoticeRecoverWAL = ErrNotice.Extend(1);
inline constexpr ErrNoExtended ErrNoticeRecoverRollback = ErrNotice.Extend(2);
inline constexpr ErrNoExtended ErrWarningAutoIndex = ErrWarning.Extend(1);

}  // namespace sqlbridge::sqlite
