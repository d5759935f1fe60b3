// The whole public interface of sqlbridge in one include:
//
//   sqlbridge::sql          the generic SQL access layer (Open, DB, Rows, Tx, ...)
//   sqlbridge::sql::driver  the contract a driver fills
//   sqlbridge::sqlite       the SQLite driver, its error values and result
//                           codes, online backup and the function bridge
//   sqlbridge::host         descriptions of C++ callables and dynamic values
//   sqlbridge::base         error values, time points and zones
//
// The plain SQLite driver is registered as "sqlite3" before main runs in
// every program that links the library.
#pragma once

#include <sqlbridge/backup.hpp>
#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/time.hpp>
#include <sqlbridge/error.hpp>
#include <sqlbridge/host/host.hpp>
#include <sqlbridge/sql/driver.hpp>
#include <sqlbridge/sql/registry.hpp>
#include <sqlbridge/sql/sql.hpp>
#include <sqlbridge/sqlite3.hpp>
