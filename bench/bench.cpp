// The benchmark binary: each workload of workloads.hpp measured through the
// library and written directly against SQLite's C interface, in the same
// process and run, so that their ratio is the figure that counts.
//
//   bench [--rows N] [Google Benchmark flags]
//       The benchmarks, over tables of N rows (1,000,000 by default). Each
//       reports "ns/row" and items per second. scripts/bench runs this with
//       repetitions and prints the library / raw ratios.
//
//   bench --callgrind [--rows N] [SELECTION ...]
//       Runs each selected workload once, without repetitions, over N rows
//       (100,000 by default), and prints its checksum, wall time per row and
//       peak memory. SELECTION is "W1", "W1/library", "W4/raw", "W2/checked"
//       and so on (W1 and W2 have a checked twin, see workloads.hpp); none
//       selects everything. Meant for counting instructions:
//
//         valgrind --tool=callgrind --collect-atstart=no
//             --callgrind-out-file=cg.W1.library build-bench/bench/bench --callgrind W1/library
//         (one command line)
//         callgrind_annotate cg.W1.library | head -40
//
//       Collection is switched on only around the measured run itself, so
//       opening the database and building the tables are not counted. Run one
//       side per file so that callgrind's totals are that side's instructions;
//       the total divided by N is the instruction count per row.
//
//   bench --scan-rss N
//       Builds the tables with N rows on the library side, scans r once
//       through the access layer and prints how much the peak resident size
//       (getrusage ru_maxrss) grew during the scan. A scan that holds on to no
//       rows grows it by the same small amount whatever N is.
#include <sys/resource.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define BENCH_TOGGLE_COLLECT() ((void)0)
#endif

#include "bench/workloads.hpp"

namespace bench {

std::string BuildSql(std::int64_t rows, int index) {
  // One row source for every table: the integers 0 .. rows-1.
  char series[160];
  std::snprintf(series, sizeof series,
                "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < %lld) ",
                static_cast<long long>(rows) - 1);
  switch (index) {
    case 0: return "CREATE TABLE t (x INTEGER, y INTEGER)";
    case 1: return std::string(series) + "INSERT INTO t (x, y) SELECT i % 1000, i % 7 FROM c";
    case 2: return "CREATE TABLE r (i INTEGER, f REAL, s TEXT, b BLOB)";
    case 3:
      // s and b are 16 bytes each.
      return std::string(series) +
             "INSERT INTO r (i, f, s, b) SELECT i, i * 0.25, printf('s%015d', i), "
             "CAST(printf('b%015x', i) AS BLOB) FROM c";
    case 4: return "CREATE TABLE w (i INTEGER, f REAL, s TEXT)";
    case 5: return "CREATE TABLE tw (t TEXT)";
    default: return {};
  }
}

namespace {

constexpr std::int64_t kBenchRows = 1'000'000;
constexpr std::int64_t kOnceRows = 100'000;

long maxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The last checksum of each (workload, side), to compare the sides at the end.
std::map<std::pair<int, std::string>, double> checksums;
// Whether any benchmark stopped with an error.
bool anyError = false;

void fail(benchmark::State& state, const std::string& msg) {
  anyError = true;
  state.SkipWithError(msg.c_str());
}

double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void runBenchmark(benchmark::State& state, Side* side, Workload w, std::int64_t rows) {
  double cpuNs = 0;  // CPU time of the runs alone, for the per-row figure
  for (auto _ : state) {
    if (w == Workload::kInsert || w == Workload::kTimeInsert) {
      state.PauseTiming();
      auto b = side->Before(w);
      state.ResumeTiming();
      if (!b) return fail(state, b.error());
    }
    double t0 = threadCpuNs();
    Outcome r = side->Run(w);
    cpuNs += threadCpuNs() - t0;
    if (!r) return fail(state, r.error());
    // Keeping the checksum is what keeps the run from being optimised away (a
    // virtual call does anyway); benchmark::DoNotOptimize on a double is
    // miscompiled by GCC 12 with this Google Benchmark release.
    checksums[{static_cast<int>(w), side->name()}] = *r;
  }
  if (auto a = side->After(w); !a) return fail(state, a.error());
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["ns/row"] = cpuNs / static_cast<double>(state.iterations() * rows);
}

// Reads "--rows N" (and removes it from argv). False on a malformed value.
bool takeRows(int& argc, char** argv, std::int64_t& rows) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const char* val = nullptr;
    int used = 0;
    if (a == "--rows" && i + 1 < argc) {
      val = argv[i + 1];
      used = 2;
    } else if (a.starts_with("--rows=")) {
      val = argv[i] + 7;
      used = 1;
    } else {
      continue;
    }
    char* end = nullptr;
    long long n = std::strtoll(val, &end, 10);
    if (end == val || *end != '\0' || n <= 0) return false;
    rows = n;
    for (int j = i; j + used < argc; ++j) argv[j] = argv[j + used];
    argc -= used;
    argv[argc] = nullptr;
    return true;
  }
  return true;
}

enum class Kind { kLibrary, kRaw, kChecked };

std::unique_ptr<Side> openSide(Kind kind, std::int64_t rows) {
  std::unique_ptr<Side> s = kind == Kind::kLibrary ? MakeLibSide()
                            : kind == Kind::kRaw   ? MakeRawSide()
                                                   : MakeCheckedSide();
  if (auto st = s->Open(rows); !st) {
    std::fprintf(stderr, "bench: %s\n", st.error().c_str());
    return nullptr;
  }
  return s;
}

int benchmarks(int argc, char** argv, std::int64_t rows) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::unique_ptr<Side> lib = openSide(Kind::kLibrary, rows);
  std::unique_ptr<Side> raw = openSide(Kind::kRaw, rows);
  std::unique_ptr<Side> checked = openSide(Kind::kChecked, rows);
  if (!lib || !raw || !checked) return 1;
  benchmark::AddCustomContext("rows", std::to_string(rows));
  for (Workload w : kWorkloads) {
    std::string base = Info(w).name;
    for (Side* s : {lib.get(), raw.get(), checked.get()}) {
      if (s == checked.get() && !HasChecked(w)) continue;
      benchmark::RegisterBenchmark((base + "/" + s->name()).c_str(), runBenchmark, s, w, rows)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int status = anyError ? 1 : 0;
  for (Workload w : kWorkloads) {
    auto r = checksums.find({static_cast<int>(w), raw->name()});
    if (r == checksums.end()) continue;
    for (Side* s : {lib.get(), checked.get()}) {
      auto o = checksums.find({static_cast<int>(w), s->name()});
      if (o != checksums.end() && o->second != r->second) {
        std::fprintf(stderr, "bench: %s: %s checksum %.17g differs from raw %.17g\n", Info(w).id, s->name(), o->second,
                     r->second);
        status = 1;
      }
    }
  }
  return status;
}

// Whether "W1", "W1/raw" ... in `sel` selects workload `w` on side `side`.
bool selected(const std::vector<std::string_view>& sel, Workload w, std::string_view side) {
  if (sel.empty()) return true;
  std::string id = Info(w).id;
  for (std::string_view s : sel) {
    if (s == id || s == id + "/" + std::string(side)) return true;
  }
  return false;
}

int once(int argc, char** argv, std::int64_t rows) {
  std::vector<std::string_view> sel(argv + 2, argv + argc);
  bool anyLib = false, anyRaw = false, anyChecked = false;
  for (Workload w : kWorkloads) {
    anyLib = anyLib || selected(sel, w, "library");
    anyRaw = anyRaw || selected(sel, w, "raw");
    anyChecked = anyChecked || (HasChecked(w) && selected(sel, w, "checked"));
  }
  if (!anyLib && !anyRaw && !anyChecked) {
    std::fprintf(stderr, "bench: nothing selected (use W1 .. W7, optionally with /library, /raw or /checked)\n");
    return 2;
  }
  std::unique_ptr<Side> lib = anyLib ? openSide(Kind::kLibrary, rows) : nullptr;
  std::unique_ptr<Side> raw = anyRaw ? openSide(Kind::kRaw, rows) : nullptr;
  std::unique_ptr<Side> checked = anyChecked ? openSide(Kind::kChecked, rows) : nullptr;
  if ((anyLib && !lib) || (anyRaw && !raw) || (anyChecked && !checked)) return 1;
  int status = 0;
  std::printf("%-4s %-8s %22s %10s %12s\n", "", "side", "checksum", "ns/row", "maxrss KiB");
  for (Workload w : kWorkloads) {
    double sums[3];
    int ran = 0;
    for (Side* s : {lib.get(), raw.get(), checked.get()}) {
      if (s == nullptr || !selected(sel, w, s->name())) continue;
      if (s == checked.get() && !HasChecked(w)) continue;
      if (auto b = s->Before(w); !b) {
        std::fprintf(stderr, "bench: %s\n", b.error().c_str());
        return 1;
      }
      auto t0 = std::chrono::steady_clock::now();
      BENCH_TOGGLE_COLLECT();
      Outcome r = s->Run(w);
      BENCH_TOGGLE_COLLECT();
      auto t1 = std::chrono::steady_clock::now();
      if (!r) {
        std::fprintf(stderr, "bench: %s: %s\n", Info(w).id, r.error().c_str());
        return 1;
      }
      if (auto a = s->After(w); !a) {
        std::fprintf(stderr, "bench: %s: %s\n", Info(w).id, a.error().c_str());
        status = 1;
      }
      double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(rows);
      std::printf("%-4s %-8s %22.17g %10.1f %12ld\n", Info(w).id, s->name(), *r, ns, maxRssKb());
      sums[ran++] = *r;
    }
    bool differ = false;
    for (int i = 1; i < ran; ++i) differ = differ || sums[i] != sums[0];
    if (differ) {
      std::fprintf(stderr, "bench: %s: the checksums of the two sides differ\n", Info(w).id);
      status = 1;
    }
  }
  return status;
}

int scanRss(std::int64_t rows) {
  std::unique_ptr<Side> lib = openSide(Kind::kLibrary, rows);
  if (!lib) return 1;
  long before = maxRssKb();
  Outcome r = lib->Run(Workload::kScan);
  if (!r) {
    std::fprintf(stderr, "bench: %s\n", r.error().c_str());
    return 1;
  }
  long after = maxRssKb();
  std::printf("rows=%lld maxrss_before_kib=%ld maxrss_after_kib=%ld growth_kib=%ld\n", static_cast<long long>(rows),
              before, after, after - before);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  if (argc >= 3 && std::strcmp(argv[1], "--scan-rss") == 0) {
    char* end = nullptr;
    long long n = std::strtoll(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || n <= 0 || argc != 3) {
      std::fprintf(stderr, "usage: bench --scan-rss ROWS\n");
      return 2;
    }
    return scanRss(n);
  }
  bool callgrind = argc >= 2 && std::strcmp(argv[1], "--callgrind") == 0;
  std::int64_t rows = callgrind ? kOnceRows : kBenchRows;
  if (!takeRows(argc, argv, rows)) {
    std::fprintf(stderr, "bench: --rows needs a positive number\n");
    return 2;
  }
  return callgrind ? once(argc, argv, rows) : benchmarks(argc, argv, rows);
}
