// Statement strings run directly on a connection, and transactions.
//
// Exec without arguments hands the whole string to the engine in one call.
// Exec with arguments prepares and runs the statements one by one, taking
// their arguments from the front of the list. Query prepares and binds every
// statement of the string but steps only the last one, through the cursor it
// returns; the earlier ones are finalized unrun. Neither answers ErrSkip.
//
// A transaction lives in the engine: Begin runs the connection's txlock
// statement, Commit and Rollback run "COMMIT" and "ROLLBACK".
#include <sqlite3.h>

#include <sqlbridge/sqlite3.hpp>
#include <sqlbridge/sqlite3_detail.hpp>

namespace sqlbridge::sqlite {

namespace {

// One engine call for the text, then the connection's rowid and change count,
// read before anything else can run on the connection.
int _sqlite3_exec(sqlite3* db, const char* pcmd, long long* rowid, long long* changes) {
  int rv = sqlite3_exec(db, pcmd, nullptr, nullptr, nullptr);
  *rowid = static_cast<long long>(sqlite3_last_insert_rowid(db));
  *changes = static_cast<long long>(sqlite3_changes(db));
  return rv;
}

[[nodiscard]] base::error notEnoughArgs(std::int64_t want, size_t got) {
  return base::Errorf("Not enough args to execute query. Expected %lld, got %zu.", static_cast<long long>(want), got);
}

}  // namespace

// NOLINTNEXTLINE(readability-make-member-function-const): runs statements on the connection
std::expected<SQLiteResult, base::error> SQLiteConn::exec(std::string_view cmd) {
  return detail::contained([&]() -> std::expected<SQLiteResult, base::error> {
    if (db == nullptr) return base::Fail(detail::kMisuse);
    // The engine reads the copy up to its first NUL byte.
    std::string copy(cmd);
    long long rowid = 0;
    long long changes = 0;
    int rc = _sqlite3_exec(db, copy.c_str(), &rowid, &changes);
    if (rc != SQLITE_OK) return base::Fail(lastFailure());
    return SQLiteResult(static_cast<std::int64_t>(rowid), static_cast<std::int64_t>(changes));
  });
}

std::expected<SQLiteConn::Part, base::error> SQLiteConn::nextPart(std::string_view text, std::span<const Value>& rest) {
  auto prepared = prepare(text);
  if (!prepared) return base::Fail(prepared.error());
  Part part{std::move(*prepared), {}};
  // A statement without SQL has no parameters: it takes nothing.
  const std::int64_t n = part.s->NumInput();
  // On this path the statement is left to its automatic release, which runs
  // when `part` goes out of scope.
  if (static_cast<std::int64_t>(rest.size()) < n) return base::Fail(notEnoughArgs(n, rest.size()));
  part.args = rest.first(static_cast<size_t>(n));
  rest = rest.subspan(static_cast<size_t>(n));
  return part;
}

std::expected<sql::driver::Result, base::error> SQLiteConn::Exec(std::string_view query, std::span<const Value> args) {
  if (args.empty()) {
    auto r = exec(query);
    if (!r) return base::Fail(r.error());
    return *r;
  }
  return detail::contained([&]() -> std::expected<sql::driver::Result, base::error> {
    std::span<const Value> rest = args;
    std::string current(query);
    // The result of the last statement that ran. A string whose last part
    // holds no statement still answers with it, or with an empty result when
    // nothing ran at all, so that its LastInsertId and RowsAffected do not fail.
    sql::driver::Result last;
    for (;;) {
      auto part = nextPart(current, rest);
      if (!part) return base::Fail(part.error());
      SQLiteStmt& s = *part->s;
      if (s.s != nullptr) {  // a part without SQL runs nothing
        auto r = s.Exec(part->args);
        if (!r) {
          (void)s.Close();  // the execution's failure is what counts
          return base::Fail(r.error());
        }
        last = *r;
      }
      std::string tail = std::move(s.t);
      (void)s.Close();  // it has run: its close changes nothing that counts
      if (tail.empty()) return last;
      current = std::move(tail);
    }
  });
}

std::expected<std::unique_ptr<sql::driver::Rows>, base::error> SQLiteConn::Query(std::string_view query,
                                                                                 std::span<const Value> args) {
  return detail::contained([&]() -> std::expected<std::unique_ptr<sql::driver::Rows>, base::error> {
    std::span<const Value> rest = args;
    std::string current(query);
    for (;;) {
      auto part = nextPart(current, rest);
      if (!part) return base::Fail(part.error());
      SQLiteStmt& s = *part->s;
      s.cls = true;  // the cursor owns the statement
      auto rows = s.Query(part->args);
      if (!rows) {
        (void)s.Close();  // the query's failure is what counts
        return base::Fail(rows.error());
      }
      if (s.t.empty()) return std::move(*rows);
      // Not the last statement: finalize it unrun (closing the cursor closes
      // the statement, whose own close then does nothing).
      std::string tail = std::move(s.t);
      (void)(*rows)->Close();
      (void)s.Close();
      current = std::move(tail);
    }
  });
}

std::expected<std::unique_ptr<sql::driver::Tx>, base::error> SQLiteConn::Begin() {
  return detail::contained([&]() -> std::expected<std::unique_ptr<sql::driver::Tx>, base::error> {
    std::shared_ptr<SQLiteConn> self = weak_from_this().lock();
    if (!self) return base::Fail(detail::kConnNotShared);
    // Made first, so that nothing can fail once the transaction has begun.
    auto tx = std::make_unique<SQLiteTx>(std::move(self));
    if (auto r = exec(txlock); !r) return base::Fail(r.error());
    return tx;
  });
}

bool SQLiteConn::AutoCommit() const {
  // A closed connection has no transaction open.
  if (db == nullptr) return true;
  return sqlite3_get_autocommit(db) != 0;
}

base::Status SQLiteTx::Commit() {
  // A COMMIT that fails busy leaves the engine's transaction open, so that a
  // caller holding this transaction can wait and commit again; ending it in
  // that case is the access layer's business.
  if (auto r = c->exec("COMMIT"); !r) return base::Fail(r.error());
  return {};
}

base::Status SQLiteTx::Rollback() {
  if (auto r = c->exec("ROLLBACK"); !r) return base::Fail(r.error());
  return {};
}

}  // namespace sqlbridge::sqlite
