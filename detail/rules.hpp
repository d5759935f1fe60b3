// Internal to the function bridge, installed because the RegisterX templates
// of sqlite3.hpp need it; not part of the library's interface, and it may
// change in any release.
//
// The conversion rules of the function bridge as codes, in one table for both
// ways a call runs. ArgRule and RetRule choose, by a parameter's or result's
// kind, how its values are read from or written to the engine (Read, Write),
// or why the type is refused. Registration applies them to a callable's
// run-time description and makes the dynamic path's converters from the codes
// (callback.cpp); the call thunks (thunk.hpp) apply them at compile time to
// the C++ types and read and write by the same codes. So a type that one way
// takes the other takes too, and a rule is changed in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <sqlbridge/host/detail/type.hpp>

namespace sqlbridge::sqlite::detail {

// How one argument is read, named by the argument converter whose rules it
// follows: Int is callbackArgInt64 (under a cast to the exact integer type
// unless that is std::int64_t), Bool callbackArgBool, Float64
// callbackArgFloat64, Float32 callbackArgFloat64 under a cast to float, Text
// callbackArgString, Bytes callbackArgBytes (under a cast for a byte sequence
// other than std::vector<std::uint8_t>), Any callbackArgGeneric.
enum class Read : std::uint8_t { Int, Bool, Float64, Float32, Text, Bytes, Any };
// How result 0 is set, named by its result converter: callbackRetInteger,
// callbackRetFloat, callbackRetText, callbackRetBlob.
enum class Write : std::uint8_t { Integer, Float, Text, Blob };
// Why a type is refused: "the only supported slice type is []byte", "the
// only supported interface type is interface{}", "don't know how to convert
// to %s".
enum class Refusal : std::uint8_t { None, Slice, Interface, Unknown };

template <class Code>
struct Rule {
  Code code{};
  Refusal refusal = Refusal::None;
  constexpr bool ok() const noexcept { return refusal == Refusal::None; }
};

// The integer kinds that the 64-bit integer converters serve: every one but
// the pointer-sized unsigned integer.
constexpr bool IntegerKind(host::Kind k) noexcept {
  return host::IsSignedInt(k) || (host::IsUnsignedInt(k) && k != host::Kind::Uintptr);
}

// callbackArg's table. `bytes`: a sequence whose element kind is Uint8;
// `methods`: an interface's operation count.
constexpr Rule<Read> ArgRule(host::Kind k, bool bytes, int methods) noexcept {
  using host::Kind;
  if (IntegerKind(k)) return {Read::Int};
  switch (k) {
    case Kind::Bool: return {Read::Bool};
    case Kind::Float64: return {Read::Float64};
    case Kind::Float32: return {Read::Float32};
    case Kind::String: return {Read::Text};
    case Kind::Slice: return bytes ? Rule<Read>{Read::Bytes} : Rule<Read>{{}, Refusal::Slice};
    case Kind::Interface: return methods == 0 ? Rule<Read>{Read::Any} : Rule<Read>{{}, Refusal::Interface};
    default: return {{}, Refusal::Unknown};
  }
}

// callbackRet's table.
constexpr Rule<Write> RetRule(host::Kind k, bool bytes) noexcept {
  using host::Kind;
  if (k == Kind::Bool || IntegerKind(k)) return {Write::Integer};
  switch (k) {
    case Kind::Float32:
    case Kind::Float64: return {Write::Float};
    case Kind::String: return {Write::Text};
    case Kind::Slice: return bytes ? Rule<Write>{Write::Blob} : Rule<Write>{{}, Refusal::Slice};
    default: return {{}, Refusal::Unknown};
  }
}

// The engine's storage classes, by their value-type codes, and the one that
// a scalar read accepts.
inline constexpr int kInteger = 1;
inline constexpr int kFloat = 2;
inline constexpr int kText = 3;
inline constexpr int kBlob = 4;
inline constexpr int kNull = 5;
constexpr int Accepted(Read r) noexcept { return r == Read::Int || r == Read::Bool ? kInteger : kFloat; }
// The boolean converter's rule: any value but 0 is true, negative ones too.
constexpr bool Truth(std::int64_t x) noexcept { return x != 0; }

// The codes of one signature: a read per fixed parameter, the tail's read
// when it is variadic, the write of result 0. A thunk carries the shape it
// was compiled for; registration takes the engine's argument count from it.
struct Shape {
  std::span<const Read> fixed;
  bool variadic = false;
  Read tail{};
  Write result{};
};

}  // namespace sqlbridge::sqlite::detail
