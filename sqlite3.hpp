// The SQLite driver: the driver object, connections, prepared statements, row
// cursors, transactions and results, filling the access layer's contract
// (sql/driver.hpp). Engine failures are returned as base::error values that
// hold a sqlite::Error (error.hpp); the driver's own checks return plain errors.
// No operation throws: an allocation failure comes back as the engine's
// out-of-memory error.
//
// Lifetimes: a connection is shared by its statements, which keep it alive;
// a cursor keeps its statement alive. Each object that owns an engine handle
// releases it in a repeatable Close() or, when destroyed unclosed, in its
// destructor (the automatic release).
//
// Threads: a connection, with its statements and cursors, serves one caller at
// a time (the access layer guarantees this); the engine runs in serialized mode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/base/time.hpp>
#include <sqlbridge/detail/aggregate_thunk.hpp>
#include <sqlbridge/detail/thunk.hpp>
#include <sqlbridge/error.hpp>
#include <sqlbridge/host/host.hpp>
#include <sqlbridge/sql/driver.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlbridge::host {
class Value;
}

namespace sqlbridge::sqlite {

using sql::driver::Value;

struct functionInfo;
struct aggInfo;
class SQLiteConn;
class SQLiteStmt;
class SQLiteRows;
class SQLiteBackup;
class SQLiteResult;

// The layouts in which date/time text is written (entry 0) and read (all, in
// order). Clients may change the entries; the driver reads them at each call,
// so change them only while no statement runs.
extern std::vector<std::string> SQLiteTimestampFormats;

// ---------------------------------------------------------------------------
// Driver object

class SQLiteDriver final : public sql::driver::Driver {
 public:
  // Paths of extension libraries loaded into every new connection, in order.
  std::vector<std::string> Extensions;
  // Called with each new connection once it is configured; an error fails the open.
  std::function<base::Status(SQLiteConn&)> ConnectHook;

  // Opens a connection from a data-source name: a file name, a "file:" URI or
  // ":memory:", optionally followed by "?" and the options _loc, _busy_timeout
  // and _txlock. Reads Extensions and ConnectHook while it runs.
  [[nodiscard]] std::expected<std::shared_ptr<sql::driver::Conn>, base::error> Open(std::string_view dsn) override;
};

// ---------------------------------------------------------------------------
// Connection

class SQLiteConn final : public sql::driver::Conn,
                         public sql::driver::Execer,
                         public sql::driver::Queryer,
                         public std::enable_shared_from_this<SQLiteConn> {
 public:
  SQLiteConn(sqlite3* db, std::optional<base::Location> loc, std::string txlock);
  ~SQLiteConn() override;  // closes the connection when it is open
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  sqlite3* db = nullptr;                              // null after a successful Close
  std::optional<base::Location> loc;                  // zone for date/time results; none: no conversion
  std::string txlock;                                 // "BEGIN", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE"
  std::vector<std::shared_ptr<functionInfo>> funcs;   // registered scalar functions
  std::vector<std::shared_ptr<aggInfo>> aggregators;  // registered aggregates

  // Conn role.
  [[nodiscard]] std::expected<std::unique_ptr<sql::driver::Tx>, base::error> Begin() override;
  // Repeatable; a failure leaves the connection open. Ends every backup that
  // uses the connection first (see SQLiteBackup).
  [[nodiscard]] base::Status Close() override;
  [[nodiscard]] std::expected<std::shared_ptr<sql::driver::Stmt>, base::error> Prepare(std::string_view query) override;

  // Execer and Queryer roles; they never answer ErrSkip.
  [[nodiscard]] std::expected<sql::driver::Result, base::error> Exec(std::string_view query,
                                                                     std::span<const Value> args) override;
  [[nodiscard]] std::expected<std::unique_ptr<sql::driver::Rows>, base::error> Query(
      std::string_view query, std::span<const Value> args) override;

  // True while the connection is in the engine's autocommit mode.
  bool AutoCommit() const;

  // Starts an online backup into schema `dest` of this connection from schema
  // `src` of `conn`.
  [[nodiscard]] std::expected<std::unique_ptr<SQLiteBackup>, base::error> Backup(std::string_view dest,
                                                                                 SQLiteConn& conn,
                                                                                 std::string_view src);

  // --- Function bridge ---
  // (The templates below need detail/thunk.hpp and detail/aggregate_thunk.hpp;
  // the rest of the bridge is the library's own.)
  // Registers a host callable as the scalar SQL function `name` (read up to
  // its first NUL byte). It takes any number of parameters, the last one may
  // be host::Variadic<T>, and returns one value or std::tuple<value, error>
  // (error: a type satisfying the error contract, such as base::error).
  // Parameters: bool, the integer types, float, double, std::string,
  // std::vector<uint8_t>, host::Any; results: the same except host::Any.
  // `pure` marks it deterministic. On failure nothing is registered, except
  // when the engine refuses the creation: that returns the engine's error and
  // the record stays in `funcs`. A later registration of the same name and
  // argument count replaces the earlier one in the engine. A callable given
  // as itself is called through a thunk made for its signature; one given as
  // a host::Value, through a dynamic call (the same results and messages).
  [[nodiscard]] base::Status RegisterFunc(std::string_view name, const host::Value& impl, bool pure) {
    return base::Contain([&] { return registerFunc(name, impl, pure); }, registrationFailure);
  }
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, host::Value>)
  [[nodiscard]] base::Status RegisterFunc(std::string_view name, F&& impl, bool pure) {
    using Fn = std::decay_t<F>;
    return base::Contain(
        [&] {
          // A type without a thunk is refused: its description words why.
          if constexpr (detail::HasScalarThunk<Fn>()) {
            return registerFunc(name, detail::Own<Fn>(std::forward<F>(impl)), pure, detail::ScalarThunkFor<Fn>());
          } else {
            return registerFunc(name, host::Value::Of(std::forward<F>(impl)), pure);
          }
        },
        registrationFailure);
  }
  // Registers a constructor of aggregate state objects as the aggregate
  // `name`. The constructor takes nothing and returns the state (optionally
  // with an error): a std::unique_ptr<S> or std::shared_ptr<S> (owned by the
  // bridge until the group ends; a raw S* stays the caller's), or a
  // std::shared_ptr<I> of an abstract class I. The state's Step takes a row's
  // arguments and returns nothing or an error; its Done takes nothing and
  // returns the group's result (optionally with an error). The same rules as
  // for RegisterFunc hold otherwise.
  [[nodiscard]] base::Status RegisterAggregator(std::string_view name, const host::Value& impl, bool pure) {
    return base::Contain([&] { return registerAggregator(name, impl, pure); }, registrationFailure);
  }
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, host::Value>)
  [[nodiscard]] base::Status RegisterAggregator(std::string_view name, F&& impl, bool pure) {
    using Fn = std::decay_t<F>;
    return base::Contain(
        [&] {
          if constexpr (detail::HasAggregateThunk<Fn>()) {
            return registerAggregator(name, detail::Own<Fn>(std::forward<F>(impl)), pure,
                                      detail::AggregateThunkFor<Fn>());
          } else {
            return registerAggregator(name, host::Value::Of(std::forward<F>(impl)), pure);
          }
        },
        registrationFailure);
  }

  // --- Internal operations ---
  // Prepares the first statement of `query`.
  [[nodiscard]] std::expected<std::shared_ptr<SQLiteStmt>, base::error> prepare(std::string_view query);
  // Runs a whole statement string in one engine call.
  [[nodiscard]] std::expected<SQLiteResult, base::error> exec(std::string_view cmd);
  // The connection's most recent engine failure; never fails.
  Error lastError() const;
  // The most recent engine failure, as a failure value (the engine's
  // out-of-memory error when there is no memory to hold it).
  [[nodiscard]] base::error lastFailure() const noexcept;

  // Arms the automatic release (done by Open once the connection is complete).
  void arm() noexcept {
    if (state_ == State::kBuilding) state_ = State::kOpen;
  }

 private:
  friend class SQLiteBackup;
  // Finishes every backup that uses this connection, as source or as destination.
  void endBackups() noexcept;

  // The registrations, of a dynamic value (checked through its description)
  // or of a callable object with the thunk of its type (which registration
  // accepts; `fn` null: no function). They may throw std::bad_alloc; the
  // public calls contain it, and registrationFailure() makes the failure.
  [[nodiscard]] static base::error registrationFailure() noexcept;
  [[nodiscard]] base::Status registerFunc(std::string_view name, const host::Value& impl, bool pure);
  [[nodiscard]] base::Status registerFunc(std::string_view name, std::shared_ptr<void> fn, bool pure,
                                          const detail::ScalarThunk& thunk);
  [[nodiscard]] base::Status registerAggregator(std::string_view name, const host::Value& impl, bool pure);
  [[nodiscard]] base::Status registerAggregator(std::string_view name, std::shared_ptr<void> ctor, bool pure,
                                                const detail::AggregateThunk& thunk);

  // Exec with arguments and Query run a string's statements one by one. One
  // statement of such a string: `text` prepared (its first statement) and its
  // arguments, taken from the front of `rest`.
  struct Part {
    std::shared_ptr<SQLiteStmt> s;
    std::span<const Value> args;
  };
  [[nodiscard]] std::expected<Part, base::error> nextPart(std::string_view text, std::span<const Value>& rest);

  // The life of a connection:
  //   kBuilding --arm()--> kOpen --successful Close()--> kClosed
  //   kBuilding --successful Close()--> kClosed (Open gives up on it)
  // A failed Close leaves the state as it was. `db` is null exactly when closed.
  enum class State : unsigned char {
    kBuilding,  // Open is still configuring it; destroying it releases nothing
    kOpen,      // armed: destroying it closes it
    kClosed,    // the engine connection is released (or left to its last statement)
  };
  State state_ = State::kBuilding;
  std::vector<SQLiteBackup*> backups_;  // open backups using it; guarded as backup.cpp says
};

// ---------------------------------------------------------------------------
// Result: a plain value, handed to the access layer as a sql::driver::Result.

class SQLiteResult {
 public:
  SQLiteResult(std::int64_t id_, std::int64_t changes_) noexcept : id(id_), changes(changes_) {}
  std::int64_t id = 0;       // last insert rowid right after the execution
  std::int64_t changes = 0;  // change count right after the execution

  [[nodiscard]] std::expected<std::int64_t, base::error> LastInsertId() const { return id; }
  [[nodiscard]] std::expected<std::int64_t, base::error> RowsAffected() const { return changes; }
  operator sql::driver::Result() const noexcept { return {id, changes}; }
};

// ---------------------------------------------------------------------------
// Prepared statement

class SQLiteStmt final : public sql::driver::Stmt, public std::enable_shared_from_this<SQLiteStmt> {
 public:
  SQLiteStmt(std::shared_ptr<SQLiteConn> c, sqlite3_stmt* s, std::int64_t nv, std::vector<std::string> nn,
             std::string t);
  ~SQLiteStmt() override;  // runs Close when still open
  SQLiteStmt(const SQLiteStmt&) = delete;
  SQLiteStmt& operator=(const SQLiteStmt&) = delete;

  std::shared_ptr<SQLiteConn> c;  // the connection that prepared it
  sqlite3_stmt* s = nullptr;      // null when the text held no SQL, and once finalized
  std::int64_t nv = 0;            // parameter count (highest index)
  std::vector<std::string> nn;    // "$<digit>..." parameter names, by index
  std::string t;                  // the trimmed text after the first statement
  bool cls = false;               // a cursor made from it owns it

  // Set by the first Close, whatever it answered, and never cleared.
  [[nodiscard]] bool closed() const noexcept { return state_ >= State::kClosing; }

  // Stmt role. Close is repeatable; only the first call does anything.
  [[nodiscard]] base::Status Close() override;
  [[nodiscard]] std::expected<sql::driver::Result, base::error> Exec(std::span<const Value> args) override;
  std::int64_t NumInput() override { return nv; }
  [[nodiscard]] std::expected<std::unique_ptr<sql::driver::Rows>, base::error> Query(
      std::span<const Value> args) override;

  // Resets the statement and binds `args` (positional, or by "$<n>" names).
  [[nodiscard]] base::Status bind(std::span<const Value> args) noexcept;

  // Arms the automatic release (done by prepare once the statement is complete).
  void arm() noexcept {
    if (state_ == State::kNew) state_ = s != nullptr ? State::kOpen : State::kEmpty;
  }

 private:
  friend class SQLiteRows;
  // The life of a statement:
  //   kNew --arm()--> kOpen or kEmpty --Close()--> kClosed
  //   kOpen or kEmpty --Close() while a call on it runs--> kClosing --the call returns--> kClosed
  //   kNew --Close()--> kClosed
  // Whether a call on it is running is run_, in any state (a bind of an empty
  // statement and the finalize of Close make one too). The order counts:
  // closed() is every state from kClosing on.
  enum class State : unsigned char {
    kNew,      // made, automatic release not armed yet
    kOpen,     // holds its engine statement
    kEmpty,    // its text held no SQL: there is no engine statement
    kClosing,  // closed by host code while a call on it ran: finalized when that returns
    kClosed,   // Close has run: the engine statement is finalized
  };

  // An engine call on the statement that may run host code (sqlite3_detail.hpp).
  struct Run;

  [[nodiscard]] base::Status bindRunning(std::span<const Value> args, const Run& run) noexcept;
  // Finalizes the engine statement: the second half of Close.
  [[nodiscard]] base::Status finalize() noexcept;

  State state_ = State::kNew;
  Run* run_ = nullptr;  // the call on it that is running, or none
};

// ---------------------------------------------------------------------------
// Row cursor

class SQLiteRows final : public sql::driver::Rows {
 public:
  SQLiteRows(std::shared_ptr<SQLiteStmt> s, std::int64_t nc, bool cls);
  ~SQLiteRows() override;  // when destroyed inside its own Next, leaves the statement to that Next
  SQLiteRows(const SQLiteRows&) = delete;
  SQLiteRows& operator=(const SQLiteRows&) = delete;

  std::shared_ptr<SQLiteStmt> s;
  std::int64_t nc = 0;                 // number of result columns
  std::vector<std::string> cols;       // names, filled by the first Columns()
  std::vector<std::string> decltypes;  // lower-cased declared types, filled at the first row
                                       // (the field cannot be named decltype in C++)
  bool cls = false;                    // closing the cursor closes the statement

  [[nodiscard]] base::Status Close() override;
  const std::vector<std::string>& Columns() override;
  [[nodiscard]] base::Status Next(std::span<Value> dest) override;

 private:
  std::vector<unsigned char> kinds_;  // decoding kind per column, from decltypes
  base::error pending_;               // Columns could not allocate the names: Next reports it
};

// ---------------------------------------------------------------------------
// Transaction

class SQLiteTx final : public sql::driver::Tx {
 public:
  explicit SQLiteTx(std::shared_ptr<SQLiteConn> c_) : c(std::move(c_)) {}
  std::shared_ptr<SQLiteConn> c;

  [[nodiscard]] base::Status Commit() override;
  [[nodiscard]] base::Status Rollback() override;
};

}  // namespace sqlbridge::sqlite
