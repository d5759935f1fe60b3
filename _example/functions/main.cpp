// Demonstration of host functions in SQL: registers the scalar functions
// pow, xor and rand and the aggregate stddev through the driver's connect hook,
// runs a fixed sequence of statements on an in-memory database and prints the
// results. Any failure writes one time-stamped line on standard error and ends
// the process with status 1.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sqlbridge/sqlbridge.hpp>

namespace demo {

namespace base = sqlbridge::base;
namespace host = sqlbridge::host;
namespace sql = sqlbridge::sql;
namespace sqlite = sqlbridge::sqlite;

// x raised to the power y, truncated toward zero. An infinite power, or one
// whose truncation lies outside the int64 range, gives the smallest int64.
std::int64_t pow(std::int64_t x, std::int64_t y) {
  double p = std::pow(static_cast<double>(x), static_cast<double>(y));
  if (!std::isfinite(p)) return INT64_MIN;
  double t = std::trunc(p);
  // -2^63 is exact as a double; 2^63 and beyond do not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(t);
}

// Bitwise exclusive-or of all arguments; 0 for none. (xor is a C++ keyword.)
std::int64_t xor_(const host::Variadic<std::int64_t>& xs) {
  std::int64_t v = 0;
  for (std::int64_t x : xs) v ^= x;
  return v;
}

// The next value of the process-wide generator: 63 random bits. The generator
// is seeded with 1 at start-up, so every run draws the same sequence.
std::int64_t getrand() {
  static std::mutex mu;
  static std::mt19937_64 gen(1);
  std::lock_guard lock(mu);
  return static_cast<std::int64_t>(gen() >> 1);
}

// State of one stddev group: every value, their wrapping sum and their count.
struct stddev {
  std::vector<std::int64_t> xs;
  std::int64_t sum = 0;
  std::int64_t n = 0;

  void Step(std::int64_t x) {
    xs.push_back(x);
    sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) + static_cast<std::uint64_t>(x));
    n += 1;
  }

  // Population standard deviation; not-a-number (NULL in SQL) for no values.
  double Done() {
    double mean = static_cast<double>(sum) / static_cast<double>(n);
    std::vector<double> sqDiff;
    sqDiff.reserve(xs.size());
    for (std::int64_t x : xs) sqDiff.push_back(std::pow(static_cast<double>(x) - mean, 2.0));
    double total = 0.0;
    for (double d : sqDiff) total += d;
    return std::sqrt(total / static_cast<double>(sqDiff.size()));
  }
};

std::shared_ptr<stddev> newStddev() { return std::make_shared<stddev>(); }

// The connect hook: installs the four functions on every new connection.
base::Status registerFunctions(sqlite::SQLiteConn& conn) {
  if (auto st = conn.RegisterFunc("pow", demo::pow, true); !st) return st;
  if (auto st = conn.RegisterFunc("xor", demo::xor_, true); !st) return st;
  if (auto st = conn.RegisterFunc("rand", demo::getrand, false); !st) return st;
  if (auto st = conn.RegisterAggregator("stddev", demo::newStddev, true); !st) return st;
  return {};
}

// Writes "YYYY/MM/DD HH:MM:SS <message>" in local time on standard error and
// ends the process with status 1.
[[noreturn]] void fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fflush(stdout);
  bool newline = !message.empty() && message.back() == '\n';
  std::fprintf(stderr, "%s %s%s", stamp, message.c_str(), newline ? "" : "\n");
  std::fflush(stderr);
  std::exit(1);
}

int run() {
  auto driver = std::make_shared<sqlite::SQLiteDriver>();
  driver->ConnectHook = registerFunctions;
  sql::Register("sqlite3_custom", driver);

  auto opened = sql::Open("sqlite3_custom", ":memory:");
  if (!opened) fatal("Failed to open database:" + opened.error().text());
  sql::DB db = *opened;
  struct CloseDB {
    sql::DB& db;
    ~CloseDB() { (void)db.Close(); }
  } closeDB{db};

  std::int64_t i = 0;
  if (auto st = db.QueryRow("SELECT pow(2,3)").Scan(&i); !st) fatal("POW query error:" + st.error().text());
  std::printf("pow(2,3) = %" PRId64 "\n", i);
  std::fflush(stdout);

  if (auto st = db.QueryRow("SELECT xor(1,2,3,4,5,6)").Scan(&i); !st) fatal("XOR query error:" + st.error().text());
  std::printf("xor(1,2,3,4,5) = %" PRId64 "\n", i);
  std::fflush(stdout);

  if (auto st = db.QueryRow("SELECT rand()").Scan(&i); !st) fatal("RAND query error:" + st.error().text());
  std::printf("rand() = %" PRId64 "\n", i);
  std::fflush(stdout);

  if (auto r = db.Exec("create table foo (department integer, profits integer)"); !r)
    fatal("Failed to create table:" + r.error().text());
  if (auto r = db.Exec("insert into foo values (1, 10), (1, 20), (1, 45), (2, 42), (2, 115)"); !r)
    fatal("Failed to insert records:" + r.error().text());

  auto rows = db.Query("select department, stddev(profits) from foo group by department");
  if (!rows) fatal("STDDEV query error:" + rows.error().text());
  while (rows->Next()) {
    std::int64_t dept = 0;
    double dev = 0;
    if (auto st = rows->Scan(&dept, &dev); !st) fatal(st.error().text());
    std::printf("dept=%" PRId64 " stddev=%f\n", dept, dev);
    std::fflush(stdout);
  }
  if (base::error err = rows->Err()) fatal(err.text());
  (void)rows->Close();
  return 0;
}

}  // namespace demo

#ifndef DEMO_NO_MAIN
int main() { return demo::run(); }
#endif
