// The texts of the engine's result codes (sqlite3_errstr) and lastError,
// which reads a connection's most recent failure. Relies on the access
// layer's rule of one caller per connection: the engine's error state is
// read in three calls that nothing else may come between.
#include <sqlbridge/error.hpp>

#include <sqlite3.h>

#include <new>

#include <sqlbridge/sqlite3.hpp>

namespace sqlbridge::sqlite {

std::string errorString(const Error& e) {
  // sqlite3_errstr returns a static text; copy it before handing it out.
  const char* s = sqlite3_errstr(static_cast<int>(e.Code.value));
  return s ? std::string(s) : std::string();
}

std::string ErrNo::Error() const { return errorString(sqlite::Error(*this, ErrNoExtended{0}, {})); }

std::string ErrNoExtended::Error() const { return errorString(sqlite::Error(ErrNo{value & 0xff}, *this, {})); }

std::string Error::text() const { return err.empty() ? errorString(*this) : err; }

Error SQLiteConn::lastError() const {
  // Three separate calls: correct only right after the failing call, which the
  // one-caller-per-connection rule of the access layer guarantees.
  ErrNo code{sqlite3_errcode(db)};
  ErrNoExtended ext{sqlite3_extended_errcode(db)};
  const char* msg = sqlite3_errmsg(db);
  try {
    return Error(code, ext, msg ? std::string(msg) : std::string());
  } catch (const std::bad_alloc&) {
    return Error(code, ext, std::string());  // no room for the message: the code's own text stands in
  }
}

}  // namespace sqlbridge::sqlite
