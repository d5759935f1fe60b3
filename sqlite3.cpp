// The driver object and the life of a connection: opening a configured engine
// connection from a data-source name, closing it, and the start-up step that
// registers a plain driver under "sqlite3". The registration lives in this
// file, beside SQLiteDriver::Open, so that any program that uses the driver
// links it in.
//
// A data-source name is an engine name optionally followed by "?" and URL
// query options (_loc, _busy_timeout, _txlock). A "file:" name goes to the
// engine whole, as a URI; any other name loses its option part first.
#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <sqlbridge/base/urlquery.hpp>
#include <sqlbridge/sql/registry.hpp>
#include <sqlbridge/sqlite3.hpp>
#include <sqlbridge/sqlite3_detail.hpp>

namespace sqlbridge::sqlite {
namespace {

// The engine's open call with URI names always allowed.
int _sqlite3_open_v2(const char* filename, sqlite3** ppDb, int flags, const char* zVfs) {
  return sqlite3_open_v2(filename, ppDb, flags | SQLITE_OPEN_URI, zVfs);
}

constexpr std::int64_t kDefaultBusyTimeoutMs = 5000;
// Read-write, create, full mutex (serialized mode); the wrapper adds URI names.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

// A decimal integer with an optional sign, the whole text, in the signed 64-bit
// range. Nothing else is accepted: no blanks, no base prefix, no digit separators.
constexpr char kInvalidSyntax[] = "invalid syntax";

[[nodiscard]] std::expected<std::int64_t, base::error> parseInt64(std::string_view s) {
  auto fail = [s](const char* why) { return base::Fail(base::New("parsing \"" + std::string(s) + "\": " + why)); };
  // from_chars takes a "-" but not a "+": drop a "+" and keep a "-".
  std::string_view number = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  std::string_view digits =
      !number.empty() && number.front() == '-' && number.data() == s.data() ? number.substr(1) : number;
  // The syntax is checked first, so that a bad text is never reported as a range error.
  if (digits.empty()) return fail(kInvalidSyntax);
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(kInvalidSyntax);
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || end != number.data() + number.size()) return fail(kInvalidSyntax);
  return v;
}

// The engine's message from a failed extension call: the message the engine
// handed out for it when there is one, else the connection's current message.
std::string extensionMessage(sqlite3* db, char* msg) {
  std::string text = msg ? std::string(msg) : std::string(sqlite3_errmsg(db));
  sqlite3_free(msg);
  return text;
}

// Switches extension loading on, loads every path in order (stopping at the
// first failure) and switches it off again. The first failure wins.
[[nodiscard]] base::Status loadExtensions(sqlite3* db, const std::vector<std::string>& paths) {
  if (sqlite3_enable_load_extension(db, 1) != SQLITE_OK) {
    return base::Fail(base::New(sqlite3_errmsg(db)));
  }
  base::error failed;
  for (const std::string& path : paths) {
    // The engine does not record a failed load as the connection's error, so
    // sqlite3_errmsg would say "not an error"; take the message it hands out.
    char* msg = nullptr;
    if (sqlite3_load_extension(db, path.c_str(), nullptr, &msg) != SQLITE_OK) {
      failed = base::New(extensionMessage(db, msg));
      break;
    }
    sqlite3_free(msg);
  }
  if (sqlite3_enable_load_extension(db, 0) != SQLITE_OK && !failed) {
    failed = base::New(sqlite3_errmsg(db));
  }
  if (failed) return base::Fail(failed);
  return {};
}

// The engine connection while Open builds it. Unless released, it is closed
// when Open returns: through the connection object once there is one, so that
// a hook that kept a reference sees a closed connection rather than a
// dangling handle, else directly.
struct PendingConn {
  sqlite3* db = nullptr;
  std::shared_ptr<SQLiteConn> conn;

  PendingConn() = default;
  PendingConn(const PendingConn&) = delete;
  PendingConn& operator=(const PendingConn&) = delete;
  ~PendingConn() {
    if (conn) {
      (void)conn->Close();
    } else if (db != nullptr) {
      sqlite3_close_v2(db);
    }
  }
  std::shared_ptr<SQLiteConn> release() noexcept {
    db = nullptr;
    return std::move(conn);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Driver object

std::expected<std::shared_ptr<sql::driver::Conn>, base::error> SQLiteDriver::Open(std::string_view dsn) {
  return detail::contained([&]() -> std::expected<std::shared_ptr<sql::driver::Conn>, base::error> {
    if (sqlite3_threadsafe() == 0) {
      return base::Fail(base::New("sqlite library was not compiled for thread-safe operation"));
    }

    std::optional<base::Location> loc;
    std::string txlock = "BEGIN";
    std::int64_t busyTimeout = kDefaultBusyTimeoutMs;

    std::string_view name = dsn;
    std::size_t pos = dsn.find('?');
    if (pos != std::string_view::npos && pos >= 1) {
      auto params = base::ParseQuery(dsn.substr(pos + 1));
      if (!params) return base::Fail(params.error());

      // Options are examined in this fixed order; an empty value counts as absent.
      // Messages are built by concatenation: decoded values may hold any byte.
      if (std::string val = params->Get("_loc"); !val.empty()) {
        if (val == "auto") {
          loc = base::Location::Local();
        } else {
          auto zone = base::Location::Load(val);
          if (!zone) {
            return base::Fail(base::New("Invalid _loc: " + val + ": " + zone.error().text()));
          }
          loc = std::move(*zone);
        }
      }
      if (std::string val = params->Get("_busy_timeout"); !val.empty()) {
        auto ms = parseInt64(val);
        if (!ms) {
          return base::Fail(base::New("Invalid _busy_timeout: " + val + ": " + ms.error().text()));
        }
        busyTimeout = *ms;
      }
      if (std::string val = params->Get("_txlock"); !val.empty()) {
        if (val == "deferred") {
          txlock = "BEGIN";
        } else if (val == "immediate") {
          txlock = "BEGIN IMMEDIATE";
        } else if (val == "exclusive") {
          txlock = "BEGIN EXCLUSIVE";
        } else {
          return base::Fail(base::New("Invalid _txlock: " + val));
        }
      }

      if (!dsn.starts_with("file:")) name = dsn.substr(0, pos);
    }

    // The engine reads the name up to its first NUL byte.
    const std::string cname(name);
    // Owned from the moment the engine writes it: every way out of Open but
    // the successful one, an exception included, closes it.
    PendingConn pending;
    int rc = _sqlite3_open_v2(cname.c_str(), &pending.db, kOpenFlags, nullptr);
    // The engine usually hands out a handle even on failure; `pending` releases it.
    if (rc != SQLITE_OK) return base::Fail(detail::codeFailure(rc));
    if (pending.db == nullptr) return base::Fail(base::New("sqlite succeeded without returning a database"));

    // The engine takes a signed 32-bit count: the low 32 bits of the option.
    rc = sqlite3_busy_timeout(pending.db, static_cast<int>(static_cast<std::int32_t>(busyTimeout)));
    if (rc != SQLITE_OK) return base::Fail(detail::codeFailure(rc));

    pending.conn = std::make_shared<SQLiteConn>(pending.db, std::move(loc), std::move(txlock));
    SQLiteConn& conn = *pending.conn;

    if (!Extensions.empty()) {
      if (auto st = loadExtensions(conn.db, Extensions); !st) return base::Fail(st.error());
    }
    if (ConnectHook) {
      // The hook is client code: an exception from it fails the open like an
      // error would.
      base::Status st;
      try {
        st = ConnectHook(conn);
      } catch (const std::exception& e) {
        st = base::Fail(base::New(e.what()));
      } catch (...) {
        st = base::Fail(base::New("connect hook raised a non-standard exception"));
      }
      if (!st) return base::Fail(st.error());
    }

    std::shared_ptr<SQLiteConn> done = pending.release();
    done->arm();
    return done;
  });
}

// ---------------------------------------------------------------------------
// Connection: construction and closing

SQLiteConn::SQLiteConn(sqlite3* db_, std::optional<base::Location> loc_, std::string txlock_)
    : db(db_), loc(std::move(loc_)), txlock(std::move(txlock_)) {}

SQLiteConn::~SQLiteConn() {
  if (state_ == State::kOpen) (void)Close();
  endBackups();  // none are left after a Close; this covers a connection still being built
}

base::Status SQLiteConn::Close() {
  // The engine puts off releasing a backup's source until the backup is
  // finished, but not its destination, and a finish then reads the freed
  // connection: end the backups first, on either side. (The engine's close
  // fails only for a handle that is not a connection, so a failed close
  // after this is no concern of the backups.)
  endBackups();
  // With statements still open the engine defers the release to the last of
  // them and still answers 0. A null handle is a no-op.
  if (sqlite3_close_v2(db) != SQLITE_OK) return base::Fail(lastFailure());
  db = nullptr;
  state_ = State::kClosed;
  return {};
}

// ---------------------------------------------------------------------------
// Start-up registration of the plain driver.

namespace {

[[maybe_unused]] const bool kRegistered = [] {
  sql::Register("sqlite3", std::make_shared<SQLiteDriver>());
  return true;
}();

}  // namespace

}  // namespace sqlbridge::sqlite

// The access layer's registry calls this, so that every program that uses the
// registry links this unit, and with it the registration above, even from a
// static archive whose unreferenced members the linker would leave out.
namespace sqlbridge::sql::detail {
void linkBuiltinDrivers() noexcept {}
}  // namespace sqlbridge::sql::detail
