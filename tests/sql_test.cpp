// Tests of the access layer's own rules (pool, retries, fallbacks, result
// sets, statements, transactions, threads) over the small fake driver of
// sql_fake.hpp. Conversions are tested in sql_convert_test.cpp, allocation on
// the hot paths in sql_alloc_test.cpp; client behaviour over the real SQLite
// driver beside that driver.
#include <sqlbridge/sql/sql.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sql_fake.hpp"
#include "testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using sql::driver::RawBytes;

// Exercises the access layer from the outside: each fixture test drives a handle over a scripted
// driver, then compares the driver's counters with the calls the pool should have made. SetUp
// makes new counters and registers a new driver, so counts start at zero and connection ids at 1.
// An Exec reports the id of the connection that ran it, which turns pool order, reuse and
// replacement into plain numbers. Scripted failures are armed through the same counters, and their
// place in a test matters: armed before a connection opens they hit the opening, armed later they
// hit the next operation.
class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    k_ = std::make_shared<fake::Counters>();
    // A new name per test is needed because registering a name twice ends the process, as the
    // death test at the end shows.
    name_ = fake::RegisterFresh(k_);
  }

  // Returns a copy of the handle; the local one dies here, and the pool lives on through the copy.
  // No connection exists yet at this point.
  std::optional<sql::DB> open() {
    auto db = sql::Open(name_, "fake.db");
    EXPECT_OK(db);
    if (!db) return std::nullopt;
    return *db;
  }

  std::string name_;
  std::shared_ptr<fake::Counters> k_;
};

// The connection id that served an Exec.
std::int64_t servedBy(sql::DB& db) {
  // The call also changes the pool: it takes the oldest idle connection and gives it back at the
  // end of the queue, so repeated calls walk through the idle connections. A result of -1 can't be
  // mistaken for a connection, since ids start at 1.
  auto r = db.Exec("insert");
  EXPECT_OK(r);
  if (!r) return -1;
  return r->LastInsertId().value_or(-1);
}

TEST_F(SqlTest, OpenFindsTheDriverAndRunsNoDriverCode) {
  auto db = open();
  EXPECT_EQ(k_->opens, 0);
  EXPECT_FAILS_WITH(sql::Open("no-such-driver", ""), "sql: unknown driver \"no-such-driver\" (forgotten Register?)");
}

TEST_F(SqlTest, ConnectionsOpenLazilyAndAreReused) {
  auto db = open();
  EXPECT_EQ(servedBy(*db), 1);
  EXPECT_EQ(servedBy(*db), 1);
  std::int64_t a = 0;
  double b = 0;
  std::string c;
  EXPECT_OK(db->QueryRow("select 1").Scan(&a, &b, &c));
  EXPECT_EQ(k_->opens, 1);
}

TEST_F(SqlTest, OpenFailureIsTheOperationsError) {
  // The handle still opens without error below, because the driver is first asked for a connection
  // by the first operation.
  k_->openErr = base::New("fake: cannot open");
  auto db = open();
  EXPECT_FAILS_WITH(db->Exec("insert"), "fake: cannot open");
  EXPECT_FAILS_WITH(db->Query("select 1"), "fake: cannot open");
  std::int64_t n = 0;
  // QueryRow has no status of its own, so a failure to get a connection is kept in the row and
  // comes out of Scan.
  EXPECT_FAILS_WITH(db->QueryRow("echo", 1).Scan(&n), "fake: cannot open");
  EXPECT_FAILS_WITH(db->Begin(), "fake: cannot open");
  EXPECT_FAILS_WITH(db->Prepare("insert"), "fake: cannot open");
}

TEST_F(SqlTest, IdleConnectionsAreReusedFirstInFirstOut) {
  auto db = open();
  auto r1 = db->Query("select 1");  // connection 1
  auto r2 = db->Query("select 1");  // connection 2: 1 is busy
  ASSERT_OK(r1);
  ASSERT_OK(r2);
  EXPECT_EQ(k_->opens, 2);
  EXPECT_OK(r1->Close());       // idle: 1
  EXPECT_OK(r2->Close());       // idle: 1, 2
  EXPECT_EQ(servedBy(*db), 1);  // the oldest; idle: 2, 1
  EXPECT_EQ(servedBy(*db), 2);
  EXPECT_EQ(servedBy(*db), 1);
  EXPECT_EQ(k_->opens, 2);
}

TEST_F(SqlTest, AtMostTwoConnectionsStayIdle) {
  auto db = open();
  // Keeping all four result sets alive holds four connections at once, which forces the pool to
  // open a new one each time round the loop.
  std::vector<sql::Rows> held;
  for (int i = 0; i < 4; ++i) {
    auto r = db->Query("select 1");
    ASSERT_OK(r);
    held.push_back(std::move(*r));
  }
  EXPECT_EQ(k_->opens, 4);
  // The results close in the order 1, 2, 3, 4. The first two fill the idle places, so 3 and 4 are
  // closed on return, and the two idle ones go when the handle closes.
  for (auto& r : held) EXPECT_OK(r.Close());
  EXPECT_EQ(k_->connCloses, 2);
  EXPECT_EQ(k_->closedIds, (std::vector<int>{3, 4}));  // given back beyond the cap
  EXPECT_EQ(servedBy(*db), 1);
  EXPECT_OK(db->Close());
  EXPECT_EQ(k_->connCloses, 4);
}

// Each operation, run while the driver answers ErrBadConn a number of times.
struct BadConnCase {
  const char* name;
  // Reduces the operation to its status. The Rows, Stmt or Tx it made is destroyed before the
  // function returns, so its connection is already back when the test reads the counters.
  std::function<base::Status(sql::DB&)> op;
};

std::vector<BadConnCase> badConnCases() {
  // Takes an expected of whichever result type the operation has and keeps just the error, so that
  // all operations fit one signature.
  auto status = [](auto&& r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return {};
  };
  return {
      {"Exec", [=](sql::DB& db) { return status(db.Exec("insert ?", 1)); }},
      {"Query", [=](sql::DB& db) { return status(db.Query("select 1")); }},
      {"QueryRow",
       [](sql::DB& db) {
         std::int64_t a;
         return db.QueryRow("echo", 5).Scan(&a);
       }},
      {"Begin", [=](sql::DB& db) { return status(db.Begin()); }},
      {"Prepare", [=](sql::DB& db) { return status(db.Prepare("insert ?")); }},
  };
}

TEST_F(SqlTest, BadConnectionIsClosedAndTheOperationRetried) {
  for (const auto& c : badConnCases()) {
    SCOPED_TRACE(c.name);
    // The fake checks for a bad connection before it answers ErrSkip. In the fallback round the
    // failures therefore still hit the direct call, and the attempt that gets past them goes on to
    // prepare.
    for (bool skip : {false, true}) {
      SCOPED_TRACE(skip ? "prepared fallback" : "direct");
      k_->opens = 0;
      // All rounds share one set of counters, so they are reset by hand; the new handle below
      // starts with an empty pool.
      k_->connCloses = 0;
      k_->skipDirect = skip;
      auto db = open();
      // Attempts 1 to 3 each use up one failure and lose their connection, and attempt 4 succeeds:
      // four opens, three closes.
      k_->badConnLeft = 3;
      EXPECT_OK(c.op(*db));
      EXPECT_EQ(k_->badConnLeft, 0);
      EXPECT_EQ(k_->opens, 4);
      EXPECT_EQ(k_->connCloses, 3);

      // Always bad: exactly 10 attempts in all, then the sentinel itself.
      k_->opens = 0;
      k_->connCloses = 0;
      // The first handle stays alive with its good connection until the end of the round, so
      // closing that one doesn't disturb the counts taken here.
      auto db2 = open();
      // Far more failures than the layer will try, so what is missing from 1000 afterwards is the
      // number of attempts.
      k_->badConnLeft = 1000;
      base::Status st = c.op(*db2);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), sql::driver::ErrBadConn);
      EXPECT_EQ(1000 - k_->badConnLeft, 10);
      EXPECT_EQ(k_->opens, 10);
      EXPECT_EQ(k_->connCloses, 10);
      k_->badConnLeft = 0;
    }
  }
  k_->skipDirect = false;
}

TEST_F(SqlTest, PreparedStatementRetriesBadConnection) {
  auto db = open();
  auto st = db->Prepare("insert ?");
  ASSERT_OK(st);
  // The first attempt fails in the statement's copy on connection 1. Later ones fail while
  // preparing the text on a new connection, and both kinds count towards the same limit of 10.
  k_->badConnLeft = 1000;
  auto r = st->Exec(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sql::driver::ErrBadConn);
  EXPECT_EQ(1000 - k_->badConnLeft, 10);
  // Running out of attempts doesn't end the statement: two more failures are used up, and the
  // third attempt prepares it again and runs.
  k_->badConnLeft = 2;
  EXPECT_OK(st->Exec(1));
}

TEST_F(SqlTest, BadConnectionOpenIsRetried) {
  // Here no connection comes into being at all. The fake counts an open before it fails, so opens
  // shows the number of attempts.
  k_->openErr = sql::driver::ErrBadConn;
  auto db = open();
  auto r = db->Exec("insert");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sql::driver::ErrBadConn);
  EXPECT_EQ(k_->opens, 10);
}

TEST_F(SqlTest, BadConnectionFromNextIsNotPooled) {
  auto db = open();
  auto rows = db->Query("badnext");
  ASSERT_OK(rows);
  // The query had already succeeded, so this failure isn't retried; it ends the loop and shows in
  // Err. The connection is closed without a call to Close on the rows.
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Err(), sql::driver::ErrBadConn);
  EXPECT_EQ(k_->connCloses, 1);
  EXPECT_EQ(servedBy(*db), 2);
}

TEST_F(SqlTest, DirectExecAndQueryAreUsedWhenOffered) {
  auto db = open();
  EXPECT_OK(db->Exec("insert ?", 1));
  auto rows = db->Query("select 1");
  ASSERT_OK(rows);
  EXPECT_OK(rows->Close());
  EXPECT_EQ(k_->directExecs, 1);
  EXPECT_EQ(k_->directQueries, 1);
  EXPECT_EQ(k_->prepares, 0);
}

TEST_F(SqlTest, SkipFallsBackToPrepareExecClose) {
  // ErrSkip is an answer to the layer and not a failure for the caller: the same operation goes on
  // through a temporary statement on the same connection.
  k_->skipDirect = true;
  auto db = open();
  auto r = db->Exec("insert ? ?", 1, "x");
  ASSERT_OK(r);
  EXPECT_EQ(*r->RowsAffected(), 2);
  EXPECT_EQ(k_->directExecs, 1);
  EXPECT_EQ(k_->prepares, 1);
  EXPECT_EQ(k_->stmtExecs, 1);
  EXPECT_EQ(k_->stmtCloses, 1);

  auto rows = db->Query("select 2");
  ASSERT_OK(rows);
  EXPECT_EQ(k_->directQueries, 1);
  EXPECT_EQ(k_->prepares, 2);
  EXPECT_EQ(k_->stmtQueries, 1);
  EXPECT_EQ(k_->stmtCloses, 1);  // the statement lives as long as its rows
  // Reaching the end of the data closes the rows, and with them the temporary statement that had
  // to stay open while they were read.
  while (rows->Next()) {
  }
  EXPECT_EQ(k_->stmtCloses, 2);

  // The fallback checks the argument count against the statement's.
  EXPECT_FAILS_WITH(db->Exec("insert ?"), "sql: expected 1 arguments, got 0");
  // The statement was prepared before its argument count could be compared, so it must be closed
  // although it never ran.
  EXPECT_EQ(k_->stmtCloses, 3);
  EXPECT_FAILS_WITH(db->Exec("preparefail"), "fake: prepare failed");
  // Neither a wrong count nor a failed prepare makes the connection bad, so one connection served
  // the whole test.
  EXPECT_EQ(k_->opens, 1);
}

TEST_F(SqlTest, ConnectionWithoutDirectCapabilitiesIsPrepared) {
  // The fake reads this when a connection opens, so it must be set before the first operation.
  k_->direct = false;
  auto db = open();
  EXPECT_OK(db->Exec("insert"));
  std::int64_t a = 0;
  // The fake reports -1 parameters for this text, which means unknown, so the one argument passes
  // the count check.
  EXPECT_OK(db->QueryRow("echo", 9).Scan(&a));
  EXPECT_EQ(a, 9);
  EXPECT_EQ(k_->prepares, 2);
  EXPECT_EQ(k_->stmtCloses, 2);
  EXPECT_EQ(k_->directExecs + k_->directQueries, 0);
}

TEST_F(SqlTest, RowsReadEveryRowAndCloseAtEndOfData) {
  auto db = open();
  auto rows = db->Query("select 3");
  ASSERT_OK(rows);
  EXPECT_EQ(*rows->Columns(), (std::vector<std::string>{"a", "b", "c"}));
  std::int64_t a = -1;
  double b = 0;
  std::string c;
  std::vector<std::int64_t> seen;
  while (rows->Next()) {
    ASSERT_OK(rows->Scan(&a, &b, &c));
    EXPECT_EQ(b, static_cast<double>(a) + 0.5);
    EXPECT_EQ(c, base::Sprintf("row-%012ld", static_cast<long>(a)));
    seen.push_back(a);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(k_->rowsCloses, 1);
  // The names were asked of the driver once, although Columns was called and three rows were
  // scanned.
  EXPECT_EQ(k_->columnsCalls, 1);
  EXPECT_EQ(k_->destMoved, 0);  // the same slots each time,
  EXPECT_EQ(k_->prevLost, 0);   // holding the previous row
  EXPECT_FALSE(rows->Next());
  // Three rows and the end of data make four steps. The Next after the end is answered by the
  // layer and doesn't reach the driver.
  EXPECT_EQ(k_->nexts, 4);
  EXPECT_FAILS_WITH(rows->Scan(&a, &b, &c), "sql: Rows are closed");
  EXPECT_FAILS_WITH(rows->Columns(), "sql: Rows are closed");
  EXPECT_OK(rows->Close());     // repeatable
  EXPECT_EQ(servedBy(*db), 1);  // the connection went back
}

TEST_F(SqlTest, RowsCloseOnAStepError) {
  auto db = open();
  auto rows = db->Query("fail 2");
  ASSERT_OK(rows);
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 2);
  // Next returns false both at the end of the data and on a failure; Err is what tells them apart.
  ASSERT_TRUE(rows->Err());
  EXPECT_EQ(rows->Err().text(), "fake: step failed");
  EXPECT_EQ(k_->rowsCloses, 1);
  // Unlike ErrBadConn, an ordinary step error leaves the connection fit for reuse.
  EXPECT_EQ(servedBy(*db), 1);
  EXPECT_EQ(k_->opens, 1);
}

TEST_F(SqlTest, RowsGiveTheConnectionBackWhenDestroyed) {
  auto db = open();
  {
    auto rows = db->Query("select 5");
    ASSERT_OK(rows);
    ASSERT_TRUE(rows->Next());
    // Two of the five rows get read, so it is destruction and not the end of data that closes the
    // set. The emptied object must not close it a second time.
    sql::Rows moved = std::move(*rows);  // the result set moves with its state
    EXPECT_TRUE(moved.Next());
    EXPECT_FALSE(rows->Next());
  }
  EXPECT_EQ(k_->rowsCloses, 1);
  EXPECT_EQ(servedBy(*db), 1);
}

TEST_F(SqlTest, ScanChecksItsCallingOrderAndCounts) {
  auto db = open();
  auto rows = db->Query("echo", 1, "x");
  ASSERT_OK(rows);
  // The row doesn't contain 77, so a write to b by one of the failing scans would show.
  std::int64_t a = 0, b = 77;
  EXPECT_FAILS_WITH(rows->Scan(&a, &b), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows->Next());
  // A wrong number of destinations doesn't use up the row; the later scans still read it.
  EXPECT_FAILS_WITH(rows->Scan(&a), "sql: expected 2 destination arguments in Scan, not 1");
  EXPECT_FAILS_WITH(rows->Scan(&a, &b, &b), "sql: expected 2 destination arguments in Scan, not 3");
  // Columns before the failing one are filled; the failing one keeps its value.
  EXPECT_FAILS_WITH(rows->Scan(&a, &b),
                    "sql: Scan error on column index 1, name \"c1\": converting text \"x\" to int64: invalid syntax");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 77);
  EXPECT_FAILS_WITH(rows->Scan(&a, static_cast<std::string*>(nullptr)), "sql: Scan destination 1 is a null pointer");
}

TEST_F(SqlTest, QueryRowScansOneRowAndReportsEveryEarlierFailure) {
  auto db = open();
  std::int64_t a = 0;
  double b = 0;
  std::string c;
  EXPECT_OK(db->QueryRow("select 9").Scan(&a, &b, &c));
  EXPECT_EQ(c, "row-000000000000");
  EXPECT_EQ(k_->rowsCloses, 1);  // closed after the first row

  base::Status none = db->QueryRow("select 0").Scan(&a, &b, &c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), sql::ErrNoRows);
  EXPECT_EQ(none.error().text(), "sql: no rows in result set");
  // The step fails before a first row arrives. The caller must get that error and not ErrNoRows,
  // which would wrongly say that the result was empty.
  EXPECT_FAILS_WITH(db->QueryRow("fail 0").Scan(&a, &b, &c), "fake: step failed");
  EXPECT_FAILS_WITH(db->QueryRow("queryfail").Scan(&a), "fake: query failed");

  sql::Row row = db->QueryRow("echo", 3);
  EXPECT_OK(row.Scan(&a));
  EXPECT_FAILS_WITH(row.Scan(&a), "sql: Rows are closed");  // Scan works once
  EXPECT_EQ(k_->opens, 1);
  // The four are "select 9", "select 0", "fail 0" and the echo; "queryfail" never produced a
  // result set.
  EXPECT_EQ(k_->rowsCloses, 4);  // every result set that was made got closed
}

// --- RawBytes -------------------------------------------------------------------

TEST_F(SqlTest, RawBytesAsksTheDriverForAView) {
  auto db = open();
  auto rows = db->Query("select 3");
  ASSERT_OK(rows);
  std::int64_t a;
  double b;
  RawBytes c;
  int n = 0;
  while (rows->Next()) {
    // Scanning into RawBytes leaves a RawBytes in the column's slot. The fake finds it there on
    // the next step and answers with a view instead of a copy.
    ASSERT_OK(rows->Scan(&a, &b, &c));
    // The view points into a buffer that the driver overwrites at each step, so it has to be
    // compared before the next call to Next.
    EXPECT_EQ(sql::convert::AsChars(c), base::Sprintf("row-%012d", n));
    ++n;
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(k_->rawViews, 2);  // the first row was a copy; later rows are views

  std::optional<RawBytes> o;
  // The null argument comes back as a null column, which an optional destination accepts and
  // leaves without a value.
  auto echo = db->Query("echo", nullptr);
  ASSERT_OK(echo);
  ASSERT_TRUE(echo->Next());
  EXPECT_OK(echo->Scan(&o));
  EXPECT_FALSE(o.has_value());
}

// --- Prepared statements ------------------------------------------------------

TEST_F(SqlTest, PreparedStatementIsPreparedOncePerConnection) {
  auto db = open();
  auto st = db->Prepare("insert ?");
  ASSERT_OK(st);
  EXPECT_EQ(k_->prepares, 1);
  for (int i = 0; i < 3; ++i) {
    auto r = st->Exec(i);
    ASSERT_OK(r);
    EXPECT_EQ(*r->LastInsertId(), 1);
  }
  EXPECT_EQ(k_->prepares, 1);
  EXPECT_EQ(k_->stmtExecs, 3);
  EXPECT_FAILS_WITH(st->Exec(), "sql: expected 1 arguments, got 0");

  // With connection 1 busy, the statement is prepared on connection 2.
  auto busy = db->Query("select 1");
  ASSERT_OK(busy);
  auto r = st->Exec(5);
  ASSERT_OK(r);
  EXPECT_EQ(*r->LastInsertId(), 2);
  EXPECT_EQ(k_->prepares, 2);

  // Closing: at once on the idle connection 2, on busy connection 1 when it is given back.
  EXPECT_OK(st->Close());
  EXPECT_EQ(k_->stmtCloses, 1);
  EXPECT_OK(busy->Close());
  EXPECT_EQ(k_->stmtCloses, 2);
  EXPECT_FAILS_WITH(st->Exec(1), "sql: statement is closed");
  EXPECT_OK(st->Close());
  EXPECT_EQ(k_->violations, 0);
}

TEST_F(SqlTest, PreparedStatementQueries) {
  auto db = open();
  auto st = db->Prepare("echo");
  ASSERT_OK(st);
  std::string s;
  EXPECT_OK(st->QueryRow("one").Scan(&s));
  EXPECT_EQ(s, "one");
  auto rows = st->Query("two");
  ASSERT_OK(rows);
  ASSERT_TRUE(rows->Next());
  EXPECT_OK(rows->Scan(&s));
  EXPECT_EQ(s, "two");
  EXPECT_OK(rows->Close());
  // Each result set gave connection 1 back before the next use, so the one prepared copy served
  // both queries.
  EXPECT_EQ(k_->prepares, 1);
  EXPECT_EQ(k_->stmtCloses, 0);  // the statement outlives its rows
  EXPECT_FAILS_WITH(db->Prepare("preparefail"), "fake: prepare failed");
}

TEST_F(SqlTest, StatementsAreClosedBeforeTheirConnection) {
  auto db = open();
  auto st = db->Prepare("insert");
  ASSERT_OK(st);
  EXPECT_OK(db->Close());
  EXPECT_EQ(k_->stmtCloses, 1);
  EXPECT_EQ(k_->connCloses, 1);
  EXPECT_FAILS_WITH(st->Exec(), "sql: database is closed");
  // The fake counts a violation when a statement is closed on a closed connection, so zero here
  // proves the order of the two closes.
  EXPECT_EQ(k_->violations, 0);
}

// --- Transactions ---------------------------------------------------------------

TEST_F(SqlTest, TransactionHoldsItsConnectionUntilItEnds) {
  auto db = open();
  auto tx = db->Begin();
  ASSERT_OK(tx);
  auto r = tx->Exec("insert ?", 1);
  ASSERT_OK(r);
  EXPECT_EQ(*r->LastInsertId(), 1);
  EXPECT_EQ(servedBy(*db), 2);  // connection 1 is the transaction's
  std::int64_t a = 0;
  // Goes to the transaction's own connection even though connection 2 is idle.
  EXPECT_OK(tx->QueryRow("echo", 4).Scan(&a));
  EXPECT_EQ(a, 4);
  EXPECT_OK(tx->Commit());
  EXPECT_EQ(k_->commits, 1);
  EXPECT_EQ(servedBy(*db), 2);  // FIFO: 2 went back first
  EXPECT_EQ(servedBy(*db), 1);

  EXPECT_EQ(tx->Commit().error(), sql::ErrTxDone);
  EXPECT_FAILS_WITH(tx->Rollback(), "sql: transaction has already been committed or rolled back");
  EXPECT_FAILS_WITH(tx->Exec("insert"), "sql: transaction has already been committed or rolled back");
  EXPECT_FAILS_WITH(tx->Prepare("insert"), "sql: transaction has already been committed or rolled back");
  // The late Rollback was refused by the layer; the driver never saw it.
  EXPECT_EQ(k_->rollbacks, 0);
}

TEST_F(SqlTest, EndingATransactionClosesItsRowsAndStatements) {
  auto db = open();
  auto tx = db->Begin();
  ASSERT_OK(tx);
  auto st = tx->Prepare("insert ?");
  ASSERT_OK(st);
  for (int i = 0; i < 3; ++i) EXPECT_OK(st->Exec(i));
  EXPECT_EQ(k_->prepares, 1);
  auto rows = tx->Query("select 10");
  ASSERT_OK(rows);
  ASSERT_TRUE(rows->Next());
  // The fake treats this unknown text as a query with no rows. It is still an open result set that
  // Rollback has to close, which makes two.
  auto stRows = st->Query(1);
  ASSERT_OK(stRows);

  EXPECT_OK(tx->Rollback());
  EXPECT_EQ(k_->rowsCloses, 2);
  EXPECT_EQ(k_->stmtCloses, 1);
  EXPECT_FALSE(rows->Next());
  // The error keeps a result cut off by the rollback from looking like one that was read to its
  // end.
  EXPECT_EQ(rows->Err(), sql::ErrTxDone);
  EXPECT_FAILS_WITH(st->Exec(1), "sql: transaction has already been committed or rolled back");
  EXPECT_OK(st->Close());
  EXPECT_EQ(k_->stmtCloses, 1);
  EXPECT_EQ(servedBy(*db), 1);
  EXPECT_EQ(k_->violations, 0);
}

TEST_F(SqlTest, TransactionOnABadConnectionDoesNotPoolIt) {
  auto db = open();
  auto tx = db->Begin();
  ASSERT_OK(tx);
  // A single failure is enough: had the layer retried, the second attempt would have succeeded,
  // outside the transaction.
  k_->badConnLeft = 1;
  auto r = tx->Exec("insert");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sql::driver::ErrBadConn);  // no retry inside a transaction
  EXPECT_OK(tx->Rollback());
  EXPECT_EQ(k_->closedIds, std::vector<int>{1});
  EXPECT_EQ(servedBy(*db), 2);
}

// A failed commit ends the Tx all the same, so its transaction must not stay
// open on a pooled connection: the layer rolls it back through the driver,
// and closes the connection when that fails too (or the connection is bad).
// The caller gets the commit's error.
TEST_F(SqlTest, FailedCommitNeverLeavesATransactionOnAPooledConnection) {
  const base::error commitErr = base::New("fake: database is locked");
  const base::error rollbackErr = base::New("fake: rollback failed");
  struct Case {
    const char* name;
    // Given to the fake as the results of its Commit and Rollback; an empty error means success.
    base::error commit, rollback;
    int rollbacks;  // made by the layer after the failed commit
    bool pooled;    // the connection went back to the pool
  };
  const Case cases[] = {
      {"rollback succeeds", commitErr, {}, 1, true},
      {"rollback fails too", commitErr, rollbackErr, 1, false},
      {"bad connection", sql::driver::ErrBadConn, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New counters and a new driver for each case, so that opens, closes and rollbacks start again
    // from zero.
    k_ = std::make_shared<fake::Counters>();
    name_ = fake::RegisterFresh(k_);
    auto db = open();
    auto tx = db->Begin();
    ASSERT_OK(tx);
    ASSERT_OK(tx->Exec("insert"));
    // Set after the transaction has begun and run a statement, so that only its end can fail.
    k_->commitErr = c.commit;
    k_->rollbackErr = c.rollback;
    auto st = tx->Commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.commit);
    EXPECT_EQ(k_->rollbacks, c.rollbacks);
    EXPECT_EQ(k_->connCloses, c.pooled ? 0 : 1);
    EXPECT_EQ(tx->Rollback().error(), sql::ErrTxDone);

    k_->commitErr = base::error();
    k_->rollbackErr = base::error();
    // The fake's failed commit leaves its transaction open, and a Begin on such a connection
    // counts as a violation. This second transaction would therefore expose a connection pooled
    // without a rollback.
    auto next = db->Begin();
    ASSERT_OK(next);
    EXPECT_OK(next->Commit());
    // A pooled connection is used again, so opens stays at 1; one that was closed has to be
    // replaced, which makes 2.
    EXPECT_EQ(k_->opens, c.pooled ? 1 : 2);
    EXPECT_EQ(k_->violations, 0);
  }
}

TEST_F(SqlTest, TransactionDestroyedOpenIsRolledBack) {
  auto db = open();
  {
    auto tx = db->Begin();
    ASSERT_OK(tx);
    EXPECT_OK(tx->Exec("insert"));
  }
  EXPECT_EQ(k_->rollbacks, 1);
  EXPECT_EQ(servedBy(*db), 1);
}

// --- Closing the handle -----------------------------------------------------------

TEST_F(SqlTest, CloseClosesIdleConnectionsAndLaterOnesWhenGivenBack) {
  auto db = open();
  auto busy = db->Query("select 2");
  ASSERT_OK(busy);
  EXPECT_OK(db->Exec("insert"));  // connection 2, then idle
  EXPECT_OK(db->Close());
  EXPECT_EQ(k_->closedIds, std::vector<int>{2});
  EXPECT_FAILS_WITH(db->Exec("insert"), "sql: database is closed");
  EXPECT_EQ(db->Begin().error(), sql::ErrDBClosed);
  EXPECT_TRUE(busy->Next());  // a result set in use keeps working
  EXPECT_OK(busy->Close());
  // Connection 1 comes back to a pool that is already closed, so it is closed at once instead of
  // becoming idle.
  EXPECT_EQ(k_->closedIds, (std::vector<int>{2, 1}));
  EXPECT_OK(db->Close());  // repeatable
}

TEST_F(SqlTest, CopiesOfTheHandleShareOnePool) {
  auto db = open();
  ASSERT_TRUE(db);
  {
    sql::DB copy = *db;
    EXPECT_EQ(servedBy(copy), 1);
    EXPECT_EQ(servedBy(*db), 1);  // the copy gave its connection back to the same pool
    sql::DB other;
    // Assignment lets a handle that had no pool join this one.
    other = copy;
    EXPECT_OK(other.Close());  // closes the pool for every handle
    EXPECT_EQ(db->Exec("insert").error(), sql::ErrDBClosed);
  }
  EXPECT_EQ(k_->opens, 1);
  EXPECT_EQ(k_->connCloses, 1);
}

TEST_F(SqlTest, ThePoolClosesWhenItsLastHandleGoes) {
  auto db = open();
  ASSERT_TRUE(db);
  auto rows = db->Query("select 1");  // connection 1, held by the rows
  ASSERT_OK(rows);
  auto copy = std::make_unique<sql::DB>(*db);
  EXPECT_EQ(servedBy(*copy), 2);
  db.reset();
  EXPECT_EQ(k_->connCloses, 0);  // the copy and the rows still hold the pool
  EXPECT_EQ(servedBy(*copy), 2);
  copy.reset();
  EXPECT_OK(rows->Close());
  EXPECT_EQ(k_->connCloses, 0);  // the rows still hold it
  *rows = sql::Rows();
  // Replacing the rows drops the last hold on the pool. Connection 2 was given back before 1, and
  // the idle ones are closed in that order.
  EXPECT_EQ(k_->closedIds, (std::vector<int>{2, 1}));
}

TEST_F(SqlTest, AHandleWithoutAPoolFailsEveryOperation) {
  auto opened = open();
  ASSERT_TRUE(opened);
  sql::DB moved = std::move(*opened);
  sql::DB none;
  // A moved-from handle and a default one must behave alike: operations report a closed database,
  // while Close has nothing to do and succeeds.
  for (sql::DB* db : {&*opened, &none}) {
    EXPECT_EQ(db->Exec("insert").error(), sql::ErrDBClosed);
    EXPECT_EQ(db->Query("select 1").error(), sql::ErrDBClosed);
    std::int64_t n = 0;
    EXPECT_EQ(db->QueryRow("select 1").Scan(&n).error(), sql::ErrDBClosed);
    EXPECT_EQ(db->Prepare("insert").error(), sql::ErrDBClosed);
    EXPECT_EQ(db->Begin().error(), sql::ErrDBClosed);
    EXPECT_OK(db->Close());
  }
  EXPECT_EQ(servedBy(moved), 1);  // the pool went with the move
  EXPECT_EQ(k_->opens, 1);
}
// --- Threads ----------------------------------------------------------------------

TEST_F(SqlTest, ThreadsShareTheHandleButNeverAConnection) {
  auto db = open();
  auto prepared = db->Prepare("insert ?");
  ASSERT_OK(prepared);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto st = db->Prepare("insert ? ?");  // each thread's own statement
      if (!st) ++failures;
      for (int i = 0; i < 200; ++i) {
        std::int64_t a = 0;
        double b;
        std::string c;
        // The offset t makes threads run different operations at the same moment. Each thread
        // still runs each of the five kinds 40 times.
        switch ((i + t) % 5) {
          case 0:
            if (!db->Exec("insert ?", i)) ++failures;
            break;
          case 1:
            if (!db->QueryRow("select 1").Scan(&a, &b, &c)) ++failures;
            break;
          case 2: {
            auto rows = db->Query("select 3");
            if (!rows) {
              ++failures;
              break;
            }
            int n = 0;
            while (rows->Next()) n += rows->Scan(&a, &b, &c) ? 1 : 0;
            if (n != 3 || rows->Err()) ++failures;
            break;
          }
          case 3: {
            auto tx = db->Begin();
            // The first failure stops the chain, so it counts once; a transaction left open that
            // way is rolled back when tx is destroyed.
            if (!tx || !tx->Exec("insert") || !tx->QueryRow("echo", 1).Scan(&a) || !tx->Commit()) ++failures;
            break;
          }
          case 4:
            if (!st || !st->Exec(i, t)) ++failures;
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // The fake counts overlapping calls on one connection, and calls from a second thread while a
  // result set or transaction holds it.
  EXPECT_EQ(k_->violations, 0);
  // One connection per thread at most, and the two idle ones: a thread that
  // closes its statement takes the idle connections out of the pool while it
  // closes their copies of it (outside the pool's lock), so another thread may
  // open one meanwhile.
  EXPECT_LE(k_->maxLive, 8 + 2);
  EXPECT_OK(prepared->Close());
  EXPECT_OK(db->Close());
  // The threads' statements and results are gone by now, so every connection was idle when the
  // handle closed.
  EXPECT_EQ(k_->connCloses, k_->opens);  // nothing left open
}

// --- Registry -----------------------------------------------------------------------

TEST(SqlDeathTest, SecondRegistrationIsFatal) {
  // The death test runs this in a child process, so the name isn't left registered in the test
  // program itself.
  auto twice = [] {
    auto k = std::make_shared<fake::Counters>();
    sql::Register("dup-driver", std::make_shared<fake::FakeDriver>(k));
    sql::Register("dup-driver", std::make_shared<fake::FakeDriver>(k));
  };
  // Expects an orderly exit with code 1, not an abort, and the driver's name in the message on
  // standard error.
  EXPECT_EXIT(twice(), ::testing::ExitedWithCode(1), "sql: Register called twice for driver dup-driver");
}

}  // namespace
