// Compile-time capture of C++ types and callables into run-time descriptions
// (TypeOf), and the making of dynamic values from C++ values (Value::Of). The
// call thunks and method tables are in invoke.hpp.
//
// TypeOf<T>() builds T's description once (a function-local static) and
// returns it. References and cv-qualifiers are dropped; integer types are
// mapped to the fixed-width type of their size and signedness (long long is
// int64_t here), so one C++ integer width has one description. Every C++ type
// is describable: the kinds without a natural C++ type have the spellings of
// markers.hpp, and anything not recognised is a record (Kind::Struct) named by
// its C++ name. Whether the bridge accepts a type is decided at run time.
//
// Callables (function types, function pointers, std::function, lambdas and
// other classes with a single non-template operator()) are described by their
// signature: parameters as declared (decayed), results from the return type
// (void: none, std::tuple<A, B, ...>: that many, anything else: one), and
// variadic when the last parameter is host::Variadic<T>.
//
// Pointer types (T*, std::shared_ptr<T>, std::unique_ptr<T>) and interface
// handles (std::shared_ptr<I> with I abstract) get a method table holding the
// pointee's member functions Step and Done, when it has them (non-overloaded,
// accessible). Through a pointer the method's description starts with the
// receiver; through an interface handle it does not.
#pragma once

#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/host/invoke.hpp>
#include <sqlbridge/host/markers.hpp>
#include <sqlbridge/host/traits.hpp>
#include <sqlbridge/host/type.hpp>
#include <sqlbridge/host/value.hpp>

namespace sqlbridge::host {
namespace detail {

// ---------------------------------------------------------------------------
// Descriptions of non-callable types.

template <class U>
base::error toErrorOf(const Value& v) {
  if constexpr (SharedOf<U>::value || UniqueOf<U>::value) {
    using E = typename std::conditional_t<SharedOf<U>::value, SharedOf<U>, UniqueOf<U>>::elem;
    return base::error(std::shared_ptr<const base::ErrorObject>(std::static_pointer_cast<const E>(Access::shared(v))));
  } else if constexpr (std::is_base_of_v<base::ErrorObject, U>) {
    return base::Wrap(Access::copy<U>(v));
  } else {
    return static_cast<base::error>(Access::copy<U>(v));
  }
}

template <class U>
void markError(Type::Init& d) {
  if constexpr (IsErrorContract<U>()) {
    d.isError = true;
    if constexpr (!std::is_same_v<U, base::error>) d.toError = &toErrorOf<U>;
  }
}

// Whether E is described with kind Uint8: an unsigned 8-bit integer type, or
// an enumeration over one (std::byte).
template <class E>
constexpr bool IsByteElem() {
  if constexpr (std::is_enum_v<E>) return IsByteElem<std::underlying_type_t<E>>();
  else return PlainInteger<E> && std::is_unsigned_v<E> && sizeof(E) == 1;
}

// The bytes of a byte sequence U held as a record (any spelling but
// std::vector<std::uint8_t>), and a U made from bytes.
template <class U>
std::span<const std::uint8_t> bytesOf(const Value& v) {
  const auto* x = static_cast<const U*>(Access::shared(v).get());
  if (x == nullptr || x->size() == 0) return {};
  return {reinterpret_cast<const std::uint8_t*>(&*x->begin()), x->size()};
}

template <class U>
Value fromBytes(std::span<const std::uint8_t> b) {
  U x;
  if constexpr (VectorOf<U>::value) {
    x.resize(b.size());
    if (!b.empty()) std::memcpy(static_cast<void*>(x.data()), b.data(), b.size());
  } else {
    using E = typename VariadicOf<U>::elem;
    x.reserve(b.size());
    for (std::uint8_t c : b) x.push_back(static_cast<E>(c));
  }
  return Value::Of(std::move(x));
}

// The printable name of E with its const and volatile qualifiers (which
// TypeOf drops), as in "const std::string*".
template <class E>
std::string cvName() {
  std::string s;
  if constexpr (std::is_const_v<E>) s += "const ";
  if constexpr (std::is_volatile_v<E>) s += "volatile ";
  return s + TypeOf<std::remove_cv_t<E>>().name();
}

template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

template <class U>
Type::Init describe() {
  Type::Init d;
  auto simple = [&d](Kind k, const char* name) {
    d.kind = k;
    d.name = name;
  };
  if constexpr (std::is_void_v<U>) simple(Kind::Invalid, "void");
  else if constexpr (std::is_same_v<U, bool>) simple(Kind::Bool, "bool");
  else if constexpr (std::is_same_v<U, std::int8_t>) simple(Kind::Int8, "std::int8_t");
  else if constexpr (std::is_same_v<U, std::int16_t>) simple(Kind::Int16, "std::int16_t");
  else if constexpr (std::is_same_v<U, std::int32_t>) simple(Kind::Int32, "std::int32_t");
  else if constexpr (std::is_same_v<U, std::int64_t>) simple(Kind::Int64, "std::int64_t");
  else if constexpr (std::is_same_v<U, std::uint8_t>) simple(Kind::Uint8, "std::uint8_t");
  else if constexpr (std::is_same_v<U, std::uint16_t>) simple(Kind::Uint16, "std::uint16_t");
  else if constexpr (std::is_same_v<U, std::uint32_t>) simple(Kind::Uint32, "std::uint32_t");
  else if constexpr (std::is_same_v<U, std::uint64_t>) simple(Kind::Uint64, "std::uint64_t");
  else if constexpr (std::is_same_v<U, Int>) simple(Kind::Int, "sqlbridge::host::Int");
  else if constexpr (std::is_same_v<U, Uint>) simple(Kind::Uint, "sqlbridge::host::Uint");
  else if constexpr (std::is_same_v<U, Uintptr>) simple(Kind::Uintptr, "sqlbridge::host::Uintptr");
  else if constexpr (std::is_enum_v<U> && sizeof(U) <= 8) {
    // A named integer type: the kind of its underlying integer, its own name.
    d.kind = TypeOf<std::underlying_type_t<U>>().kind();
    d.name = demangle(typeid(U));
  } else if constexpr (std::is_same_v<U, float>) simple(Kind::Float32, "float");
  else if constexpr (std::is_same_v<U, double>) simple(Kind::Float64, "double");
  else if constexpr (std::is_same_v<U, std::complex<float>>) simple(Kind::Complex64, "std::complex<float>");
  else if constexpr (std::is_same_v<U, std::complex<double>>) simple(Kind::Complex128, "std::complex<double>");
  else if constexpr (std::is_same_v<U, std::string>) simple(Kind::String, "std::string");
  else if constexpr (VectorOf<U>::value || VariadicOf<U>::value) {
    using E = typename std::conditional_t<VectorOf<U>::value, VectorOf<U>, VariadicOf<U>>::elem;
    d.kind = Kind::Slice;
    d.elem = &TypeOf<E>();
    d.name = (VectorOf<U>::value ? "std::vector<" : "sqlbridge::host::Variadic<") + d.elem->name() + ">";
    if constexpr (IsByteElem<E>() && storeOf<U>() != Store::Bytes) {
      d.bytesOf = &bytesOf<U>;
      d.fromBytes = &fromBytes<U>;
    }
  } else if constexpr (StdArrayOf<U>::value) {
    d.kind = Kind::Array;
    d.elem = &TypeOf<typename StdArrayOf<U>::elem>();
    d.len = StdArrayOf<U>::len;
    d.name = "std::array<" + d.elem->name() + ", " + std::to_string(d.len) + ">";
  } else if constexpr (std::is_same_v<U, Any>) {
    simple(Kind::Interface, "sqlbridge::host::Any");
  } else if constexpr (std::is_same_v<U, base::error>) {
    simple(Kind::Interface, "sqlbridge::base::error");
    d.numMethod = 1;
    markError<U>(d);
  } else if constexpr (InterfaceHandleOf<U>::value) {
    // An interface handle: a shared reference to an abstract class.
    using E = typename SharedOf<U>::elem;
    d.kind = Kind::Interface;
    d.name = "std::shared_ptr<" + cvName<E>() + ">";
    d.methods = methodTable<U, E, false>();
    d.numMethod = d.methods.empty() ? 1 : static_cast<int>(d.methods.size());
    d.dropMayThrow = !std::is_nothrow_destructible_v<E>;
    markError<U>(d);
  } else if constexpr (std::is_pointer_v<U> && std::is_void_v<std::remove_pointer_t<U>>) {
    simple(Kind::UnsafePointer, "void*");
  } else if constexpr (std::is_pointer_v<U> || SharedOf<U>::value || UniqueOf<U>::value) {
    using E = typename PointeeOf<U>::type;
    d.kind = Kind::Pointer;
    d.elem = &TypeOf<E>();
    if constexpr (std::is_pointer_v<U>) d.name = cvName<E>() + "*";
    else if constexpr (SharedOf<U>::value) d.name = "std::shared_ptr<" + cvName<E>() + ">";
    else d.name = "std::unique_ptr<" + cvName<E>() + ">";
    d.methods = methodTable<U, E, true>();
    if constexpr (!std::is_pointer_v<U>) d.dropMayThrow = !std::is_nothrow_destructible_v<E>;
    markError<U>(d);
  } else if constexpr (ChanOf<U>::value) {
    d.kind = Kind::Chan;
    d.elem = &TypeOf<typename ChanOf<U>::elem>();
    d.name = "sqlbridge::host::Chan<" + d.elem->name() + ">";
  } else if constexpr (MapOf<U>::value) {
    d.kind = Kind::Map;
    d.key = &TypeOf<typename MapOf<U>::key>();
    d.elem = &TypeOf<typename MapOf<U>::mapped>();
    d.name = (IsStdMap<U>::value ? "std::map<" : "std::unordered_map<") + d.key->name() + ", " + d.elem->name() + ">";
  } else if constexpr (std::is_abstract_v<U>) {
    d.kind = Kind::Interface;
    d.name = demangle(typeid(U));
    d.numMethod = 1;
    markError<U>(d);
  } else {
    d.kind = Kind::Struct;
    d.name = demangle(typeid(U));
    d.dropMayThrow = !std::is_nothrow_destructible_v<U>;
    markError<U>(d);
  }
  return d;
}

}  // namespace detail

template <class T>
const Type& TypeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (!std::is_same_v<T, U>) {
    return TypeOf<U>();
  } else if constexpr (detail::PlainInteger<U> && !std::is_same_v<U, detail::CanonInt<U>>) {
    return TypeOf<detail::CanonInt<U>>();
  } else if constexpr (detail::CallableType<U>) {
    if constexpr (std::is_function_v<U> || std::is_pointer_v<U>) {
      return detail::FuncTypeOfSig<typename detail::SigOf<U>::type>::get();
    } else {
      return detail::FuncTypeOfSig<typename detail::CallableSig<U>::type>::get();
    }
  } else {
    static const Type t(detail::describe<U>());
    return t;
  }
}

template <class T>
Value Value::Of(T&& x) {
  using U = std::remove_cvref_t<T>;
  static_assert(!std::is_array_v<U>, "host: make text values from std::string");
  return detail::Access::make<U>(std::forward<T>(x));
}

template <class T>
T Value::As() const {
  return detail::Access::copy<std::remove_cvref_t<T>>(*this);
}

inline Value Value::FromInt64(std::int64_t v) noexcept { return Value(&TypeOf<std::int64_t>(), Scalar{.i = v}); }

inline Value Value::FromFloat64(double v) noexcept { return Value(&TypeOf<double>(), Scalar{.d = v}); }

inline Value Value::FromBool(bool v) noexcept { return Value(&TypeOf<bool>(), Scalar{.b = v}); }

}  // namespace sqlbridge::host
