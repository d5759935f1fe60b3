// The conversions of Scan destinations (ScanDest, sql/convert.hpp), compiled
// once here for the fixed set of destination types, with the strict parsing
// of decimal text that they share.
#include <sqlbridge/sql/convert.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace sqlbridge::sql::convert {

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

bool TextOf(const Value& v, std::string_view& out) noexcept {
  switch (v.index()) {
    case kBytes: out = AsChars(*std::get_if<kBytes>(&v)); return true;
    case kText: out = *std::get_if<kText>(&v); return true;
    case kRaw: out = AsChars(*std::get_if<kRaw>(&v)); return true;
    case kTextView: out = *std::get_if<kTextView>(&v); return true;
    default: return false;
  }
}

std::size_t FormatScalar(const Value& v, char* buf) noexcept {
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

namespace {

// Strict decimal integer parse of the whole text into T.
template <class T>
Outcome parseInteger(std::string_view s, T& out) {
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
Outcome parseDouble(std::string_view s, double& out) {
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
Outcome doubleToInteger(double d, T& out) {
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

// A number or decimal text as a double; the float destination checks its range on top.
Outcome toDouble(const Value& v, double& d) {
  switch (v.index()) {
    case kDouble: d = *std::get_if<kDouble>(&v); return Outcome::kOk;
    case kInt: d = static_cast<double>(*std::get_if<kInt>(&v)); return Outcome::kOk;
    default: {
      // Decimal text in any of the text and byte forms.
      std::string_view s;
      return TextOf(v, s) ? parseDouble(s, d) : Outcome::kUnsupported;
    }
  }
}

// Puts a copy of text into `slot`, reusing the slot's string when it holds one.
void setText(Value& slot, std::string_view s) {
  if (auto* p = std::get_if<kText>(&slot)) {
    p->assign(s.data(), s.size());
  } else {
    slot.emplace<kText>(s);
  }
}

// Puts a copy of a byte sequence into `slot`, reusing the slot's vector when
// it holds one.
void setBytes(Value& slot, std::span<const std::uint8_t> b) {
  if (auto* p = std::get_if<kBytes>(&slot)) {
    p->assign(b.data(), b.data() + b.size());
  } else {
    slot.emplace<kBytes>(b.data(), b.data() + b.size());
  }
}

// A time point as text (ScanDest<std::string>).
constexpr std::string_view kTimeTextLayout = "2006-01-02T15:04:05.999999999-07:00";
constexpr std::string_view kTimeTextLayoutUTC = "2006-01-02T15:04:05.999999999Z";

}  // namespace

template <class T>
Outcome IntegerDest<T>::assignOther(const Value& v, T& out) {
  switch (v.index()) {
    case kInt: {
      std::int64_t i = *std::get_if<kInt>(&v);
      if (!std::in_range<T>(i)) return Outcome::kOutOfRange;
      out = static_cast<T>(i);
      return Outcome::kOk;
    }
    case kDouble: return doubleToInteger(*std::get_if<kDouble>(&v), out);
    default: {
      // Decimal text in any of the text and byte forms.
      std::string_view s;
      return TextOf(v, s) ? parseInteger(s, out) : Outcome::kUnsupported;
    }
  }
}
template struct IntegerDest<std::int8_t>;
template struct IntegerDest<std::int16_t>;
template struct IntegerDest<std::int32_t>;
template struct IntegerDest<std::int64_t>;
template struct IntegerDest<std::uint8_t>;
template struct IntegerDest<std::uint16_t>;
template struct IntegerDest<std::uint32_t>;
template struct IntegerDest<std::uint64_t>;

Outcome ScanDest<bool>::assign(const Value& v, bool& out) {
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
      (void)TextOf(v, s);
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

Outcome ScanDest<double>::assignOther(const Value& v, double& out) {
  double d = 0;
  if (Outcome o = toDouble(v, d); o != Outcome::kOk) return o;
  out = d;
  return Outcome::kOk;
}

Outcome ScanDest<float>::assign(const Value& v, float& out) {
  double d = 0;
  if (Outcome o = toDouble(v, d); o != Outcome::kOk) return o;
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return Outcome::kOutOfRange;
  }
  out = static_cast<float>(d);
  return Outcome::kOk;
}

Outcome ScanDest<std::string>::assignOther(const Value& v, std::string& out) {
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

Outcome ScanDest<Bytes>::assignOther(const Value& v, Bytes& out) {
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

Outcome ScanDest<RawBytes>::assign(const Value& v, RawBytes& out) {
  switch (v.index()) {
    case kRaw: out = *std::get_if<kRaw>(&v); return Outcome::kOk;
    case kBytes: out = RawBytes(*std::get_if<kBytes>(&v)); return Outcome::kOk;
    case kText:
    case kTextView: {
      std::string_view s;
      (void)TextOf(v, s);
      out = RawBytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      return Outcome::kOk;
    }
    default: return Outcome::kUnsupported;
  }
}

Outcome ScanDest<base::Time>::assign(const Value& v, base::Time& out) {
  const auto* t = std::get_if<kTime>(&v);
  if (t == nullptr) return Outcome::kUnsupported;
  out = *t;
  return Outcome::kOk;
}

Outcome ScanDest<Value>::assign(const Value& v, Value& out) {
  if (&v == &out) return Outcome::kOk;
  switch (v.index()) {
    case kBytes: setBytes(out, *std::get_if<kBytes>(&v)); break;
    case kRaw: setBytes(out, *std::get_if<kRaw>(&v)); break;
    case kText: setText(out, *std::get_if<kText>(&v)); break;
    case kTextView: setText(out, *std::get_if<kTextView>(&v)); break;
    default: out = v; break;
  }
  return Outcome::kOk;
}

}  // namespace sqlbridge::sql::convert
