// The per-signature call thunks behind dynamic calls, the storage of C++
// values in a Value, and the method tables of state types. Internal to the
// host layer (namespace host::detail); included through describe.hpp.
//
// A thunk checks the argument count and each argument's type (one pointer
// comparison per argument), moves the arguments out of the values straight
// into the parameters, calls, and wraps the results; all signature analysis
// happens here, at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/host/markers.hpp>
#include <sqlbridge/host/traits.hpp>
#include <sqlbridge/host/type.hpp>
#include <sqlbridge/host/value.hpp>

namespace sqlbridge::host {
namespace detail {

// ---------------------------------------------------------------------------
// Helpers implemented in type.cpp / value.cpp (ordinary code, failure paths).

std::string demangle(const std::type_info& t);
std::string funcName(const std::vector<const Type*>& in, const std::vector<const Type*>& out, bool variadic);
base::Status wrongArgCount(const Type& fn, std::size_t got);
base::Status wrongArgType(const Type& fn, std::size_t index, const Value& got);
base::Status notCallableWith(const Type& fn);
base::Status nilReceiver(const Type& method);
// The float32 nearest to d, with an infinity of d's sign beyond the float32
// range: the conversion of a double to float32.
float NearestFloat32(double d) noexcept;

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

}  // namespace detail
}  // namespace sqlbridge::host
