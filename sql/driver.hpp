// The contract between the generic SQL access layer and a database driver.
//
// A driver implements Driver, Conn, Stmt, Rows and Tx, and answers an
// execution with a Result value. Execer and Queryer are optional capabilities
// of a Conn that the access layer probes for with dynamic_cast. All operations
// report failure through base::error values; nothing is thrown across this
// boundary, an allocation failure included.
//
// Arguments: text and bytes arrive as views of the caller's data (RawBytes,
// std::string_view) that are valid only for the duration of the call; a
// driver copies what it keeps beyond it.
//
// Ownership: connections and statements are shared (a statement keeps its
// connection alive); Rows and Tx are owned by their caller.
// Thread safety: the access layer hands a connection, with its statements and
// rows, to one caller at a time; drivers need no locks of their own for that.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/base/time.hpp>

namespace sqlbridge::sql::driver {

using Bytes = std::vector<std::uint8_t>;

// A byte sequence whose bytes may still belong to the driver: valid only until
// the next call on the statement that produced it. A client puts an (empty)
// RawBytes into a destination slot to ask for a view instead of a copy. As an
// argument it views the caller's bytes for the duration of the call.
using RawBytes = std::span<const std::uint8_t>;

// The driver value: null, 64-bit integer, 64-bit float, boolean, byte
// sequence, text or time point. RawBytes and std::string_view are the viewing
// forms of a byte sequence and of a text; the access layer hands arguments to
// the driver in these forms, and drivers hand rows out in the owning ones.
using Value = std::variant<std::monostate, std::int64_t, double, bool, Bytes, std::string, base::Time, RawBytes,
                           std::string_view>;

// Sentinels, compared by identity (operator== on base::error).
extern const base::error ErrSkip;     // the driver asks the layer to take the fallback path
extern const base::error ErrBadConn;  // the connection is unusable; the layer retries on another
extern const base::error EndOfData;   // no further row (the end-of-data signal; EOF is a C macro)

// The outcome of an execution: the last insert id and the number of rows
// affected. A plain value, so that executing allocates nothing for it.
class Result {
 public:
  Result() noexcept = default;  // 0 and 0
  Result(std::int64_t lastInsertId, std::int64_t rowsAffected) noexcept : id_(lastInsertId), n_(rowsAffected) {}

  [[nodiscard]] std::expected<std::int64_t, base::error> LastInsertId() const { return id_; }
  [[nodiscard]] std::expected<std::int64_t, base::error> RowsAffected() const { return n_; }

 private:
  std::int64_t id_ = 0;
  std::int64_t n_ = 0;
};

class Rows {
 public:
  virtual ~Rows() = default;
  [[nodiscard]] virtual base::Status Close() = 0;
  // The result's column names, in column order.
  virtual const std::vector<std::string>& Columns() = 0;
  // Fills `dest` (one slot per column, holding the previous row) with the next
  // row. Fails with EndOfData when there is no further row.
  [[nodiscard]] virtual base::Status Next(std::span<Value> dest) = 0;
};

class Stmt {
 public:
  virtual ~Stmt() = default;
  [[nodiscard]] virtual base::Status Close() = 0;
  [[nodiscard]] virtual std::expected<Result, base::error> Exec(std::span<const Value> args) = 0;
  // The number of parameters; the layer passes exactly that many values.
  virtual std::int64_t NumInput() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Rows>, base::error> Query(std::span<const Value> args) = 0;
};

class Tx {
 public:
  virtual ~Tx() = default;
  [[nodiscard]] virtual base::Status Commit() = 0;
  [[nodiscard]] virtual base::Status Rollback() = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Tx>, base::error> Begin() = 0;
  [[nodiscard]] virtual base::Status Close() = 0;
  [[nodiscard]] virtual std::expected<std::shared_ptr<Stmt>, base::error> Prepare(std::string_view query) = 0;
};

// Optional: a connection that executes statement text directly. Answering
// ErrSkip makes the layer fall back to Prepare + Stmt::Exec + Stmt::Close.
class Execer {
 public:
  virtual ~Execer() = default;
  [[nodiscard]] virtual std::expected<Result, base::error> Exec(std::string_view query,
                                                                std::span<const Value> args) = 0;
};

// Optional: a connection that queries statement text directly (ErrSkip as above).
class Queryer {
 public:
  virtual ~Queryer() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Rows>, base::error> Query(std::string_view query,
                                                                                std::span<const Value> args) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a connection from a data-source name. Called on the thread that needs it.
  [[nodiscard]] virtual std::expected<std::shared_ptr<Conn>, base::error> Open(std::string_view dsn) = 0;
};

}  // namespace sqlbridge::sql::driver
