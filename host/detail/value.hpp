// Dynamic values: a host value together with its type description.
//
// A Value is a small tagged object. Booleans, integers of every width, floats,
// complex numbers and raw pointers live inside it (no heap); text, byte
// sequences and errors are held by value; everything else (callables, state
// objects behind shared or unique pointers, records, ...) is held through a
// shared reference, so copying a Value never copies such an object.
//
// Integers are kept sign-extended (signed kinds) or zero-extended (unsigned
// kinds) to 64 bits, whatever their width. A byte sequence has an absent form,
// distinct from the empty one, that stands for "no value" (SQL NULL).
//
// Values are made with Value::Of(x) (any describable C++ value, callables
// included) or the From* makers; they are called with Call (a callable) or
// through MethodByName (a state object). Not thread-safe; a Value that is not
// modified may be read from several threads.
//
// Value::Of, Value::As and Value::Is hand over to the casters and TypeOf
// (caster.hpp, invoke.hpp, describe.hpp), which need Value whole: they are
// declared here and come together in host/host.hpp, the header to include.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/host/detail/markers.hpp>
#include <sqlbridge/host/detail/small_vector.hpp>
#include <sqlbridge/host/detail/type.hpp>

namespace sqlbridge::host {

namespace detail {
struct Access;
// What is known of each C++ type (caster.hpp): how a value of it is made and
// read. Value::Of and Value::As hand over to it.
template <class U>
struct Caster;
}  // namespace detail

class Value;

// A method looked up on a state value, bound to that value. Valid while the
// value it was looked up on lives and is not moved.
class BoundMethod {
 public:
  BoundMethod() noexcept = default;
  BoundMethod(const Method* m, const Value* recv) noexcept : m_(m), recv_(recv) {}

  // Whether the method exists.
  explicit operator bool() const noexcept { return m_ != nullptr; }
  // The method's callable type (for a pointer state its parameter 0 is the
  // receiver). Precondition: the method exists.
  const Type& type() const { return m_->type(); }
  // Calls the method with its own arguments (receiver excluded) and appends
  // its results to `out`. Fails, calling nothing, when the method does not
  // exist, the state is null, or `args` do not match its parameters.
  [[nodiscard]] base::Status Call(std::span<Value> args, ValueList& out) const;

 private:
  const Method* m_ = nullptr;
  const Value* recv_ = nullptr;
};

class Value {
 public:
  // Calls the callable `fn` (a pointer to the callable object) with `args`,
  // appending its results to `out`.
  using Invoke = base::Status (*)(const void* fn, std::span<Value> args, ValueList& out);

  // A value that holds nothing (no type).
  Value() noexcept {}
  Value(const Value& o) : type_(o.type_), rep_(o.rep_), absent_(o.absent_) {
    if (rep_ <= Rep::Scalar) {
      s_ = o.s_;
    } else {
      copyFrom(o);
    }
  }
  Value(Value&& o) noexcept : type_(o.type_), rep_(o.rep_), absent_(o.absent_) {
    if (rep_ <= Rep::Scalar) {
      s_ = o.s_;
    } else {
      moveFrom(std::move(o));
    }
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      type_ = o.type_;
      rep_ = o.rep_;
      absent_ = o.absent_;
      if (rep_ <= Rep::Scalar) {
        s_ = o.s_;
      } else {
        moveFrom(std::move(o));
      }
    }
    return *this;
  }
  ~Value() {
    if (rep_ > Rep::Scalar) destroyHeavy();
  }

  // A value of the C++ value `x`, typed TypeOf<T>(). A callable (function,
  // function pointer, lambda, std::function) becomes a callable value; a null
  // function pointer or an empty std::function a null one.
  template <class T>
  static Value Of(T&& x) {
    using U = std::remove_cvref_t<T>;
    static_assert(!std::is_array_v<U>, "host: make text values from std::string");
    return detail::Caster<U>::make(std::forward<T>(x));
  }

  // Makers for the values the bridge builds from SQL arguments.
  static Value FromInt64(std::int64_t v) noexcept { return Value(&TypeOf<std::int64_t>(), Scalar{.i = v}); }
  static Value FromFloat64(double v) noexcept { return Value(&TypeOf<double>(), Scalar{.d = v}); }
  static Value FromBool(bool v) noexcept { return Value(&TypeOf<bool>(), Scalar{.b = v}); }
  static Value FromText(std::string s);
  static Value FromBytes(std::vector<std::uint8_t> b);
  // The byte sequence in its absent form: no bytes, and not merely empty.
  static Value AbsentBytes();

  // Whether the value holds anything; a default-made Value does not.
  bool Valid() const noexcept { return type_ != nullptr; }
  // The value's type. Precondition: Valid().
  const Type& type() const noexcept { return *type_; }
  Kind kind() const noexcept { return type_ ? type_->kind() : Kind::Invalid; }
  template <class T>
  bool Is() const {
    return type_ == &TypeOf<T>();
  }

  // The host value held. Each reader has a precondition on the kind:
  // Int: a signed integer kind (or a named integer type of one); Uint: an
  // unsigned one; Float: Float32 (widened exactly) or Float64; Bool: Bool;
  // Complex: a complex kind; Text: String; Bytes: std::vector<std::uint8_t>
  // (ByteView reads every byte sequence).
  std::int64_t Int() const noexcept { return s_.i; }
  std::uint64_t Uint() const noexcept { return s_.u; }
  double Float() const noexcept { return type_->kind() == Kind::Float32 ? double(s_.f) : s_.d; }
  bool Bool() const noexcept { return s_.b; }
  std::complex<double> Complex() const noexcept { return {s_.c.re, s_.c.im}; }
  const std::string& Text() const noexcept { return text_; }
  const std::vector<std::uint8_t>& Bytes() const noexcept { return bytes_; }
  // The bytes of a byte-sequence value of any C++ type (type().IsBytes());
  // empty for other values. Valid while this value lives unchanged.
  std::span<const std::uint8_t> ByteView() const noexcept;
  // True for a byte sequence in its absent form.
  bool IsAbsent() const noexcept { return rep_ == Rep::Bytes && absent_; }
  // The error a value of an error-contract type stands for; none for a null
  // error and for values of other types.
  [[nodiscard]] base::error Error() const;
  // Null test of a pointer, interface, callable or error value. Values of
  // other kinds are never null.
  bool IsNil() const noexcept;
  // The address held by a pointer, interface or raw-address value.
  void* Pointer() const noexcept { return rep_ == Rep::Object ? obj_.p.get() : s_.p; }

  // A copy of the C++ value held, which must be of type T (Is<T>()); a
  // value-initialized T when it is not, or when T cannot be copied out.
  template <class T>
  T As() const {
    return detail::Caster<std::remove_cvref_t<T>>::copy(*this);
  }

  // Calls a callable value with `args`, appending its results to `out` in
  // order. For a variadic callable, `args` holds the fixed arguments, then each
  // extra argument as a value of the element type; they are gathered into the
  // last parameter. Arguments must have the parameters' exact types, except
  // that a host::Any parameter takes any value; text, byte-sequence and
  // any-value arguments may be moved from. Fails, calling nothing, when this is
  // not a non-null callable or the arguments do not match. Exceptions thrown by
  // the callable pass through.
  [[nodiscard]] base::Status Call(std::span<Value> args, ValueList& out) const {
    if (rep_ == Rep::Object && obj_.invoke && obj_.p) return obj_.invoke(obj_.p.get(), args, out);
    return callFailure();
  }

  // The method `name` of this value's type, bound to this value; an empty
  // BoundMethod when the type has none.
  BoundMethod MethodByName(std::string_view name) const noexcept {
    return BoundMethod(type_ ? type_->MethodByName(name) : nullptr, this);
  }

  // This value converted to exactly `to`: integers are taken modulo the target
  // width (sign- or zero-extended when widening), floats to integers truncate
  // toward zero and saturate (NaN gives 0), a double becomes the nearest
  // float32 (an infinity beyond its range), a float32 widens exactly, text and
  // byte sequences (of any C++ type) convert to each other. Precondition:
  // type().ConvertibleTo(to); otherwise the result holds nothing.
  Value Convert(const Type& to) const;

 private:
  friend struct detail::Access;
  friend class BoundMethod;

  enum class Rep : std::uint8_t { None, Scalar, Text, Bytes, Error, Object };
  struct Complex2 {
    double re;
    double im;
  };
  union Scalar {
    std::int64_t i;
    std::uint64_t u;
    double d;
    float f;
    bool b;
    void* p;
    Complex2 c;
  };
  // `invoke` first: it then lies where the scalar member (the one a new Value
  // initializes) lies.
  struct Obj {
    Invoke invoke = nullptr;
    std::shared_ptr<void> p;
  };

  Value(const Type* t, Scalar s) noexcept : type_(t), rep_(Rep::Scalar), s_(s) {}

  Scalar& setScalar() noexcept {
    rep_ = Rep::Scalar;
    return s_;
  }
  void setObject(std::shared_ptr<void> p, Invoke invoke) noexcept {
    ::new (static_cast<void*>(&obj_)) Obj{invoke, std::move(p)};
    rep_ = Rep::Object;
  }
  void reset() noexcept {
    if (rep_ > Rep::Scalar) destroyHeavy();
    rep_ = Rep::None;
    s_ = Scalar{};
  }
  void destroyHeavy() noexcept;
  void copyFrom(const Value& o);
  void moveFrom(Value&& o) noexcept;
  [[nodiscard]] base::Status callFailure() const;

  const Type* type_ = nullptr;
  Rep rep_ = Rep::None;
  bool absent_ = false;
  union {
    Scalar s_ = {};
    std::string text_;
    std::vector<std::uint8_t> bytes_;
    base::error err_;
    Obj obj_;
  };
};

// The any-value: holds one dynamic value of any type. A
// parameter of this type accepts every value.
class Any {
 public:
  Any() = default;
  explicit Any(Value v) noexcept : v_(std::move(v)) {}

  const Value& value() const noexcept { return v_; }
  Value& value() noexcept { return v_; }

 private:
  Value v_;
};

namespace detail {

// The one way into a Value's representation, for the casters (caster.hpp)
// and the call thunks: makers of each representation and readers of what it
// holds. Internal to the host layer.
struct Access {
  static Value int64(const Type* t, std::int64_t x) noexcept { return Value(t, Value::Scalar{.i = x}); }
  static Value uint64(const Type* t, std::uint64_t x) noexcept { return Value(t, Value::Scalar{.u = x}); }
  static Value boolean(const Type* t, bool x) noexcept { return Value(t, Value::Scalar{.b = x}); }
  static Value float32(const Type* t, float x) noexcept { return Value(t, Value::Scalar{.f = x}); }
  static Value float64(const Type* t, double x) noexcept { return Value(t, Value::Scalar{.d = x}); }
  static Value complex(const Type* t, double re, double im) noexcept { return Value(t, Value::Scalar{.c = {re, im}}); }
  static Value pointer(const Type* t, void* p) noexcept { return Value(t, Value::Scalar{.p = p}); }
  template <class X>
  static Value text(const Type* t, X&& x) {
    Value v;
    v.type_ = t;
    ::new (static_cast<void*>(&v.text_)) std::string(std::forward<X>(x));
    v.rep_ = Value::Rep::Text;
    return v;
  }
  template <class X>
  static Value bytes(const Type* t, X&& x) {
    Value v;
    v.type_ = t;
    ::new (static_cast<void*>(&v.bytes_)) std::vector<std::uint8_t>(std::forward<X>(x));
    v.rep_ = Value::Rep::Bytes;
    return v;
  }
  template <class X>
  static Value error(const Type* t, X&& x) {
    Value v;
    v.type_ = t;
    ::new (static_cast<void*>(&v.err_)) base::error(std::forward<X>(x));
    v.rep_ = Value::Rep::Error;
    return v;
  }
  // An object held through a shared reference, with the thunk that calls it
  // when it is a callable.
  static Value object(const Type* t, std::shared_ptr<void> p, Value::Invoke invoke = nullptr) noexcept {
    Value v;
    v.type_ = t;
    v.setObject(std::move(p), invoke);
    return v;
  }

  // The scalar held (read the member of its representation).
  static const auto& scalar(const Value& v) noexcept { return v.s_; }
  static std::string& heldText(Value& v) noexcept { return v.text_; }
  static std::vector<std::uint8_t>& heldBytes(Value& v) noexcept { return v.bytes_; }
  static const base::error& heldError(const Value& v) noexcept { return v.err_; }
  static const std::shared_ptr<void>& shared(const Value& v) noexcept { return v.obj_.p; }
  static const Type* typePtr(const Value& v) noexcept { return v.type_; }
  template <class E>
  static SmallVector<E, 8>& items(Variadic<E>& v) noexcept {
    return v.items_;
  }
};

}  // namespace detail

inline base::Status BoundMethod::Call(std::span<Value> args, ValueList& out) const {
  if (m_ == nullptr) return base::Fail(base::New("host: call of a method that does not exist"));
  return m_->call(*recv_, args, out);
}

}  // namespace sqlbridge::host
