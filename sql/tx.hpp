// Transactions: Tx, made by DB::Begin.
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

namespace sqlbridge::sql {

// A transaction: holds one connection from Begin until Commit or Rollback.
// Ending it closes its open Rows and its prepared statements first. A Tx
// destroyed while still open is rolled back.

class Tx : public detail::TextOps<Tx> {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& o) noexcept;
  ~Tx();

  // Exec, Query and QueryRow (from TextOps) run on the transaction's connection.

  // A statement bound to this transaction's connection.
  [[nodiscard]] std::expected<Stmt, base::error> Prepare(std::string_view query);

  // End the transaction and give the connection back; a second call fails
  // with ErrTxDone. A failed Commit ends it as well and returns the commit's
  // error: the transaction is rolled back, or, when that fails too, the
  // connection is closed rather than given back.
  [[nodiscard]] base::Status Commit();
  [[nodiscard]] base::Status Rollback();

 private:
  friend struct detail::Access;
  explicit Tx(std::shared_ptr<detail::TxState> st) noexcept : st_(std::move(st)) {}

  [[nodiscard]] std::expected<Result, base::error> execValues(std::string_view query,
                                                              std::span<const driver::Value> args);
  [[nodiscard]] std::expected<Rows, base::error> queryValues(std::string_view query,
                                                             std::span<const driver::Value> args);
  [[nodiscard]] base::Status end(bool commit);

  std::shared_ptr<detail::TxState> st_;
};

}  // namespace sqlbridge::sql
