// Compile-time capture of C++ types and callables into run-time descriptions,
// and the per-signature call thunks behind dynamic calls.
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
//
// The thunks check the argument count and each argument's type (one pointer
// comparison per argument), move the arguments out of the values, call, and
// wrap the results; signature analysis happens only here, at compile time.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "host/markers.hpp"
#include "host/type.hpp"
#include "host/value.hpp"

namespace host {
namespace detail {

// ---------------------------------------------------------------------------
// Helpers implemented in type.cpp / value.cpp (ordinary code, failure paths).

std::string demangle(const std::type_info& t);
std::string funcName(const std::vector<const Type*>& in, const std::vector<const Type*>& out, bool variadic);
base::Status wrongArgCount(const Type& fn, std::size_t got);
base::Status wrongArgType(const Type& fn, std::size_t index, const Value& got);
base::Status notCallableWith(const Type& fn);
base::Status nilReceiver(const Type& method);

// ---------------------------------------------------------------------------
// Classification traits.

template <class T>
struct VectorOf : std::false_type {};
template <class E, class A>
struct VectorOf<std::vector<E, A>> : std::true_type {
  using elem = E;
};

template <class T>
struct VariadicOf : std::false_type {};
template <class E>
struct VariadicOf<Variadic<E>> : std::true_type {
  using elem = E;
};

template <class T>
struct StdArrayOf : std::false_type {};
template <class E, std::size_t N>
struct StdArrayOf<std::array<E, N>> : std::true_type {
  using elem = E;
  static constexpr std::size_t len = N;
};

template <class T>
struct SharedOf : std::false_type {};
template <class E>
struct SharedOf<std::shared_ptr<E>> : std::true_type {
  using elem = E;
};

template <class T>
struct UniqueOf : std::false_type {};
template <class E, class D>
struct UniqueOf<std::unique_ptr<E, D>> : std::true_type {
  using elem = E;
};

template <class T>
struct PointeeOf {
  using type = void;
};
template <class E>
struct PointeeOf<E*> {
  using type = E;
};
template <class E>
struct PointeeOf<std::shared_ptr<E>> {
  using type = E;
};
template <class E, class D>
struct PointeeOf<std::unique_ptr<E, D>> {
  using type = E;
};

template <class T>
struct ChanOf : std::false_type {};
template <class E>
struct ChanOf<Chan<E>> : std::true_type {
  using elem = E;
};

template <class T>
struct MapOf : std::false_type {};
template <class K, class V, class C, class A>
struct MapOf<std::map<K, V, C, A>> : std::true_type {
  using key = K;
  using mapped = V;
};
template <class K, class V, class H, class E, class A>
struct MapOf<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using key = K;
  using mapped = V;
};

// A shared reference to an abstract class: an interface value.
template <class T>
struct InterfaceHandleOf : std::false_type {};
template <class E>
struct InterfaceHandleOf<std::shared_ptr<E>> : std::bool_constant<std::is_abstract_v<E>> {};

template <class T>
struct TupleOf : std::false_type {};
template <class... E>
struct TupleOf<std::tuple<E...>> : std::true_type {};

template <class T>
struct StdFunctionOf : std::false_type {};
template <class S>
struct StdFunctionOf<std::function<S>> : std::true_type {};

// The fixed-width integer type of T's size and signedness (T itself when none).
template <class T>
constexpr auto canonIntTag() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return std::type_identity<std::int8_t>{};
    else if constexpr (sizeof(T) == 2) return std::type_identity<std::int16_t>{};
    else if constexpr (sizeof(T) == 4) return std::type_identity<std::int32_t>{};
    else if constexpr (sizeof(T) == 8) return std::type_identity<std::int64_t>{};
    else return std::type_identity<T>{};
  } else {
    if constexpr (sizeof(T) == 1) return std::type_identity<std::uint8_t>{};
    else if constexpr (sizeof(T) == 2) return std::type_identity<std::uint16_t>{};
    else if constexpr (sizeof(T) == 4) return std::type_identity<std::uint32_t>{};
    else if constexpr (sizeof(T) == 8) return std::type_identity<std::uint64_t>{};
    else return std::type_identity<T>{};
  }
}
template <class T>
using CanonInt = typename decltype(canonIntTag<T>())::type;

template <class T>
concept PlainInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// ---------------------------------------------------------------------------
// Signatures.

template <class R, class... A>
struct Sig {
  using result = R;
};

template <class F>
struct SigOf {};
template <class R, class... A>
struct SigOf<R(A...)> {
  using type = Sig<R, A...>;
};
template <class R, class... A>
struct SigOf<R(A...) noexcept> {
  using type = Sig<R, A...>;
};
template <class R, class... A>
struct SigOf<R (*)(A...)> {
  using type = Sig<R, A...>;
};
template <class R, class... A>
struct SigOf<R (*)(A...) noexcept> {
  using type = Sig<R, A...>;
};

// Member functions: the signature without the object, its class, and whether
// it may be called on a const object.
template <class M>
struct MemberSig {};
#define HOST_MEMBER_SIG(QUALS, IS_CONST)                    \
  template <class R, class C, class... A>                   \
  struct MemberSig<R (C::*)(A...) QUALS> {                  \
    using type = Sig<R, A...>;                              \
    using owner = C;                                        \
    static constexpr bool isConst = IS_CONST;               \
  };                                                        \
  template <class R, class C, class... A>                   \
  struct MemberSig<R (C::*)(A...) QUALS noexcept> {         \
    using type = Sig<R, A...>;                              \
    using owner = C;                                        \
    static constexpr bool isConst = IS_CONST;               \
  };
HOST_MEMBER_SIG(, false)
HOST_MEMBER_SIG(&, false)
HOST_MEMBER_SIG(const, true)
HOST_MEMBER_SIG(const&, true)
#undef HOST_MEMBER_SIG

template <class F>
concept FunctorClass = std::is_class_v<F> && requires { &F::operator(); } &&
                       std::is_member_function_pointer_v<decltype(&F::operator())>;

template <class F>
concept CallableType = std::is_function_v<F> ||
                       (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) || FunctorClass<F>;

template <class F>
struct CallableSig {
  using type = typename SigOf<F>::type;
};
template <FunctorClass F>
struct CallableSig<F> {
  using type = typename MemberSig<decltype(&F::operator())>::type;
};

// ---------------------------------------------------------------------------
// Storage of C++ values inside Value, and their extraction.

template <class U>
constexpr bool IsErrorContract() {
  if constexpr (std::is_same_v<U, base::error>) {
    return true;
  } else if constexpr (SharedOf<U>::value || UniqueOf<U>::value) {
    using E = std::remove_cv_t<typename std::conditional_t<SharedOf<U>::value, SharedOf<U>, UniqueOf<U>>::elem>;
    return std::is_base_of_v<base::ErrorObject, E>;
  } else if constexpr (std::is_class_v<U>) {
    return std::is_convertible_v<U, base::error> ||
           (std::is_base_of_v<base::ErrorObject, U> && !std::is_abstract_v<U> && std::is_copy_constructible_v<U>);
  } else {
    return false;
  }
}

enum class Store { Callable, Bool, Signed, Unsigned, F32, F64, Complex, RawPtr, Text, Bytes, Error, Shared, Unique, Boxed };

template <class U>
constexpr Store storeOf() {
  if constexpr (CallableType<U>) return Store::Callable;
  else if constexpr (std::is_same_v<U, bool>) return Store::Bool;
  else if constexpr (std::is_same_v<U, Int>) return Store::Signed;
  else if constexpr (std::is_same_v<U, Uint> || std::is_same_v<U, Uintptr>) return Store::Unsigned;
  else if constexpr (PlainInteger<U> && sizeof(U) <= 8) return std::is_signed_v<U> ? Store::Signed : Store::Unsigned;
  else if constexpr (std::is_enum_v<U> && sizeof(U) <= 8)
    return std::is_signed_v<std::underlying_type_t<U>> ? Store::Signed : Store::Unsigned;
  else if constexpr (std::is_same_v<U, float>) return Store::F32;
  else if constexpr (std::is_same_v<U, double>) return Store::F64;
  else if constexpr (std::is_same_v<U, std::complex<float>> || std::is_same_v<U, std::complex<double>>)
    return Store::Complex;
  else if constexpr (std::is_pointer_v<U>) return Store::RawPtr;
  else if constexpr (std::is_same_v<U, std::string>) return Store::Text;
  else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) return Store::Bytes;
  else if constexpr (std::is_same_v<U, base::error>) return Store::Error;
  else if constexpr (SharedOf<U>::value) return Store::Shared;
  else if constexpr (UniqueOf<U>::value) return Store::Unique;
  else return Store::Boxed;
}

// Whether a parameter of type P can be filled from a Value by a dynamic call.
template <class P>
constexpr bool Extractable() {
  constexpr Store s = storeOf<P>();
  if constexpr (std::is_same_v<P, Any>) return true;
  else if constexpr (s == Store::Callable || s == Store::Unique) return false;
  else if constexpr (s == Store::Boxed) return std::is_copy_constructible_v<P>;
  else return true;
}

template <class T>
class Invoker;

struct Access {
  template <class U, class X>
  static Value make(X&& x) {
    constexpr Store s = storeOf<U>();
    // Scalars are built directly, so a result lands in its list in place.
    if constexpr (s == Store::Bool) {
      return Value(&TypeOf<U>(), Value::Scalar{.b = static_cast<bool>(x)});
    } else if constexpr (s == Store::Signed) {
      return Value(&TypeOf<U>(), Value::Scalar{.i = static_cast<std::int64_t>(x)});
    } else if constexpr (s == Store::Unsigned) {
      return Value(&TypeOf<U>(), Value::Scalar{.u = static_cast<std::uint64_t>(x)});
    } else if constexpr (s == Store::F32) {
      return Value(&TypeOf<U>(), Value::Scalar{.f = x});
    } else if constexpr (s == Store::F64) {
      return Value(&TypeOf<U>(), Value::Scalar{.d = x});
    } else {
      return makeOther<U>(std::forward<X>(x));
    }
  }

  template <class U, class X>
  static Value makeOther(X&& x) {
    constexpr Store s = storeOf<U>();
    Value v;
    if constexpr (s == Store::Callable) {
      using Fn = std::decay_t<U>;
      v.type_ = &TypeOf<Fn>();
      bool nil = false;
      if constexpr (std::is_pointer_v<U>) {
        nil = (x == nullptr);
      } else if constexpr (StdFunctionOf<Fn>::value) {
        nil = !static_cast<bool>(x);
      }
      v.setObject(nil ? nullptr : std::make_shared<Fn>(std::forward<X>(x)), &invokeCallable<Fn>);
    } else {
      v.type_ = &TypeOf<U>();
      if constexpr (s == Store::Complex) {
        auto& c = v.setScalar().c;
        c.re = static_cast<double>(x.real());
        c.im = static_cast<double>(x.imag());
      } else if constexpr (s == Store::RawPtr) {
        v.setScalar().p = const_cast<void*>(static_cast<const volatile void*>(x));
      } else if constexpr (s == Store::Text) {
        ::new (static_cast<void*>(&v.text_)) std::string(std::forward<X>(x));
        v.rep_ = Value::Rep::Text;
      } else if constexpr (s == Store::Bytes) {
        ::new (static_cast<void*>(&v.bytes_)) std::vector<std::uint8_t>(std::forward<X>(x));
        v.rep_ = Value::Rep::Bytes;
      } else if constexpr (s == Store::Error) {
        ::new (static_cast<void*>(&v.err_)) base::error(std::forward<X>(x));
        v.rep_ = Value::Rep::Error;
      } else if constexpr (s == Store::Shared) {
        std::shared_ptr<typename SharedOf<U>::elem> sp(std::forward<X>(x));
        void* raw = const_cast<void*>(static_cast<const volatile void*>(sp.get()));
        v.setObject(std::shared_ptr<void>(std::move(sp), raw), nullptr);
      } else if constexpr (s == Store::Unique) {
        std::shared_ptr<typename UniqueOf<U>::elem> sp(std::forward<X>(x));
        void* raw = const_cast<void*>(static_cast<const volatile void*>(sp.get()));
        v.setObject(std::shared_ptr<void>(std::move(sp), raw), nullptr);
      } else {
        v.setObject(std::make_shared<U>(std::forward<X>(x)), nullptr);
      }
    }
    return v;
  }

  // The C++ value of type P held by `v` (which must be of type P, or any value
  // for P = Any). Moves text, bytes and any-values out of `v`.
  template <class P>
  static P take(Value& v) {
    constexpr Store s = storeOf<P>();
    if constexpr (std::is_same_v<P, Any>) {
      if (v.type_ == &TypeOf<Any>()) return *static_cast<const Any*>(v.obj_.p.get());
      return Any(std::move(v));
    } else if constexpr (s == Store::Text) {
      return std::move(v.text_);
    } else if constexpr (s == Store::Bytes) {
      return std::move(v.bytes_);
    } else {
      return copy<P>(v);
    }
  }

  template <class P>
  static P copy(const Value& v) {
    constexpr Store s = storeOf<P>();
    if constexpr (std::is_same_v<P, Any>) {
      if (v.type_ == &TypeOf<Any>()) return *static_cast<const Any*>(v.obj_.p.get());
      return Any(v);
    } else if constexpr (s == Store::Bool) {
      return v.s_.b;
    } else if constexpr (s == Store::Signed) {
      return static_cast<P>(v.s_.i);
    } else if constexpr (s == Store::Unsigned) {
      return static_cast<P>(v.s_.u);
    } else if constexpr (s == Store::F32) {
      return v.s_.f;
    } else if constexpr (s == Store::F64) {
      return v.s_.d;
    } else if constexpr (s == Store::Complex) {
      using C = typename P::value_type;
      return P(static_cast<C>(v.s_.c.re), static_cast<C>(v.s_.c.im));
    } else if constexpr (s == Store::RawPtr) {
      return static_cast<P>(v.s_.p);
    } else if constexpr (s == Store::Text) {
      return v.text_;
    } else if constexpr (s == Store::Bytes) {
      return v.bytes_;
    } else if constexpr (s == Store::Error) {
      return v.err_;
    } else if constexpr (s == Store::Shared) {
      return std::static_pointer_cast<typename SharedOf<P>::elem>(v.obj_.p);
    } else if constexpr (s == Store::Boxed && std::is_copy_constructible_v<P>) {
      return *static_cast<const P*>(v.obj_.p.get());
    } else if constexpr (std::is_default_constructible_v<P>) {
      return P{};  // not extractable; dynamic calls refuse such parameters before this
    } else {
      static_assert(std::is_default_constructible_v<P>, "host: this type cannot be read out of a Value");
    }
  }

  static const std::shared_ptr<void>& shared(const Value& v) noexcept { return v.obj_.p; }
  static const Type* typePtr(const Value& v) noexcept { return v.type_; }
  template <class E>
  static SmallVector<E, 8>& items(Variadic<E>& v) noexcept {
    return v.items_;
  }

  template <class Fn>
  static base::Status invokeCallable(const void* p, std::span<Value> args, ValueList& out);
};

// The description of a callable of results R and parameters A (both decayed).
template <class R, class... A>
std::vector<const Type*> resultTypes() {
  if constexpr (std::is_void_v<R>) {
    return {};
  } else if constexpr (TupleOf<R>::value) {
    return []<class... E>(std::type_identity<std::tuple<E...>>) {
      return std::vector<const Type*>{&TypeOf<E>()...};
    }(std::type_identity<R>{});
  } else {
    return {&TypeOf<R>()};
  }
}

template <class... A>
constexpr bool LastIsVariadic() {
  if constexpr (sizeof...(A) == 0) {
    return false;
  } else {
    using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
    return VariadicOf<Last>::value;
  }
}

template <class R, class... A>
const Type& funcType() {
  static const Type t([] {
    Type::Init d;
    d.kind = Kind::Func;
    d.in = {&TypeOf<A>()...};
    d.out = resultTypes<R>();
    d.variadic = LastIsVariadic<A...>();
    d.name = funcName(d.in, d.out, d.variadic);
    return d;
  }());
  return t;
}

template <class S>
struct FuncTypeOfSig;
template <class R, class... A>
struct FuncTypeOfSig<Sig<R, A...>> {
  static const Type& get() { return funcType<std::remove_cvref_t<R>, std::remove_cvref_t<A>...>(); }
};

// ---------------------------------------------------------------------------
// Dynamic call of one signature.

template <class R, class... A>
class Invoker<Sig<R, A...>> {
  using D = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t n = sizeof...(A);
  static constexpr bool variadic = LastIsVariadic<std::remove_cvref_t<A>...>();
  static constexpr std::size_t fixed = variadic ? n - 1 : n;

  template <std::size_t I>
  using Param = std::tuple_element_t<I, D>;

  template <class E>
  static bool accepts(const Value& v) {
    if constexpr (std::is_same_v<E, Any>) return v.Valid();
    else return Access::typePtr(v) == &TypeOf<E>();
  }

  static constexpr bool allExtractable() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = (Extractable<Param<I>>() && ...);
      if constexpr (variadic) ok = ok && Extractable<typename VariadicOf<Param<n - 1>>::elem>();
      return ok;
    }(std::make_index_sequence<fixed>{});
  }

  // Index of the first argument of the wrong type, or -1.
  static std::ptrdiff_t firstMismatch(std::span<Value> args) {
    std::ptrdiff_t bad = -1;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((accepts<Param<I>>(args[I]) ? true : (bad = static_cast<std::ptrdiff_t>(I), false)) && ...);
    }(std::make_index_sequence<fixed>{});
    if constexpr (variadic) {
      using E = typename VariadicOf<Param<n - 1>>::elem;
      for (std::size_t j = fixed; bad < 0 && j < args.size(); ++j) {
        if (!accepts<E>(args[j])) bad = static_cast<std::ptrdiff_t>(j);
      }
    }
    return bad;
  }

  template <std::size_t I>
  static Param<I> arg(std::span<Value> args) {
    if constexpr (I < fixed) {
      return Access::take<Param<I>>(args[I]);
    } else {
      return gather<I>(args);
    }
  }

  // The extra arguments of a variadic call, in one pass into place.
  template <std::size_t I>
  static Param<I> gather(std::span<Value> args) {
    using E = typename VariadicOf<Param<I>>::elem;
    Param<I> rest;
    Access::items(rest).append_n(args.size() - fixed,
                                 [&args](std::size_t j) { return Access::take<E>(args[fixed + j]); });
    return rest;
  }

  template <class X>
  static void pack(ValueList& out, X&& r) {
    using U = std::remove_cvref_t<X>;
    if constexpr (TupleOf<U>::value) {
      std::apply([&out](auto&&... e) {
        (out.emplace_back_with([&e] { return Value::Of(std::forward<decltype(e)>(e)); }), ...);
      }, std::forward<X>(r));
    } else {
      out.emplace_back_with([&r] { return Value::Of(std::forward<X>(r)); });
    }
  }

 public:
  // Calls `target` with `args` converted to A... (or, with a member function
  // M, target->*M), appending the results to `out`. `self` gives the
  // callable's description, for failure messages only.
  template <auto M = nullptr, class Target>
  static base::Status run(Target&& target, std::span<Value> args, ValueList& out, const Type& (*self)()) {
    if constexpr (!allExtractable()) {
      (void)target;
      (void)args;
      (void)out;
      return notCallableWith(self());
    } else {
      if (variadic ? args.size() < fixed : args.size() != n) return wrongArgCount(self(), args.size());
      if (std::ptrdiff_t bad = firstMismatch(args); bad >= 0) {
        return wrongArgType(self(), static_cast<std::size_t>(bad), args[static_cast<std::size_t>(bad)]);
      }
      constexpr bool member = !std::is_same_v<decltype(M), std::nullptr_t>;
      // Without non-const reference parameters the converted arguments go
      // straight into the parameters (no temporaries, no moves); otherwise
      // they are held in a tuple the parameters can refer to.
      constexpr bool direct =
          !((std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>) || ...);
      return [&]<std::size_t... I>(std::index_sequence<I...>) -> base::Status {
        if constexpr (direct && member) {
          if constexpr (std::is_void_v<R>) {
            (target->*M)(arg<I>(args)...);
          } else {
            pack(out, (target->*M)(arg<I>(args)...));
          }
        } else if constexpr (direct) {
          if constexpr (std::is_void_v<R>) {
            target(arg<I>(args)...);
          } else {
            pack(out, target(arg<I>(args)...));
          }
        } else {
          D vals{arg<I>(args)...};
          auto call = [&]() -> decltype(auto) {
            if constexpr (member) {
              return std::invoke(M, target, static_cast<A&&>(std::get<I>(vals))...);
            } else {
              return std::invoke(target, static_cast<A&&>(std::get<I>(vals))...);
            }
          };
          if constexpr (std::is_void_v<R>) {
            call();
          } else {
            pack(out, call());
          }
        }
        return {};
      }(std::make_index_sequence<n>{});
    }
  }
};

template <class Fn>
base::Status Access::invokeCallable(const void* p, std::span<Value> args, ValueList& out) {
  Fn& fn = *static_cast<Fn*>(const_cast<void*>(p));
  return Invoker<typename CallableSig<Fn>::type>::run(fn, args, out, &TypeOf<Fn>);
}

// ---------------------------------------------------------------------------
// Method tables of state types.

template <class E>
concept HasStep = std::is_class_v<E> && requires { &E::Step; } &&
                  std::is_member_function_pointer_v<decltype(&E::Step)>;
template <class E>
concept HasDone = std::is_class_v<E> && requires { &E::Done; } &&
                  std::is_member_function_pointer_v<decltype(&E::Done)>;

// The description of method M reached through P; with `recv` the receiver P
// comes first.
template <class P, auto M, bool recv>
const Type& methodType() {
  return []<class R, class... A>(std::type_identity<Sig<R, A...>>) -> const Type& {
    if constexpr (recv) return funcType<std::remove_cvref_t<R>, P, std::remove_cvref_t<A>...>();
    else return funcType<std::remove_cvref_t<R>, std::remove_cvref_t<A>...>();
  }(std::type_identity<typename MemberSig<decltype(M)>::type>{});
}

template <class P, class E, auto M, bool recv>
base::Status invokeMethod(const Value& self, std::span<Value> args, ValueList& out) {
  E* obj = static_cast<E*>(self.Pointer());
  if (obj == nullptr) return nilReceiver(methodType<P, M, recv>());
  return Invoker<typename MemberSig<decltype(M)>::type>::template run<M>(obj, args, out, &methodType<P, M, recv>);
}

template <class E, auto M>
constexpr bool Usable() {
  return !std::is_const_v<E> || MemberSig<decltype(M)>::isConst;
}

template <class P, class E, bool recv>
std::span<const Method> methodTable() {
  if constexpr (!std::is_class_v<std::remove_cv_t<E>>) {
    return {};
  } else {
    using C = std::remove_cv_t<E>;
    constexpr bool step = [] {
      if constexpr (HasStep<C>) return Usable<E, &C::Step>();
      else return false;
    }();
    constexpr bool done = [] {
      if constexpr (HasDone<C>) return Usable<E, &C::Done>();
      else return false;
    }();
    constexpr std::size_t count = std::size_t(step) + std::size_t(done);
    if constexpr (count == 0) {
      return {};
    } else {
      static const std::array<Method, count> table = [] {
        std::array<Method, count> t{};
        std::size_t i = 0;
        if constexpr (step) t[i++] = Method{"Step", &methodType<P, &C::Step, recv>, &invokeMethod<P, E, &C::Step, recv>};
        if constexpr (done) t[i++] = Method{"Done", &methodType<P, &C::Done, recv>, &invokeMethod<P, E, &C::Done, recv>};
        return t;
      }();
      return table;
    }
  }
}

// ---------------------------------------------------------------------------
// Descriptions of non-callable types.

template <class U>
base::error toErrorOf(const Value& v) {
  if constexpr (SharedOf<U>::value || UniqueOf<U>::value) {
    using E = typename std::conditional_t<SharedOf<U>::value, SharedOf<U>, UniqueOf<U>>::elem;
    return base::error(std::shared_ptr<const base::ErrorObject>(std::static_pointer_cast<const E>(Access::shared(v))));
  } else if constexpr (std::is_base_of_v<base::ErrorObject, U>) {
    return base::Wrap(Access::copy<U>(v));
  } else {
    return static_cast<base::error>(Access::copy<U>(v));
  }
}

template <class U>
void markError(Type::Init& d) {
  if constexpr (IsErrorContract<U>()) {
    d.isError = true;
    if constexpr (!std::is_same_v<U, base::error>) d.toError = &toErrorOf<U>;
  }
}

template <class U>
Type::Init describe() {
  Type::Init d;
  auto simple = [&d](Kind k, const char* name) {
    d.kind = k;
    d.name = name;
  };
  if constexpr (std::is_void_v<U>) simple(Kind::Invalid, "void");
  else if constexpr (std::is_same_v<U, bool>) simple(Kind::Bool, "bool");
  else if constexpr (std::is_same_v<U, std::int8_t>) simple(Kind::Int8, "int8");
  else if constexpr (std::is_same_v<U, std::int16_t>) simple(Kind::Int16, "int16");
  else if constexpr (std::is_same_v<U, std::int32_t>) simple(Kind::Int32, "int32");
  else if constexpr (std::is_same_v<U, std::int64_t>) simple(Kind::Int64, "int64");
  else if constexpr (std::is_same_v<U, std::uint8_t>) simple(Kind::Uint8, "uint8");
  else if constexpr (std::is_same_v<U, std::uint16_t>) simple(Kind::Uint16, "uint16");
  else if constexpr (std::is_same_v<U, std::uint32_t>) simple(Kind::Uint32, "uint32");
  else if constexpr (std::is_same_v<U, std::uint64_t>) simple(Kind::Uint64, "uint64");
  else if constexpr (std::is_same_v<U, Int>) simple(Kind::Int, "int");
  else if constexpr (std::is_same_v<U, Uint>) simple(Kind::Uint, "uint");
  else if constexpr (std::is_same_v<U, Uintptr>) simple(Kind::Uintptr, "uintptr");
  else if constexpr (std::is_enum_v<U> && sizeof(U) <= 8) {
    // A named integer type: the kind of its underlying integer, its own name.
    d.kind = TypeOf<std::underlying_type_t<U>>().kind();
    d.name = demangle(typeid(U));
  } else if constexpr (std::is_same_v<U, float>) simple(Kind::Float32, "float32");
  else if constexpr (std::is_same_v<U, double>) simple(Kind::Float64, "float64");
  else if constexpr (std::is_same_v<U, std::complex<float>>) simple(Kind::Complex64, "complex64");
  else if constexpr (std::is_same_v<U, std::complex<double>>) simple(Kind::Complex128, "complex128");
  else if constexpr (std::is_same_v<U, std::string>) simple(Kind::String, "string");
  else if constexpr (VectorOf<U>::value || VariadicOf<U>::value) {
    using E = typename std::conditional_t<VectorOf<U>::value, VectorOf<U>, VariadicOf<U>>::elem;
    d.kind = Kind::Slice;
    d.elem = &TypeOf<E>();
    d.name = "[]" + d.elem->name();
  } else if constexpr (StdArrayOf<U>::value) {
    d.kind = Kind::Array;
    d.elem = &TypeOf<typename StdArrayOf<U>::elem>();
    d.len = StdArrayOf<U>::len;
    d.name = "[" + std::to_string(d.len) + "]" + d.elem->name();
  } else if constexpr (std::is_same_v<U, Any>) {
    simple(Kind::Interface, "interface{}");
  } else if constexpr (std::is_same_v<U, base::error>) {
    simple(Kind::Interface, "error");
    d.numMethod = 1;
    markError<U>(d);
  } else if constexpr (InterfaceHandleOf<U>::value) {
    // An interface handle: a shared reference to an abstract class.
    using E = typename SharedOf<U>::elem;
    d.kind = Kind::Interface;
    d.name = demangle(typeid(E));
    d.methods = methodTable<U, E, false>();
    d.numMethod = d.methods.empty() ? 1 : static_cast<int>(d.methods.size());
    markError<U>(d);
  } else if constexpr (std::is_pointer_v<U> && std::is_void_v<std::remove_pointer_t<U>>) {
    simple(Kind::UnsafePointer, "unsafe.Pointer");
  } else if constexpr (std::is_pointer_v<U> || SharedOf<U>::value || UniqueOf<U>::value) {
    using E = typename PointeeOf<U>::type;
    d.kind = Kind::Pointer;
    d.elem = &TypeOf<E>();
    d.name = "*" + d.elem->name();
    d.methods = methodTable<U, E, true>();
    markError<U>(d);
  } else if constexpr (ChanOf<U>::value) {
    d.kind = Kind::Chan;
    d.elem = &TypeOf<typename ChanOf<U>::elem>();
    d.name = "chan " + d.elem->name();
  } else if constexpr (MapOf<U>::value) {
    d.kind = Kind::Map;
    d.key = &TypeOf<typename MapOf<U>::key>();
    d.elem = &TypeOf<typename MapOf<U>::mapped>();
    d.name = "map[" + d.key->name() + "]" + d.elem->name();
  } else if constexpr (std::is_abstract_v<U>) {
    d.kind = Kind::Interface;
    d.name = demangle(typeid(U));
    d.numMethod = 1;
    markError<U>(d);
  } else {
    d.kind = Kind::Struct;
    d.name = demangle(typeid(U));
    markError<U>(d);
  }
  return d;
}

}  // namespace detail

namespace detail {
// The one description of U. Kept apart so that TypeOf's fast path (a guarded
// static's address) inlines into hot code.
template <class U>
struct Described {
  // Set once the description exists; constant-initialized, so reading it
  // needs no guard (one load on this platform).
  static inline std::atomic<const Type*> cached{nullptr};

  [[gnu::noinline, gnu::cold]] static const Type& build() {
    static const Type t(describe<U>());
    cached.store(&t, std::memory_order_release);
    return t;
  }
  [[gnu::always_inline]] static const Type& get() {
    const Type* t = cached.load(std::memory_order_acquire);
    return t != nullptr ? *t : build();
  }
};
}  // namespace detail

template <class T>
[[gnu::always_inline]] inline const Type& TypeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (!std::is_same_v<T, U>) {
    return TypeOf<U>();
  } else if constexpr (detail::PlainInteger<U> && !std::is_same_v<U, detail::CanonInt<U>>) {
    return TypeOf<detail::CanonInt<U>>();
  } else if constexpr (detail::CallableType<U>) {
    if constexpr (std::is_function_v<U> || std::is_pointer_v<U>) {
      return detail::FuncTypeOfSig<typename detail::SigOf<U>::type>::get();
    } else {
      return detail::FuncTypeOfSig<typename detail::CallableSig<U>::type>::get();
    }
  } else {
    return detail::Described<U>::get();
  }
}

template <class T>
Value Value::Of(T&& x) {
  using U = std::remove_cvref_t<T>;
  static_assert(!std::is_array_v<U>, "host: make text values from std::string");
  return detail::Access::make<U>(std::forward<T>(x));
}

template <class T>
T Value::As() const {
  return detail::Access::copy<std::remove_cvref_t<T>>(*this);
}

inline Value Value::FromInt64(std::int64_t v) noexcept { return Value(&TypeOf<std::int64_t>(), Scalar{.i = v}); }

inline Value Value::FromFloat64(double v) noexcept { return Value(&TypeOf<double>(), Scalar{.d = v}); }

inline Value Value::FromBool(bool v) noexcept { return Value(&TypeOf<bool>(), Scalar{.b = v}); }

}  // namespace host
