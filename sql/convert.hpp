// Conversions between ordinary C++ values and driver values, used by the
// access layer's variadic calls: client arguments become driver::Value
// (ArgValue), and the values of a result row are copied into typed variables
// (Assign). Arguments are never copied: text and bytes become views of the
// client's own data, valid for the call. Assign works in place on existing
// objects, so that a string or byte vector keeps its capacity from one row to
// the next.
//
// Everything a Scan destination type needs is one specialisation of
// ScanDest<T>: its name in Scan errors, whether it asks the driver for views,
// and its conversion. The conversions of the fixed set of destination types
// are compiled once, in the library (sql/convert.cpp); only the optional
// wrapper and the integer types other than the fixed-width ones are inline,
// and they forward to those. Adding a destination type is one specialisation
// here (and one row of the conversion table in tests/sql_convert_test.cpp).
//
// ArgValue is inline and allocation-free; the conversions allocate only for
// the copies they make into their destinations and the text of a time point.
// Relies on driver::Value's alternatives staying in the order of the indexes
// below (checked in sql/convert.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <sqlbridge/base/time.hpp>
#include <sqlbridge/sql/driver.hpp>

namespace sqlbridge::sql::convert {

using driver::Bytes;
using driver::RawBytes;
using driver::Value;

// Alternative indexes of driver::Value.
inline constexpr std::size_t kNull = 0, kInt = 1, kDouble = 2, kBool = 3, kBytes = 4, kText = 5, kTime = 6, kRaw = 7,
                             kTextView = 8;

template <class>
inline constexpr bool kDependentFalse = false;

// ---------------------------------------------------------------------------
// Shared helpers

inline std::string_view AsChars(std::span<const std::uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The bytes of a byte sequence or text value; false for any other kind.
[[nodiscard]] bool TextOf(const Value& v, std::string_view& out) noexcept;

// Decimal text of a number or boolean, for text and byte destinations.
// Returns the length written into `buf` (at least 32 bytes), or 0 when the
// value is of another kind.
[[nodiscard]] std::size_t FormatScalar(const Value& v, char* buf) noexcept;

// ---------------------------------------------------------------------------
// Arguments: C++ value -> driver::Value

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// True for the integer types that are arguments and destinations (bool is not one).
template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Whether `arg` has a driver value: false only for an unsigned value above
// INT64_MAX (the caller reports it).
template <class T>
constexpr bool InRange(const T& arg) noexcept {
  if constexpr (kIsInteger<T> && std::is_unsigned_v<T>) {
    return arg <= static_cast<std::make_unsigned_t<std::int64_t>>(std::numeric_limits<std::int64_t>::max());
  } else if constexpr (IsOptional<T>::value) {
    return !arg.has_value() || InRange(*arg);
  } else {
    return true;
  }
}

// Whether ArgValue can give a value of type T that owns something: a time
// point (its zone), directly or through a driver::Value.
template <class T>
inline constexpr bool kArgMayOwn = std::is_same_v<T, base::Time> || std::is_same_v<T, Value>;
template <class T>
inline constexpr bool kArgMayOwn<std::optional<T>> = kArgMayOwn<T>;

// The driver value of `arg`, which InRange accepts. Text and bytes become
// views of `arg`'s own data, so the value is valid only while `arg` lives.
// Never allocates and never throws.
template <class T>
Value ArgValue(const T& arg) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    return Value(std::in_place_index<kBool>, arg);
  } else if constexpr (kIsInteger<T>) {
    return Value(std::in_place_index<kInt>, static_cast<std::int64_t>(arg));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(std::in_place_index<kDouble>, static_cast<double>(arg));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return Value(std::in_place_index<kTextView>, arg);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (arg == nullptr) return Value();
    return Value(std::in_place_index<kTextView>, arg);
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    // A character array (a string literal): the text up to its first NUL.
    std::string_view s(arg, std::extent_v<T>);
    return Value(std::in_place_index<kTextView>, s.substr(0, s.find('\0')));
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, RawBytes>) {
    return Value(std::in_place_index<kRaw>, arg);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return Value(std::in_place_index<kTime>, arg);
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t> ||
                       std::is_same_v<T, std::monostate>) {
    return Value();
  } else if constexpr (IsOptional<T>::value) {
    if (!arg.has_value()) return Value();
    return ArgValue(*arg);
  } else if constexpr (std::is_same_v<T, Value>) {
    switch (arg.index()) {
      case kText: return Value(std::in_place_index<kTextView>, *std::get_if<kText>(&arg));
      case kBytes: return Value(std::in_place_index<kRaw>, *std::get_if<kBytes>(&arg));
      default: return arg;  // a scalar, null, a time point or a view: nothing to copy but a handle
    }
  } else {
    static_assert(kDependentFalse<T>,
                  "sql: unsupported argument type (use integers, bool, floating point, std::string, "
                  "std::string_view, const char*, std::vector<uint8_t>, base::Time, std::optional, "
                  "std::nullopt or driver::Value)");
  }
}

// ---------------------------------------------------------------------------
// Scan: driver::Value -> C++ destination

// Why a value did not go into its destination.
enum class Outcome : std::uint8_t {
  kOk,
  kUnsupported,  // no conversion between the two kinds (NULL into a non-optional included)
  kOutOfRange,   // a number that the destination cannot hold
  kSyntax,       // text that is not a number (or boolean) in full
  kNotInteger,   // a double with a fraction, or not finite, into an integer
};

// What Scan knows of destination type T, one specialisation per type (or
// family of types):
//   kName           T's name in Scan errors;
//   kWantsRaw       whether T asks the driver for a view of its bytes
//                   rather than a copy (DestBase: false);
//   assign(v, out)  copies v into out, or says why it cannot; on failure out
//                   keeps its value.
// NULL goes only into a std::optional or a driver::Value.
template <class T>
struct ScanDest {
  static_assert(kDependentFalse<T>,
                "sql: unsupported Scan destination (use integers, bool, float, double, std::string, "
                "std::vector<uint8_t>, driver::RawBytes, base::Time, driver::Value or std::optional "
                "of these)");
};

struct DestBase {
  static constexpr bool kWantsRaw = false;
};

// The conversions of the fixed set of destination types below are compiled
// in the library (assignOther); the usual case, a value of the destination's
// own kind, is inline, so that it costs no call per column.

// The fixed-width integer types.
template <class T>
struct IntegerDest : DestBase {
  static constexpr const char* kName = [] {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1: return s ? "int8" : "uint8";
      case 2: return s ? "int16" : "uint16";
      case 4: return s ? "int32" : "uint32";
      default: return s ? "int64" : "uint64";
    }
  }();
  // A number within T's range: an integer, a whole double, or decimal text.
  static Outcome assign(const Value& v, T& out) {
    if (const auto* i = std::get_if<kInt>(&v); i != nullptr && std::in_range<T>(*i)) [[likely]] {
      out = static_cast<T>(*i);
      return Outcome::kOk;
    }
    return assignOther(v, out);
  }
  static Outcome assignOther(const Value& v, T& out);
};
extern template struct IntegerDest<std::int8_t>;
extern template struct IntegerDest<std::int16_t>;
extern template struct IntegerDest<std::int32_t>;
extern template struct IntegerDest<std::int64_t>;
extern template struct IntegerDest<std::uint8_t>;
extern template struct IntegerDest<std::uint16_t>;
extern template struct IntegerDest<std::uint32_t>;
extern template struct IntegerDest<std::uint64_t>;

// The fixed-width type of an integer type's size and signedness.
template <class T>
using FixedWidth = std::conditional_t<
    std::is_signed_v<T>,
    std::conditional_t<sizeof(T) == 1, std::int8_t,
                       std::conditional_t<sizeof(T) == 2, std::int16_t,
                                          std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>>>,
    std::conditional_t<sizeof(T) == 1, std::uint8_t,
                       std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                          std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>>;

// Every integer type (char, long long, ...): as its fixed-width twin, whose
// range it shares.
template <class T>
  requires kIsInteger<T>
struct ScanDest<T> : DestBase {
  using Fixed = FixedWidth<T>;
  static constexpr const char* kName = IntegerDest<Fixed>::kName;
  static Outcome assign(const Value& v, T& out) {
    if constexpr (std::is_same_v<T, Fixed>) {
      return IntegerDest<Fixed>::assign(v, out);
    } else {
      Fixed w{};
      const Outcome o = IntegerDest<Fixed>::assign(v, w);
      if (o == Outcome::kOk) out = static_cast<T>(w);
      return o;
    }
  }
};

// "true"/"false" and the other spellings of a boolean, 0 and 1.
template <>
struct ScanDest<bool> : DestBase {
  static constexpr const char* kName = "bool";
  static Outcome assign(const Value& v, bool& out);
};

// A number or decimal text; a float also within the float's range.
template <>
struct ScanDest<double> : DestBase {
  static constexpr const char* kName = "double";
  static Outcome assign(const Value& v, double& out) {
    if (const auto* d = std::get_if<kDouble>(&v)) [[likely]] {
      out = *d;
      return Outcome::kOk;
    }
    return assignOther(v, out);
  }
  static Outcome assignOther(const Value& v, double& out);
};
template <>
struct ScanDest<float> : DestBase {
  static constexpr const char* kName = "float";
  static Outcome assign(const Value& v, float& out);
};
// As a double.
template <>
struct ScanDest<long double> : DestBase {
  static constexpr const char* kName = "unsupported type";
  static Outcome assign(const Value& v, long double& out) {
    double d = 0;
    const Outcome o = ScanDest<double>::assign(v, d);
    if (o == Outcome::kOk) out = d;
    return o;
  }
};

// Text or bytes as they are; numbers and booleans in decimal; a time point as
// RFC 3339 text with nanoseconds, the fraction's trailing zeros dropped (and
// its dot with them), and the zone's offset, "Z" for a zero one.
template <>
struct ScanDest<std::string> : DestBase {
  static constexpr const char* kName = "string";
  static Outcome assign(const Value& v, std::string& out) {
    if (const auto* b = std::get_if<kBytes>(&v)) [[likely]] {  // how drivers hand out text
      out.assign(AsChars(*b));
      return Outcome::kOk;
    }
    return assignOther(v, out);
  }
  static Outcome assignOther(const Value& v, std::string& out);
};

// Text or bytes as they are; numbers and booleans in decimal.
template <>
struct ScanDest<Bytes> : DestBase {
  static constexpr const char* kName = "bytes";
  static Outcome assign(const Value& v, Bytes& out) {
    if (const auto* b = std::get_if<kBytes>(&v)) [[likely]] {
      out.assign(b->begin(), b->end());
      return Outcome::kOk;
    }
    return assignOther(v, out);
  }
  static Outcome assignOther(const Value& v, Bytes& out);
};

// A view of the slot's own bytes: valid until the next Next or Close.
template <>
struct ScanDest<RawBytes> {
  static constexpr const char* kName = "RawBytes";
  static constexpr bool kWantsRaw = true;
  static Outcome assign(const Value& v, RawBytes& out);
};

// A time point only.
template <>
struct ScanDest<base::Time> : DestBase {
  static constexpr const char* kName = "time";
  static Outcome assign(const Value& v, base::Time& out);
};

// A copy of the value, NULL included; a view becomes an owned byte sequence
// or text.
template <>
struct ScanDest<Value> : DestBase {
  static constexpr const char* kName = "driver::Value";
  static Outcome assign(const Value& v, Value& out);
};

// NULL empties the optional; any other value goes in as for T. A failure
// into an empty optional leaves it empty.
template <class T>
struct ScanDest<std::optional<T>> {
  static constexpr const char* kName = ScanDest<T>::kName;
  static constexpr bool kWantsRaw = std::is_same_v<T, RawBytes>;
  static Outcome assign(const Value& v, std::optional<T>& out) {
    if (v.index() == kNull) {
      out.reset();
      return Outcome::kOk;
    }
    if (out.has_value()) return ScanDest<T>::assign(v, *out);
    T fresh{};
    const Outcome o = ScanDest<T>::assign(v, fresh);
    if (o == Outcome::kOk) out.emplace(std::move(fresh));
    return o;
  }
};

// True for destinations that ask the driver for a view of its bytes.
template <class T>
inline constexpr bool kWantsRaw = ScanDest<T>::kWantsRaw;

// Copies `v` into `out`. On failure `out` keeps its value.
template <class T>
Outcome Assign(const Value& v, T& out) {
  return ScanDest<T>::assign(v, out);
}

}  // namespace sqlbridge::sql::convert
