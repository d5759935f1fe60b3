// The error value's constructors, the printf-style formatting they use, and
// the error for an exception being handled.
// The formatting measures into a small stack buffer first, so that a short
// text costs one allocation, that of the string.
#include <sqlbridge/base/error.hpp>

#include <cstdio>
#include <exception>
#include <new>

namespace sqlbridge::base {

std::string Vsprintf(const char* fmt, va_list ap) {
  char small[256];
  va_list copy;
  // Formatting consumes a va_list, so the first pass reads a copy and ap stays usable for the
  // second.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n excludes the terminator: 255 characters still fit, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  return s;
}

error New(std::string message) { return error(std::make_shared<const PlainError>(std::move(message))); }

error CurrentException(const char* prefix, const error& noMemory) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return noMemory;
  } catch (const std::exception& e) {
    try {
      return New(std::string(prefix) + e.what());
    } catch (...) {
      return noMemory;
    }
  } catch (...) {
    return noMemory;
  }
}

error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vsprintf(fmt, ap);
  va_end(ap);
  return New(std::move(s));
}

}  // namespace sqlbridge::base
