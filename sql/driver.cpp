// The driver contract's sentinels. Made at start-up and compared by identity.
#include <sqlbridge/sql/driver.hpp>

namespace sqlbridge::sql::driver {

const base::error ErrSkip = base::New("driver: skip fast-path; continue as if unimplemented");
const base::error ErrBadConn = base::New("driver: bad connection");
const base::error EndOfData = base::New("EOF");

}  // namespace sqlbridge::sql::driver
