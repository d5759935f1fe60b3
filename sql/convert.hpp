// Conversions between ordinary C++ values and driver values, used by the
// access layer's variadic calls: client arguments become driver::Value
// (ArgValue), and the values of a result row are copied into typed variables
// (Assign). Arguments are never copied: text and bytes become views of the
// client's own data, valid for the call. Assign works in place on existing
// objects, so that a string or byte vector keeps its capacity from one row to
// the next.
//
// Everything here is inline and allocation-free on success, except the
// copies that Assign makes into its destinations and the text of a time
// point (AssignString); the text of a failure is built out of line
// (sql/rows.cpp) from the returned Outcome. Relies on driver::Value's
// alternatives staying in the order of the indexes below.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/time.hpp>
#include <sqlbridge/sql/driver.hpp>

namespace sqlbridge::sql::convert {

using driver::Bytes;
using driver::RawBytes;
using driver::Value;

// Alternative indexes of driver::Value.
inline constexpr std::size_t kNull = 0, kInt = 1, kDouble = 2, kBool = 3, kBytes = 4, kText = 5, kTime = 6, kRaw = 7,
                             kTextView = 8;
static_assert(std::is_same_v<std::variant_alternative_t<kNull, Value>, std::monostate>);
static_assert(std::is_same_v<std::variant_alternative_t<kInt, Value>, std::int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<kDouble, Value>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<kBool, Value>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<kBytes, Value>, Bytes>);
static_assert(std::is_same_v<std::variant_alternative_t<kText, Value>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<kTime, Value>, base::Time>);
static_assert(std::is_same_v<std::variant_alternative_t<kRaw, Value>, RawBytes>);
static_assert(std::is_same_v<std::variant_alternative_t<kTextView, Value>, std::string_view>);
static_assert(std::variant_size_v<Value> == 9);

template <class>
inline constexpr bool kDependentFalse = false;

// ---------------------------------------------------------------------------
// Shared helpers

inline std::string_view AsChars(std::span<const std::uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The bytes of a byte sequence or text value; false for any other kind.
inline bool TextOf(const Value& v, std::string_view& out) noexcept {
  switch (v.index()) {
    case kBytes: out = AsChars(*std::get_if<kBytes>(&v)); return true;
    case kText: out = *std::get_if<kText>(&v); return true;
    case kRaw: out = AsChars(*std::get_if<kRaw>(&v)); return true;
    case kTextView: out = *std::get_if<kTextView>(&v); return true;
    default: return false;
  }
}

// Puts a copy of text into `slot`, reusing the slot's string when it holds one.
inline void SetText(Value& slot, std::string_view s) {
  if (auto* p = std::get_if<kText>(&slot)) {
    p->assign(s.data(), s.size());
  } else {
    slot.emplace<kText>(s);
  }
}

// Puts a copy of a byte sequence into `slot`, reusing the slot's vector when
// it holds one.
inline void SetBytes(Value& slot, std::span<const std::uint8_t> b) {
  if (auto* p = std::get_if<kBytes>(&slot)) {
    p->assign(b.data(), b.data() + b.size());
  } else {
    slot.emplace<kBytes>(b.data(), b.data() + b.size());
  }
}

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

// The destination's name in Scan errors.
template <class T>
constexpr const char* DestName() {
  if constexpr (IsOptional<T>::value) {
    return DestName<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1: return s ? "int8" : "uint8";
      case 2: return s ? "int16" : "uint16";
      case 4: return s ? "int32" : "uint32";
      default: return s ? "int64" : "uint64";
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return "float";
  } else if constexpr (std::is_same_v<T, double>) {
    return "double";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "bytes";
  } else if constexpr (std::is_same_v<T, RawBytes>) {
    return "RawBytes";
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return "time";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "driver::Value";
  } else {
    return "unsupported type";
  }
}

// True for destinations that ask the driver for a view of its bytes.
template <class T>
inline constexpr bool kWantsRaw = std::is_same_v<T, RawBytes> || std::is_same_v<T, std::optional<RawBytes>>;

// Strict decimal integer parse of the whole text into T.
template <class T>
Outcome ParseInteger(std::string_view s, T& out) {
  using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  Wide w = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, w);
  if (ec == std::errc::result_out_of_range && p == end) return Outcome::kOutOfRange;
  if (ec != std::errc() || p != end || s.empty()) {
    if constexpr (std::is_unsigned_v<T>) {
      // "-5" into an unsigned type is a number out of range, not bad syntax.
      std::int64_t neg = 0;
      auto [q, ec2] = std::from_chars(s.data(), end, neg);
      if (q == end && !s.empty() && (ec2 == std::errc() || ec2 == std::errc::result_out_of_range)) {
        return Outcome::kOutOfRange;
      }
    }
    return Outcome::kSyntax;
  }
  if (!std::in_range<T>(w)) return Outcome::kOutOfRange;
  out = static_cast<T>(w);
  return Outcome::kOk;
}

// Strict decimal floating-point parse of the whole text.
inline Outcome ParseDouble(std::string_view s, double& out) {
  const char* end = s.data() + s.size();
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), end, d);
  if (s.empty() || p != end) return Outcome::kSyntax;
  if (ec == std::errc::result_out_of_range) return Outcome::kOutOfRange;
  if (ec != std::errc()) return Outcome::kSyntax;
  out = d;
  return Outcome::kOk;
}

// A double into an integer type: only whole numbers within range.
template <class T>
Outcome DoubleToInteger(double d, T& out) {
  if (!std::isfinite(d) || std::trunc(d) != d) return Outcome::kNotInteger;
  if constexpr (std::is_signed_v<T>) {
    // [-2^63, 2^63): both bounds are exact doubles.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return Outcome::kOutOfRange;
    auto w = static_cast<std::int64_t>(d);
    if (!std::in_range<T>(w)) return Outcome::kOutOfRange;
    out = static_cast<T>(w);
  } else {
    if (d < 0.0 || d >= 18446744073709551616.0) return Outcome::kOutOfRange;
    auto w = static_cast<std::uint64_t>(d);
    if (!std::in_range<T>(w)) return Outcome::kOutOfRange;
    out = static_cast<T>(w);
  }
  return Outcome::kOk;
}

// Decimal text of a number or boolean, for text and byte destinations.
// Returns the length written into `buf` (at least 32 bytes), or 0 when the
// value is of another kind.
inline std::size_t FormatScalar(const Value& v, char* buf) {
  switch (v.index()) {
    case kInt: return static_cast<std::size_t>(std::to_chars(buf, buf + 32, *std::get_if<kInt>(&v)).ptr - buf);
    case kDouble: return static_cast<std::size_t>(std::to_chars(buf, buf + 32, *std::get_if<kDouble>(&v)).ptr - buf);
    case kBool:
      if (*std::get_if<kBool>(&v)) {
        std::memcpy(buf, "true", 4);  // NOLINT(bugprone-not-null-terminated-result): a length is returned
        return 4;
      }
      std::memcpy(buf, "false", 5);  // NOLINT(bugprone-not-null-terminated-result): a length is returned
      return 5;
    default: return 0;
  }
}

template <class T>
Outcome Assign(const Value& v, T& out);

template <class T>
  requires kIsInteger<T>
inline Outcome AssignInteger(const Value& v, T& out) {
  switch (v.index()) {
    case kInt: {
      std::int64_t i = *std::get_if<kInt>(&v);
      if (!std::in_range<T>(i)) return Outcome::kOutOfRange;
      out = static_cast<T>(i);
      return Outcome::kOk;
    }
    case kDouble: return DoubleToInteger(*std::get_if<kDouble>(&v), out);
    case kBytes:
    case kText:
    case kRaw:
    case kTextView: {
      std::string_view s;
      TextOf(v, s);
      return ParseInteger(s, out);
    }
    default: return Outcome::kUnsupported;
  }
}

template <class T>
  requires std::is_floating_point_v<T>
inline Outcome AssignFloat(const Value& v, T& out) {
  double d = 0;
  switch (v.index()) {
    case kDouble: d = *std::get_if<kDouble>(&v); break;
    case kInt: d = static_cast<double>(*std::get_if<kInt>(&v)); break;
    case kBytes:
    case kText:
    case kRaw:
    case kTextView: {
      std::string_view s;
      TextOf(v, s);
      if (Outcome o = ParseDouble(s, d); o != Outcome::kOk) return o;
      break;
    }
    default: return Outcome::kUnsupported;
  }
  if constexpr (!std::is_same_v<T, double>) {
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
      return Outcome::kOutOfRange;
    }
  }
  out = static_cast<T>(d);
  return Outcome::kOk;
}

inline Outcome AssignBool(const Value& v, bool& out) {
  switch (v.index()) {
    case kBool: out = *std::get_if<kBool>(&v); return Outcome::kOk;
    case kInt: {
      std::int64_t i = *std::get_if<kInt>(&v);
      if (i != 0 && i != 1) return Outcome::kOutOfRange;
      out = i == 1;
      return Outcome::kOk;
    }
    case kBytes:
    case kText:
    case kRaw:
    case kTextView: {
      std::string_view s;
      TextOf(v, s);
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
      } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
      } else {
        return Outcome::kSyntax;
      }
      return Outcome::kOk;
    }
    default: return Outcome::kUnsupported;
  }
}

// A time point as text: RFC 3339 with nanoseconds, the fraction's trailing
// zeros dropped (and its dot with them), and the zone's offset, "Z" for a zero one.
inline constexpr std::string_view kTimeTextLayout = "2006-01-02T15:04:05.999999999-07:00";
inline constexpr std::string_view kTimeTextLayoutUTC = "2006-01-02T15:04:05.999999999Z";

inline Outcome AssignString(const Value& v, std::string& out) {
  std::string_view s;
  if (TextOf(v, s)) {
    out.assign(s.data(), s.size());
    return Outcome::kOk;
  }
  if (const auto* t = std::get_if<kTime>(&v)) {
    // The one conversion here that allocates on success; a time point as text
    // is no hot path.
    out = t->Format(t->Offset() == 0 ? kTimeTextLayoutUTC : kTimeTextLayout);
    return Outcome::kOk;
  }
  char buf[32];
  std::size_t n = FormatScalar(v, buf);
  if (n == 0) return Outcome::kUnsupported;
  out.assign(buf, n);
  return Outcome::kOk;
}

inline Outcome AssignBytes(const Value& v, Bytes& out) {
  std::string_view s;
  if (TextOf(v, s)) {
    // Through byte pointers, so that the copy is one memmove.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    out.assign(p, p + s.size());
    return Outcome::kOk;
  }
  char buf[32];
  std::size_t n = FormatScalar(v, buf);
  if (n == 0) return Outcome::kUnsupported;
  out.assign(buf, buf + n);
  return Outcome::kOk;
}

// A view of the slot's own bytes: valid until the next Next or Close.
inline Outcome AssignRaw(const Value& v, RawBytes& out) {
  switch (v.index()) {
    case kRaw: out = *std::get_if<kRaw>(&v); return Outcome::kOk;
    case kBytes: out = RawBytes(*std::get_if<kBytes>(&v)); return Outcome::kOk;
    case kText:
    case kTextView: {
      std::string_view s;
      TextOf(v, s);
      out = RawBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      return Outcome::kOk;
    }
    default: return Outcome::kUnsupported;
  }
}

// A copy of the value; a view becomes an owned byte sequence or text.
inline Outcome AssignValue(const Value& v, Value& out) {
  if (&v == &out) return Outcome::kOk;
  switch (v.index()) {
    case kBytes: SetBytes(out, *std::get_if<kBytes>(&v)); break;
    case kRaw: SetBytes(out, *std::get_if<kRaw>(&v)); break;
    case kText: SetText(out, *std::get_if<kText>(&v)); break;
    case kTextView: SetText(out, *std::get_if<kTextView>(&v)); break;
    default: out = v; break;
  }
  return Outcome::kOk;
}

// Copies `v` into `out`. On failure `out` keeps its value.
template <class T>
Outcome Assign(const Value& v, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (v.index() == kNull) {
      out.reset();
      return Outcome::kOk;
    }
    if (out.has_value()) return Assign(v, *out);
    typename T::value_type fresh{};
    Outcome o = Assign(v, fresh);
    if (o == Outcome::kOk) out.emplace(std::move(fresh));
    return o;
  } else if constexpr (std::is_same_v<T, Value>) {
    return AssignValue(v, out);
  } else {
    // NULL has a place only in an optional or a driver::Value.
    if (v.index() == kNull) return Outcome::kUnsupported;
    if constexpr (std::is_same_v<T, bool>) {
      return AssignBool(v, out);
    } else if constexpr (kIsInteger<T>) {
      return AssignInteger(v, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      return AssignFloat(v, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return AssignString(v, out);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return AssignBytes(v, out);
    } else if constexpr (std::is_same_v<T, RawBytes>) {
      return AssignRaw(v, out);
    } else if constexpr (std::is_same_v<T, base::Time>) {
      if (v.index() != kTime) return Outcome::kUnsupported;
      out = *std::get_if<kTime>(&v);
      return Outcome::kOk;
    } else {
      static_assert(kDependentFalse<T>,
                    "sql: unsupported Scan destination (use integers, bool, float, double, std::string, "
                    "std::vector<uint8_t>, driver::RawBytes, base::Time, driver::Value or std::optional "
                    "of these)");
      return Outcome::kUnsupported;
    }
  }
}

}  // namespace sqlbridge::sql::convert
