// The consumer's own host unit, at the path of one of sqlbridge's headers.
#pragma once

namespace host {

inline const char* name() { return "localhost"; }

}  // namespace host
