// Everything the host layer knows about each C++ type, one specialisation of
// Caster<U> per type (or family of types), in the manner of a type caster.
// Internal to the host layer (namespace host::detail); TypeOf (describe.hpp),
// Value::Of and Value::As (value.hpp) and the dynamic call thunks (invoke.hpp)
// read it, and so do the bridge's call thunks (the kind, to pick an engine
// read). The casters of pointers and callables are in invoke.hpp, after the
// method tables and call thunks they are made of.
//
// A caster of U has:
//   kind         the Kind of U (constexpr, so compile-time code can use it);
//   describe()   U's description: kind, printable name and the rest of
//                Type::Init (callables have type() instead, one description
//                per signature);
//   make(x)      a Value holding the C++ value x;
//   copy(v)      the C++ value held by v, a Value of type U;
//   take(v)      the same, free to move out of v (CasterBase: copy);
//   extractable  whether a dynamic call can fill a parameter of type U from a
//                Value (CasterBase: true).
// U is cv- and reference-free; TypeOf maps integer types to their fixed-width
// type first. Adding a host type is one new specialisation here (and a row in
// the kinds-and-names table of tests/host_test.cpp).
//
// Relies on value.hpp (Value's representation, reached through Access). A
// pointer or callable type must not meet the record caster of this header:
// users of the casters include invoke.hpp (through describe.hpp or
// host/host.hpp), which adds theirs.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/host/detail/markers.hpp>
#include <sqlbridge/host/detail/traits.hpp>
#include <sqlbridge/host/detail/type.hpp>
#include <sqlbridge/host/detail/value.hpp>

namespace sqlbridge::host {
namespace detail {

template <class U>
struct Caster;

// Defined in type.cpp.
std::string demangle(const std::type_info& t);

// ---------------------------------------------------------------------------
// Shared pieces.

// The defaults of a caster; Self is the caster.
template <class U, class Self>
struct CasterBase {
  static constexpr bool extractable = true;
  static U take(Value& v) { return Self::copy(v); }
};

// A description with only a kind and a fixed name.
inline Type::Init simpleInit(Kind k, const char* name) {
  Type::Init d;
  d.kind = k;
  d.name = name;
  return d;
}

// The error a value of error-contract type U (other than base::error) stands for.
template <class U>
[[nodiscard]] base::error toErrorOf(const Value& v) {
  if constexpr (SharedOf<U>::value || UniqueOf<U>::value) {
    using E = typename std::conditional_t<SharedOf<U>::value, SharedOf<U>, UniqueOf<U>>::elem;
    return base::error(std::shared_ptr<const base::ErrorObject>(std::static_pointer_cast<const E>(Access::shared(v))));
  } else if constexpr (std::is_base_of_v<base::ErrorObject, U>) {
    return base::Wrap(Caster<U>::copy(v));
  } else {
    return static_cast<base::error>(Caster<U>::copy(v));
  }
}

// Marks d as an error-contract type when U is one.
template <class U>
void markError(Type::Init& d) {
  if constexpr (IsErrorContract<U>()) {
    d.isError = true;
    if constexpr (!std::is_same_v<U, base::error>) d.toError = &toErrorOf<U>;
  }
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

// A value held behind a shared reference to a copy of x.
template <class U, class X>
Value boxed(X&& x) {
  return Access::object(&TypeOf<U>(), std::make_shared<U>(std::forward<X>(x)));
}

// A copy of the object a boxed value holds; a value-initialized U for a type
// that cannot be copied out (dynamic calls refuse such parameters first).
template <class U>
U unboxed(const Value& v) {
  if constexpr (std::is_copy_constructible_v<U>) {
    return *static_cast<const U*>(Access::shared(v).get());
  } else {
    static_assert(std::is_default_constructible_v<U>, "host: this type cannot be read out of a Value");
    return U{};
  }
}

// ---------------------------------------------------------------------------
// Records: any class type no specialisation below claims (Kind::Struct), held
// behind a shared reference.

// A value of kind K held behind a shared reference to a copy of it.
template <class U, Kind K>
struct BoxedCaster : CasterBase<U, BoxedCaster<U, K>> {
  static constexpr Kind kind = K;
  static constexpr bool extractable = std::is_copy_constructible_v<U>;
  template <class X>
  static Value make(X&& x) {
    return boxed<U>(std::forward<X>(x));
  }
  static U copy(const Value& v) { return unboxed<U>(v); }
};

// ---------------------------------------------------------------------------
// Records: any type no specialisation below claims (Kind::Struct), named by
// the compiler.

template <class U>
struct Caster : BoxedCaster<U, Kind::Struct> {
  static Type::Init describe() {
    Type::Init d;
    d.kind = Kind::Struct;
    d.name = demangle(typeid(U));
    d.dropMayThrow = !std::is_nothrow_destructible_v<U>;
    markError<U>(d);
    return d;
  }
};

template <>
struct Caster<void> {
  static constexpr Kind kind = Kind::Invalid;
  static Type::Init describe() { return simpleInit(kind, "void"); }
};

// ---------------------------------------------------------------------------
// Scalars, held inside the Value.

template <>
struct Caster<bool> : CasterBase<bool, Caster<bool>> {
  static constexpr Kind kind = Kind::Bool;
  static Type::Init describe() { return simpleInit(kind, "bool"); }
  static Value make(bool x) noexcept { return Access::boolean(&TypeOf<bool>(), x); }
  static bool copy(const Value& v) noexcept { return Access::scalar(v).b; }
};

// An integer of kind K kept sign-extended (signed) or zero-extended in 64
// bits: the C++ integer types, the markers and enumerations.
template <class U, Kind K>
struct IntCaster : CasterBase<U, IntCaster<U, K>> {
  static constexpr Kind kind = K;
  template <class X>
  static Value make(X x) noexcept {
    if constexpr (IsSignedInt(K))
      return Access::int64(&TypeOf<U>(), static_cast<std::int64_t>(x));
    else
      return Access::uint64(&TypeOf<U>(), static_cast<std::uint64_t>(x));
  }
  static U copy(const Value& v) noexcept {
    if constexpr (IsSignedInt(K))
      return static_cast<U>(Access::scalar(v).i);
    else
      return static_cast<U>(Access::scalar(v).u);
  }
};

// The kind of a C++ integer type of U's width and signedness.
template <class U>
constexpr Kind intKind() {
  constexpr Kind s[] = {Kind::Int8, Kind::Int16, Kind::Int32, Kind::Int64};
  constexpr Kind u[] = {Kind::Uint8, Kind::Uint16, Kind::Uint32, Kind::Uint64};
  constexpr std::size_t i = sizeof(U) == 1 ? 0 : sizeof(U) == 2 ? 1 : sizeof(U) == 4 ? 2 : 3;
  return std::is_signed_v<U> ? s[i] : u[i];
}

template <class U>
  requires(PlainInteger<U> && sizeof(U) <= 8)
struct Caster<U> : IntCaster<U, intKind<U>()> {
  static Type::Init describe() {
    const std::string bits = std::to_string(8 * sizeof(U));
    Type::Init d;
    d.kind = intKind<U>();
    d.name = (std::is_signed_v<U> ? "std::int" : "std::uint") + bits + "_t";
    return d;
  }
};

template <>
struct Caster<Int> : IntCaster<Int, Kind::Int> {
  static Type::Init describe() { return simpleInit(Kind::Int, "sqlbridge::host::Int"); }
};
template <>
struct Caster<Uint> : IntCaster<Uint, Kind::Uint> {
  static Type::Init describe() { return simpleInit(Kind::Uint, "sqlbridge::host::Uint"); }
};
template <>
struct Caster<Uintptr> : IntCaster<Uintptr, Kind::Uintptr> {
  static Type::Init describe() { return simpleInit(Kind::Uintptr, "sqlbridge::host::Uintptr"); }
};

// An enumeration: a named integer type, of its underlying integer's kind. (An
// enumeration over bool has kind Bool and is held as an unsigned integer.)
template <class U>
constexpr Kind enumKind() {
  using B = std::underlying_type_t<U>;
  if constexpr (std::is_same_v<B, bool>)
    return Kind::Bool;
  else
    return Caster<CanonInt<B>>::kind;
}

template <class U>
  requires(std::is_enum_v<U> && sizeof(U) <= 8)
struct Caster<U> : CasterBase<U, Caster<U>> {
  static constexpr Kind kind = enumKind<U>();
  static constexpr bool isSigned = std::is_signed_v<std::underlying_type_t<U>>;
  static Type::Init describe() {
    Type::Init d;
    d.kind = kind;
    d.name = demangle(typeid(U));
    return d;
  }
  static Value make(U x) noexcept {
    if constexpr (isSigned)
      return Access::int64(&TypeOf<U>(), static_cast<std::int64_t>(x));
    else
      return Access::uint64(&TypeOf<U>(), static_cast<std::uint64_t>(x));
  }
  static U copy(const Value& v) noexcept {
    if constexpr (isSigned)
      return static_cast<U>(Access::scalar(v).i);
    else
      return static_cast<U>(Access::scalar(v).u);
  }
};

template <>
struct Caster<float> : CasterBase<float, Caster<float>> {
  static constexpr Kind kind = Kind::Float32;
  static Type::Init describe() { return simpleInit(kind, "float"); }
  static Value make(float x) noexcept { return Access::float32(&TypeOf<float>(), x); }
  static float copy(const Value& v) noexcept { return Access::scalar(v).f; }
};

template <>
struct Caster<double> : CasterBase<double, Caster<double>> {
  static constexpr Kind kind = Kind::Float64;
  static Type::Init describe() { return simpleInit(kind, "double"); }
  static Value make(double x) noexcept { return Access::float64(&TypeOf<double>(), x); }
  static double copy(const Value& v) noexcept { return Access::scalar(v).d; }
};

template <class C>
  requires(std::is_same_v<C, float> || std::is_same_v<C, double>)
struct Caster<std::complex<C>> : CasterBase<std::complex<C>, Caster<std::complex<C>>> {
  using U = std::complex<C>;
  static constexpr Kind kind = std::is_same_v<C, float> ? Kind::Complex64 : Kind::Complex128;
  static Type::Init describe() {
    return simpleInit(kind, std::is_same_v<C, float> ? "std::complex<float>" : "std::complex<double>");
  }
  static Value make(const U& x) noexcept {
    return Access::complex(&TypeOf<U>(), static_cast<double>(x.real()), static_cast<double>(x.imag()));
  }
  static U copy(const Value& v) noexcept {
    const auto& c = Access::scalar(v).c;
    return U(static_cast<C>(c.re), static_cast<C>(c.im));
  }
};

// ---------------------------------------------------------------------------
// Text, byte sequences and other sequences.

template <>
struct Caster<std::string> : CasterBase<std::string, Caster<std::string>> {
  static constexpr Kind kind = Kind::String;
  static Type::Init describe() { return simpleInit(kind, "std::string"); }
  template <class X>
  static Value make(X&& x) {
    return Access::text(&TypeOf<std::string>(), std::forward<X>(x));
  }
  static std::string copy(const Value& v) { return v.Text(); }
  static std::string take(Value& v) { return std::move(Access::heldText(v)); }
};

// Whether E is described with kind Uint8: an unsigned 8-bit integer type, or
// an enumeration over one (std::byte).
template <class E>
constexpr bool IsByteElem() {
  if constexpr (std::is_enum_v<E>)
    return IsByteElem<std::underlying_type_t<E>>();
  else
    return PlainInteger<E> && std::is_unsigned_v<E> &&
           sizeof(E) == 1;  // NOLINT(bugprone-sizeof-expression): E is a type
}

// The bytes of a byte sequence U held as a record (any spelling but
// std::vector<std::uint8_t>), a U made from bytes, and a value of it.
template <class U>
std::span<const std::uint8_t> bytesOf(const Value& v) {
  const auto* x = static_cast<const U*>(Access::shared(v).get());
  if (x == nullptr || x->size() == 0) return {};
  return {reinterpret_cast<const std::uint8_t*>(&*x->begin()), x->size()};
}

template <class U>
U BytesAs(std::span<const std::uint8_t> b) {
  U x;
  if constexpr (VectorOf<U>::value) {
    x.resize(b.size());
    if (!b.empty()) std::memcpy(static_cast<void*>(x.data()), b.data(), b.size());
  } else {
    using E = typename VariadicOf<U>::elem;
    x.reserve(b.size());
    for (std::uint8_t c : b) x.push_back(static_cast<E>(c));
  }
  return x;
}

template <class U>
Value fromBytes(std::span<const std::uint8_t> b) {
  return Value::Of(BytesAs<U>(b));
}

// The description of a sequence of E (Kind::Slice) spelled U; `prefix`
// begins its name. Byte sequences other than std::vector<std::uint8_t> get
// their byte readers and makers.
template <class U, class E>
Type::Init sliceInit(const char* prefix) {
  Type::Init d;
  d.kind = Kind::Slice;
  d.elem = &TypeOf<E>();
  d.name = prefix + d.elem->name() + ">";
  if constexpr (IsByteElem<E>() && !std::is_same_v<U, std::vector<std::uint8_t>>) {
    d.bytesOf = &bytesOf<U>;
    d.fromBytes = &fromBytes<U>;
  }
  return d;
}

template <class E, class A>
struct Caster<std::vector<E, A>> : BoxedCaster<std::vector<E, A>, Kind::Slice> {
  static Type::Init describe() { return sliceInit<std::vector<E, A>, E>("std::vector<"); }
};

// The byte sequence the bridge reads and writes, held inside the Value.
template <>
struct Caster<std::vector<std::uint8_t>> : CasterBase<std::vector<std::uint8_t>, Caster<std::vector<std::uint8_t>>> {
  using U = std::vector<std::uint8_t>;
  static constexpr Kind kind = Kind::Slice;
  static Type::Init describe() { return sliceInit<U, std::uint8_t>("std::vector<"); }
  template <class X>
  static Value make(X&& x) {
    return Access::bytes(&TypeOf<U>(), std::forward<X>(x));
  }
  static U copy(const Value& v) { return v.Bytes(); }
  static U take(Value& v) { return std::move(Access::heldBytes(v)); }
};

template <class E>
struct Caster<Variadic<E>> : BoxedCaster<Variadic<E>, Kind::Slice> {
  static Type::Init describe() { return sliceInit<Variadic<E>, E>("sqlbridge::host::Variadic<"); }
};

template <class E, std::size_t N>
struct Caster<std::array<E, N>> : BoxedCaster<std::array<E, N>, Kind::Array> {
  static Type::Init describe() {
    Type::Init d;
    d.kind = Kind::Array;
    d.elem = &TypeOf<E>();
    d.len = N;
    d.name = "std::array<" + d.elem->name() + ", " + std::to_string(N) + ">";
    return d;
  }
};

// ---------------------------------------------------------------------------
// Interfaces, errors and pointers that own.

// The any-value: as a parameter it takes every value (held as it is); a
// Value made of an Any holds the Any.
template <>
struct Caster<Any> : CasterBase<Any, Caster<Any>> {
  static constexpr Kind kind = Kind::Interface;
  static Type::Init describe() { return simpleInit(kind, "sqlbridge::host::Any"); }
  template <class X>
  static Value make(X&& x) {
    return boxed<Any>(std::forward<X>(x));
  }
  static Any copy(const Value& v) {
    if (Access::typePtr(v) == &TypeOf<Any>()) return *static_cast<const Any*>(Access::shared(v).get());
    return Any(v);
  }
  static Any take(Value& v) {
    if (Access::typePtr(v) == &TypeOf<Any>()) return *static_cast<const Any*>(Access::shared(v).get());
    return Any(std::move(v));
  }
};

template <>
struct Caster<base::error> : CasterBase<base::error, Caster<base::error>> {
  static constexpr Kind kind = Kind::Interface;
  static Type::Init describe() {
    Type::Init d = simpleInit(kind, "sqlbridge::base::error");
    d.numMethod = 1;
    markError<base::error>(d);
    return d;
  }
  template <class X>
  static Value make(X&& x) {
    return Access::error(&TypeOf<base::error>(), std::forward<X>(x));
  }
  static base::error copy(const Value& v) { return Access::heldError(v); }
};

// An abstract class by value: an interface (no value of it can be made).
template <class U>
  requires(std::is_abstract_v<U> && !CallableType<U>)
struct Caster<U> {
  static constexpr Kind kind = Kind::Interface;
  static constexpr bool extractable = false;
  static Type::Init describe() {
    Type::Init d;
    d.kind = kind;
    d.name = demangle(typeid(U));
    d.numMethod = 1;
    markError<U>(d);
    return d;
  }
};

// ---------------------------------------------------------------------------
// Kinds the bridge only names: channels and tables, held as records.

template <class E>
struct Caster<Chan<E>> : BoxedCaster<Chan<E>, Kind::Chan> {
  static Type::Init describe() {
    Type::Init d;
    d.kind = Kind::Chan;
    d.elem = &TypeOf<E>();
    d.name = "sqlbridge::host::Chan<" + d.elem->name() + ">";
    return d;
  }
};

// A table from K to V spelled U; `prefix` begins its name.
template <class K, class V>
Type::Init mapInit(const char* prefix) {
  Type::Init d;
  d.kind = Kind::Map;
  d.key = &TypeOf<K>();
  d.elem = &TypeOf<V>();
  d.name = prefix + d.key->name() + ", " + d.elem->name() + ">";
  return d;
}

// The class template T's name as the compiler spells it in a function's
// signature ("std::map"), so that a table can be recognised without including
// its header.
template <template <class...> class T>
constexpr std::string_view templateName() {
  const std::string_view f = __PRETTY_FUNCTION__;  // "... [with T = std::map; ...]" or "... [T = std::map]"
  const std::size_t at = f.find("T = ") + 4;
  return f.substr(at, f.find_first_of(";]", at) - at);
}
template <template <class...> class T>
constexpr const char* mapPrefix() {
  if constexpr (templateName<T>() == "std::map")
    return "std::map<";
  else if constexpr (templateName<T>() == "std::unordered_map")
    return "std::unordered_map<";
  else
    return nullptr;
}

// std::map and std::unordered_map.
template <template <class...> class M, class K, class V, class... R>
  requires(mapPrefix<M>() != nullptr)
struct Caster<M<K, V, R...>> : BoxedCaster<M<K, V, R...>, Kind::Map> {
  static Type::Init describe() { return mapInit<K, V>(mapPrefix<M>()); }
};

}  // namespace detail
}  // namespace sqlbridge::host
