// The statement-text operations (Exec, Query, QueryRow) that DB and Tx share.
#pragma once

#include <string_view>
#include <utility>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/sql/access.hpp>
#include <sqlbridge/sql/rows.hpp>

namespace sqlbridge::sql {
namespace detail {

// The statement-text operations that DB and Tx share: the arguments are
// converted into driver values on the stack (views of the arguments), then
// handed to Self's execValues / queryValues, which decide where the statement
// runs.
template <class Self>
class TextOps {
 public:
  // Runs a statement that returns no rows. Arguments are ordinary C++ values:
  // integers of every width (unsigned ones above INT64_MAX are an error), bool,
  // float, double, std::string, std::string_view, const char* (null is NULL),
  // std::vector<uint8_t>, driver::RawBytes, base::Time, std::nullopt,
  // std::optional<T> (empty is NULL) and driver::Value.
  template <class... A>
  [[nodiscard]] std::expected<Result, base::error> Exec(std::string_view query, const A&... args) {
    if (base::error e = CheckArgs(args...)) return base::Fail(std::move(e));
    const ArgValues<A...> vals(args...);
    return Access::execValues(static_cast<Self&>(*this), query, vals.values());
  }
  // Runs a query; the connection stays with the Rows until they are closed
  // (DB), or with the transaction (Tx).
  template <class... A>
  [[nodiscard]] std::expected<Rows, base::error> Query(std::string_view query, const A&... args) {
    if (base::error e = CheckArgs(args...)) return base::Fail(std::move(e));
    const ArgValues<A...> vals(args...);
    return Access::queryValues(static_cast<Self&>(*this), query, vals.values());
  }
  // Runs a query for one row; see Row.
  template <class... A>
  [[nodiscard]] Row QueryRow(std::string_view query, const A&... args) {
    return Access::row(Query(query, args...));
  }
};

}  // namespace detail

}  // namespace sqlbridge::sql
