// The consumer's own time unit and error type, with names that sqlbridge
// also uses; sqlbridge's headers must never pick this file up.
#pragma once

#include <string>

namespace base {

struct error {
  std::string what;
};

inline long time() { return 1700000000; }

}  // namespace base
