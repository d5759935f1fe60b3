// Helpers shared by the statement, cursor and statement-string tests: opening
// a connection through the driver, running setup text, and rendering driver
// values as short texts so that tables of cases can compare them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sqlbridge/sqlite3.hpp>
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace sqlite_testing {

using sql::driver::Value;

// Opens a connection through the driver; fails the test and returns null on error.
inline std::shared_ptr<sqlite::SQLiteConn> OpenConn(std::string_view dsn = ":memory:") {
  auto c = sqlite::SQLiteDriver{}.Open(dsn);
  if (!c) {
    ADD_FAILURE() << "open " << dsn << ": " << c.error().text();
    return nullptr;
  }
  return std::dynamic_pointer_cast<sqlite::SQLiteConn>(*c);
}

// Runs a statement string without arguments; fails the test on error.
inline void MustExec(sqlite::SQLiteConn& c, std::string_view text) {
  auto r = c.exec(text);
  ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
}

inline std::string Hex(const std::uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// A time point as "<clock time with offset> [<zone name>]".
inline std::string ShowTime(const base::Time& t) {
  return t.Format("2006-01-02 15:04:05.999999999 -07:00") + " [" + t.location().name() + "]";
}

// A driver value as "kind:contents"; bytes in hex.
inline std::string Show(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "bool:true" : "bool:false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return "int:" + std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "float:%g", x);
          return buf;
        } else if constexpr (std::is_same_v<T, sql::driver::Bytes>) {
          return "bytes:" + Hex(x.data(), x.size());
        } else if constexpr (std::is_same_v<T, sql::driver::RawBytes>) {
          return "raw:" + Hex(x.data(), x.size());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "text:" + x;
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return "textview:" + std::string(x);
        } else {
          return "time:" + ShowTime(x);
        }
      },
      v);
}

// "bytes:<hex>" of a text.
inline std::string BytesOf(std::string_view s) {
  return "bytes:" + Hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Reads every row of `rows` (one slot per column), rendered with Show; fails
// the test on an error other than the end of data.
inline std::vector<std::vector<std::string>> ReadAll(sql::driver::Rows& rows) {
  std::vector<std::vector<std::string>> out;
  std::vector<Value> dest(rows.Columns().size());
  for (;;) {
    auto st = rows.Next(dest);
    if (!st) {
      EXPECT_TRUE(st.error() == sql::driver::EndOfData) << st.error().text();
      break;
    }
    std::vector<std::string> row;
    row.reserve(dest.size());
    for (const Value& v : dest) row.push_back(Show(v));
    out.push_back(std::move(row));
  }
  return out;
}

// The number of engine statements of `db` not yet finalized.
inline int OpenStatements(sqlite3* db) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) ++n;
  return n;
}

// The engine's failure codes carried by `e`, or -1 when it carries none.
inline std::int64_t CodeOf(const base::error& e) {
  const auto* err = e.as<sqlite::Error>();
  return err ? err->Code.value : -1;
}
inline std::int64_t ExtendedCodeOf(const base::error& e) {
  const auto* err = e.as<sqlite::Error>();
  return err ? err->ExtendedCode.value : -1;
}

}  // namespace sqlite_testing
