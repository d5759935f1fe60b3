// Host callable descriptions: everything a client of the host layer needs.
//
// type.hpp      run-time type descriptions (Kind, Type, Method)
// markers.hpp   C++ spellings of kinds without a type of their own (Int, Uint,
//               Uintptr, Chan, Variadic)
// value.hpp     dynamic values (Value, Any, BoundMethod)
// describe.hpp  TypeOf<T>(), Value::Of(x) and Value::As<T>(): compile-time
//               capture
// (caster.hpp, traits.hpp and invoke.hpp hold its internals: what is known of
// each C++ type, the pieces of types taken apart, call thunks and method
// tables)
#pragma once

#include <sqlbridge/host/describe.hpp>
#include <sqlbridge/host/markers.hpp>
#include <sqlbridge/host/small_vector.hpp>
#include <sqlbridge/host/type.hpp>
#include <sqlbridge/host/value.hpp>
