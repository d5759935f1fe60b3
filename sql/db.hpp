// The database handle: DB, made by sql::Open over a registered driver, with
// its pool of connections.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/sql/access.hpp>
#include <sqlbridge/sql/driver.hpp>
#include <sqlbridge/sql/rows.hpp>
#include <sqlbridge/sql/stmt.hpp>
#include <sqlbridge/sql/text_ops.hpp>
#include <sqlbridge/sql/tx.hpp>

namespace sqlbridge::sql {

// Opens a database handle over the driver registered as `driverName`; `dsn` is
// handed to the driver's Open whenever a connection is needed. Runs no driver
// code. Fails only for an unknown driver name.
[[nodiscard]] std::expected<DB, base::error> Open(std::string_view driverName, std::string_view dsn);

// A database handle: a driver, a data-source name and a pool of connections.
// Thread-safe. Made by sql::Open; a copy is another handle on the same pool,
// and closing one closes them all. The pool lives as long as any handle or
// anything made from one (Rows, Stmt, Tx); when the last of them is gone it
// closes its idle connections, as Close does.
class DB : public detail::TextOps<DB> {
 public:
  DB() noexcept = default;  // no pool: every operation fails with ErrDBClosed
  DB(const DB&) noexcept = default;
  DB(DB&&) noexcept = default;  // leaves `o` without a pool
  DB& operator=(const DB&) noexcept = default;
  DB& operator=(DB&&) noexcept = default;
  ~DB() = default;

  // Exec, Query and QueryRow (from TextOps) run on a pooled connection.

  // A statement prepared on each connection it runs on. Preparing checks the
  // text once, on a pooled connection.
  [[nodiscard]] std::expected<Stmt, base::error> Prepare(std::string_view query);

  // Starts a transaction on a connection of its own.
  [[nodiscard]] std::expected<Tx, base::error> Begin();

  // Closes every idle connection and fails every later operation with
  // ErrDBClosed; connections in use are closed when given back. Returns the
  // first failure of closing a connection. Repeatable.
  [[nodiscard]] base::Status Close();

 private:
  friend struct detail::Access;
  explicit DB(std::shared_ptr<detail::Pool> pool) noexcept : pool_(std::move(pool)) {}

  [[nodiscard]] std::expected<Result, base::error> execValues(std::string_view query,
                                                              std::span<const driver::Value> args);
  [[nodiscard]] std::expected<Rows, base::error> queryValues(std::string_view query,
                                                             std::span<const driver::Value> args);

  std::shared_ptr<detail::Pool> pool_;  // null: default-made or moved from
};

}  // namespace sqlbridge::sql
