// Result sets: the heap state behind Rows (its closing, which gives the
// connection back, and the texts of Scan errors), Rows and Row.
#include <algorithm>
#include <cstdio>
#include <string>

#include <sqlbridge/sql/conn.hpp>
#include <sqlbridge/sql/sql.hpp>

namespace sqlbridge::sql {

using detail::isBadConn;
using detail::RowsCore;
using driver::Value;

namespace {

const char* kindName(const Value& v) {
  switch (v.index()) {
    case convert::kNull: return "NULL";
    case convert::kInt: return "int64";
    case convert::kDouble: return "double";
    case convert::kBool: return "bool";
    case convert::kBytes:
    case convert::kRaw: return "bytes";
    case convert::kText:
    case convert::kTextView: return "text";
    case convert::kTime: return "time";
    default: return "value";
  }
}

// The value as it appears in a conversion error: numbers in decimal, byte
// sequences and text quoted (shortened when long).
std::string describe(const Value& v) {
  std::string_view s;
  if (convert::TextOf(v, s)) {
    constexpr std::size_t kMax = 40;
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c >= 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    if (s.size() > kMax) out += "...";
    out += '"';
    return out;
  }
  char buf[32];
  return std::string(buf, convert::FormatScalar(v, buf));
}

}  // namespace

namespace detail {

RowsCore::~RowsCore() { (void)close(); }

base::Status RowsCore::close() {
  if (closed) return {};
  closed = true;
  hasRow = false;
  base::Status st;
  if (rowsi) {
    st = rowsi->Close();
    rowsi.reset();
  }
  if (ownedStmt) {
    base::Status sst = ownedStmt->Close();
    if (st && !sst) st = std::move(sst);
    ownedStmt.reset();
  }
  if (db) {
    bool bad = isBadConn(err) || (!st && isBadConn(st.error()));
    db->putConn(dc, bad);
    dc = nullptr;
  } else if (tx) {
    tx->bad |= isBadConn(err) || (!st && isBadConn(st.error()));
    auto it = std::find(tx->rows.begin(), tx->rows.end(), this);
    if (it != tx->rows.end()) tx->rows.erase(it);
  }
  return st;
}

void RowsCore::finish(base::error cause) {
  if (cause != driver::EndOfData) err = std::move(cause);
  base::Status st = close();
  // A failing close after the last row is still a failure of the iteration.
  if (!st && !err) err = std::move(st.error());
}

void RowsCore::prepareRaw() noexcept {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] && values[i].index() != convert::kRaw) values[i].emplace<convert::kRaw>();
  }
}

void RowsCore::markRaw(std::size_t i) {
  if (raw.size() != values.size()) raw.resize(values.size());
  if (i < raw.size()) raw[i] = 1;
  anyRaw = true;
}

base::error RowsCore::scanCheck(std::size_t n) const {
  if (closed) return ErrRowsClosed;
  if (!hasRow) return base::New("sql: Scan called without calling Next");
  if (n != values.size()) {
    return base::Errorf("sql: expected %zu destination arguments in Scan, not %zu", values.size(), n);
  }
  return {};
}

base::error RowsCore::scanError(const ScanFailure& f) const {
  if (f.nullDest) return base::Errorf("sql: Scan destination %zu is a null pointer", f.index);
  const Value& v = values[f.index];
  std::string what;
  switch (f.why) {
    case convert::Outcome::kOk:
    case convert::Outcome::kUnsupported: {
      // Text (a driver may give it as a byte sequence) is refused only by a
      // time point destination: say what the text was, so that a date stored
      // as text does not read like a fault in the bytes.
      std::string_view text;
      if (convert::TextOf(v, text)) {
        what = base::Sprintf("converting text %s to %s is unsupported", describe(v).c_str(), f.dest);
      } else {
        what = base::Sprintf("converting %s to %s is unsupported", kindName(v), f.dest);
      }
      break;
    }
    case convert::Outcome::kOutOfRange:
      what = base::Sprintf("converting %s %s to %s: value out of range", kindName(v), describe(v).c_str(), f.dest);
      break;
    case convert::Outcome::kSyntax:
      what = base::Sprintf("converting %s %s to %s: invalid syntax", kindName(v), describe(v).c_str(), f.dest);
      break;
    case convert::Outcome::kNotInteger:
      what = base::Sprintf("converting %s %s to %s: not an integer", kindName(v), describe(v).c_str(), f.dest);
      break;
  }
  return base::Errorf("sql: Scan error on column index %zu, name \"%s\": %s", f.index, columns[f.index].c_str(),
                      what.c_str());
}

}  // namespace detail

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (core_) (void)core_->close();
    core_ = std::move(o.core_);
  }
  return *this;
}

Rows::~Rows() = default;  // the core closes itself

bool Rows::Next() {
  RowsCore* c = core_.get();
  if (c == nullptr || c->closed) return false;
  if (c->anyRaw) c->prepareRaw();
  base::Status st = c->rowsi->Next(c->values);
  if (!st) [[unlikely]] {
    c->hasRow = false;
    c->finish(std::move(st.error()));
    return false;
  }
  c->hasRow = true;
  return true;
}

base::error Rows::Err() const { return core_ ? core_->err : base::error(); }

base::Status Rows::Close() {
  if (!core_) return {};
  return core_->close();
}

std::expected<std::vector<std::string>, base::error> Rows::Columns() const {
  if (!core_ || core_->closed) return base::Fail(ErrRowsClosed);
  using Names = std::expected<std::vector<std::string>, base::error>;
  return detail::Guard([this]() -> Names { return core_->columns; });  // the copy may fail to allocate
}

Row::Row(std::expected<Rows, base::error> r) {
  if (r) {
    rows_ = std::move(*r);
  } else {
    err_ = std::move(r.error());
  }
}

}  // namespace sqlbridge::sql
