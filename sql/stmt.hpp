// Prepared statements: Stmt, made by DB::Prepare (prepared again on each
// connection it runs on) or by Tx::Prepare (bound to the transaction's
// connection).
#pragma once

#include <memory>
#include <span>
#include <utility>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/sql/access.hpp>
#include <sqlbridge/sql/driver.hpp>
#include <sqlbridge/sql/rows.hpp>

namespace sqlbridge::sql {

// ---------------------------------------------------------------------------
// A prepared statement. Used by one thread at a time.

class Stmt {
 public:
  Stmt() noexcept;  // a closed statement
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();  // closes

  // Runs the statement with `args` (converted as for DB::Exec). The driver's
  // parameter count must match the number of arguments.
  template <class... A>
  [[nodiscard]] std::expected<Result, base::error> Exec(const A&... args);
  template <class... A>
  [[nodiscard]] std::expected<Rows, base::error> Query(const A&... args);
  template <class... A>
  [[nodiscard]] Row QueryRow(const A&... args) {
    return detail::Access::row(Query(args...));
  }

  // Closes the statement on every connection it was prepared on (on a busy
  // connection, when that connection is given back). Repeatable.
  [[nodiscard]] base::Status Close();

 private:
  friend struct detail::Access;
  explicit Stmt(std::unique_ptr<detail::StmtState> st) noexcept;

  [[nodiscard]] std::expected<Result, base::error> execValues(std::span<const driver::Value> args);
  [[nodiscard]] std::expected<Rows, base::error> queryValues(std::span<const driver::Value> args);

  std::unique_ptr<detail::StmtState> st_;  // null once closed
};

template <class... A>
std::expected<Result, base::error> Stmt::Exec(const A&... args) {
  if (base::error e = detail::CheckArgs(args...)) return base::Fail(std::move(e));
  const detail::ArgValues<A...> vals(args...);
  return execValues(vals.values());
}

template <class... A>
std::expected<Rows, base::error> Stmt::Query(const A&... args) {
  if (base::error e = detail::CheckArgs(args...)) return base::Fail(std::move(e));
  const detail::ArgValues<A...> vals(args...);
  return queryValues(vals.values());
}

}  // namespace sqlbridge::sql
