// The process-wide registry of drivers by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <sqlbridge/sql/driver.hpp>

namespace sqlbridge::sql {

// Makes `driver` available under `name`. Registering a name twice, or a null
// driver, is a fatal error: one line on standard error, then the process ends.
// Safe to call during static initialisation and from any thread.
void Register(std::string name, std::shared_ptr<driver::Driver> driver);

// The driver registered under `name`, or null.
std::shared_ptr<driver::Driver> LookupDriver(std::string_view name);

}  // namespace sqlbridge::sql
