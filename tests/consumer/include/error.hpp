// The consumer's own top-level error header, at the path of one of
// sqlbridge's headers.
#pragma once

#include <base/error.hpp>
