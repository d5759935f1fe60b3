/*
 * Checks the SQLite error codes and the Error value that carries them, using the engine's own
 * constants and sqlite3_errstr as the reference wherever possible. A primary code sits in the low
 * 8 bits and Extend puts a further number above them; an Error joins a code, an extended code and
 * a message, and AsFailure wraps it in the general base::error, from which as<Error>() gets it
 * back. Only the last test opens a database, to see that a connection's last error is read from
 * the engine.
 */
#include <sqlbridge/error.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sqlbridge/sqlite3.hpp>
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using sqlite::ErrNo;
using sqlite::ErrNoExtended;
using sqlite::Error;

// Compares each named code with the engine's macro of the same meaning, so a mistyped number shows
// up under its own name.
TEST(Error, NamedCodesEqualTheEnginesCodes) {
  struct Named {
    const char* name;
    std::int64_t value;
    int engine;
  };
// #ours turns the constant's name into the text shown by SCOPED_TRACE. Both macros expand alike;
// their two names only mark which rows are primary and which extended codes.
#define PRIMARY(ours, theirs) \
  { #ours, sqlite::ours.value, theirs }
#define EXTENDED(ours, theirs) \
  { #ours, sqlite::ours.value, theirs }
  const std::vector<Named> table = {
      PRIMARY(ErrIoErr, SQLITE_IOERR),
      PRIMARY(ErrLocked, SQLITE_LOCKED),
      PRIMARY(ErrBusy, SQLITE_BUSY),
      PRIMARY(ErrCantOpen, SQLITE_CANTOPEN),
      PRIMARY(ErrCorrupt, SQLITE_CORRUPT),
      PRIMARY(ErrReadonly, SQLITE_READONLY),
      PRIMARY(ErrAbort, SQLITE_ABORT),
      PRIMARY(ErrConstraint, SQLITE_CONSTRAINT),
      PRIMARY(ErrNotice, SQLITE_NOTICE),
      PRIMARY(ErrWarning, SQLITE_WARNING),
      EXTENDED(ErrIoErrRead, SQLITE_IOERR_READ),
      EXTENDED(ErrIoErrShortRead, SQLITE_IOERR_SHORT_READ),
      EXTENDED(ErrIoErrWrite, SQLITE_IOERR_WRITE),
      EXTENDED(ErrIoErrFsync, SQLITE_IOERR_FSYNC),
      EXTENDED(ErrIoErrDirFsync, SQLITE_IOERR_DIR_FSYNC),
      EXTENDED(ErrIoErrTruncate, SQLITE_IOERR_TRUNCATE),
      EXTENDED(ErrIoErrFstat, SQLITE_IOERR_FSTAT),
      EXTENDED(ErrIoErrUnlock, SQLITE_IOERR_UNLOCK),
      EXTENDED(ErrIoErrRDlock, SQLITE_IOERR_RDLOCK),
      EXTENDED(ErrIoErrDelete, SQLITE_IOERR_DELETE),
      EXTENDED(ErrIoErrBlocked, SQLITE_IOERR_BLOCKED),
      EXTENDED(ErrIoErrNoMem, SQLITE_IOERR_NOMEM),
      EXTENDED(ErrIoErrAccess, SQLITE_IOERR_ACCESS),
      EXTENDED(ErrIoErrCheckReservedLock, SQLITE_IOERR_CHECKRESERVEDLOCK),
      EXTENDED(ErrIoErrLock, SQLITE_IOERR_LOCK),
      EXTENDED(ErrIoErrClose, SQLITE_IOERR_CLOSE),
      EXTENDED(ErrIoErrDirClose, SQLITE_IOERR_DIR_CLOSE),
      EXTENDED(ErrIoErrSHMOpen, SQLITE_IOERR_SHMOPEN),
      EXTENDED(ErrIoErrSHMSize, SQLITE_IOERR_SHMSIZE),
      EXTENDED(ErrIoErrSHMLock, SQLITE_IOERR_SHMLOCK),
      EXTENDED(ErrIoErrSHMMap, SQLITE_IOERR_SHMMAP),
      EXTENDED(ErrIoErrSeek, SQLITE_IOERR_SEEK),
      EXTENDED(ErrIoErrDeleteNoent, SQLITE_IOERR_DELETE_NOENT),
      EXTENDED(ErrIoErrMMap, SQLITE_IOERR_MMAP),
      EXTENDED(ErrIoErrGetTempPath, SQLITE_IOERR_GETTEMPPATH),
      EXTENDED(ErrIoErrConvPath, SQLITE_IOERR_CONVPATH),
      EXTENDED(ErrLockedSharedCache, SQLITE_LOCKED_SHAREDCACHE),
      EXTENDED(ErrBusyRecovery, SQLITE_BUSY_RECOVERY),
      EXTENDED(ErrBusySnapshot, SQLITE_BUSY_SNAPSHOT),
      EXTENDED(ErrCantOpenNoTempDir, SQLITE_CANTOPEN_NOTEMPDIR),
      EXTENDED(ErrCantOpenIsDir, SQLITE_CANTOPEN_ISDIR),
      EXTENDED(ErrCantOpenFullPath, SQLITE_CANTOPEN_FULLPATH),
      EXTENDED(ErrCantOpenConvPath, SQLITE_CANTOPEN_CONVPATH),
      EXTENDED(ErrCorruptVTab, SQLITE_CORRUPT_VTAB),
      EXTENDED(ErrReadonlyRecovery, SQLITE_READONLY_RECOVERY),
      EXTENDED(ErrReadonlyCantLock, SQLITE_READONLY_CANTLOCK),
      EXTENDED(ErrReadonlyRollback, SQLITE_READONLY_ROLLBACK),
      EXTENDED(ErrReadonlyDbMoved, SQLITE_READONLY_DBMOVED),
      EXTENDED(ErrAbortRollback, SQLITE_ABORT_ROLLBACK),
      EXTENDED(ErrConstraintCheck, SQLITE_CONSTRAINT_CHECK),
      EXTENDED(ErrConstraintCommitHook, SQLITE_CONSTRAINT_COMMITHOOK),
      EXTENDED(ErrConstraintForeignKey, SQLITE_CONSTRAINT_FOREIGNKEY),
      EXTENDED(ErrConstraintFunction, SQLITE_CONSTRAINT_FUNCTION),
      EXTENDED(ErrConstraintNotNull, SQLITE_CONSTRAINT_NOTNULL),
      EXTENDED(ErrConstraintPrimaryKey, SQLITE_CONSTRAINT_PRIMARYKEY),
      EXTENDED(ErrConstraintTrigger, SQLITE_CONSTRAINT_TRIGGER),
      EXTENDED(ErrConstraintUnique, SQLITE_CONSTRAINT_UNIQUE),
      EXTENDED(ErrConstraintVTab, SQLITE_CONSTRAINT_VTAB),
      EXTENDED(ErrConstraintRowId, SQLITE_CONSTRAINT_ROWID),
      EXTENDED(ErrNoticeRecoverWAL, SQLITE_NOTICE_RECOVER_WAL),
      EXTENDED(ErrNoticeRecoverRollback, SQLITE_NOTICE_RECOVER_ROLLBACK),
      EXTENDED(ErrWarningAutoIndex, SQLITE_WARNING_AUTOINDEX),
  };
#undef PRIMARY
#undef EXTENDED
  // 10 primary and 52 extended codes. A row added or dropped has to change this number too.
  EXPECT_EQ(table.size(), 62u);
  for (const Named& n : table) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(n.value, n.engine);
  }
  // The values are compile-time constants, usable before any initialiser runs.
  static_assert(sqlite::ErrConstraintUnique.value == 2067);
  // 522 is (2 << 8) | 10, the short-read number 2 above the primary code 10; likewise 2067 above
  // is (8 << 8) | 19.
  static_assert(sqlite::ErrIoErrShortRead.value == 522);
}

// Extend(by) gives (by << 8) | code: for busy, 5, and by = 2 that is 512 | 5 = 517, and for
// constraint, 19, and by = 10 it is 2560 | 19 = 2579.
TEST(Error, Extend) {
  EXPECT_EQ(sqlite::ErrBusy.Extend(2), sqlite::ErrBusySnapshot);
  EXPECT_EQ(sqlite::ErrBusy.Extend(2).value, 517);
  EXPECT_EQ(sqlite::ErrConstraint.Extend(10), sqlite::ErrConstraintRowId);
  EXPECT_EQ(sqlite::ErrConstraint.Extend(10).value, 2579);
  EXPECT_EQ(sqlite::ErrAbort.Extend(2), sqlite::ErrAbortRollback);
  // Extend of 0 is the primary value itself, now of the extended type.
  EXPECT_EQ(sqlite::ErrIoErr.Extend(0), ErrNoExtended{10});
  // An OR, not an addition, on 64-bit values; `by` is not checked.
  EXPECT_EQ(ErrNo{0x1ff}.Extend(1).value, 0x1ff);
  // Bit 40 moves to bit 48, which a 32-bit result could not hold.
  EXPECT_EQ(ErrNo{5}.Extend(std::int64_t{1} << 40).value, (std::int64_t{1} << 48) | 5);
  EXPECT_EQ(ErrNo{5}.Extend(-1).value, -251);  // (-1 << 8) | 5
}

// Two routes lead to a text: a code's own Error() and the text() of an Error value. They treat
// extended numbers differently, which the second half pins down.
TEST(Error, CodeTexts) {
  EXPECT_EQ(sqlite::ErrBusy.Error(), "database is locked");
  EXPECT_EQ(sqlite::ErrBusy.Error(), sqlite3_errstr(SQLITE_BUSY));
  EXPECT_EQ(ErrNo{0}.Error(), "not an error");
  // An extended code's text is that of its primary part alone...
  EXPECT_EQ(sqlite::ErrAbortRollback.Error(), sqlite3_errstr(SQLITE_ABORT));
  // 2067 & 0xff is 19, the plain constraint code.
  EXPECT_EQ(sqlite::ErrConstraintUnique.Error(), sqlite3_errstr(SQLITE_CONSTRAINT));
  // ...while an Error whose Code is the whole extended number gets the
  // engine's own text for it.
  Error whole(ErrNo{SQLITE_ABORT_ROLLBACK}, ErrNoExtended{0}, "");
  EXPECT_EQ(whole.text(), sqlite3_errstr(SQLITE_ABORT_ROLLBACK));
  // This needs an extended code for which the engine has a separate text. Most have none:
  // sqlite3_errstr falls back to the primary code's text, and the two sides would then be equal.
  EXPECT_NE(whole.text(), sqlite::ErrAbortRollback.Error());
  // Only the low 32 bits of Code reach the engine.
  Error wide(ErrNo{(std::int64_t{1} << 32) | SQLITE_BUSY}, ErrNoExtended{0}, "");
  // (1 << 32) | 5 cut to 32 bits is 5, the busy code.
  EXPECT_EQ(sqlite::errorString(wide), sqlite3_errstr(SQLITE_BUSY));
}

// A message that is not empty is the text, whatever the codes say; otherwise the text comes from
// Code alone.
TEST(Error, TextRules) {
  struct Case {
    const char* what;
    Error e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"message wins over codes", Error(sqlite::ErrBusy, sqlite::ErrBusySnapshot, "custom"), "custom"},
      {"message with code 0", Error(ErrNo{0}, ErrNoExtended{0}, "oops"), "oops"},
      {"empty message: text of Code", Error(sqlite::ErrBusy, ErrNoExtended{0}, ""), sqlite3_errstr(SQLITE_BUSY)},
      {"ExtendedCode plays no part", Error(sqlite::ErrBusy, sqlite::ErrConstraintUnique, ""),
       sqlite3_errstr(SQLITE_BUSY)},
      {"generic error 1", Error(ErrNo{1}, ErrNoExtended{0}, ""), sqlite3_errstr(1)},
      {"unknown code", Error(ErrNo{200}, ErrNoExtended{0}, ""), sqlite3_errstr(200)},
  };
  // Each case is read twice, directly and after AsFailure, so wrapping must not alter the text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.e.text(), c.want);
    EXPECT_EQ(sqlite::AsFailure(c.e).text(), c.want);
  }
}

TEST(Error, FromCodeAndFailureLookUp) {
  // FromCode fills in Code only: the extended code stays 0 and the message empty, so text() falls
  // back to the engine's text.
  Error e = Error::FromCode(SQLITE_CONSTRAINT);
  EXPECT_EQ(e.Code, sqlite::ErrConstraint);
  EXPECT_EQ(e.ExtendedCode, ErrNoExtended{0});
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.text(), sqlite3_errstr(SQLITE_CONSTRAINT));
  EXPECT_EQ(Error::FromCode(-1).Code.value, -1);  // widened with its sign

  // The failure carries the Error itself.
  base::error f = sqlite::AsFailure(Error(sqlite::ErrBusy, sqlite::ErrBusyRecovery, "m"));
  // The look-up yields a pointer, so f is kept in a variable for as long as back is used.
  const Error* back = f.as<Error>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, Error(sqlite::ErrBusy, sqlite::ErrBusyRecovery, "m"));
  // A plain error holds no Error, and the look-up answers null instead of failing.
  EXPECT_EQ(base::New("plain").as<Error>(), nullptr);

  // Equality needs all three fields.
  EXPECT_NE(Error(sqlite::ErrBusy, ErrNoExtended{0}, "m"), Error(sqlite::ErrBusy, ErrNoExtended{0}, "n"));
  // Each of these pairs differs in one field only, so a comparison that skipped that field would
  // be caught.
  EXPECT_NE(Error(sqlite::ErrBusy, ErrNoExtended{0}, "m"), Error(sqlite::ErrBusy, sqlite::ErrBusyRecovery, "m"));
  EXPECT_NE(Error(sqlite::ErrBusy, ErrNoExtended{0}, "m"), Error(sqlite::ErrLocked, ErrNoExtended{0}, "m"));
}

// Runs statements straight on the engine handle, past the driver's own Exec, so lastError() can
// only learn of the failure from the engine itself.
TEST(Error, LastError) {
  auto opened = sqlite::SQLiteDriver{}.Open(":memory:");
  ASSERT_OK(opened);
  // Open returns the general connection type; lastError() and the db handle belong to SQLiteConn.
  auto conn = std::dynamic_pointer_cast<sqlite::SQLiteConn>(*opened);
  ASSERT_NE(conn, nullptr);

  // No failure recorded yet: a complete Error all the same.
  EXPECT_EQ(conn->lastError(), Error(ErrNo{0}, ErrNoExtended{0}, "not an error"));

  // After a failing engine call it reads the codes and the message.
  ASSERT_EQ(sqlite3_exec(conn->db, "CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // x already holds 1, so the UNIQUE column refuses the second row.
  ASSERT_NE(sqlite3_exec(conn->db, "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
  // Read before any further statement runs, since a later engine call on this connection may
  // replace the codes and the message.
  Error e = conn->lastError();
  EXPECT_EQ(e.Code, sqlite::ErrConstraint);
  // Code holds the primary 19 while this field holds the full 2067, so the two are kept apart.
  EXPECT_EQ(e.ExtendedCode, sqlite::ErrConstraintUnique);
  EXPECT_EQ(e.err, "UNIQUE constraint failed: t.x");
  EXPECT_EQ(conn->lastFailure().text(), "UNIQUE constraint failed: t.x");
  // Must stop the test on null, because the next check dereferences the same look-up.
  ASSERT_NE(conn->lastFailure().as<Error>(), nullptr);
  EXPECT_EQ(*conn->lastFailure().as<Error>(), e);
  // Reading it changes nothing in the engine.
  EXPECT_EQ(conn->lastError(), e);

  EXPECT_OK(conn->Close());
}

}  // namespace
