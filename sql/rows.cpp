// Result sets: the heap state behind Rows (RowsCore, sql/pool.hpp: its
// closing, which gives the connection back), the texts of Scan errors, Rows
// and Row. Rows::Scan itself is inline (sql/rows.hpp); what it does not do on its
// usual path is here.
#include <algorithm>
#include <cstdio>
#include <string>

#include <sqlbridge/sql/pool.hpp>
#include <sqlbridge/sql/sql.hpp>

namespace sqlbridge::sql {

using detail::Access;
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
  // Text and byte kinds are escaped byte by byte; other kinds fall through to FormatScalar. The
  // bytes 'a' and newline come out as "a\x0a", quotes included.
  std::string_view s;
  if (convert::TextOf(v, s)) {
    constexpr std::size_t kMax = 40;
    std::string out = "\"";
    // The cap counts source bytes, not output: 40 control bytes still grow to 160 characters.
    // Exactly 40 bytes get no "...", 41 do.
    for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
      // Unsigned, because a negative char would be sign-extended by %02x and print more than two
      // digits.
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

std::unique_ptr<RowsCore> makeRows(std::unique_ptr<driver::Rows> rowsi) {
  auto core = std::make_unique<RowsCore>();
  core->columns = rowsi->Columns();
  core->row.values.resize(core->columns.size());
  core->rowsi = std::move(rowsi);
  return core;
}

const base::error kRowsBusy = base::New("sql: Rows are in use by the query that is running");

RowsCore::~RowsCore() { (void)close(); }  // nobody to report to

base::Status RowsCore::close() {
  if (closed) return {};
  closed = true;
  row.hasRow = false;
  if (busy) {
    // Called by host code that the driver's Next runs: the driver rows and
    // the connection are still in use until it returns.
    closeDue = true;
    return {};
  }
  return closeNow();
}

base::Status RowsCore::closeNow() {
  // The driver's closes may run host code too (the end of an aggregate
  // group), which may close these rows again or destroy their Rows.
  busy = true;
  const std::shared_ptr<TxState> t = tx;  // kept for the end of the call
  if (t) t->enter();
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
  busy = false;
  if (pool) {
    bool bad = isBadConn(err) || (!st && isBadConn(st.error()));
    pool->putConn(dc, bad);
    dc = nullptr;
  } else if (t) {
    t->bad |= isBadConn(err) || (!st && isBadConn(st.error()));
    auto it = std::find(t->rows.begin(), t->rows.end(), this);
    if (it != t->rows.end()) t->rows.erase(it);
  }
  if (released) delete this;  // its Rows went meanwhile
  if (t) t->leave();
  return st;
}

bool RowsCore::leaveClosed() noexcept {
  closeDue = false;
  if (!err) err = ErrRowsClosed;
  const std::shared_ptr<TxState> t = tx;  // kept for the end of the call
  (void)closeNow();                       // its Rows was closed or destroyed: nobody to report to
  if (t) t->leave();
  return true;
}

void DropRows::operator()(RowsCore* core) const noexcept {
  if (core->busy) {
    // Destroyed by host code that a driver call on the rows runs: the call
    // closes and deletes them when it returns.
    core->released = true;
    (void)core->close();
    return;
  }
  delete core;  // NOLINT(cppcoreguidelines-owning-memory): the deleter of Rows' unique_ptr
}

// err must be stored before close, which reads it to judge the connection: ErrBadConn from Next
// thus reaches putConn as bad. End of data leaves err empty.
void RowsCore::finish(base::error cause) {
  if (cause != driver::EndOfData) err = std::move(cause);
  base::Status st = close();
  // A failing close after the last row is still a failure of the iteration.
  if (!st && !err) err = std::move(st.error());
}

void RowsCore::prepareRaw() noexcept {  // NOLINT(bugprone-exception-escape): see the declaration
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] && row.values[i].index() != convert::kRaw) row.values[i].emplace<convert::kRaw>();
  }
}

}  // namespace detail

void Rows::markRaw(std::size_t i) {
  RowsCore* c = core_.get();
  if (c->raw.size() != c->row.values.size()) c->raw.resize(c->row.values.size());
  if (i < c->raw.size()) c->raw[i] = 1;
  c->anyRaw = true;
}

base::error Rows::scanCheck(std::size_t n) const {
  const RowsCore* c = core_.get();
  if (c == nullptr || c->closed) return ErrRowsClosed;
  if (!c->row.hasRow) return base::New("sql: Scan called without calling Next");
  if (n != c->row.values.size()) {
    return base::Errorf("sql: expected %zu destination arguments in Scan, not %zu", c->row.values.size(), n);
  }
  return {};
}

base::error Rows::scanError(const detail::ScanFailure& f) const {
  if (f.nullDest) return base::Errorf("sql: Scan destination %zu is a null pointer", f.index);
  const RowsCore& c = *core_;
  const Value& v = c.row.values[f.index];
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
  return base::Errorf("sql: Scan error on column index %zu, name \"%s\": %s", f.index, c.columns[f.index].c_str(),
                      what.c_str());
}

Rows::~Rows() = default;

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (core_) (void)core_->close();  // the replaced rows have nobody to report to
    core_ = std::move(o.core_);
    row_ = std::exchange(o.row_, nullptr);
  }
  return *this;
}

bool Rows::Next() {
  RowsCore* c = core_.get();
  if (c == nullptr || c->closed) return false;
  if (c->busy) [[unlikely]] {
    // Called by host code that this very Next runs: the statement is mid-step.
    c->finish(detail::kRowsBusy);
    return false;
  }
  if (c->anyRaw) c->prepareRaw();
  // Host code that the driver's Next runs may close these rows or destroy
  // this Rows: nothing of `this` is touched after it, and `c` only when
  // leave() says the rows are still there.
  c->enter();
  base::Status st = c->rowsi->Next(c->row.values);
  if (c->leave()) [[unlikely]]
    return false;
  if (!st) [[unlikely]] {
    c->row.hasRow = false;
    c->finish(std::move(st.error()));
    return false;
  }
  c->row.hasRow = true;
  return true;
}

// The error lives in the core, not the driver rows, so it stays readable after closing.
base::error Rows::Err() const { return core_ ? core_->err : base::error(); }

base::Status Rows::Close() {
  if (!core_) return {};
  return core_->close();
}

std::expected<std::vector<std::string>, base::error> Rows::Columns() const {
  const RowsCore* c = core_.get();
  if (c == nullptr || c->closed) return base::Fail(ErrRowsClosed);
  using Names = std::expected<std::vector<std::string>, base::error>;
  return detail::Guard([c]() -> Names { return c->columns; });  // the copy may fail to allocate
}

Row detail::Access::row(std::expected<Rows, base::error> r) { return Row(std::move(r)); }

Row::Row(std::expected<Rows, base::error> r) {
  if (r) {
    rows_ = std::move(*r);
  } else {
    // Kept for Scan to report; rows_ stays empty.
    err_ = std::move(r.error());
  }
}

Row::Row(Row&&) noexcept = default;
Row& Row::operator=(Row&&) noexcept = default;
Row::~Row() = default;

base::error Row::first(Rows& rows) {
  if (err_) return err_;
  rows = std::move(rows_);
  err_ = ErrRowsClosed;  // Scan works once: a second call finds the rows closed
  if (!rows.Next()) {
    base::error e = rows.Err();
    return e ? e : ErrNoRows;
  }
  return {};
}

}  // namespace sqlbridge::sql
