// The consumer's own wrapper unit, at the path of one of sqlbridge's headers.
#pragma once

namespace sqlite {

inline int version() { return 3; }

}  // namespace sqlite
