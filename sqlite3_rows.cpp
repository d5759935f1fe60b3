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

#include <sqlbridge/sqlite3.hpp>

namespace sqlbridge::sqlite {

namespace {

enum class ColumnKind { kOther, kDate, kBoolean };

// The declared types that change the decoding, matched as whole lower-cased texts.
ColumnKind kindOf(const std::string& decl) {
  // Called per row and column: reject the common types on their first byte.
  if (decl.empty() || (decl[0] != 'd' && decl[0] != 't' && decl[0] != 'b')) return ColumnKind::kOther;
  switch (decl.size()) {
    case 4:
      return decl == "date" ? ColumnKind::kDate : ColumnKind::kOther;
    case 7:
      return decl == "boolean" ? ColumnKind::kBoolean : ColumnKind::kOther;
    case 8:
      return decl == "datetime" ? ColumnKind::kDate : ColumnKind::kOther;
    case 9:
      return decl == "timestamp" ? ColumnKind::kDate : ColumnKind::kOther;
    default:
      return ColumnKind::kOther;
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

// Puts a blob's bytes into `slot`: a view when the slot asks for one with
// RawBytes, else a copy.
void putBlob(Value& slot, const std::uint8_t* p, size_t n) {
  if (auto* raw = std::get_if<sql::driver::RawBytes>(&slot)) {
    *raw = sql::driver::RawBytes(p, n);
  } else {
    copyBytes(slot, p, n);
  }
}

class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : m_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(m_); }
  ~ConnectionLock() { sqlite3_mutex_leave(m_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* m_;  // null without a connection mutex: enter and leave do nothing
};

// Largest and smallest millisecond counts whose nanoseconds fit 64 bits.
constexpr std::int64_t kMaxMillis = INT64_MAX / 1000000;
constexpr std::int64_t kMinMillis = INT64_MIN / 1000000;

}  // namespace

SQLiteRows::SQLiteRows(std::shared_ptr<SQLiteStmt> s_, std::int64_t nc_, bool cls_)
    : s(std::move(s_)), nc(nc_), cls(cls_) {}

const std::vector<std::string>& SQLiteRows::Columns() {
  // A finalized statement has no names to give.
  if (static_cast<std::int64_t>(cols.size()) != nc && s->s != nullptr) {
    std::vector<std::string> names(static_cast<size_t>(nc));
    for (std::int64_t i = 0; i < nc; ++i) {
      const char* name = sqlite3_column_name(s->s, static_cast<int>(i));
      if (name != nullptr) names[static_cast<size_t>(i)] = name;
    }
    cols = std::move(names);
  }
  return cols;
}

base::Status SQLiteRows::Next(std::span<Value> dest) {
  sqlite3_stmt* st = s->s;
  // A text without SQL (or a finalized statement) has no rows.
  if (st == nullptr) return base::Fail(sql::driver::EndOfData);
  if (!s->c || s->c->db == nullptr) {
    return base::Fail(base::New("sqlite statement with already closed database connection"));
  }

  // Hold the connection's (recursive) mutex for the step and the reads of the
  // row: the engine's own calls then re-enter it cheaply instead of locking
  // and unlocking it once per call.
  ConnectionLock lock(sqlite3_db_handle(st));
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return base::Fail(sql::driver::EndOfData);
  if (rc != SQLITE_ROW) {
    // After a failed step the reset reports that same failure.
    sqlite3_reset(st);
    return base::Fail(s->c->lastFailure());
  }

  if (static_cast<std::int64_t>(decltypes.size()) != nc) {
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
    decltypes = std::move(types);
    kinds_.resize(decltypes.size());
    for (size_t i = 0; i < decltypes.size(); ++i) kinds_[i] = static_cast<unsigned char>(kindOf(decltypes[i]));
  }

  const std::optional<base::Location>& loc = s->c->loc;
  // Slots beyond the result's columns are left alone.
  const size_t n = std::min(dest.size(), static_cast<size_t>(nc));
  for (size_t i = 0; i < n; ++i) {
    // One engine value per column: its storage class and its reads then need
    // no further trip through the statement (or its mutex, already held).
    sqlite3_value* cv = sqlite3_column_value(st, static_cast<int>(i));
    const auto kind = static_cast<ColumnKind>(kinds_[i]);
    Value& slot = dest[i];
    switch (sqlite3_value_type(cv)) {
      case SQLITE_INTEGER: {
        const std::int64_t v = sqlite3_value_int64(cv);
        if (kind == ColumnKind::kBoolean) {
          slot.emplace<bool>(v > 0);
        } else if (kind == ColumnKind::kDate) {
          // Milliseconds when the decimal text, sign included, has 13 characters.
          char digits[24];
          auto res = std::to_chars(digits, digits + sizeof digits, v);
          base::Time t;
          if (res.ptr - digits == 13) {
            if (v > kMaxMillis || v < kMinMillis) {
              return base::Fail(base::Errorf("error parsing %s value %lld, %s", decltypes[i].c_str(),
                                             static_cast<long long>(v), "time: overflow parsing duration"));
            }
            t = base::Time::UnixMilli(v, base::Location::UTC());
          } else {
            t = base::Time::Unix(v, 0, base::Location::Local());
          }
          if (loc) t = t.In(*loc);
          slot = std::move(t);
        } else {
          slot.emplace<std::int64_t>(v);
        }
        break;
      }
      case SQLITE_FLOAT:
        slot.emplace<double>(sqlite3_value_double(cv));
        break;
      case SQLITE_TEXT: {
        const int bytes = sqlite3_value_bytes(cv);
        const unsigned char* p = sqlite3_value_text(cv);
        const size_t len = p != nullptr && bytes > 0 ? static_cast<size_t>(bytes) : 0;
        if (kind == ColumnKind::kDate) {
          // Read straight from the engine's bytes: nothing is kept past this call.
          std::string_view text(reinterpret_cast<const char*>(p), len);
          if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
          base::Time t;  // the zero time point when no layout reads the text
          for (const std::string& layout : SQLiteTimestampFormats) {
            if (auto parsed = base::TryParse(layout, text)) {
              t = std::move(*parsed);
              break;
            }
          }
          if (loc) t = t.In(*loc);
          slot = std::move(t);
        } else {
          static const std::uint8_t kNoBytes[1] = {0};
          copyBytes(slot, p != nullptr ? reinterpret_cast<const std::uint8_t*>(p) : kNoBytes, len);
        }
        break;
      }
      case SQLITE_BLOB: {
        const void* p = sqlite3_value_blob(cv);
        if (p == nullptr) {
          // A zero-length blob.
          slot.emplace<std::monostate>();
          break;
        }
        const int bytes = sqlite3_value_bytes(cv);
        putBlob(slot, static_cast<const std::uint8_t*>(p), bytes > 0 ? static_cast<size_t>(bytes) : 0);
        break;
      }
      case SQLITE_NULL:
        slot.emplace<std::monostate>();
        break;
      default:
        break;  // unknown storage class: the slot keeps its value
    }
  }
  return {};
}

base::Status SQLiteRows::Close() {
  if (s->closed) return {};
  if (cls) return s->Close();
  // Not ours: rewind it so that its owner may query it again.
  if (sqlite3_reset(s->s) != SQLITE_OK) return base::Fail(s->c->lastFailure());
  return {};
}

}  // namespace sqlbridge::sqlite
