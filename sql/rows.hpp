// Result sets: Rows, which steps through the rows of a query and copies each
// into typed variables (Scan), and Row, the outcome of a single-row query.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/sql/access.hpp>
#include <sqlbridge/sql/convert.hpp>
#include <sqlbridge/sql/driver.hpp>

namespace sqlbridge::sql {
namespace detail {

// Where and why a Scan stopped; plain data, so that the success path builds
// no error value.
struct ScanFailure {
  std::size_t index = 0;
  const char* dest = nullptr;  // the destination's type name; null: no failure
  convert::Outcome why = convert::Outcome::kOk;
  bool nullDest = false;  // the destination pointer was null
};

// The part of a result set's state that the inline Rows::Scan reads: the
// current row. Part of the whole state (RowsCore, sql/pool.hpp), which lives
// on the heap, so that its address stays put while the Rows handle moves.
struct RowBuffer {
  std::vector<driver::Value> values;  // one slot per column, handed to every driver Next
  bool hasRow = false;                // the slots hold a row that Scan may read
};

}  // namespace detail

// ---------------------------------------------------------------------------
// A result set. Next advances to a row, Scan copies it into variables. The
// connection goes back to the pool when the rows are closed: by Close, by the
// destructor, or by Next when the driver reports the end of data or an error.

class Rows {
 public:
  Rows() noexcept = default;  // an empty, closed result set
  Rows(Rows&& o) noexcept : core_(std::move(o.core_)), row_(std::exchange(o.row_, nullptr)) {}
  Rows& operator=(Rows&& o) noexcept;
  ~Rows();  // closes the state (when a driver call on it runs: once that returns)

  // Advances to the next row. False at the end of data and after an error
  // (see Err); either way the rows are closed then.
  bool Next();

  // Copies the current row's columns, in order, into the destinations:
  // integers of any width, bool, float, double, std::string,
  // std::vector<uint8_t>, base::Time, driver::Value, driver::RawBytes, or
  // std::optional of these (which alone take NULL). A time point goes into a
  // std::string as RFC 3339 text with nanoseconds and its offset
  // ("2006-01-02T15:04:05.999999999+07:00", "Z" for UTC). A value that does not fit
  // its destination is an error naming the column; destinations before it
  // are filled, it and those after keep their values. A RawBytes destination
  // views bytes that stay valid only until the next Next or Close; from the
  // following row on the driver is asked to hand that column out without a copy.
  template <class... D>
  [[nodiscard]] base::Status Scan(D*... dest);

  // The error that ended the iteration, or none (end of data is none).
  [[nodiscard]] base::error Err() const;

  // Closes the rows and gives the connection back. Repeatable.
  [[nodiscard]] base::Status Close();

  // The result's column names. Fails once the rows are closed.
  [[nodiscard]] std::expected<std::vector<std::string>, base::error> Columns() const;

 private:
  friend struct detail::Access;
  template <class... D, std::size_t... I>
  [[nodiscard]] base::Status scanAll(std::index_sequence<I...>, D*... dest);
  // The slow paths of Scan, out of line.
  void markRaw(std::size_t i);
  [[nodiscard]] base::error scanCheck(std::size_t n) const;
  [[nodiscard]] base::error scanError(const detail::ScanFailure& f) const;

  std::unique_ptr<detail::RowsCore, detail::DropRows> core_;  // null: empty, or moved from
  detail::RowBuffer* row_ = nullptr;                          // core_'s current row; null with core_
};

// ---------------------------------------------------------------------------
// The outcome of a single-row query. Scan reads the first row and closes the
// result set; any earlier failure (opening a connection, preparing, the first
// step) is reported by Scan, as is a missing row (ErrNoRows). Scan works once.

class Row {
 public:
  Row(Row&&) noexcept;
  Row& operator=(Row&&) noexcept;
  ~Row();

  template <class... D>
  [[nodiscard]] base::Status Scan(D*... dest);

 private:
  friend struct detail::Access;
  explicit Row(std::expected<Rows, base::error> r);

  // Hands the result set over to `rows` (so that a second Scan finds none)
  // and moves it to its first row; the failure for Scan to report otherwise.
  [[nodiscard]] base::error first(Rows& rows);

  base::error err_;
  Rows rows_;
};

template <class... D, std::size_t... I>
base::Status Rows::scanAll(std::index_sequence<I...>, D*... dest) {
  if constexpr ((convert::kWantsRaw<D> || ...)) {
    ((convert::kWantsRaw<D> ? markRaw(I) : void()), ...);
  }
  // Destination by destination, in order, until one fails.
  const driver::Value* v = row_->values.data();
  convert::Outcome o = convert::Outcome::kOk;
  std::size_t at = 0;
  const bool ok =
      (((dest != nullptr && (o = convert::Assign(v[I], *dest)) == convert::Outcome::kOk) || (at = I, false)) && ...);
  if (ok) [[likely]]
    return {};
  detail::ScanFailure f;
  ((I == at ? (void)(f = {I, convert::ScanDest<D>::kName, o, dest == nullptr}) : void()), ...);
  return base::Fail(scanError(f));
}
template <class... D>
base::Status Rows::Scan(D*... dest) {
  static_assert((!std::is_const_v<D> && ...), "sql: Scan destinations must be pointers to non-const");
  // The copies into the destinations may fail to allocate.
  try {
    const detail::RowBuffer* c = row_;
    // One test on the usual path; scanCheck says what is wrong otherwise.
    if (c == nullptr || !c->hasRow || c->values.size() != sizeof...(D)) [[unlikely]] {
      return base::Fail(scanCheck(sizeof...(D)));
    }
    return scanAll(std::index_sequence_for<D...>{}, dest...);
  } catch (...) {
    return base::Fail(detail::CurrentError());
  }
}

template <class... D>
base::Status Row::Scan(D*... dest) {
  static_assert((!convert::kWantsRaw<D> && ...),
                "sql: RawBytes is no Row::Scan destination: the row's bytes are gone when Scan returns");
  Rows rows;
  if (base::error e = first(rows)) return base::Fail(std::move(e));
  base::Status st = rows.Scan(dest...);
  base::Status cl = rows.Close();
  if (!st) return st;
  return cl;
}

}  // namespace sqlbridge::sql
