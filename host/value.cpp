// Dynamic values: life cycle of the heavy representations, the makers used by
// the bridge, null and error tests, exact-type conversion, and the failure
// messages of dynamic calls (built only when a call fails). Relies on the
// casters (through host/host.hpp) for the values it makes.
#include <sqlbridge/host/detail/value.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <sqlbridge/host/host.hpp>

namespace sqlbridge::host {

// Handles the non-scalar contents of Value, its conversions and its call errors. rep_ says which
// union member is live: the inline constructors and assignments in value.hpp copy scalars
// themselves and come here for the rest. They set type_, rep_ and absent_ first, so copyFrom and
// moveFrom build only the payload. Convert asks ConvertibleTo, then fills a new Value that carries
// the target type.
Value Value::FromText(std::string s) { return Value::Of(std::move(s)); }

Value Value::FromBytes(std::vector<std::uint8_t> b) { return Value::Of(std::move(b)); }

Value Value::AbsentBytes() {
  Value out = Value::Of(std::vector<std::uint8_t>());
  // The flag sits beside the bytes, and copies and moves carry it along. IsNil still answers false
  // for this value.
  out.absent_ = true;
  return out;
}

void Value::destroyHeavy() noexcept {
  switch (rep_) {
    case Rep::Text: text_.~basic_string(); break;
    case Rep::Bytes: bytes_.~vector(); break;
    case Rep::Error: err_.~error(); break;
    case Rep::Object: obj_.~Obj(); break;
    case Rep::None:
    case Rep::Scalar: break;
  }
  rep_ = Rep::None;
  s_ = Scalar{};
}

void Value::copyFrom(const Value& o) {
  switch (o.rep_) {
    case Rep::Text: ::new (static_cast<void*>(&text_)) std::string(o.text_); break;
    case Rep::Bytes: ::new (static_cast<void*>(&bytes_)) std::vector<std::uint8_t>(o.bytes_); break;
    case Rep::Error: ::new (static_cast<void*>(&err_)) base::error(o.err_); break;
    case Rep::Object: ::new (static_cast<void*>(&obj_)) Obj(o.obj_); break;
    case Rep::None:
    case Rep::Scalar: s_ = o.s_; break;
  }
}

void Value::moveFrom(Value&& o) noexcept {
  switch (o.rep_) {
    case Rep::Text: ::new (static_cast<void*>(&text_)) std::string(std::move(o.text_)); break;
    case Rep::Bytes: ::new (static_cast<void*>(&bytes_)) std::vector<std::uint8_t>(std::move(o.bytes_)); break;
    case Rep::Error: ::new (static_cast<void*>(&err_)) base::error(std::move(o.err_)); break;
    case Rep::Object: ::new (static_cast<void*>(&obj_)) Obj(std::move(o.obj_)); break;
    case Rep::None:
    case Rep::Scalar: s_ = o.s_; break;
  }
}

std::span<const std::uint8_t> Value::ByteView() const noexcept {
  if (rep_ == Rep::Bytes) return bytes_;
  if (type_ != nullptr && type_->bytesOf() != nullptr) return type_->bytesOf()(*this);
  return {};
}

base::error Value::Error() const {
  if (rep_ == Rep::Error) return err_;
  if (type_ != nullptr && type_->toError() != nullptr) return type_->toError()(*this);
  return base::error();
}

bool Value::IsNil() const noexcept {
  if (type_ == nullptr) return true;
  switch (rep_) {
    case Rep::Error: return err_.none();
    case Rep::Object:
      if (!obj_.p) return true;
      // A record that converts to an error is null when it converts to none.
      if (type_->toError() != nullptr) {
        try {
          return type_->toError()(*this).none();
        } catch (...) {
          return false;
        }
      }
      return false;
    case Rep::Scalar:
      return (type_->kind() == Kind::Pointer || type_->kind() == Kind::UnsafePointer) && s_.p == nullptr;
    default: return false;
  }
}

base::Status Value::callFailure() const {
  if (type_ == nullptr) return base::Fail(base::New("host: call of a value that holds nothing"));
  if (type_->kind() != Kind::Func) {
    return base::Fail(base::Errorf("host: call of a non-callable value of type %s", type_->name().c_str()));
  }
  return base::Fail(base::Errorf("host: call of a null callable of type %s", type_->name().c_str()));
}

namespace {

// `bits` reduced modulo 2^width of integer kind k, then sign- or
// zero-extended back to 64 bits.
std::uint64_t wrapTo(std::uint64_t bits, Kind k) noexcept {
  const int w = BitWidth(k);
  if (w >= 64) return bits;
  // For Int8 the mask is 0xFF: 200 is 0xC8 with its top bit set, so the upper bits are filled and
  // the result is -56, while 300 keeps 0x2C and gives 44. The early return avoids an undefined
  // shift by 64.
  const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
  bits &= mask;
  if (IsSignedInt(k) && ((bits >> (w - 1)) & 1U) != 0) bits |= ~mask;
  return bits;
}

// A float truncated toward zero into 64 bits, saturating; NaN gives 0.
std::uint64_t floatBits(double d, bool toUnsigned) noexcept {
  if (std::isnan(d)) return 0;
  constexpr double two63 = 9223372036854775808.0;
  constexpr double two64 = 18446744073709551616.0;
  // A negative d goes the signed way even for an unsigned target, as casting it straight to
  // unsigned is undefined unless it truncates to 0.
  if (toUnsigned && d >= 0) {
    if (d >= two64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  // The largest int64, 2^63 - 1, has no exact double, so the test is >= 2^63. -2^63 is exact and
  // converts directly, so the lower test is strict.
  if (d >= two63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (d < -two63) return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
}

// The float32 nearest to d, with an infinity of d's sign beyond the float32
// range (a plain cast is undefined there).
float nearestFloat(double d) noexcept {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  const double a = std::fabs(d);
  if (a <= static_cast<double>(FLT_MAX)) return static_cast<float>(d);
  // Halfway between FLT_MAX and 2^128 ties to even, which is the infinity.
  if (a < 0x1.ffffffp+127) return d > 0 ? FLT_MAX : -FLT_MAX;
  return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

}  // namespace

Value Value::Convert(const Type& to) const {
  if (type_ == nullptr || !type_->ConvertibleTo(to)) return Value();
  if (type_ == &to) return *this;
  const Kind from = type_->kind();
  const Kind k = to.kind();
  Value out;
  out.type_ = &to;
  if (k == Kind::Bool) {
    // An enumeration over bool is held as an unsigned integer, bool itself as
    // a boolean.
    if (&to == &TypeOf<bool>()) {
      out.setScalar().b = s_.b;
    } else {
      out.setScalar().u = s_.b ? 1 : 0;
    }
  } else if (IsSignedInt(k) || IsUnsignedInt(k)) {
    std::uint64_t bits = 0;
    if (IsSignedInt(from)) {
      bits = static_cast<std::uint64_t>(s_.i);
    } else if (IsUnsignedInt(from)) {
      bits = s_.u;
    } else {
      bits = floatBits(Float(), IsUnsignedInt(k));
    }
    out.setScalar().u = wrapTo(bits, k);
  } else if (k == Kind::Float32 || k == Kind::Float64) {
    // Integers go straight to the target width (one rounding, not two).
    if (k == Kind::Float32) {
      out.setScalar().f = IsSignedInt(from)     ? static_cast<float>(s_.i)
                          : IsUnsignedInt(from) ? static_cast<float>(s_.u)
                                                : nearestFloat(Float());
    } else {
      out.setScalar().d = IsSignedInt(from)     ? static_cast<double>(s_.i)
                          : IsUnsignedInt(from) ? static_cast<double>(s_.u)
                                                : Float();
    }
  } else if (k == Kind::Complex64 || k == Kind::Complex128) {
    Complex2 c = s_.c;
    if (k == Kind::Complex64) {
      c.re = static_cast<double>(nearestFloat(c.re));
      c.im = static_cast<double>(nearestFloat(c.im));
    }
    out.setScalar().c = c;
  } else if (k == Kind::String) {
    const std::span<const std::uint8_t> b = ByteView();
    ::new (static_cast<void*>(&out.text_)) std::string(reinterpret_cast<const char*>(b.data()), b.size());
    out.rep_ = Rep::Text;
  } else {
    // To a byte sequence, from text or from another byte sequence. Only
    // std::vector<std::uint8_t> is held directly; other spellings are made
    // by their own type.
    const std::span<const std::uint8_t> b =
        from == Kind::String
            ? std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size())
            : ByteView();
    if (to.fromBytes() != nullptr) return to.fromBytes()(b);
    if (&to != &TypeOf<std::vector<std::uint8_t>>()) return Value();
    ::new (static_cast<void*>(&out.bytes_)) std::vector<std::uint8_t>(b.begin(), b.end());
    out.rep_ = Rep::Bytes;
  }
  return out;
}

namespace detail {

base::Status wrongArgCount(const Type& fn, std::size_t got) {
  return base::Fail(base::Errorf("host: %s called with %zu arguments", fn.name().c_str(), got));
}

base::Status wrongArgType(const Type& fn, std::size_t index, const Value& got) {
  // type() requires a valid value, so an argument that holds nothing is named by a fixed text
  // instead.
  return base::Fail(base::Errorf("host: argument %zu of %s is of type %s", index, fn.name().c_str(),
                                 got.Valid() ? got.type().name().c_str() : "(nothing)"));
}

base::Status notCallableWith(const Type& fn) {
  return base::Fail(
      base::Errorf("host: %s has a parameter that cannot be passed in a dynamic call", fn.name().c_str()));
}

float NearestFloat32(double d) noexcept { return nearestFloat(d); }

base::Status nilReceiver(const Type& method) {
  return base::Fail(base::Errorf("host: method %s called on a null state", method.name().c_str()));
}

}  // namespace detail
}  // namespace sqlbridge::host
