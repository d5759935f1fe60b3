// Online backup between two connections: starting, stepping (whole and page
// by page, and against a busy source) and finishing.
#include <sqlbridge/backup.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sqlbridge/sqlite3.hpp>
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

namespace fs = std::filesystem;
using sqlite::SQLiteBackup;
using sqlite::SQLiteConn;

// Opens `dsn` through the driver, turning a failure into a recorded test failure and a null
// pointer. The cast also yields null if the driver returned some other connection type, so callers
// assert on the pointer before using it.
std::shared_ptr<SQLiteConn> mustOpen(const std::string& dsn) {
  auto c = sqlite::SQLiteDriver{}.Open(dsn);
  if (!c) {
    ADD_FAILURE() << "open " << dsn << ": " << c.error().text();
    return nullptr;
  }
  return std::dynamic_pointer_cast<SQLiteConn>(*c);
}

// Runs `sql` through the engine directly; returns its result code.
int rawExec(SQLiteConn& c, const std::string& sql) {
  return sqlite3_exec(c.db, sql.c_str(), nullptr, nullptr, nullptr);
}

// Every row of t(id, payload), in id order.
std::vector<std::pair<std::int64_t, std::string>> rows(SQLiteConn& c) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.db, "SELECT id, payload FROM t ORDER BY id", -1, &stmt, nullptr) != SQLITE_OK) {
    return out;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The text is fetched before its byte count, because the text call may convert the value and
    // so change its length. The pointer is good only until the next step, hence the copy into the
    // string.
    const unsigned char* text = sqlite3_column_text(stmt, 1);
    out.emplace_back(sqlite3_column_int64(stmt, 0),
                     std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, 1)));
  }
  sqlite3_finalize(stmt);
  return out;
}

// A table of `n` rows with distinct payloads of ~300 bytes.
void fill(SQLiteConn& c, int n) {
  ASSERT_EQ(rawExec(c, "CREATE TABLE t(id INTEGER PRIMARY KEY, payload TEXT)"), SQLITE_OK);
  // One transaction around all the inserts, so that a file database is committed once and not once
  // per row.
  ASSERT_EQ(rawExec(c, "BEGIN"), SQLITE_OK);
  for (int i = 0; i < n; ++i) {
    // The fill letter cycles through the alphabet: row 27 has 27 % 26 = 1 and so gets 300 times
    // 'b'. The row number in front keeps rows 1 and 27 distinct.
    std::string payload = "row " + std::to_string(i) + " " + std::string(300, static_cast<char>('a' + i % 26));
    ASSERT_EQ(rawExec(c, "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + payload + "')"), SQLITE_OK);
  }
  ASSERT_EQ(rawExec(c, "COMMIT"), SQLITE_OK);
}

// Gives each test a fresh temporary directory for its database files and removes it, with all it
// holds, afterwards.
class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sqlbridge-backup-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so `tmpl` holds the real directory name only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The overload with an error code reports a failed removal here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// The connection Backup is called on is the destination; the one passed in is the source. The
// engine stores a failed start's error on the destination, so an unknown source name must be
// reported through `a` as well.
TEST_F(Backup, StartFailuresComeFromTheDestination) {
  auto a = mustOpen(":memory:");
  auto b = mustOpen(":memory:");
  ASSERT_TRUE(a && b);

  auto same = a->Backup("main", *a, "main");
  EXPECT_FAILS_WITH(same, "source and destination must be distinct");
  // EXPECT_ macros do not stop the test, so the error is read only if there is one.
  if (!same) {
    const sqlite::Error* e = same.error().as<sqlite::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, sqlite::ErrNo{SQLITE_ERROR});
  }

  EXPECT_FAILS_WITH(a->Backup("main", *b, "nosuch"), "unknown database nosuch");
  EXPECT_FAILS_WITH(a->Backup("nosuch", *b, "main"), "unknown database nosuch");
  // Names are cut at a NUL byte, so "main\0x" is "main".
  auto cut = a->Backup(std::string("main\0x", 6), *b, "main");
  ASSERT_OK(cut);
  EXPECT_OK((*cut)->Close());

  // A closed connection on either side is refused, not handed to the engine.
  ASSERT_OK(b->Close());
  EXPECT_FALSE(a->Backup("main", *b, "main"));
  EXPECT_FALSE(b->Backup("main", *a, "main"));
  EXPECT_OK(a->Close());
}

// A step of -1 asks for all remaining pages, so a single call must report completion.
TEST_F(Backup, WholeCopyInOneStep) {
  auto src = mustOpen(":memory:");
  auto dst = mustOpen(":memory:");
  ASSERT_TRUE(src && dst);
  fill(*src, 20);

  auto bk = dst->Backup("main", *src, "main");
  ASSERT_OK(bk);
  auto done = (*bk)->Step(-1);
  ASSERT_OK(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ((*bk)->Remaining(), 0);
  // The first page holds the schema and the table has a root page of its own, so a filled database
  // has at least two pages.
  EXPECT_GT((*bk)->PageCount(), 1);
  // The backup is finished before the rows are read, because the destination must not be used
  // while a backup is writing to it.
  EXPECT_OK((*bk)->Close());
  EXPECT_EQ(rows(*dst), rows(*src));
  EXPECT_OK(dst->Close());
  EXPECT_OK(src->Close());
}

TEST_F(Backup, FileDatabaseCopiedPageByPage) {
  auto src = mustOpen(path("src.db"));
  auto dst = mustOpen(path("dst.db"));
  ASSERT_TRUE(src && dst);
  // The page size takes effect only if it is set before the first table is created. With 1024-byte
  // pages the 60 rows of over 300 bytes need at least 18 pages, which gives the loop below enough
  // steps.
  ASSERT_EQ(rawExec(*src, "PRAGMA page_size=1024"), SQLITE_OK);
  fill(*src, 60);

  auto bk = dst->Backup("main", *src, "main");
  ASSERT_OK(bk);
  SQLiteBackup& b = **bk;
  int steps = 0;
  // -1 means that no step has run yet. The engine updates the remaining count only during a step,
  // so the first value has nothing to be compared with.
  std::int64_t lastRemaining = -1;
  for (;;) {
    auto done = b.Step(1);
    ASSERT_OK(done);
    ++steps;
    std::int64_t remaining = b.Remaining();
    if (lastRemaining >= 0) {
      EXPECT_EQ(remaining, lastRemaining - 1);  // one page per step
    }
    lastRemaining = remaining;
    if (*done) break;
    // Ends the test if Step never reports completion, where the loop would otherwise run for ever.
    ASSERT_LT(steps, 10000);
  }
  EXPECT_EQ(b.Remaining(), 0);
  // The step that copies the last page also reports completion, with no empty step after it, so
  // steps and pages are equal in number.
  EXPECT_EQ(steps, b.PageCount());
  EXPECT_GT(steps, 10);
  EXPECT_OK(b.Close());

  auto want = rows(*src);
  // `rows` returns an empty list when its query fails. Checking the size first keeps the
  // comparisons below from passing on two empty lists.
  ASSERT_EQ(want.size(), 60u);
  EXPECT_EQ(rows(*dst), want);
  EXPECT_OK(dst->Close());

  // The copy is on disk.
  auto reopened = mustOpen(path("dst.db"));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(rows(*reopened), want);
  EXPECT_OK(reopened->Close());
  EXPECT_OK(src->Close());
}

// Close and Finish alike report what the last step left: here a busy source.
TEST_F(Backup, BusySourceIsNoFailureUntilClose) {
  struct Case {
    const char* name;
    base::Status (SQLiteBackup::*end)();
  };
  for (const Case& c : {Case{"close", &SQLiteBackup::Close}, Case{"finish", &SQLiteBackup::Finish}}) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    auto src = mustOpen(file + "?_busy_timeout=0");
    auto locker = mustOpen(file + "?_busy_timeout=0");
    auto dst = mustOpen(":memory:");
    ASSERT_TRUE(src && locker && dst);
    fill(*src, 5);
    ASSERT_EQ(rawExec(*locker, "BEGIN EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(rawExec(*locker, "INSERT INTO t VALUES(100, 'pending')"), SQLITE_OK);

    auto bk = dst->Backup("main", *src, "main");
    ASSERT_OK(bk);
    for (int i = 0; i < 3; ++i) {
      auto done = (*bk)->Step(-1);
      ASSERT_OK(done);
      EXPECT_FALSE(*done);
    }
    auto closed = ((**bk).*c.end)();
    ASSERT_FALSE(closed);
    const sqlite::Error* e = closed.error().as<sqlite::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, sqlite::Error(sqlite::ErrBusy, sqlite::ErrNoExtended{0}, ""));
    EXPECT_EQ(closed.error().text(), sqlite3_errstr(SQLITE_BUSY));

    // The failed end has finished the backup all the same.
    EXPECT_EQ((*bk)->b, nullptr);
    EXPECT_OK(((**bk).*c.end)());

    ASSERT_EQ(rawExec(*locker, "ROLLBACK"), SQLITE_OK);
    EXPECT_OK(locker->Close());
    EXPECT_OK(src->Close());
    EXPECT_OK(dst->Close());
  }
}

// Close and Finish may be called in any number and order. After the first, Step fails with an
// error of its own and the counters read 0.
TEST_F(Backup, CloseIsRepeatableAndFinishedBackupIsInert) {
  auto src = mustOpen(":memory:");
  auto dst = mustOpen(":memory:");
  ASSERT_TRUE(src && dst);
  fill(*src, 3);
  auto bk = dst->Backup("main", *src, "main");
  ASSERT_OK(bk);
  // The reference stays usable after Close, since the object itself lives until `bk` lets go of
  // it.
  SQLiteBackup& b = **bk;

  // Finishing before any step is no failure.
  EXPECT_OK(b.Close());
  EXPECT_EQ(b.b, nullptr);
  EXPECT_OK(b.Close());
  EXPECT_OK(b.Finish());

  // A finished backup holds no engine object and does not touch one.
  EXPECT_FAILS_WITH(b.Step(1), "sqlite backup is already finished");
  EXPECT_EQ(b.Remaining(), 0);
  EXPECT_EQ(b.PageCount(), 0);
  EXPECT_OK(dst->Close());
  EXPECT_OK(src->Close());
}

// Releasing the backup object without closing it must finish the backup. The proof is the
// destination's lock, watched from a second connection to the same file.
TEST_F(Backup, DroppedBackupIsFinished) {
  auto src = mustOpen(":memory:");
  auto dst = mustOpen(path("dst.db") + "?_busy_timeout=0");
  auto other = mustOpen(path("dst.db") + "?_busy_timeout=0");
  ASSERT_TRUE(src && dst && other);
  // Small pages make the 30 rows span many pages, so a step of one page is sure to leave the copy
  // unfinished.
  ASSERT_EQ(rawExec(*src, "PRAGMA page_size=1024"), SQLITE_OK);
  fill(*src, 30);

  auto bk = dst->Backup("main", *src, "main");
  ASSERT_OK(bk);
  auto done = (*bk)->Step(1);
  ASSERT_OK(done);
  ASSERT_FALSE(*done);
  // Between steps the unfinished backup keeps the destination locked...
  EXPECT_EQ(rawExec(*other, "BEGIN EXCLUSIVE"), SQLITE_BUSY);

  // ...until the backup object is reclaimed, which finishes it.
  bk->reset();
  EXPECT_EQ(rawExec(*other, "BEGIN EXCLUSIVE"), SQLITE_OK);
  // Gives up the exclusive lock that the successful attempt has just taken.
  EXPECT_EQ(rawExec(*other, "ROLLBACK"), SQLITE_OK);
  EXPECT_OK(other->Close());
  EXPECT_OK(dst->Close());
  EXPECT_OK(src->Close());
}

}  // namespace

namespace {

// Closing either connection of an open backup ends the backup first: the
// engine's backup reads both connections until it is finished. The ended
// backup holds no engine object and does not touch one; the destination's
// unfinished copy is rolled back, so another connection can lock it at once.
TEST_F(Backup, ClosingEitherConnectionEndsTheBackup) {
  for (bool destFirst : {true, false}) {
    SCOPED_TRACE(destFirst ? "destination closed first" : "source closed first");
    auto src = mustOpen(path("s.db"));
    auto dst = mustOpen(path("d.db") + "?_busy_timeout=0");
    auto other = mustOpen(path("d.db") + "?_busy_timeout=0");
    ASSERT_TRUE(src && dst && other);
    ASSERT_EQ(rawExec(*src, "PRAGMA page_size=1024"), SQLITE_OK);
    fill(*src, 20);
    auto bk = dst->Backup("main", *src, "main");
    ASSERT_OK(bk);
    auto step = (*bk)->Step(1);
    ASSERT_OK(step);
    ASSERT_FALSE(*step);
    ASSERT_EQ(rawExec(*other, "BEGIN EXCLUSIVE"), SQLITE_BUSY);

    SQLiteConn& first = destFirst ? *dst : *src;
    SQLiteConn& second = destFirst ? *src : *dst;
    EXPECT_OK(first.Close());
    EXPECT_EQ((*bk)->b, nullptr);
    EXPECT_FAILS_WITH((*bk)->Step(1), "sqlite backup with already closed database connection");
    EXPECT_EQ((*bk)->Remaining(), 0);
    EXPECT_EQ((*bk)->PageCount(), 0);
    EXPECT_OK((*bk)->Close());
    EXPECT_OK((*bk)->Close());
    EXPECT_EQ(rawExec(*other, "BEGIN EXCLUSIVE"), SQLITE_OK);
    EXPECT_EQ(rawExec(*other, "ROLLBACK"), SQLITE_OK);
    // The other connection is not touched, and closes as usual.
    EXPECT_EQ(rawExec(second, "SELECT 1"), SQLITE_OK);
    EXPECT_OK(second.Close());
    bk->reset();
    EXPECT_OK(other->Close());
    fs::remove(path("s.db"));
    fs::remove(path("d.db"));
  }
}

}  // namespace
