// The library half of the benchmark: every workload written as a client of
// the access layer would write it, over the SQLite driver, with the host
// functions and the aggregate registered through the function bridge from the
// driver's connect hook.
//
// The database is ":memory:", so it lives in one connection; the workloads run
// one after another and each gives its connection back before the next begins,
// so the pool keeps reusing that one connection (a second one would see no
// tables and fail loudly).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlbridge/callback.hpp>
#include <sqlbridge/host/host.hpp>
#include <sqlbridge/sql/sql.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "bench/time_workload.hpp"
#include "bench/workloads.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace bench {
namespace {

// The aggregate's state: one per group. `live` counts the states in
// existence, so a run can check that none outlives its statement; `made`
// counts every state made, so it can check that the run made any.
struct UStddev {
  static inline std::int64_t live = 0;
  static inline std::int64_t made = 0;
  StddevAcc acc{};

  UStddev() noexcept {
    ++live;
    ++made;
  }
  ~UStddev() { --live; }
  UStddev(const UStddev&) = delete;
  UStddev& operator=(const UStddev&) = delete;

  void Step(std::int64_t x) { acc.Add(x); }
  double Done() { return acc.Result(); }  // NOLINT(readability-make-member-function-const): the aggregate shape
};

// The host functions, as lambdas (stateless callables, which the bridge calls
// without reaching them through the registration record).
auto ipowHost = [](std::int64_t x, std::int64_t y) { return IPow(x, y); };

auto vxorHost = [](const host::Variadic<std::int64_t>& xs) {
  std::int64_t r = 0;
  for (std::int64_t v : xs) r ^= v;
  return r;
};

std::shared_ptr<UStddev> newUStddev() { return std::make_shared<UStddev>(); }

// The connection the hook last configured, for looking into its aggregate
// records after a run.
std::weak_ptr<sqlite::SQLiteConn> hookedConn;

std::unexpected<std::string> failed(const char* what, const base::error& e) {
  return std::unexpected(std::string("library ") + what + ": " + e.text());
}

class LibSide final : public Side {
 public:
  ~LibSide() override { (void)db_.Close(); }

  const char* name() const override { return "library"; }

  std::expected<void, std::string> Open(std::int64_t rows) override {
    rows_ = rows;
    // One driver per process, registered under a name of its own.
    static const bool registered = [] {
      auto drv = std::make_shared<sqlite::SQLiteDriver>();
      drv->ConnectHook = [](sqlite::SQLiteConn& c) -> base::Status {
        hookedConn = c.weak_from_this();
        if (auto st = c.RegisterFunc("ipow", ipowHost, true); !st) return st;
        if (auto st = c.RegisterFunc("vxor", vxorHost, true); !st) return st;
        return c.RegisterAggregator("ustddev", newUStddev, true);
      };
      sql::Register("sqlite3_bench", drv);
      return true;
    }();
    (void)registered;
    auto db = sql::Open("sqlite3_bench", ":memory:");
    if (!db) return failed("open", db.error());
    db_ = *db;
    for (int i = 0;; ++i) {
      std::string q = BuildSql(rows, i);
      if (q.empty()) break;
      if (auto r = db_.Exec(q); !r) return failed("build", r.error());
    }
    // The workloads measure the call thunks; the dynamic path would be a
    // different figure.
    if (auto c = hookedConn.lock()) {
      for (const auto& f : c->funcs) {
        if (f->thunk == nullptr) return std::unexpected("library: a host function has no call thunk");
      }
      for (const auto& a : c->aggregators) {
        if (a->stepThunk == nullptr) return std::unexpected("library: the aggregate has no call thunk");
      }
    }
    return {};
  }

  std::expected<void, std::string> Before(Workload w) override {
    if (w == Workload::kInsert) {
      if (auto r = db_.Exec("DELETE FROM w"); !r) return failed("delete", r.error());
    }
    if (w == Workload::kTimeInsert) return LibTimeClear(db_);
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
      case Workload::kTimeInsert: return LibTimeInsert(db_, rows_);
    }
    return std::unexpected("unknown workload");
  }

  std::expected<void, std::string> After(Workload w) override {
    if (w == Workload::kAggregate) {
      if (UStddev::made == madeBefore_) return std::unexpected("library aggregate: no state was made");
      if (UStddev::live != 0) {
        return std::unexpected("library aggregate: " + std::to_string(UStddev::live) +
                               " states still alive after the statement ended");
      }
      if (auto c = hookedConn.lock()) {
        for (const auto& a : c->aggregators) {
          if (!a->active.empty()) return std::unexpected("library aggregate: the record still holds states");
        }
      }
    }
    if (w == Workload::kTimeInsert) return LibTimesStored(db_, rows_);
    if (w == Workload::kInsert) {
      auto n = single("SELECT count(*) FROM w");
      if (!n) return std::unexpected(n.error());
      if (*n != static_cast<double>(rows_)) return std::unexpected("library insert: wrong row count");
    }
    return {};
  }

 private:
  Outcome single(const char* q) {
    std::int64_t v = 0;
    if (auto st = db_.QueryRow(q).Scan(&v); !st) return failed("query", st.error());
    return static_cast<double>(v);
  }

  Outcome aggregate() {
    madeBefore_ = UStddev::made;
    auto rows = db_.Query(kAggregateQuery);
    if (!rows) return failed("query", rows.error());
    std::int64_t y = 0;
    double d = 0;
    double sum = 0;
    while (rows->Next()) {
      if (auto st = rows->Scan(&y, &d); !st) return failed("scan", st.error());
      sum += static_cast<double>(y) + d;
    }
    if (base::error e = rows->Err()) return failed("next", e);
    return sum;
  }

  Outcome scan() {
    auto rows = db_.Query(kScanQuery);
    if (!rows) return failed("query", rows.error());
    std::int64_t i = 0;
    double f = 0;
    std::string s;
    std::vector<std::uint8_t> b;
    double sum = 0;
    while (rows->Next()) {
      if (auto st = rows->Scan(&i, &f, &s, &b); !st) return failed("scan", st.error());
      sum += RowSum(i, f, s, b);
    }
    if (base::error e = rows->Err()) return failed("next", e);
    return sum;
  }

  Outcome insert() {
    auto tx = db_.Begin();
    if (!tx) return failed("begin", tx.error());
    auto stmt = tx->Prepare(kInsertStmt);
    if (!stmt) return failed("prepare", stmt.error());
    std::string s;
    for (std::int64_t i = 0; i < rows_; ++i) {
      FillKey(s, i);
      if (auto r = stmt->Exec(i, static_cast<double>(i) * 0.5, s); !r) return failed("insert", r.error());
    }
    if (auto st = tx->Commit(); !st) return failed("commit", st.error());
    return static_cast<double>(rows_);
  }

  sql::DB db_;
  std::int64_t rows_ = 0;
  std::int64_t madeBefore_ = 0;
};

}  // namespace

std::unique_ptr<Side> MakeLibSide() { return std::make_unique<LibSide>(); }

}  // namespace bench
