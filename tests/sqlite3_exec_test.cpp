// Statement strings on a connection (Exec runs every statement, Query steps
// only the last), the one-shot execution, and transactions.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlbridge/sqlite3.hpp>
#include "tests/sqlite3_fixture.hpp"
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using sql::driver::Value;
using sqlite::SQLiteConn;
using namespace sqlite_testing;

using Table = std::vector<std::vector<std::string>>;

// Checks how a SQLite connection runs strings holding several statements: which ones run, how
// arguments are shared out among them, what the result reports and what remains after a failure.
// The fixture gives its tests a fresh in-memory connection with an empty table t, and effects are
// read back through Query as rendered text. Several tests also count the engine statements not yet
// finalized, so a statement left open on a success or failure path shows up as a nonzero count.
// The tests outside the fixture use database files in a temporary directory, because they need two
// connections competing for the same locks.
class ExecTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may dereference c without
  // checking it.
  void SetUp() override {
    c = OpenConn();
    ASSERT_NE(c, nullptr);
    MustExec(*c, "CREATE TABLE t (a, b)");
  }

  // Gives an empty table when the query fails. That could equal an expected empty table, but the
  // EXPECT has by then marked the test as failed. Closing the rows here keeps this helper out of
  // later OpenStatements counts.
  Table Select(std::string_view text) {
    auto rows = c->Query(text, {});
    EXPECT_TRUE(rows.has_value()) << text << ": " << (rows ? "" : rows.error().text());
    if (!rows) return {};
    Table out = ReadAll(**rows);
    EXPECT_OK((*rows)->Close());
    return out;
  }

  std::shared_ptr<SQLiteConn> c;
};

// The iterator range converts each int64 to a Value, which a vector of Value cannot do directly
// from a list of int64.
std::vector<Value> Ints(std::initializer_list<std::int64_t> v) { return std::vector<Value>(v.begin(), v.end()); }

TEST_F(ExecTest, WithoutArgumentsRunsTheWholeString) {
  ASSERT_OK(c->Exec("create table foo (department integer, profits integer)", {}));
  EXPECT_EQ(Select("SELECT count(*) FROM foo"), (Table{{"int:0"}}));

  auto r = c->Exec("INSERT INTO t VALUES (1, 1); INSERT INTO t VALUES (2, ?)", {});
  ASSERT_OK(r);
  // The result describes the last insert alone: it received rowid 2 and changed one row, so the
  // change count is 1 and not the sum of both inserts.
  EXPECT_EQ(*r->LastInsertId(), 2);
  EXPECT_EQ(*r->RowsAffected(), 1);
  // The parameter was taken as NULL.
  EXPECT_EQ(Select("SELECT a, b FROM t"), (Table{{"int:1", "int:1"}, {"int:2", "null"}}));

  // The engine stops at the first failure; what ran before stays done.
  auto bad = c->Exec("INSERT INTO t VALUES (3, 3); INSERT INTO nope VALUES (1); INSERT INTO t VALUES (4, 4)", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "no such table: nope");
  EXPECT_EQ(CodeOf(bad.error()), SQLITE_ERROR);
  // Rows 1 and 2 from above plus row 3 make three; the insert of row 4 stood after the failure and
  // did not run.
  EXPECT_EQ(Select("SELECT count(*) FROM t"), (Table{{"int:3"}}));
}

TEST_F(ExecTest, WithArgumentsRunsStatementByStatement) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Value> args;
    Table rows;       // the table afterwards
    std::int64_t id;  // LastInsertId of the result
    // Compared only when id is nonzero, as is the id itself.
    std::int64_t changes;
  };
  // Arguments are handed out from left to right, as many as a statement has parameters. In the
  // last case the SELECT takes 5, so the insert after it stores 6.
  const std::vector<Case> cases = {
      {"two inserts take one argument each",
       "INSERT INTO t VALUES (1, ?); INSERT INTO t VALUES (2, ?)",
       Ints({1, 2}),
       {{"int:1", "int:1"}, {"int:2", "int:2"}},
       2,
       1},
      {"arguments left over are ignored", "INSERT INTO t VALUES (1, ?)", Ints({1, 2, 3}), {{"int:1", "int:1"}}, 1, 1},
      {"a lone semicolon consumes nothing", "; INSERT INTO t VALUES (1, ?)", Ints({7}), {{"int:1", "int:7"}}, 1, 1},
      {"blanks after the last semicolon", "INSERT INTO t VALUES (1, ?);  \n ", Ints({7}), {{"int:1", "int:7"}}, 1, 1},
      {"a comment after the last statement",
       "INSERT INTO t VALUES (1, ?); -- done",
       Ints({7}),
       {{"int:1", "int:7"}},
       1,
       1},
      {"two semicolons after the last statement",
       "INSERT INTO t VALUES (1, ?);;",
       Ints({7}),
       {{"int:1", "int:7"}},
       1,
       1},
      {"no statement at all", "-- nothing", Ints({7}), {}, 0, 0},
      {"a select stops at its first row",
       "SELECT ?; INSERT INTO t VALUES (1, ?)",
       Ints({5, 6}),
       {{"int:1", "int:6"}},
       1,
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new table numbers its rowids from 1 again, so the expected ids hold whatever the previous
    // case inserted.
    MustExec(*c, "DROP TABLE t; CREATE TABLE t (a, b)");
    // The rowid and change count of the connection start from a known state.
    MustExec(*c, "CREATE TEMP TABLE z (x); INSERT INTO z VALUES (0); DROP TABLE z");
    auto r = c->Exec(k.text, k.args);
    ASSERT_OK(r);
    EXPECT_EQ(Select("SELECT a, b FROM t"), k.rows);
    auto id = r->LastInsertId();
    auto changes = r->RowsAffected();
    ASSERT_OK(id);
    ASSERT_OK(changes);
    if (k.id != 0) {
      EXPECT_EQ(*id, k.id);
      EXPECT_EQ(*changes, k.changes);
    }
    // The SELECT that stopped at its first row must be finalized too, not only statements that ran
    // to their end.
    EXPECT_EQ(OpenStatements(c->db), 0);
  }
}

TEST_F(ExecTest, WithoutStatementsAnswersAnEmptyResult) {
  for (const char* text : {"", " ", "-- nothing", ";"}) {
    SCOPED_TRACE(text);
    // None of the texts has a parameter, so this argument is left over and must not cause an
    // error.
    std::vector<Value> args = Ints({1});
    auto r = c->Exec(text, args);
    ASSERT_OK(r);
    EXPECT_EQ(*r->LastInsertId(), 0);
    EXPECT_EQ(*r->RowsAffected(), 0);
  }
}

TEST_F(ExecTest, TooFewArgumentsFailAndKeepWhatRan) {
  std::vector<Value> args = Ints({1});
  // The first insert uses up the only argument. The message therefore gives the second statement's
  // need, 2, against the 0 that remain, not against the total passed.
  auto r = c->Exec("INSERT INTO t VALUES (?, 0); INSERT INTO t VALUES (?, ?)", args);
  EXPECT_FAILS_WITH(r, "Not enough args to execute query. Expected 2, got 0.");
  // No transaction spans the string, so the first insert is already committed when the second is
  // refused.
  EXPECT_EQ(Select("SELECT a, b FROM t"), (Table{{"int:1", "int:0"}}));
  // The refused statement was released when Exec returned.
  EXPECT_EQ(OpenStatements(c->db), 0);

  // The first SELECT takes one of the two arguments, although Query does not step it, which leaves
  // 1 for the three parameters of the second.
  auto q = c->Query("SELECT ?; SELECT ?, ?, ?", Ints({1, 2}));
  EXPECT_FAILS_WITH(q, "Not enough args to execute query. Expected 3, got 1.");
  EXPECT_EQ(OpenStatements(c->db), 0);
}

TEST_F(ExecTest, FailuresAreTheEnginesAndCloseTheStatement) {
  MustExec(*c, "CREATE TABLE u (a UNIQUE); INSERT INTO u VALUES (1)");
  auto r = c->Exec("INSERT INTO u VALUES (?)", Ints({1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "UNIQUE constraint failed: u.a");
  // The extended code singles out a UNIQUE violation; the primary code is shared by all kinds of
  // constraint failure.
  EXPECT_EQ(ExtendedCodeOf(r.error()), sqlite::ErrConstraintUnique.value);
  EXPECT_EQ(OpenStatements(c->db), 0);

  auto p = c->Exec("INSERT INTO t VALUES (1, ?); SELEC ?", Ints({1, 2}));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "near \"SELEC\": syntax error");
  // Statements are compiled one at a time, so the insert had run before the syntax error in the
  // second was found.
  EXPECT_EQ(Select("SELECT count(*) FROM t"), (Table{{"int:1"}}));

  auto q = c->Query("SELECT ?; SELEC ?", Ints({1, 2}));
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text(), "near \"SELEC\": syntax error");
  // The first SELECT had already been prepared when the second failed to compile, and it must be
  // released as well.
  EXPECT_EQ(OpenStatements(c->db), 0);

  // A bind failure inside Query: the statement is closed.
  auto b = c->Query("SELECT $5", Ints({1}));
  ASSERT_FALSE(b.has_value());
  // One parameter and one argument satisfy the count check, so the error comes from the engine's
  // bind call instead.
  EXPECT_EQ(CodeOf(b.error()), SQLITE_RANGE);
  EXPECT_EQ(OpenStatements(c->db), 0);
}

TEST_F(ExecTest, QueryStepsOnlyTheLastStatement) {
  struct Case {
    const char* text;
    std::vector<Value> args;
    Table rows;
  };
  // Earlier statements are prepared and given arguments but not stepped, so the INSERT leaves the
  // count at 0. Text after a semicolon counts as a further, empty statement: "SELECT 1; -- c"
  // gives no rows, while "SELECT 2;" with nothing behind it keeps its rows.
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1, 1); SELECT count(*) FROM t", {}, {{"int:0"}}},
      {"SELECT ?; SELECT ?", Ints({5, 7}), {{"int:7"}}},
      {"SELECT 1 UNION ALL SELECT 2;", {}, {{"int:1"}, {"int:2"}}},
      {"SELECT 1; -- c", {}, {}},
      {"SELECT 1;;", {}, {}},
      {"", {}, {}},
      {"SELECT ? + 1", Ints({1, 2, 3}), {{"int:2"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto rows = c->Query(k.text, k.args);
    ASSERT_OK(rows);
    EXPECT_EQ(ReadAll(**rows), k.rows);
    EXPECT_OK((*rows)->Close());
    EXPECT_EQ(OpenStatements(c->db), 0);
  }
  EXPECT_EQ(Select("SELECT count(*) FROM t"), (Table{{"int:0"}}));
}

TEST_F(ExecTest, OneShotResultCarriesTheConnectionsCounts) {
  MustExec(*c, "INSERT INTO t VALUES (1, 1), (2, 2)");
  auto r = c->exec("BEGIN");
  ASSERT_OK(r);
  // BEGIN inserts and changes nothing, so these are the values the two-row insert left on the
  // connection.
  EXPECT_EQ(r->id, 2);
  EXPECT_EQ(r->changes, 2);
  ASSERT_OK(c->exec("ROLLBACK"));
}

TEST_F(ExecTest, TransactionsAndAutoCommit) {
  EXPECT_TRUE(c->AutoCommit());
  auto tx = c->Begin();
  ASSERT_OK(tx);
  EXPECT_FALSE(c->AutoCommit());
  // The refused Begin leaves the first transaction open, and the insert below still belongs to it.
  EXPECT_FAILS_WITH(c->Begin(), "cannot start a transaction within a transaction");
  MustExec(*c, "INSERT INTO t VALUES (1, 1)");
  ASSERT_OK((*tx)->Commit());
  EXPECT_TRUE(c->AutoCommit());
  // The second Commit still reaches the engine, whose own message and code come back.
  auto again = (*tx)->Commit();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "cannot commit - no transaction is active");
  EXPECT_EQ(CodeOf(again.error()), SQLITE_ERROR);

  auto tx2 = c->Begin();
  ASSERT_OK(tx2);
  MustExec(*c, "INSERT INTO t VALUES (2, 2)");
  ASSERT_OK((*tx2)->Rollback());
  EXPECT_TRUE(c->AutoCommit());
  EXPECT_FAILS_WITH((*tx2)->Rollback(), "cannot rollback - no transaction is active");
  EXPECT_EQ(Select("SELECT a FROM t"), (Table{{"int:1"}}));
}

TEST_F(ExecTest, AClosedConnectionAnswersMisuse) {
  ASSERT_OK(c->Close());
  const std::string misuse = sqlite3_errstr(SQLITE_MISUSE);
  EXPECT_FAILS_WITH(c->Exec("SELECT 1", {}), misuse);
  EXPECT_FAILS_WITH(c->Exec("SELECT ?", Ints({1})), misuse);
  EXPECT_FAILS_WITH(c->Query("SELECT 1", {}), misuse);
  EXPECT_FAILS_WITH(c->Begin(), misuse);
  // A closed connection has no open transaction, and AutoCommit answers accordingly instead of
  // failing.
  EXPECT_TRUE(c->AutoCommit());
}

// A COMMIT refused busy (a reader holds its shared lock) leaves the
// transaction open: the caller can wait and commit again, and its work is kept.
TEST(ExecTxCommit, BusyCommitCanBeRetried) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/stmt_commit_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/test.db";
  auto writer = OpenConn(file + "?_busy_timeout=10");
  auto reader = OpenConn(file + "?_busy_timeout=10");
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  MustExec(*writer, "CREATE TABLE t (a)");
  MustExec(*reader, "BEGIN");
  MustExec(*reader, "SELECT count(*) FROM t");  // takes the shared lock

  auto tx = writer->Begin();
  ASSERT_OK(tx);
  // The insert succeeds beside the reader, since a write in progress tolerates shared locks. Only
  // the commit needs the file exclusively.
  MustExec(*writer, "INSERT INTO t VALUES (1)");
  auto busy = (*tx)->Commit();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(CodeOf(busy.error()), sqlite::ErrBusy.value);
  EXPECT_FALSE(writer->AutoCommit()) << "the failed COMMIT ended the transaction";

  MustExec(*reader, "COMMIT");
  // The same transaction object commits without the insert being repeated, and the count of 1
  // below confirms that the row was stored once.
  ASSERT_OK((*tx)->Commit());
  EXPECT_TRUE(writer->AutoCommit());
  auto rows = reader->Query("SELECT count(*) FROM t", {});
  ASSERT_OK(rows);
  EXPECT_EQ(ReadAll(**rows), (std::vector<std::vector<std::string>>{{"int:1"}}));
  EXPECT_OK((*rows)->Close());
  EXPECT_OK(reader->Close());
  EXPECT_OK(writer->Close());
  std::filesystem::remove_all(dir);
}

TEST(ExecTxLock, ImmediateTakesTheWriteLockAtBegin) {
  char dir[] = "/tmp/stmt_txlock_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/test.db";
  struct Case {
    const char* option;
    bool locks;  // a second connection's BEGIN IMMEDIATE is then refused
  };
  // A deferred BEGIN takes no lock until the database is first used, so the second connection can
  // still get the write lock. The empty option must behave the same way.
  for (const Case& k : {Case{"", false}, Case{"&_txlock=deferred", false}, Case{"&_txlock=immediate", true},
                        Case{"&_txlock=exclusive", true}}) {
    SCOPED_TRACE(k.option);
    auto first = OpenConn(file + "?_busy_timeout=0" + k.option);
    // With a zero timeout a locked database is reported at once instead of after a wait.
    auto second = OpenConn(file + "?_busy_timeout=0");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto tx = first->Begin();
    ASSERT_OK(tx);
    auto other = second->exec("BEGIN IMMEDIATE");
    if (k.locks) {
      ASSERT_FALSE(other.has_value());
      EXPECT_EQ(CodeOf(other.error()), sqlite::ErrBusy.value);
      EXPECT_EQ(other.error().text(), "database is locked");
    } else {
      ASSERT_OK(other);
      ASSERT_OK(second->exec("ROLLBACK"));
    }
    // Releases the lock before the next case opens its connections on the same file.
    ASSERT_OK((*tx)->Rollback());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
