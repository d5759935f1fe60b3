/*
 * Defines the sentinel errors once, so that comparisons by identity share the same objects.
 */
#include "sql/driver.hpp"

namespace sql::driver {

const base::error ErrSkip = base::New("driver: skip fast-path; continue as if unimplemented");
const base::error ErrBadConn = base::New("driver: bad connection");
const base::error EndOfData = base::New("EOF");

}  // namespace sql::driver
