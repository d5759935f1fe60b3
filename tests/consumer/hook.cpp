// A driver whose connect hook registers a scalar function and an aggregate,
// both from lambdas, as a consumer typically writes them.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <sqlbridge/sqlbridge.hpp>

using namespace sqlbridge;

namespace {

int fail(const char* what, const base::error& err) {
  std::fprintf(stderr, "hook: %s: %s\n", what, err.text().c_str());
  return 1;
}

// p starts at 1 so that the first Step leaves x as it is: the rows 2, 3 and 7 take it through 2
// and 6 to 42.
struct Product {
  std::int64_t p = 1;
  void Step(std::int64_t x) { p *= x; }
  std::int64_t Done() const { return p; }
};

}  // namespace

int main() {
  auto driver = std::make_shared<sqlite::SQLiteDriver>();
  // When twice cannot be registered the hook returns that failure at once, and product is not
  // attempted.
  driver->ConnectHook = [](sqlite::SQLiteConn& c) -> base::Status {
    if (auto st = c.RegisterFunc(
            "twice", [](std::int64_t x) { return 2 * x; }, true);
        !st)
      return st;
    // Each factory call makes a new Product, which starts again from 1.
    return c.RegisterAggregator(
        "product", [] { return std::make_unique<Product>(); }, true);
  };
  sql::Register("sqlite3_hook", driver);

  auto db = sql::Open("sqlite3_hook", ":memory:");
  if (!db) return fail("open", db.error());
  std::int64_t twice = 0, product = 0;
  if (auto st = db->QueryRow("SELECT twice(21)").Scan(&twice); !st) return fail("twice", st.error());
  if (auto st = db->QueryRow("SELECT product(column1) FROM (VALUES (2), (3), (7))").Scan(&product); !st) {
    return fail("product", st.error());
  }
  // Both queries are built to give 42, as 2 * 21 and as 2 * 3 * 7, so a wrong value from either
  // one ends in exit status 1.
  if (twice != 42 || product != 42) {
    std::fprintf(stderr, "hook: twice(21) = %" PRId64 ", product = %" PRId64 "\n", twice, product);
    return 1;
  }
  if (auto st = db->Close(); !st) return fail("close", st.error());
  std::printf("hook: twice(21) = %" PRId64 ", product(2, 3, 7) = %" PRId64 "\n", twice, product);
  return 0;
}
