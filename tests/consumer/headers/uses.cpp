// One small use of each installed header, compiled after that header alone
// (headers/CMakeLists.txt writes one program per installed header: its
// #include, the line that picks its block below, then this file). Each block
// calls what its header declares, out-of-line parts included, so that a
// definition living in a header it does not include fails to compile or link.
// A header under a detail/ folder has no block: it must compile alone.
// Each program exits 0.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sqlbridge {}  // namespace sqlbridge
namespace sb = sqlbridge;

#if defined(SQLBRIDGE_USE_sqlbridge_hpp)
// No driver is registered here, so opening "sqlite3" also shows that the header alone brings the
// driver in.
int main() {
  auto db = sb::sql::Open("sqlite3", ":memory:");
  if (!db) return 1;
  std::int64_t n = 0;
  if (!db->QueryRow("SELECT ?", 7).Scan(&n) || n != 7) return 1;
  return db->Close() ? 0 : 1;
}
#elif defined(SQLBRIDGE_USE_sqlite3_hpp)
int main() {
  // The driver is a temporary that is gone after this line, so the connection must work without
  // it.
  auto conn = sb::sqlite::SQLiteDriver().Open(":memory:?_txlock=immediate");
  if (!conn) return 1;
  // The first star unwraps the expected, the second follows the pointer to the driver's general
  // connection type. The cast is valid because this driver makes SQLiteConn objects.
  auto& c = static_cast<sb::sqlite::SQLiteConn&>(**conn);
  if (!c.RegisterFunc(
          "twice", [](std::int64_t x) { return 2 * x; }, true))
    return 1;
  // The _txlock=immediate option in the name must have become the statement that starts a
  // transaction.
  return c.txlock == "BEGIN IMMEDIATE" && c.Close() ? 0 : 1;
}
#elif defined(SQLBRIDGE_USE_backup_hpp)
int main() {
  sb::sqlite::SQLiteBackup none(nullptr);  // holds no engine object
  // With no engine object, Close succeeds and nothing remains to copy.
  return none.Close() && none.Remaining() == 0 ? 0 : 1;
}
#elif defined(SQLBRIDGE_USE_error_hpp)
int main() {
  // 5 is SQLite's SQLITE_BUSY. The error is wrapped in a general one and then recovered by its
  // type, where a null pointer would mean a different type, so it is tested before use.
  sb::base::error e = sb::sqlite::AsFailure(sb::sqlite::Error::FromCode(5));
  const sb::sqlite::Error* got = e.as<sb::sqlite::Error>();
  return got != nullptr && got->Code == sb::sqlite::ErrBusy && !got->Code.Error().empty() && !e.text().empty() ? 0 : 1;
}
#elif defined(SQLBRIDGE_USE_base_error_hpp)
int main() {
  sb::base::error e = sb::base::Errorf("%d apples", 3);
  // e is used again afterwards, so Fail gets a copy, and the copy must still compare equal to e.
  sb::base::Status st = sb::base::Fail(e);
  return !st && st.error() == e && e.text() == "3 apples" ? 0 : 1;
}
#elif defined(SQLBRIDGE_USE_base_expected_hpp)
int main() {
  std::expected<int, std::string> e = std::unexpected(std::string("no"));
  // e holds an error, so value_or falls back to 0, which is also the exit code for success.
  return e.value_or(0);
}
#elif defined(SQLBRIDGE_USE_base_time_hpp)
int main() {
  // The layout is a sample date whose parts stand for year, month, day, hour and minute; month 3
  // and day 1 come out padded as 03 and 01.
  sb::base::Time t = sb::base::Time::Date(2024, 3, 1, 9, 30, 0, 0);
  return t.Format("2006-01-02 15:04") == "2024-03-01 09:30" ? 0 : 1;
}
#elif defined(SQLBRIDGE_USE_host_host_hpp)
int main() {
  namespace host = sb::host;
  // Values of a scalar, a text, a callable; a call; the descriptions.
  const host::Value three = host::Value::Of(std::int64_t{3});
  if (!three.Is<std::int64_t>() || three.As<std::int64_t>() != 3) return 1;
  if (host::Value::Of(std::string("pear")).As<std::string>() != "pear") return 1;
  // The first argument fills a and the rest go to the tail, so 6 and 7 give 6 * 7 = 42.
  const host::Value f = host::Value::Of([](std::int64_t a, host::Variadic<std::int64_t> xs) {
    for (std::int64_t x : xs) a *= x;
    return a;
  });
  host::ValueList args, out;
  args.push_back(host::Value::Of(std::int64_t{6}));
  args.push_back(host::Value::Of(std::int64_t{7}));
  // The size is tested before out[0] is read, since a failed call may leave no result there.
  if (!f.Call(args, out) || out.size() != 1 || out[0].As<std::int64_t>() != 42) return 1;
  if (!f.type().IsVariadic()) return 1;
  const host::Type& bytes = host::TypeOf<std::vector<std::uint8_t> >();
  // host::Int has a kind of its own, apart from Int64.
  const host::Type& word = host::TypeOf<host::Int>();
  const host::Any any(host::Value::FromText("x"));
  host::SmallVector<std::string, 2> v;
  for (const char* s : {"a", "b", "c"}) v.push_back(s);  // the third spills to the heap
  return bytes.kind() == host::Kind::Slice && word.kind() == host::Kind::Int && any.value().Text() == "x" &&
                 v.size() == 3 && v[2] == "c"
             ? 0
             : 1;
}
#elif defined(SQLBRIDGE_USE_sql_convert_hpp)
int main() {
  int out = 0;
  // Text is converted on assignment, so "42" arrives in the int as 42. TextOf fills a view that
  // owns nothing, so v is a named object that stays alive while the view is read.
  const sb::sql::driver::Value v = std::string("42");
  std::string_view text;
  return sb::sql::convert::Assign(v, out) == sb::sql::convert::Outcome::kOk && out == 42 &&
                 sb::sql::convert::TextOf(v, text) && text == "42"
             ? 0
             : 1;
}
#elif defined(SQLBRIDGE_USE_sql_access_hpp)
int main() {
  const sb::sql::Result r(sb::sql::driver::Result(4, 2));
  // Named so that the string outlives vals.
  const std::string text = "t";
  const sb::sql::detail::ArgValues<int, std::string> vals(1, text);
  // CheckArgs takes a bit mask: all 64 bits set passes, bit 0 alone does not.
  return r.RowsAffected().value_or(0) == 2 && vals.values().size() == 2 &&
                 sb::sql::detail::CheckArgs(~std::uint64_t{0}) && !sb::sql::detail::CheckArgs(1)
             ? 0
             : 1;
}
#elif defined(SQLBRIDGE_USE_sql_rows_hpp)
int main() {
  sb::sql::Rows rows;  // empty and closed
  std::int64_t n = 0;
  // Tries move construction, and move assignment below; only `again` is examined afterwards.
  const sb::sql::Rows moved = std::move(rows);
  sb::sql::Rows again;
  again = sb::sql::Rows();
  // Closed rows give no row and a Scan error, yet Err reports nothing and closing again succeeds.
  return !again.Next() && again.Scan(&n).error() == sb::sql::ErrRowsClosed && !again.Err() && again.Close() &&
                 !again.Columns()
             ? 0
             : 1;
}
#elif defined(SQLBRIDGE_USE_sql_stmt_hpp)
int main() {
  sb::sql::Stmt st;  // closed
  std::int64_t n = 0;
  // QueryRow returns no error itself; it is held until Scan. Closing a closed statement succeeds.
  return st.Exec(1).error() == sb::sql::ErrStmtClosed && st.QueryRow().Scan(&n).error() == sb::sql::ErrStmtClosed &&
                 st.Close()
             ? 0
             : 1;
}
#elif defined(SQLBRIDGE_USE_sql_text_ops_hpp)
// A handle of its own over TextOps: Exec answers the argument count, Query fails.
struct Echo : sb::sql::detail::TextOps<Echo> {
  // TextOps packs the arguments of Exec into driver values and calls down to this method, so
  // Exec("x", 1, "two") arrives with two and answers 2.
  std::expected<sb::sql::Result, sb::base::error> execValues(std::string_view,
                                                             std::span<const sb::sql::driver::Value> args) {
    return sb::sql::Result(sb::sql::driver::Result(static_cast<std::int64_t>(args.size()), 0));
  }
  std::expected<sb::sql::Rows, sb::base::error> queryValues(std::string_view, std::span<const sb::sql::driver::Value>) {
    return sb::base::Fail(sb::sql::ErrNoMemory);
  }
};
int main() {
  Echo e;
  std::int64_t n = 0;
  auto r = e.Exec("x", 1, "two");
  return r && r->LastInsertId().value_or(0) == 2 && e.QueryRow("y").Scan(&n).error() == sb::sql::ErrNoMemory ? 0 : 1;
}
#elif defined(SQLBRIDGE_USE_sql_tx_hpp)
int main() {
  sb::sql::Tx tx;  // ended
  // An ended transaction refuses both ways of ending it with ErrTxDone, and it neither prepares
  // nor executes.
  return tx.Commit().error() == sb::sql::ErrTxDone && tx.Rollback().error() == sb::sql::ErrTxDone &&
                 !tx.Prepare("SELECT 1") && !tx.Exec("SELECT 1")
             ? 0
             : 1;
}
#elif defined(SQLBRIDGE_USE_sql_db_hpp)
int main() {
  auto db = sb::sql::Open("sqlite3", ":memory:");
  if (!db) return 1;
  auto tx = db->Begin();
  if (!tx || !tx->Exec("CREATE TABLE t (x)")) return 1;
  // Prepared on the transaction, as the table is not committed yet. The statement is closed before
  // the commit.
  auto ins = tx->Prepare("INSERT INTO t VALUES (?)");
  if (!ins || !ins->Exec(3) || !ins->Close() || !tx->Commit()) return 1;
  auto rows = db->Query("SELECT x FROM t");
  std::int64_t x = 0;
  if (!rows || !rows->Next() || !rows->Scan(&x) || x != 3 || !rows->Close()) return 1;
  // Exec after Close must report the closed handle rather than reopen it.
  return db->Close() && db->Exec("SELECT 1").error() == sb::sql::ErrDBClosed ? 0 : 1;
}
#elif defined(SQLBRIDGE_USE_sql_driver_hpp)
int main() {
  // The arguments are the last insert id, then the rows affected.
  sb::sql::driver::Result r(4, 2);
  return r.LastInsertId().value_or(0) == 4 && sb::sql::driver::EndOfData != sb::sql::driver::ErrSkip ? 0 : 1;
}
#elif defined(SQLBRIDGE_USE_sql_registry_hpp)
// An unknown name gives null rather than an error.
int main() { return sb::sql::LookupDriver("sqlite3") != nullptr && !sb::sql::LookupDriver("none") ? 0 : 1; }
#elif defined(SQLBRIDGE_USE_sql_sql_hpp)
int main() {
  auto db = sb::sql::Open("sqlite3", ":memory:");
  if (!db) return 1;
  // A copy shares the same database: the table made through one handle is visible through the
  // other, and closing one closes both.
  sb::sql::DB copy = *db;
  if (!copy.Exec("CREATE TABLE t (x)") || !db->Exec("INSERT INTO t VALUES (?)", 1.5)) return 1;
  double x = 0;
  if (!db->QueryRow("SELECT x FROM t").Scan(&x) || x != 1.5) return 1;
  return copy.Close() && db->Exec("SELECT 1").error() == sb::sql::ErrDBClosed ? 0 : 1;
}
#elif defined(SQLBRIDGE_DETAIL_HEADER)
// main without a return statement exits with 0, so compiling and linking is the whole test.
int main() {}
#else
#error "no use of this header in tests/consumer/headers/uses.cpp: add one"
#endif
