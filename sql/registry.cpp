// The registry of drivers by name: a map under a mutex, made on first use
// so that drivers may register from any static initialiser. Looking the
// registry up links in the built-in driver (sqlite3.cpp).
#include <sqlbridge/sql/registry.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace sqlbridge::sql {
namespace detail {
// Defined beside the SQLite driver's start-up registration; see there.
void linkBuiltinDrivers() noexcept;
}  // namespace detail

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<driver::Driver>, std::less<>> drivers;
};

// Constructed on first use, so drivers may register from static initialisers
// of any translation unit.
Registry& registry() {
  static Registry* r = [] {
    detail::linkBuiltinDrivers();
    return new Registry;  // never destroyed: drivers outlive static destruction
  }();
  return *r;
}

[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

void Register(std::string name, std::shared_ptr<driver::Driver> driver) {
  if (!driver) fatal("sql: Register driver is nil");
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.drivers.contains(name)) fatal("sql: Register called twice for driver " + name);
  r.drivers.emplace(std::move(name), std::move(driver));
}

std::shared_ptr<driver::Driver> LookupDriver(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.drivers.find(name);
  return it == r.drivers.end() ? nullptr : it->second;
}

}  // namespace sqlbridge::sql
