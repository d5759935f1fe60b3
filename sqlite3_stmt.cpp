// Prepared statements: compiling the first statement of a text on a
// connection, binding parameter values (by position, or by "$<n>" names),
// executing with a single step, and releasing the engine statement.
//
// Time values are written as UTC text in the first layout of
// SQLiteTimestampFormats; the row cursor (sqlite3_rows.cpp) reads them back.
// Bound text and bytes are handed to the engine with their byte count and the
// transient destructor, straight from the caller's values, so the engine's
// copy is the only one.
#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include <sqlbridge/sql/convert.hpp>
#include <sqlbridge/sqlite3.hpp>
#include <sqlbridge/sqlite3_detail.hpp>

namespace sqlbridge::sqlite {

std::vector<std::string> SQLiteTimestampFormats = {
    "2006-01-02 15:04:05.999999999",
    "2006-01-02T15:04:05.999999999",
    "2006-01-02 15:04:05",
    "2006-01-02T15:04:05",
    "2006-01-02 15:04",
    "2006-01-02T15:04",
    "2006-01-02",
    "2006-01-02 15:04:05-07:00",
};

const base::error detail::kNoMemory = AsFailure(Error::FromCode(SQLITE_NOMEM));
const base::error detail::kMisuse = AsFailure(Error::FromCode(SQLITE_MISUSE));
const base::error detail::kStmtConnClosed = base::New("sqlite statement with already closed database connection");
const base::error detail::kConnNotShared = base::New("sqlite: connection is not held by a shared_ptr");
const base::error detail::kStmtClosed = base::New("sqlite statement is closed");
const base::error detail::kStmtRunning = base::New("sqlite statement is in use by its running step");

using detail::kNoMemory;
using detail::kStmtClosed;
using detail::kStmtConnClosed;
using detail::kStmtRunning;

namespace {

// The data pointer for an empty text: the engine stores an empty TEXT for a
// non-null pointer with count 0, and NULL for a null pointer.
const char kEmptyText[1] = {0};

// ---------------------------------------------------------------------------
// Engine-side routines

int _sqlite3_bind_text(sqlite3_stmt* stmt, int n, const char* p, int np) {
  return sqlite3_bind_text(stmt, n, p, np, SQLITE_TRANSIENT);
}

int _sqlite3_bind_blob(sqlite3_stmt* stmt, int n, const void* p, int np) {
  return sqlite3_bind_blob(stmt, n, p, np, SQLITE_TRANSIENT);
}

// One step plus the connection's rowid and change count, read together so
// that no other call on the connection can come between them.
int _sqlite3_step(sqlite3_stmt* stmt, long long* rowid, long long* changes) {
  int rv = sqlite3_step(stmt);
  sqlite3* db = sqlite3_db_handle(stmt);
  *rowid = static_cast<long long>(sqlite3_last_insert_rowid(db));
  *changes = static_cast<long long>(sqlite3_changes(db));
  return rv;
}

// ---------------------------------------------------------------------------
// Unicode White_Space trimming of the statement tail

bool isSpace(char32_t r) {
  switch (r) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return (r >= 0x09 && r <= 0x0D) || (r >= 0x2000 && r <= 0x200A);
  }
}

// Decodes the UTF-8 sequence at the start of `s`; returns its length, or 0
// when `s` does not start with a valid sequence.
size_t decodeRune(std::string_view s, char32_t* out) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return len;
}

std::string_view trimSpace(std::string_view s) {
  char32_t r;
  while (!s.empty()) {
    size_t n = decodeRune(s, &r);
    if (n == 0 || !isSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view last = s.substr(start);
    size_t n = decodeRune(last, &r);
    if (n != last.size() || !isSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

// The parameter index written in a "$<digits>" name, or 0 when the rest of
// the name is not all decimal digits fitting a signed 64-bit integer.
std::int64_t namedPosition(std::string_view name) {
  std::string_view digits = name.substr(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  // from_chars accepts a leading '-', which is not a digit.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  return v;
}

// Positions reach the engine as the low 32 bits of the 64-bit position.
int low32(std::int64_t n) { return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n))); }

constexpr size_t kMaxBindBytes = static_cast<size_t>(INT_MAX);

// What bindValue answers for a value that the driver refuses itself: never
// an engine code.
constexpr int kRefused = -1;

int bindText(sqlite3_stmt* s, int pos, std::string_view x) {
  if (x.empty()) return _sqlite3_bind_text(s, pos, kEmptyText, 0);
  if (x.size() > kMaxBindBytes) return kRefused;
  return _sqlite3_bind_text(s, pos, x.data(), static_cast<int>(x.size()));
}

int bindBytes(sqlite3_stmt* s, int pos, std::span<const std::uint8_t> x) {
  // An empty byte sequence is bound without data: the engine stores NULL.
  if (x.empty()) return _sqlite3_bind_blob(s, pos, nullptr, 0);
  if (x.size() > kMaxBindBytes) return kRefused;
  return _sqlite3_bind_blob(s, pos, x.data(), static_cast<int>(x.size()));
}

// A time value is stored as UTC clock text in the first layout, without an
// offset; the zone is not kept. The default layout is written into a buffer
// here, any other one by the general formatter. Kept out of line: the text
// needs a frame that the binding of the other kinds does not.
[[gnu::noinline]] int bindTime(sqlite3_stmt* s, int pos, const base::Time& t) {
  if (SQLiteTimestampFormats.empty()) return kRefused;
  const std::string& layout = SQLiteTimestampFormats[0];
  if (layout == base::kDateTimeLayout) {
    char buf[base::kDateTimeTextMax];
    return bindText(s, pos, t.UTC().FormatDateTime(buf));
  }
  std::string text = t.UTC().Format(layout);
  return bindText(s, pos, text);
}

// Binds one value by its kind and returns the engine's answer, or kRefused
// for a value too large for a 32-bit byte count and for a time value without
// a layout to write it in, which never reach the engine.
inline int bindValue(sqlite3_stmt* s, int pos, const Value& v) {
  using namespace sql::convert;  // the alternative indexes
  switch (v.index()) {
    case kNull: return sqlite3_bind_null(s, pos);
    case kBool: return sqlite3_bind_int(s, pos, *std::get_if<kBool>(&v) ? 1 : 0);
    case kDouble: return sqlite3_bind_double(s, pos, *std::get_if<kDouble>(&v));
    case kInt: return sqlite3_bind_int64(s, pos, *std::get_if<kInt>(&v));
    case kBytes: return bindBytes(s, pos, *std::get_if<kBytes>(&v));
    case kRaw: return bindBytes(s, pos, *std::get_if<kRaw>(&v));
    case kText: return bindText(s, pos, *std::get_if<kText>(&v));
    case kTextView: return bindText(s, pos, *std::get_if<kTextView>(&v));
    case kTime: return bindTime(s, pos, *std::get_if<kTime>(&v));
    default: return SQLITE_OK;  // no value at all: the parameter keeps its value
  }
}

// Why bindValue refused `v`.
[[nodiscard]] base::error refusal(const Value& v) {
  if (std::holds_alternative<base::Time>(v)) {
    return base::New("sql: SQLiteTimestampFormats is empty: no layout to write a time value in");
  }
  std::string_view text;
  size_t n = sql::convert::TextOf(v, text) ? text.size() : 0;
  return base::Errorf("sql: value too large to bind: %zu bytes", n);
}

}  // namespace

base::error detail::currentFailure() noexcept { return base::CurrentException("sqlite: ", kNoMemory); }

base::error detail::codeFailure(int rc) noexcept {
  try {
    return AsFailure(Error::FromCode(rc));
  } catch (...) {
    return kNoMemory;
  }
}

base::error SQLiteConn::lastFailure() const noexcept {
  try {
    return AsFailure(lastError());
  } catch (...) {
    return kNoMemory;
  }
}

// ---------------------------------------------------------------------------
// Preparing

std::expected<std::shared_ptr<sql::driver::Stmt>, base::error> SQLiteConn::Prepare(std::string_view query) {
  auto s = prepare(query);
  if (!s) return base::Fail(s.error());
  return std::shared_ptr<sql::driver::Stmt>(std::move(*s));
}

std::expected<std::shared_ptr<SQLiteStmt>, base::error> SQLiteConn::prepare(std::string_view query) {
  sqlite3_stmt* stmt = nullptr;  // finalized here until the SQLiteStmt owns it
  try {
    std::shared_ptr<SQLiteConn> self = weak_from_this().lock();
    if (!self) return base::Fail(detail::kConnNotShared);
    if (db == nullptr) return base::Fail(detail::kMisuse);

    // The engine reads the copy up to its first NUL byte.
    std::string copy(query);
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, copy.c_str(), -1, &stmt, &tail);
    if (rc != SQLITE_OK) return base::Fail(lastFailure());

    std::string t;
    if (tail != nullptr && *tail != '\0') t = std::string(trimSpace(std::string_view(tail)));

    std::int64_t nv = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
    std::vector<std::string> nn;
    for (std::int64_t i = 1; i <= nv; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt, static_cast<int>(i));
      if (name != nullptr && name[0] == '$' && name[1] >= '0' && name[1] <= '9') nn.emplace_back(name);
    }

    auto s = std::make_shared<SQLiteStmt>(std::move(self), stmt, nv, std::move(nn), std::move(t));
    stmt = nullptr;
    s->arm();
    return s;
  } catch (...) {
    sqlite3_finalize(stmt);  // a no-op without a statement
    return base::Fail(detail::currentFailure());
  }
}

// ---------------------------------------------------------------------------
// SQLiteStmt

SQLiteStmt::SQLiteStmt(std::shared_ptr<SQLiteConn> c_, sqlite3_stmt* s_, std::int64_t nv_, std::vector<std::string> nn_,
                       std::string t_)
    : c(std::move(c_)), s(s_), nv(nv_), nn(std::move(nn_)), t(std::move(t_)) {}

SQLiteStmt::~SQLiteStmt() {
  if (run_ != nullptr) {
    // Released by host code that a call on it runs: the call finalizes the
    // engine statement (none when it is being finalized) once it returns.
    run_->orphan = s;
    run_->cutBy |= Run::kStmtGone;
    return;
  }
  if (state_ == State::kOpen || state_ == State::kEmpty) (void)Close();
}

// NOLINTNEXTLINE(readability-make-member-function-const): ends the call, finalizing through the pointers
bool SQLiteStmt::Run::endCut() noexcept {
  // Never both: while its cursor lives, the cursor holds the statement.
  if ((cutBy & kStmtGone) != 0) {
    sqlite3_finalize(orphan);  // a no-op without a statement
    return true;
  }
  stmt->run_ = nullptr;
  if ((cutBy & kClosing) != 0) {
    stmt->state_ = State::kClosed;
    (void)stmt->finalize();  // its Close has returned already: nobody to report to
  }
  if ((cutBy & kCursorGone) != 0) std::destroy_at(&kept);  // last: it may release the statement
  return true;
}

base::Status SQLiteStmt::Close() {
  if (closed()) return {};
  if (run_ != nullptr) {
    // Called by host code that a step or reset of this statement runs: the
    // engine still uses the statement, so it is finalized when that returns.
    state_ = State::kClosing;
    run_->cutBy |= Run::kClosing;
    return {};
  }
  state_ = State::kClosed;
  return finalize();
}

base::Status SQLiteStmt::finalize() noexcept {
  // The connection was closed first: sqlite3_close_v2 has put off the real
  // release until this statement is finalized, so it is finalized all the
  // same (legal on a statement of such a connection); otherwise the statement
  // and the whole engine connection would never be released.
  const bool connClosed = !c || c->db == nullptr;
  // Released by the engine whatever it answers. Forgotten first: the finalize
  // ends open aggregate groups, whose Done may call back into this statement.
  sqlite3_stmt* handle = std::exchange(s, nullptr);
  Run run(*this, nullptr);
  const int rc = sqlite3_finalize(handle);
  if (run.end()) return {};  // destroyed by that Done: nobody to report to
  if (connClosed) return base::Fail(kStmtConnClosed);
  if (rc != SQLITE_OK) return base::Fail(c->lastFailure());
  return {};
}

// Inlined into its two callers: on Exec's path it is per row.
[[gnu::always_inline]] inline base::Status SQLiteStmt::bindRunning(std::span<const Value> args,
                                                                   const Run& run) noexcept {
  // Only the text of a time value and error values allocate.
  try {
    // The engine defers a closed connection's release while statements live;
    // such a statement must run nothing more.
    if (!c || c->db == nullptr) return base::Fail(kStmtConnClosed);
    if (s == nullptr) {
      // Nothing to bind to; any value would be out of range.
      if (args.empty()) return {};
      return base::Fail(detail::codeFailure(SQLITE_RANGE));
    }
    int rc = sqlite3_reset(s);
    if (run.cut()) return {};  // closed or destroyed by host code that the reset ran
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(c->lastFailure());

    if (nn.empty()) {
      // Positional: value i at position i+1.
      for (size_t i = 0; i < args.size(); ++i) {
        rc = bindValue(s, low32(static_cast<std::int64_t>(i) + 1), args[i]);
        if (rc != SQLITE_OK) [[unlikely]] {
          return base::Fail(rc == kRefused ? refusal(args[i]) : c->lastFailure());
        }
      }
      return {};
    }
    // Named: the i-th "$<n>" name puts the i-th value at position n. An entry
    // without a position is bound as null at position 0, which the engine
    // refuses with its range error.
    for (size_t i = 0; i < args.size(); ++i) {
      const std::int64_t n = i < nn.size() ? namedPosition(nn[i]) : 0;
      const int pos = low32(n);
      rc = n == 0 ? sqlite3_bind_null(s, pos) : bindValue(s, pos, args[i]);
      if (rc != SQLITE_OK) return base::Fail(rc == kRefused ? refusal(args[i]) : c->lastFailure());
    }
    return {};
  } catch (...) {
    return base::Fail(detail::currentFailure());
  }
}

base::Status SQLiteStmt::bind(std::span<const Value> args) noexcept {
  if (run_ != nullptr) return base::Fail(kStmtRunning);
  Run run(*this, nullptr);
  base::Status st = bindRunning(args, run);
  if (run.end()) return base::Fail(kStmtClosed);
  return st;
}

std::expected<sql::driver::Result, base::error> SQLiteStmt::Exec(std::span<const Value> args) {
  if (closed()) return base::Fail(kStmtClosed);
  if (run_ != nullptr) return base::Fail(kStmtRunning);
  if (s == nullptr) {
    // A text without SQL: nothing runs, and there is no connection state to read.
    if (auto b = bind(args); !b) return base::Fail(b.error());
    return SQLiteResult(0, 0);
  }
  // Host code that the reset in the binding, the step or the reset after a
  // failed step runs may close or destroy this statement: after each engine
  // call, one that was cut off touches the statement no more, and the call
  // reports it closed.
  Run run(*this, nullptr);
  base::Status b = bindRunning(args, run);
  if (!b || run.cut()) [[unlikely]] {
    if (!run.cut()) sqlite3_reset(s);
    if (!run.cut()) sqlite3_clear_bindings(s);
    if (run.end()) return base::Fail(kStmtClosed);
    return base::Fail(std::move(b.error()));
  }
  long long rowid = 0;
  long long changes = 0;
  const int rc = _sqlite3_step(s, &rowid, &changes);
  if (rc == SQLITE_ROW || rc == SQLITE_OK || rc == SQLITE_DONE) [[likely]] {
    if (run.end()) [[unlikely]]
      return base::Fail(kStmtClosed);
    return SQLiteResult(static_cast<std::int64_t>(rowid), static_cast<std::int64_t>(changes));
  }
  if (run.cut()) {
    (void)run.end();
    return base::Fail(kStmtClosed);
  }
  base::error err = c->lastFailure();
  sqlite3_reset(s);
  if (!run.cut()) sqlite3_clear_bindings(s);
  if (run.end()) return base::Fail(kStmtClosed);
  return base::Fail(std::move(err));
}

std::expected<std::unique_ptr<sql::driver::Rows>, base::error> SQLiteStmt::Query(std::span<const Value> args) {
  if (closed()) return base::Fail(kStmtClosed);
  if (auto b = bind(args); !b) return base::Fail(b.error());
  return detail::contained([&]() -> std::expected<std::unique_ptr<sql::driver::Rows>, base::error> {
    std::shared_ptr<SQLiteStmt> self = weak_from_this().lock();
    if (!self) return base::Fail(base::New("sqlite: statement is not held by a shared_ptr"));
    std::int64_t nc = s ? sqlite3_column_count(s) : 0;
    return std::make_unique<SQLiteRows>(std::move(self), nc, cls);
  });
}

}  // namespace sqlbridge::sqlite
