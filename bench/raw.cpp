// The raw half of the benchmark: every workload written directly against
// SQLite's C interface, the way a careful C programmer would, as the yardstick
// for the library half; and its checked twin, whose host functions check each
// argument's storage class as the library must. The connection is opened with the same flags as the
// driver's (serialized, URI names), so both halves pay the same engine locking.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/time_workload.hpp"
#include "bench/workloads.hpp"

namespace bench {
namespace {

// Registered with exactly two arguments, so SQLite itself rejects other calls and argc can be
// ignored. A value of another storage class is converted by sqlite3_value_int64, not refused;
// ipow(3, 2) gives 9.
void ipowFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int64(ctx, IPow(sqlite3_value_int64(argv[0]), sqlite3_value_int64(argv[1])));
}

// Folds however many arguments arrive, starting from 0, which is also the result for none. For x =
// 1, y = 2 the workload's call runs 1, 3, 0, 4 and ends at 1.
void vxorFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::int64_t r = 0;
  for (int i = 0; i < argc; ++i) r ^= sqlite3_value_int64(argv[i]);
  sqlite3_result_int64(ctx, r);
}

// The checked twins: the same host code, each argument's storage class
// checked before it is read, the library's refusal on a mismatch.
constexpr const char* kNotInteger = "argument must be an INTEGER";

void ipowChecked(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The type is asked before the value is read, because the read may convert the value and the
  // type would then no longer be reliable. Length -1 makes SQLite take the message up to its
  // terminator.
  if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER) return sqlite3_result_error(ctx, kNotInteger, -1);
  const std::int64_t x = sqlite3_value_int64(argv[0]);
  if (sqlite3_value_type(argv[1]) != SQLITE_INTEGER) return sqlite3_result_error(ctx, kNotInteger, -1);
  sqlite3_result_int64(ctx, IPow(x, sqlite3_value_int64(argv[1])));
}

void vxorChecked(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::int64_t r = 0;
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) != SQLITE_INTEGER) return sqlite3_result_error(ctx, kNotInteger, -1);
    r ^= sqlite3_value_int64(argv[i]);
  }
  sqlite3_result_int64(ctx, r);
}

// SQLite hands back the same block for every step of one group, zero-filled on the first, and
// frees it itself after the final call. StddevAcc therefore has to stay valid as all zero bytes
// and must not need a destructor. Steps with 1 and 3 leave n = 2, sum = 4, sumsq = 10, from which
// Result gives 1.
void stddevStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* acc = static_cast<StddevAcc*>(sqlite3_aggregate_context(ctx, sizeof(StddevAcc)));
  if (acc == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  acc->Add(sqlite3_value_int64(argv[0]));
}

void stddevFinal(sqlite3_context* ctx) {
  // Asking for 0 bytes gives the group's context if a step made one, else null.
  auto* acc = static_cast<StddevAcc*>(sqlite3_aggregate_context(ctx, 0));
  // Stands in when no step ran: Result then divides 0 by 0, and SQLite turns the NaN into NULL.
  StddevAcc empty{};
  sqlite3_result_double(ctx, (acc ? *acc : empty).Result());
}

// Serves as both the raw and the checked half; checked_ only selects which ipow and vxor are
// registered, and all else is shared.
class RawSide final : public Side {
 public:
  explicit RawSide(bool checked) : checked_(checked) {}
  // Closing a null handle does nothing, so this also holds if Open never ran.
  ~RawSide() override { sqlite3_close_v2(db_); }

  const char* name() const override { return checked_ ? "checked" : "raw"; }

  std::expected<void, std::string> Open(std::int64_t rows) override {
    rows_ = rows;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
    // A failed open usually still yields a handle, which carries the message for fail and is
    // closed by the destructor.
    if (sqlite3_open_v2(":memory:", &db_, flags, nullptr) != SQLITE_OK) return fail("open");
    const int fl = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    // The chain stops at the first registration that fails, so the message fail reads belongs to
    // that one. The -1 lets vxor take any number of arguments.
    if (sqlite3_create_function(db_, "ipow", 2, fl, nullptr, checked_ ? ipowChecked : ipowFunc, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_create_function(db_, "vxor", -1, fl, nullptr, checked_ ? vxorChecked : vxorFunc, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_create_function(db_, "ustddev", 1, fl, nullptr, nullptr, stddevStep, stddevFinal) != SQLITE_OK) {
      return fail("create_function");
    }
    for (int i = 0;; ++i) {
      std::string sql = BuildSql(rows, i);
      if (sql.empty()) break;
      if (auto st = exec(sql.c_str()); !st) return st;
    }
    return {};
  }

  std::expected<void, std::string> Before(Workload w) override {
    // Emptying w here keeps the delete out of the timed run and lets After expect exactly rows_
    // rows.
    if (w == Workload::kInsert) return exec("DELETE FROM w");
    if (w == Workload::kTimeInsert) return RawTimeClear(db_);
    return {};
  }

  Outcome Run(Workload w) override {
    switch (w) {
      case Workload::kScalar: return single(kScalarQuery);
      case Workload::kVariadic: return single(kVariadicQuery);
      case Workload::kBaseline: return single(kBaselineQuery);
      case Workload::kAggregate: return aggregate();
      case Workload::kScan: return scan();
      case Workload::kInsert: return insert();
      case Workload::kTimeInsert: return RawTimeInsert(db_, rows_);
    }
    return std::unexpected("unknown workload");
  }

  std::expected<void, std::string> After(Workload w) override {
    if (w == Workload::kTimeInsert) return RawTimesStored(db_, rows_);
    if (w != Workload::kInsert) return {};
    // The insert must have landed: count the rows outside the measurement.
    auto n = single("SELECT count(*) FROM w");
    if (!n) return std::unexpected(n.error());
    if (*n != static_cast<double>(rows_)) return std::unexpected("raw insert: wrong row count");
    return {};
  }

 private:
  std::unexpected<std::string> fail(const char* what) const {
    // The handle is null only when SQLite could not allocate it, so there is no connection to ask
    // for a message.
    return std::unexpected(std::string("raw ") + what + ": " + (db_ ? sqlite3_errmsg(db_) : "no memory"));
  }

  std::expected<void, std::string> exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail("exec");
    return {};
  }

  // A one-row, one-column query read as a double.
  Outcome single(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return fail("prepare");
    double v = 0;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      v = static_cast<double>(sqlite3_column_int64(st, 0));
      // A second step has to report SQLITE_DONE; a further row or a late error leaves another code
      // in rc and fails below. With no row at all, v stays 0.
      rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return fail("step");
    return v;
  }

  Outcome aggregate() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, kAggregateQuery, -1, &st, nullptr) != SQLITE_OK) return fail("prepare");
    double sum = 0;
    // Declared outside the loop because its last value tells a finished result, SQLITE_DONE, from
    // an error.
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::int64_t y = sqlite3_column_int64(st, 0);
      double d = sqlite3_column_double(st, 1);
      sum += static_cast<double>(y) + d;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return fail("step");
    return sum;
  }

  Outcome scan() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, kScanQuery, -1, &st, nullptr) != SQLITE_OK) return fail("prepare");
    std::int64_t i = 0;
    double f = 0;
    // The string and the vector live across rows, so their capacity is reused and copying a row
    // seldom allocates.
    std::string s;
    std::vector<std::uint8_t> b;
    double sum = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      i = sqlite3_column_int64(st, 0);
      f = sqlite3_column_double(st, 1);
      const unsigned char* tp = sqlite3_column_text(st, 2);
      // The byte count is asked after sqlite3_column_text, so it describes the UTF-8 text that tp
      // points to. The copy is needed because the pointer is good only until the next step.
      s.assign(reinterpret_cast<const char*>(tp), static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
      const auto* bp = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 3));
      b.assign(bp, bp + sqlite3_column_bytes(st, 3));
      sum += RowSum(i, f, s, b);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return fail("step");
    return sum;
  }

  Outcome insert() {
    // One transaction spans all the rows, so the commit is paid once and not per row.
    if (auto st = exec("BEGIN"); !st) return std::unexpected(st.error());
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, kInsertStmt, -1, &st, nullptr) != SQLITE_OK) return fail("prepare");
    std::string s;
    for (std::int64_t i = 0; i < rows_; ++i) {
      FillKey(s, i);
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_double(st, 2, static_cast<double>(i) * 0.5);
      // FillKey rewrites s for the next row, so SQLITE_TRANSIENT has SQLite take its own copy. Row
      // 3 binds 3, 1.5 and "w000000000000003".
      sqlite3_bind_text(st, 3, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) {
        // The message is taken first, since the finalize and the ROLLBACK below can replace the
        // connection's last error.
        auto err = fail("insert");
        sqlite3_finalize(st);
        (void)exec("ROLLBACK");
        return err;
      }
      // A stepped statement refuses new bindings until it is reset.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (auto c = exec("COMMIT"); !c) return std::unexpected(c.error());
    return static_cast<double>(rows_);
  }

  bool checked_ = false;
  // Owned by this object: Open fills it once and the destructor closes it.
  sqlite3* db_ = nullptr;
  std::int64_t rows_ = 0;
};

}  // namespace

std::unique_ptr<Side> MakeRawSide() { return std::make_unique<RawSide>(false); }
std::unique_ptr<Side> MakeCheckedSide() { return std::make_unique<RawSide>(true); }

}  // namespace bench
