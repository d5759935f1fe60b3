// Internal to the access layer (not installed): one connection of a pool, and
// the operations that run statement text or a prepared statement on a
// connection that the caller holds. Relies on the driver contract
// (sql/driver.hpp) and on the caller holding the connection alone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/sql/driver.hpp>
#include <sqlbridge/sql/sql.hpp>

namespace sqlbridge::sql::detail {

// One connection of a DB's pool.
struct Conn {
  std::shared_ptr<driver::Conn> ci;
  driver::Execer* execer = nullptr;  // the optional capabilities, probed once at open
  driver::Queryer* queryer = nullptr;
  // The fields below are guarded by the DB's mutex.
  bool inUse = false;
  // Driver statements prepared here for pool-mode Stmts, by Stmt key.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<driver::Stmt>>> stmts;
  // Statements whose Stmt was closed while this connection was in use; closed
  // when it is given back.
  std::vector<std::shared_ptr<driver::Stmt>> toClose;
};

inline bool isBadConn(const base::error& e) { return e == driver::ErrBadConn; }

// Runs `f`, which returns a std::expected, and turns an exception escaping
// it into the access layer's failure for it (CurrentError).
template <class F>
std::invoke_result_t<F&> Guard(F&& f) noexcept {
  return base::Contain(std::forward<F>(f), CurrentError);
}

// Closes a connection that has left the pool for good: its statements first.
[[nodiscard]] base::Status closeConn(Conn& dc);

[[nodiscard]] std::expected<std::shared_ptr<driver::Stmt>, base::error> prepareOn(Conn& dc, std::string_view query);

// The failure for `n` arguments to a statement that takes `want` (a negative
// count means the driver does not know it, and any number goes); none when
// they match.
[[nodiscard]] base::error checkArgCount(std::int64_t want, std::size_t n);

// Run a driver statement after checking its parameter count against `args`.
// Inline: it is on the path of every execution of a prepared statement.
[[nodiscard]] inline std::expected<driver::Result, base::error> execStmt(driver::Stmt& si,
                                                                         std::span<const driver::Value> args) {
  const std::int64_t want = si.NumInput();
  if (want >= 0 && static_cast<std::uint64_t>(want) != args.size()) [[unlikely]] {
    return base::Fail(checkArgCount(want, args.size()));
  }
  return si.Exec(args);
}
[[nodiscard]] std::expected<std::unique_ptr<driver::Rows>, base::error> queryStmt(driver::Stmt& si,
                                                                                  std::span<const driver::Value> args);

// Statement text on a connection: the connection's own Exec / Query when it
// has one, else (or when it answers ErrSkip) a statement prepared for the call.
[[nodiscard]] std::expected<driver::Result, base::error> execOn(Conn& dc, std::string_view query,
                                                                std::span<const driver::Value> args);

struct QueryOut {
  std::unique_ptr<driver::Rows> rows;
  std::shared_ptr<driver::Stmt> stmt;  // made for this query: closed with the rows
};
[[nodiscard]] std::expected<QueryOut, base::error> queryOn(Conn& dc, std::string_view query,
                                                           std::span<const driver::Value> args);

}  // namespace sqlbridge::sql::detail
