// Host callable descriptions: the host layer's one header for its clients.
//
// What a client uses, all in namespace sqlbridge::host:
//   Kind, Type, Method     run-time type descriptions, compared by address
//   TypeOf<T>()            the description of a C++ type or callable
//   Value, BoundMethod     dynamic values: Value::Of, As, Is, Call,
//                          MethodByName, Convert
//   Any                    the any-value (a parameter that takes every value)
//   Int, Uint, Uintptr     the platform words and the pointer-sized integer
//   Variadic<T>, Chan<T>   the variadic last parameter, the channel kind
//   SmallVector, ValueList short inline lists
//
// The headers under host/detail/ are installed because these templates need
// them; they are not part of the interface and may change without notice.
// Each compiles alone; only this header brings the casters of every kind
// together with TypeOf, so include this one.
#pragma once

#include <sqlbridge/host/detail/caster.hpp>    // IWYU pragma: export
#include <sqlbridge/host/detail/describe.hpp>  // IWYU pragma: export
#include <sqlbridge/host/detail/invoke.hpp>    // IWYU pragma: export
#include <sqlbridge/host/detail/markers.hpp>   // IWYU pragma: export
#include <sqlbridge/host/detail/type.hpp>      // IWYU pragma: export
#include <sqlbridge/host/detail/value.hpp>     // IWYU pragma: export
