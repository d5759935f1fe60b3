// The row cursor: steps a prepared statement and decodes each column into a
// driver value by its storage class and its declared type.
//
// Columns declared date, datetime or timestamp become time points (INTEGER as
// Unix seconds, or milliseconds when the decimal text has 13 characters; TEXT
// read with the layouts of SQLiteTimestampFormats); INTEGER columns declared
// boolean become booleans; other TEXT and all BLOBs become byte sequences.
//
// Per row each column costs one storage-class query and its value reads: the
// names and declared types are read once per cursor, and text and blob bytes
// are copied once, straight into the slot's existing buffer where it has one.
// A slot holding RawBytes receives a view of a blob's bytes instead, valid
// until the statement is next stepped, reset or finalized; text is always copied.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <sqlbridge/sqlite3.hpp>
#include <sqlbridge/sqlite3_detail.hpp>

namespace sqlbridge::sqlite {

namespace {

enum class ColumnKind { kOther, kDate, kBoolean };

// The declared types that change the decoding, matched as whole lower-cased texts.
ColumnKind kindOf(const std::string& decl) {
  // Called per row and column: reject the common types on their first byte.
  if (decl.empty() || (decl[0] != 'd' && decl[0] != 't' && decl[0] != 'b')) return ColumnKind::kOther;
  switch (decl.size()) {
    case 4: return decl == "date" ? ColumnKind::kDate : ColumnKind::kOther;
    case 7: return decl == "boolean" ? ColumnKind::kBoolean : ColumnKind::kOther;
    case 8: return decl == "datetime" ? ColumnKind::kDate : ColumnKind::kOther;
    case 9: return decl == "timestamp" ? ColumnKind::kDate : ColumnKind::kOther;
    default: return ColumnKind::kOther;
  }
}

// Puts `v` into `slot`. A slot usually holds the same kind of value as the
// row before: then this is a plain store.
template <class T>
void put(Value& slot, T v) {
  if (auto* p = std::get_if<T>(&slot)) {
    *p = v;
  } else {
    slot.emplace<T>(v);
  }
}

// Puts a copy of the `n` bytes at `p` into `slot`, reusing the buffer of a
// byte sequence the slot already holds.
void copyBytes(Value& slot, const std::uint8_t* p, size_t n) {
  if (auto* bytes = std::get_if<sql::driver::Bytes>(&slot)) {
    bytes->assign(p, p + n);
  } else {
    slot.emplace<sql::driver::Bytes>(p, p + n);
  }
}

// Holds a connection's engine mutex for its lifetime.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : m_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(m_); }
  ~ConnectionLock() { unlock(); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

  // Leaves the mutex early: before a finalize that may release the connection.
  void unlock() noexcept {
    sqlite3_mutex_leave(m_);
    m_ = nullptr;
  }

 private:
  sqlite3_mutex* m_;  // null without a connection mutex: enter and leave do nothing
};

// Largest and smallest millisecond counts whose nanoseconds fit 64 bits.
constexpr std::int64_t kMaxMillis = INT64_MAX / 1000000;
constexpr std::int64_t kMinMillis = INT64_MIN / 1000000;

// The time point of INTEGER `v` in a date column declared `decl`: Unix
// milliseconds when its decimal text, sign included, has 13 characters, else
// Unix seconds. Fails for milliseconds beyond the 64-bit nanosecond range.
[[nodiscard]] base::Status putIntegerDate(Value& slot, std::int64_t v, const std::string& decl,
                                          const std::optional<base::Location>& loc) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, v);
  base::Time t;
  if (res.ptr - digits == 13) {
    if (v > kMaxMillis || v < kMinMillis) {
      return base::Fail(base::Errorf("error parsing %s value %lld, %s", decl.c_str(), static_cast<long long>(v),
                                     "time: overflow parsing duration"));
    }
    t = base::Time::UnixMilli(v, base::Location::UTC());
  } else {
    t = base::Time::Unix(v, 0, base::Location::Local());
  }
  if (loc) t = t.In(*loc);
  slot = std::move(t);
  return {};
}

// The time point of a date column's text: the first layout of
// SQLiteTimestampFormats that reads it whole, after one trailing "Z" is
// dropped; the zero time point when none does. Read straight from the
// engine's bytes: nothing is kept past the call.
void putTextDate(Value& slot, std::string_view text, const std::optional<base::Location>& loc) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  base::Time t;
  for (const std::string& layout : SQLiteTimestampFormats) {
    if (auto parsed = base::TryParse(layout, text)) {
      t = std::move(*parsed);
      break;
    }
  }
  if (loc) t = t.In(*loc);
  slot = std::move(t);
}

}  // namespace

SQLiteRows::SQLiteRows(std::shared_ptr<SQLiteStmt> s_, std::int64_t nc_, bool cls_)
    : s(std::move(s_)), nc(nc_), cls(cls_) {}

SQLiteRows::~SQLiteRows() {
  // Destroyed by host code that its own step runs: that Next keeps the
  // statement and touches this cursor no more.
  if (s && s->run_ != nullptr && s->run_->cursor == this) {
    SQLiteStmt::Run& run = *s->run_;
    std::construct_at(&run.kept, std::move(s));
    run.cutBy |= SQLiteStmt::Run::kCursorGone;
  }
}

const std::vector<std::string>& SQLiteRows::Columns() {
  // A finalized statement has no names to give.
  if (static_cast<std::int64_t>(cols.size()) != nc && s->s != nullptr) {
    try {
      std::vector<std::string> names(static_cast<size_t>(nc));
      for (std::int64_t i = 0; i < nc; ++i) {
        const char* name = sqlite3_column_name(s->s, static_cast<int>(i));
        if (name != nullptr) names[static_cast<size_t>(i)] = name;
      }
      cols = std::move(names);
    } catch (...) {
      // No way to fail here: the names stay missing, and Next fails instead.
      pending_ = detail::currentFailure();
    }
  }
  return cols;
}

base::Status SQLiteRows::Next(std::span<Value> dest) {
  if (pending_) [[unlikely]]
    return base::Fail(pending_);
  // Only copying text and blobs, reading the declared types and making error
  // values allocate.
  try {
    SQLiteStmt& stmt = *s;
    sqlite3_stmt* st = stmt.s;
    // A text without SQL (or a finalized statement) has no rows.
    if (st == nullptr) return base::Fail(sql::driver::EndOfData);
    const SQLiteConn* conn = stmt.c.get();
    if (conn == nullptr || conn->db == nullptr) {
      return base::Fail(detail::kStmtConnClosed);
    }
    if (stmt.run_ != nullptr) [[unlikely]]
      return base::Fail(detail::kStmtRunning);

    // Hold the connection's (recursive) mutex for the step and the reads of the
    // row. It is required: the columns are read through sqlite3_column_value,
    // whose values are unprotected, and the sqlite3_value_* calls on them take
    // no lock of their own, so only this one keeps another thread's call on
    // the connection (a backup, say) from changing them under the reads. It
    // also makes the step and the reads one unit, and the engine's calls that
    // do lock (the step, the error reads) re-enter it cheaply.
    ConnectionLock lock(conn->db);
    // Host code that the step runs may close or destroy this cursor or its
    // statement: `run` keeps what the engine still uses until the step returns.
    SQLiteStmt::Run run(stmt, this);
    int rc = sqlite3_step(st);
    // After a failed step the reset reports that same failure.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE && !run.cut()) sqlite3_reset(st);
    if (run.cut()) [[unlikely]] {
      lock.unlock();  // the deferred finalize may release the engine connection
      run.end();
      return base::Fail(detail::kStmtClosed);
    }
    run.end();
    if (rc == SQLITE_DONE) return base::Fail(sql::driver::EndOfData);
    if (rc != SQLITE_ROW) return base::Fail(conn->lastFailure());

    if (static_cast<std::int64_t>(decltypes.size()) != nc) [[unlikely]] {
      std::vector<std::string> types(static_cast<size_t>(nc));
      for (std::int64_t i = 0; i < nc; ++i) {
        const char* decl = sqlite3_column_decltype(st, static_cast<int>(i));
        if (decl == nullptr) continue;
        std::string& out = types[static_cast<size_t>(i)];
        out = decl;
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) {
          return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        });
      }
      kinds_.resize(types.size());
      for (size_t i = 0; i < types.size(); ++i) kinds_[i] = static_cast<unsigned char>(kindOf(types[i]));
      decltypes = std::move(types);
    }

    // Slots beyond the result's columns are left alone.
    const size_t n = std::min(dest.size(), static_cast<size_t>(nc));
    for (size_t i = 0; i < n; ++i) {
      // One engine value per column: its storage class and its reads then need
      // no further trip through the statement. The value is unprotected: it
      // is read only under the lock above.
      sqlite3_value* cv = sqlite3_column_value(st, static_cast<int>(i));
      const auto kind = static_cast<ColumnKind>(kinds_[i]);
      Value& slot = dest[i];
      // Text and blob bytes to copy into the slot, below.
      const std::uint8_t* bytes;
      size_t len;
      switch (sqlite3_value_type(cv)) {
        case SQLITE_INTEGER: {
          const std::int64_t v = sqlite3_value_int64(cv);
          if (kind == ColumnKind::kOther) [[likely]] {
            put<std::int64_t>(slot, v);
          } else if (kind == ColumnKind::kBoolean) {
            put<bool>(slot, v > 0);
          } else if (auto date = putIntegerDate(slot, v, decltypes[i], conn->loc); !date) {
            return date;
          }
          continue;
        }
        case SQLITE_FLOAT: put<double>(slot, sqlite3_value_double(cv)); continue;
        case SQLITE_TEXT: {
          const int count = sqlite3_value_bytes(cv);
          const unsigned char* p = sqlite3_value_text(cv);
          len = p != nullptr && count > 0 ? static_cast<size_t>(count) : 0;
          if (kind == ColumnKind::kDate) [[unlikely]] {
            putTextDate(slot, std::string_view(reinterpret_cast<const char*>(p), len), conn->loc);
            continue;
          }
          // An empty text is an empty byte sequence, not null.
          static const std::uint8_t kNoBytes[1] = {0};
          bytes = p != nullptr ? reinterpret_cast<const std::uint8_t*>(p) : kNoBytes;
          break;
        }
        case SQLITE_BLOB: {
          const void* p = sqlite3_value_blob(cv);
          if (p == nullptr) {
            // A zero-length blob.
            slot.emplace<std::monostate>();
            continue;
          }
          const int count = sqlite3_value_bytes(cv);
          bytes = static_cast<const std::uint8_t*>(p);
          len = count > 0 ? static_cast<size_t>(count) : 0;
          // A slot holding RawBytes asks for a view instead of a copy.
          if (auto* raw = std::get_if<sql::driver::RawBytes>(&slot)) {
            *raw = sql::driver::RawBytes(bytes, len);
            continue;
          }
          break;
        }
        case SQLITE_NULL: slot.emplace<std::monostate>(); continue;
        default: continue;  // unknown storage class: the slot keeps its value
      }
      copyBytes(slot, bytes, len);
    }
    return {};
  } catch (...) {
    return base::Fail(detail::currentFailure());
  }
}

base::Status SQLiteRows::Close() {
  if (s->closed()) return {};
  // An owned statement puts its close off while a call on it runs.
  if (cls) return s->Close();
  // Not ours: rewind it so that its owner may query it again, unless a step
  // or reset of it is running, which the rewind would pull from under it.
  SQLiteStmt& stmt = *s;
  if (stmt.run_ != nullptr) return base::Fail(detail::kStmtRunning);
  SQLiteStmt::Run run(stmt, this);
  const int rc = sqlite3_reset(stmt.s);
  if (run.end()) return {};  // closed or destroyed by host code that the reset ran
  if (rc != SQLITE_OK) return base::Fail(stmt.c->lastFailure());
  return {};
}

}  // namespace sqlbridge::sqlite
