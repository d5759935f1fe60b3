// Run-time parts of type descriptions: bit widths of kinds, the
// convertibility rule, printable names of callables and C++ names of records
// (through the compiler's demangler, <cxxabi.h>).
#include <sqlbridge/host/detail/type.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace sqlbridge::host {

int BitWidth(Kind k) noexcept {
  switch (k) {
    case Kind::Int8:
    case Kind::Uint8: return 8;
    case Kind::Int16:
    case Kind::Uint16: return 16;
    case Kind::Int32:
    case Kind::Uint32:
    case Kind::Float32: return 32;
    case Kind::Int:
    case Kind::Int64:
    case Kind::Uint:
    case Kind::Uint64:
    case Kind::Uintptr:
    case Kind::Float64: return 64;
    default: return 0;
  }
}

namespace {

bool isNumeric(Kind k) noexcept {
  return IsSignedInt(k) || IsUnsignedInt(k) || k == Kind::Float32 || k == Kind::Float64;
}

bool isComplex(Kind k) noexcept { return k == Kind::Complex64 || k == Kind::Complex128; }

}  // namespace

bool Type::ConvertibleTo(const Type& to) const noexcept {
  if (this == &to) return true;
  const Kind a = kind();
  const Kind b = to.kind();
  if (isNumeric(a) && isNumeric(b)) return true;
  if (isComplex(a) && isComplex(b)) return true;
  if (a == Kind::Bool && b == Kind::Bool) return true;  // bool and an enumeration over it
  if (a == Kind::String && to.IsBytes()) return true;
  if (IsBytes() && b == Kind::String) return true;
  if (IsBytes() && to.IsBytes()) return true;
  return false;
}

namespace detail {

std::string demangle(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free; on failure the mangled name is
  // used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

// The function type of a signature, as in std::function<...>: "R(A, B)";
// "void" for no result and std::tuple<...> for several. (A variadic last
// parameter is its host::Variadic<T> type, so it needs no mark.)
std::string funcName(const std::vector<const Type*>& in, const std::vector<const Type*>& out) {
  std::string s;
  if (out.empty()) {
    s = "void";
  } else if (out.size() == 1) {
    s = out[0]->name();
  } else {
    s = "std::tuple<";
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i > 0) s += ", ";
      s += out[i]->name();
    }
    s += ">";
  }
  s += "(";
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i > 0) s += ", ";
    s += in[i]->name();
  }
  s += ")";
  return s;
}

}  // namespace detail
}  // namespace sqlbridge::host
