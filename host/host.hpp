// Host callable descriptions: the host layer's one header for its clients;
// include this one, not the parts below, which need each other.
//
// type.hpp      run-time type descriptions (Kind, Type, Method)
// markers.hpp   C++ spellings of kinds without a type of their own (Int, Uint,
//               Uintptr, Chan, Variadic)
// value.hpp     dynamic values (Value, Any, BoundMethod)
// describe.hpp  TypeOf<T>(): compile-time capture
// (caster.hpp, traits.hpp and invoke.hpp hold its internals, namespace
// host::detail: what is known of each C++ type, the pieces of types and
// signatures taken apart, call thunks and method tables)
#pragma once

#include <sqlbridge/host/describe.hpp>
#include <sqlbridge/host/markers.hpp>
#include <sqlbridge/host/small_vector.hpp>
#include <sqlbridge/host/type.hpp>
#include <sqlbridge/host/value.hpp>
