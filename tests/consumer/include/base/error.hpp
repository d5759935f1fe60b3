// The consumer's own error unit, at the path of one of sqlbridge's headers.
#pragma once

#include <base/time.hpp>

namespace base {

inline error New(std::string what) { return error{std::move(what)}; }

}  // namespace base
