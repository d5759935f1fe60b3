// The measured workloads, shared by the two halves of the benchmark: one half
// goes through this library (lib.cpp), the other writes the same work directly
// against SQLite's C interface (raw.cpp). Both halves run the same SQL on an
// in-memory database of their own, built once with the same statements, and
// call the same host code (IPow, StddevAcc, FillKey below), so the difference
// between them is what the library adds.
//
// Every workload returns a checksum of what it read; the halves must agree.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sqlbridge/base/expected.hpp>

namespace bench {

// The workloads, in report order.
enum class Workload { kScalar, kVariadic, kAggregate, kScan, kInsert, kBaseline, kTimeInsert };
inline constexpr Workload kWorkloads[] = {Workload::kScalar, Workload::kVariadic, Workload::kAggregate, Workload::kScan,
                                          Workload::kInsert, Workload::kBaseline, Workload::kTimeInsert};

struct WorkloadInfo {
  const char* id;    // "W1" ...
  const char* name;  // benchmark name
  double target;     // library / raw ratio to stay within; 0: none
};

inline WorkloadInfo Info(Workload w) {
  switch (w) {
    case Workload::kScalar: return {"W1", "W1_scalar", 1.3};
    case Workload::kVariadic: return {"W2", "W2_variadic", 1.4};
    case Workload::kAggregate: return {"W3", "W3_aggregate", 1.3};
    case Workload::kScan: return {"W4", "W4_row_scan", 1.2};
    case Workload::kInsert: return {"W5", "W5_bound_insert", 1.2};
    case Workload::kBaseline: return {"W6", "W6_baseline", 0};
    case Workload::kTimeInsert: return {"W7", "W7_time_insert", 1.2};
  }
  return {"?", "?", 0};
}

// The measured statements.
inline constexpr const char* kScalarQuery = "SELECT sum(ipow(x, 2)) FROM t";
inline constexpr const char* kVariadicQuery = "SELECT sum(vxor(x, y, 3, 4, 5)) FROM t";
inline constexpr const char* kAggregateQuery = "SELECT y, ustddev(x) FROM t GROUP BY y";
inline constexpr const char* kScanQuery = "SELECT i, f, s, b FROM r";
inline constexpr const char* kInsertStmt = "INSERT INTO w (i, f, s) VALUES (?, ?, ?)";
inline constexpr const char* kBaselineQuery = "SELECT sum(x) FROM t";
inline constexpr const char* kTimeInsertStmt = "INSERT INTO tw (t) VALUES (?)";
inline constexpr const char* kTimeReadBack = "SELECT t FROM tw ORDER BY rowid";

// The statements that build the tables with `rows` rows each (t and r) and the
// empty insert targets w and tw. Run one by one, outside any measurement.
std::string BuildSql(std::int64_t rows, int index);  // index 0.. ; empty past the last

// ---------------------------------------------------------------------------
// Host code called by both halves.

// The scalar host function: the double power truncated toward zero. Powers
// outside the int64 range (never met by the workload) give INT64_MIN instead of
// an undefined cast.
inline std::int64_t IPow(std::int64_t x, std::int64_t y) noexcept {
  double p = std::pow(static_cast<double>(x), static_cast<double>(y));
  // A negated range, so that NaN, which fails both comparisons, is out of it.
  // NOLINTNEXTLINE(readability-simplify-boolean-expr)
  if (!(p >= -9223372036854775808.0 && p < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<std::int64_t>(p);
}

// Running sum and sum of squares of one aggregate group. Zero-filled memory is
// a valid empty accumulator (the raw half keeps it in the engine's aggregate
// context).
struct StddevAcc {
  std::int64_t n;
  double sum;
  double sumsq;

  void Add(std::int64_t x) noexcept {
    double d = static_cast<double>(x);
    ++n;
    sum += d;
    sumsq += d * d;
  }
  // Population standard deviation; NaN (SQL NULL) for an empty group.
  double Result() const noexcept {
    double mean = sum / static_cast<double>(n);
    double var = sumsq / static_cast<double>(n) - mean * mean;
    return std::sqrt(var < 0 ? 0 : var);
  }
};

// Writes the 16-byte text key of row i into `s` (which keeps its capacity).
inline void FillKey(std::string& s, std::int64_t i) {
  s.assign("w000000000000000");
  char digits[20];
  auto res = std::to_chars(digits, digits + sizeof digits, i);
  std::size_t n = static_cast<std::size_t>(res.ptr - digits);
  s.replace(s.size() - n, n, digits, n);
}

// The instant of row i of W7, in UTC: from 2001 on, 257 seconds apart, with a
// millisecond fraction that runs through .001 to .999 and is absent every
// thousandth row.
inline std::int64_t StampSec(std::int64_t i) noexcept { return 978307200 + i * 257; }
inline std::int32_t StampNsec(std::int64_t i) noexcept { return static_cast<std::int32_t>(i % 1000) * 1000000; }

// Writes row i's instant into `buf` as the text stored for it, UTC clock time
// "YYYY-MM-DD HH:MM:SS" and, unless it is zero, the fraction with its trailing
// zeros dropped; returns the length. What a C program would write.
inline int StampText(std::int64_t i, char (&buf)[40]) noexcept {
  const std::time_t sec = StampSec(i);
  std::tm tm{};
  gmtime_r(&sec, &tm);
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (const std::int32_t ns = StampNsec(i); ns != 0) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%09d", static_cast<int>(ns));
    while (buf[n - 1] == '0') --n;
  }
  return n;
}

// The checksum of one scanned row.
inline double RowSum(std::int64_t i, double f, const std::string& s, const std::vector<std::uint8_t>& b) {
  return static_cast<double>(i) + f + static_cast<double>(s.size() + b.size()) +
         static_cast<double>(s.empty() ? 0 : s.back()) + static_cast<double>(b.empty() ? 0 : b.back());
}

// ---------------------------------------------------------------------------
// A half of the benchmark: one database with the tables, and the workloads.

using Outcome = std::expected<double, std::string>;

class Side {
 public:
  virtual ~Side() = default;
  // "library", "raw" or "checked".
  virtual const char* name() const = 0;
  // Opens the database and builds the tables with `rows` rows.
  virtual std::expected<void, std::string> Open(std::int64_t rows) = 0;
  // Untimed work before each run of `w` (emptying the insert target).
  virtual std::expected<void, std::string> Before(Workload w) = 0;
  // Runs `w` once over all rows; its checksum.
  virtual Outcome Run(Workload w) = 0;
  // Untimed checks after a run of `w` (the aggregate holds no state any more).
  virtual std::expected<void, std::string> After(Workload w) = 0;
};

std::unique_ptr<Side> MakeRawSide();
std::unique_ptr<Side> MakeLibSide();
// The raw half with host functions that check each argument's storage class
// before reading it and fail with the library's message on a mismatch, as
// the library must: the floor for W1 and W2 ("checked"). Its other workloads
// are the raw half's.
std::unique_ptr<Side> MakeCheckedSide();
// Whether workload `w` has a checked twin.
inline bool HasChecked(Workload w) { return w == Workload::kScalar || w == Workload::kVariadic; }

}  // namespace bench
