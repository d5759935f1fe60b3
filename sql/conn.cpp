// Running statement text and prepared statements on a held connection, with
// the fallback from the connection's direct Exec / Query to a statement
// prepared for the call.
#include <sqlbridge/sql/conn.hpp>

#include <cinttypes>

namespace sqlbridge::sql::detail {

using driver::Value;

namespace {
// A driver's Query that succeeded without rows.
constexpr char kNoRows[] = "sql: driver gave no rows";
}  // namespace

// A negative `want` returns the empty error before the cast, which would otherwise turn -1 into a
// huge count. With `want` 2 and `n` 3 the text reads "expected 2 arguments, got 3".
base::error checkArgCount(std::int64_t want, std::size_t n) {
  if (want >= 0 && static_cast<std::uint64_t>(want) != n) {
    return base::Errorf("sql: expected %" PRId64 " arguments, got %zu", want, n);
  }
  return {};
}

base::Status closeConn(Conn& dc) {
  for (auto& entry : dc.stmts) (void)entry.second->Close();
  for (auto& si : dc.toClose) (void)si->Close();
  // Drops these references while the connection is still open; failures from closing statements
  // are discarded, and only the connection's own status is returned.
  dc.stmts.clear();
  dc.toClose.clear();
  return dc.ci->Close();
}

std::expected<std::shared_ptr<driver::Stmt>, base::error> prepareOn(Conn& dc, std::string_view query) {
  auto si = dc.ci->Prepare(query);
  if (!si) return base::Fail(std::move(si.error()));
  // A null statement becomes a failure here, so callers can dereference the result once they have
  // tested for success.
  if (!*si) return base::Fail(base::New("sql: driver gave no statement"));
  return si;
}

std::expected<std::unique_ptr<driver::Rows>, base::error> queryStmt(driver::Stmt& si, std::span<const Value> args) {
  if (base::error e = checkArgCount(si.NumInput(), args.size())) return base::Fail(std::move(e));
  auto r = si.Query(args);
  if (r && !*r) return base::Fail(base::New(kNoRows));
  return r;
}

std::expected<driver::Result, base::error> execOn(Conn& dc, std::string_view query, std::span<const Value> args) {
  if (dc.execer != nullptr) {
    auto r = dc.execer->Exec(query, args);
    // Only ErrSkip falls through to preparing; any other failure is final, so the text is not run
    // a second time. The argument count is checked only on the prepared path.
    if (r || r.error() != driver::ErrSkip) return r;
  }
  auto si = prepareOn(dc, query);
  if (!si) return base::Fail(std::move(si.error()));
  auto r = execStmt(**si, args);
  (void)(*si)->Close();  // the execution's outcome is what counts
  return r;
}

std::expected<QueryOut, base::error> queryOn(Conn& dc, std::string_view query, std::span<const Value> args) {
  if (dc.queryer != nullptr) {
    auto r = dc.queryer->Query(query, args);
    if (r) {
      if (!*r) return base::Fail(base::New(kNoRows));
      // The null `stmt` means there is no statement to close with these rows.
      return QueryOut{std::move(*r), nullptr};
    }
    if (r.error() != driver::ErrSkip) return base::Fail(std::move(r.error()));
  }
  auto si = prepareOn(dc, query);
  if (!si) return base::Fail(std::move(si.error()));
  auto r = queryStmt(**si, args);
  if (!r) {
    (void)(*si)->Close();
    return base::Fail(std::move(r.error()));
  }
  // The statement stays open because its rows are still to be read; closing it passes to the
  // caller.
  return QueryOut{std::move(*r), std::move(*si)};
}

}  // namespace sqlbridge::sql::detail
