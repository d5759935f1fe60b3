// The consumer's own SQL unit, at the path of one of sqlbridge's headers.
#pragma once

namespace sql {

struct DB {
  int handle = 0;
};

}  // namespace sql
