// The per-signature call thunks behind dynamic calls, the descriptions of
// callables, the method tables of state types, and the casters of pointers
// and callables, which are made of them. Internal to the host layer
// (namespace host::detail); describe.hpp includes it, so that TypeOf sees
// the casters of every kind.
//
// A thunk checks the argument count and each argument's type (one pointer
// comparison per argument), moves the arguments out of the values straight
// into the parameters, calls, and wraps the results. What a signature holds
// is taken apart once, in traits.hpp (SigInfo).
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
#include <sqlbridge/host/detail/caster.hpp>
#include <sqlbridge/host/detail/markers.hpp>
#include <sqlbridge/host/detail/small_vector.hpp>
#include <sqlbridge/host/detail/traits.hpp>
#include <sqlbridge/host/detail/type.hpp>
#include <sqlbridge/host/detail/value.hpp>

namespace sqlbridge::host {
namespace detail {

// ---------------------------------------------------------------------------
// Helpers implemented in type.cpp / value.cpp (ordinary code, failure paths).

std::string funcName(const std::vector<const Type*>& in, const std::vector<const Type*>& out);
[[nodiscard]] base::Status wrongArgCount(const Type& fn, std::size_t got);
[[nodiscard]] base::Status wrongArgType(const Type& fn, std::size_t index, const Value& got);
[[nodiscard]] base::Status notCallableWith(const Type& fn);
[[nodiscard]] base::Status nilReceiver(const Type& method);
// The float32 nearest to d, with an infinity of d's sign beyond the float32
// range: the conversion of a double to float32.
float NearestFloat32(double d) noexcept;

template <class T>
class Invoker;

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

template <class R, class... A>
const Type& funcType() {
  static const Type t([] {
    Type::Init d;
    d.kind = Kind::Func;
    d.in = {&TypeOf<A>()...};
    d.out = resultTypes<R>();
    d.variadic = LastIsVariadic<A...>();
    d.name = funcName(d.in, d.out);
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
  using S = SigInfo<Sig<R, A...>>;
  using D = typename S::Params;
  static constexpr std::size_t n = S::n;
  static constexpr bool variadic = S::variadic;
  static constexpr std::size_t fixed = S::fixed;

  template <std::size_t I>
  using Param = typename S::template Param<I>;

  template <class E>
  static bool accepts(const Value& v) {
    if constexpr (std::is_same_v<E, Any>)
      return v.Valid();
    else
      return Access::typePtr(v) == &TypeOf<E>();
  }

  static constexpr bool allExtractable() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = (Caster<Param<I>>::extractable && ...);
      if constexpr (variadic) ok = ok && Caster<typename S::Elem>::extractable;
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
      using E = typename S::Elem;
      for (std::size_t j = fixed; bad < 0 && j < args.size(); ++j) {
        if (!accepts<E>(args[j])) bad = static_cast<std::ptrdiff_t>(j);
      }
    }
    return bad;
  }

  template <std::size_t I>
  static Param<I> arg(std::span<Value> args) {
    if constexpr (I < fixed) {
      return Caster<Param<I>>::take(args[I]);
    } else {
      return gather<I>(args);
    }
  }

  // The extra arguments of a variadic call, in one pass into place.
  template <std::size_t I>
  static Param<I> gather(std::span<Value> args) {
    using E = typename S::Elem;
    Param<I> rest;
    Access::items(rest).append_n(args.size() - fixed,
                                 [&args](std::size_t j) { return Caster<E>::take(args[fixed + j]); });
    return rest;
  }

  template <class X>
  static void pack(ValueList& out, X&& r) {
    using U = std::remove_cvref_t<X>;
    if constexpr (TupleOf<U>::value) {
      std::apply(
          [&out](auto&&... e) {
            (out.emplace_back_with([&e] { return Value::Of(std::forward<decltype(e)>(e)); }), ...);
          },
          std::forward<X>(r));
    } else {
      out.emplace_back_with([&r] { return Value::Of(std::forward<X>(r)); });
    }
  }

 public:
  // Calls `target` with `args` converted to A... (or, with a member function
  // M, target->*M), appending the results to `out`. `self` gives the
  // callable's description, for failure messages only.
  template <auto M = nullptr, class Target>
  [[nodiscard]] static base::Status run(Target&& target, std::span<Value> args, ValueList& out, const Type& (*self)()) {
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
      constexpr bool direct = !S::anyByRef;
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
[[nodiscard]] base::Status invokeCallable(const void* p, std::span<Value> args, ValueList& out) {
  Fn& fn = *static_cast<Fn*>(const_cast<void*>(p));
  return Invoker<typename CallableSig<Fn>::type>::run(fn, args, out, &TypeOf<Fn>);
}

// ---------------------------------------------------------------------------
// Method tables of state types.

template <class E>
concept HasStep = std::is_class_v<E> && requires { &E::Step; } && std::is_member_function_pointer_v<decltype(&E::Step)>;
template <class E>
concept HasDone = std::is_class_v<E> && requires { &E::Done; } && std::is_member_function_pointer_v<decltype(&E::Done)>;

// The description of method M reached through P; with `recv` the receiver P
// comes first.
template <class P, auto M, bool recv>
const Type& methodType() {
  return []<class R, class... A>(std::type_identity<Sig<R, A...>>) -> const Type& {
    if constexpr (recv)
      return funcType<std::remove_cvref_t<R>, P, std::remove_cvref_t<A>...>();
    else
      return funcType<std::remove_cvref_t<R>, std::remove_cvref_t<A>...>();
  }(std::type_identity<typename MemberSig<decltype(M)>::type>{});
}

template <class P, class E, auto M, bool recv>
[[nodiscard]] base::Status invokeMethod(const Value& self, std::span<Value> args, ValueList& out) {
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
      if constexpr (HasStep<C>)
        return Usable<E, &C::Step>();
      else
        return false;
    }();
    constexpr bool done = [] {
      if constexpr (HasDone<C>)
        return Usable<E, &C::Done>();
      else
        return false;
    }();
    constexpr std::size_t count = std::size_t(step) + std::size_t(done);
    if constexpr (count == 0) {
      return {};
    } else {
      static const std::array<Method, count> table = [] {
        std::array<Method, count> t{};
        std::size_t i = 0;
        if constexpr (step)
          t[i++] = Method{"Step", &methodType<P, &C::Step, recv>, &invokeMethod<P, E, &C::Step, recv>};
        if constexpr (done)
          t[i++] = Method{"Done", &methodType<P, &C::Done, recv>, &invokeMethod<P, E, &C::Done, recv>};
        return t;
      }();
      return table;
    }
  }
}

// ---------------------------------------------------------------------------
// The casters of the types whose description or values need the pieces above:
// raw and owning pointers (their pointee's method table) and callables (their
// signature's description and invoker).

// A value holding the object behind a shared or unique pointer `x`, shared.
template <class U, class E, class X>
Value sharedValue(X&& x) {
  std::shared_ptr<E> sp(std::forward<X>(x));
  void* raw = const_cast<void*>(static_cast<const volatile void*>(sp.get()));
  return Access::object(&TypeOf<U>(), std::shared_ptr<void>(std::move(sp), raw));
}

// A raw address: T* (Kind::Pointer, with T's Step and Done as its method
// table) and void* (Kind::UnsafePointer). A function pointer is a callable.
template <class E>
  requires(!std::is_function_v<E>)
struct Caster<E*> : CasterBase<E*, Caster<E*>> {
  using U = E*;
  static constexpr Kind kind = std::is_void_v<E> ? Kind::UnsafePointer : Kind::Pointer;
  static Type::Init describe() {
    if constexpr (std::is_void_v<E>) {
      return simpleInit(kind, "void*");
    } else {
      Type::Init d;
      d.kind = kind;
      d.elem = &TypeOf<E>();
      d.name = cvName<E>() + "*";
      d.methods = methodTable<U, E, true>();
      return d;
    }
  }
  static Value make(U x) noexcept {
    return Access::pointer(&TypeOf<U>(), const_cast<void*>(static_cast<const volatile void*>(x)));
  }
  static U copy(const Value& v) noexcept { return static_cast<U>(Access::scalar(v).p); }
};

// The pointee's Step and Done, and the pointer's error contract and drop.
template <class U, class E, bool recv>
Type::Init ownerInit(Kind k, std::string name) {
  Type::Init d;
  d.kind = k;
  d.name = std::move(name);
  d.methods = methodTable<U, E, recv>();
  d.dropMayThrow = !std::is_nothrow_destructible_v<E>;
  markError<U>(d);
  return d;
}

// std::shared_ptr<E>: an interface handle when E is abstract, else a pointer.
template <class E>
struct Caster<std::shared_ptr<E>> : CasterBase<std::shared_ptr<E>, Caster<std::shared_ptr<E>>> {
  using U = std::shared_ptr<E>;
  static constexpr bool handle = std::is_abstract_v<E>;
  static constexpr Kind kind = handle ? Kind::Interface : Kind::Pointer;
  static Type::Init describe() {
    Type::Init d = ownerInit<U, E, !handle>(kind, "std::shared_ptr<" + cvName<E>() + ">");
    if constexpr (handle) {
      d.numMethod = d.methods.empty() ? 1 : static_cast<int>(d.methods.size());
    } else {
      d.elem = &TypeOf<E>();
    }
    return d;
  }
  template <class X>
  static Value make(X&& x) {
    return sharedValue<U, E>(std::forward<X>(x));
  }
  static U copy(const Value& v) { return std::static_pointer_cast<E>(Access::shared(v)); }
};

// std::unique_ptr<E>: a pointer whose object the Value then shares; it cannot
// be read back out.
template <class E, class D>
struct Caster<std::unique_ptr<E, D>> : CasterBase<std::unique_ptr<E, D>, Caster<std::unique_ptr<E, D>>> {
  using U = std::unique_ptr<E, D>;
  static constexpr Kind kind = Kind::Pointer;
  static constexpr bool extractable = false;
  static Type::Init describe() {
    Type::Init d = ownerInit<U, E, true>(kind, "std::unique_ptr<" + cvName<E>() + ">");
    d.elem = &TypeOf<E>();
    return d;
  }
  template <class X>
  static Value make(X&& x) {
    return sharedValue<U, E>(std::forward<X>(x));
  }
  static U copy(const Value&) { return U{}; }
};

// ---------------------------------------------------------------------------
// Callables: function types, function pointers, std::function, lambdas and
// other classes with one non-template operator(), described by their
// signature (one description per signature) and held behind a shared
// reference with the thunk that calls them.

template <class U>
  requires CallableType<U>
struct Caster<U> {
  using Fn = std::decay_t<U>;
  static constexpr Kind kind = Kind::Func;
  static constexpr bool extractable = false;
  static const Type& type() {
    if constexpr (std::is_function_v<U> || std::is_pointer_v<U>) {
      return FuncTypeOfSig<typename SigOf<U>::type>::get();
    } else {
      return FuncTypeOfSig<typename CallableSig<U>::type>::get();
    }
  }
  template <class X>
  static Value make(X&& x) {
    bool nil = false;
    if constexpr (std::is_pointer_v<U>) {
      nil = (x == nullptr);
    } else if constexpr (StdFunctionOf<Fn>::value) {
      nil = !static_cast<bool>(x);
    }
    return Access::object(&TypeOf<Fn>(), nil ? nullptr : std::make_shared<Fn>(std::forward<X>(x)), &invokeCallable<Fn>);
  }
  static Fn copy(const Value&) { return Fn{}; }
};

}  // namespace detail
}  // namespace sqlbridge::host
