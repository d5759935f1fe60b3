// Compile-time capture of C++ types and callables into run-time descriptions
// (TypeOf). What is known of each type is its caster (caster.hpp, and
// invoke.hpp for pointers and callables, whose descriptions need method tables
// and call thunks); Value::Of and Value::As hand over to the same casters.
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

#include <cstdint>
#include <type_traits>
#include <utility>

#include <sqlbridge/host/detail/caster.hpp>
#include <sqlbridge/host/detail/invoke.hpp>
#include <sqlbridge/host/detail/traits.hpp>
#include <sqlbridge/host/detail/type.hpp>
#include <sqlbridge/host/detail/value.hpp>

namespace sqlbridge::host {

template <class T>
const Type& TypeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (!std::is_same_v<T, U>) {
    return TypeOf<U>();
  } else if constexpr (detail::PlainInteger<U> && !std::is_same_v<U, detail::CanonInt<U>>) {
    return TypeOf<detail::CanonInt<U>>();
  } else if constexpr (detail::CallableType<U>) {
    return detail::Caster<U>::type();
  } else {
    static const Type t(detail::Caster<U>::describe());
    return t;
  }
}

}  // namespace sqlbridge::host
