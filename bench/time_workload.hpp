// W7, a time point bound per row in a prepared insert, for both halves. Each
// half lives in a unit of its own (lib_time.cpp, raw_time.cpp), so that adding
// it leaves the compiler's inlining in the other workloads' units as it was.
#pragma once

#include <cstdint>
#include <string>

#include <sqlbridge/base/expected.hpp>

#include "bench/workloads.hpp"

struct sqlite3;

namespace sqlbridge::sql {
class DB;
}

namespace bench {

// The library half: the stamps bound as base::Time values, through a
// prepared Stmt in a Tx.
std::expected<void, std::string> LibTimeClear(sqlbridge::sql::DB& db);
Outcome LibTimeInsert(sqlbridge::sql::DB& db, std::int64_t rows);
// Every row of tw holds its stamp's text (StampText), byte for byte.
std::expected<void, std::string> LibTimesStored(sqlbridge::sql::DB& db, std::int64_t rows);

// The raw half: the stamps written with snprintf and bound as text.
std::expected<void, std::string> RawTimeClear(sqlite3* db);
Outcome RawTimeInsert(sqlite3* db, std::int64_t rows);
std::expected<void, std::string> RawTimesStored(sqlite3* db, std::int64_t rows);

}  // namespace bench
