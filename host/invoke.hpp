// The per-signature call thunks behind dynamic calls, the descriptions of
// callables, and the method tables of state types. Internal to the host
// layer (namespace host::detail); included through describe.hpp.
//
// A thunk checks the argument count and each argument's type (one pointer
// comparison per argument), moves the arguments out of the values straight
// into the parameters, calls, and wraps the results; all signature analysis
// happens here, at compile time.
#pragma once

// While this header is read, value.hpp leaves describe.hpp to its end (below).
#ifndef SQLBRIDGE_HOST_READING_CASTERS
#define SQLBRIDGE_HOST_READING_CASTERS
#define SQLBRIDGE_HOST_CASTERS_OWNER_INVOKE
#endif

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
#include <sqlbridge/host/caster.hpp>
#include <sqlbridge/host/markers.hpp>
#include <sqlbridge/host/small_vector.hpp>
#include <sqlbridge/host/traits.hpp>
#include <sqlbridge/host/type.hpp>
#include <sqlbridge/host/value.hpp>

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

// Only the Sig<R, A...> form is defined below, so any other type argument fails to compile.
template <class T>
class Invoker;

// The description of a callable of results R and parameters A (both decayed).
template <class R, class... A>
std::vector<const Type*> resultTypes() {
  if constexpr (std::is_void_v<R>) {
    return {};
  } else if constexpr (TupleOf<R>::value) {
    // The lambda unpacks the tuple's element types from a type_identity tag, so no tuple is ever
    // constructed. A std::tuple<bool, double> gives two entries, bool first.
    return []<class... E>(std::type_identity<std::tuple<E...>>) {
      return std::vector<const Type*>{&TypeOf<E>()...};
    }(std::type_identity<R>{});
  } else {
    return {&TypeOf<R>()};
  }
}

template <class... A>
constexpr bool LastIsVariadic() {
  // The empty pack needs its own branch, because sizeof...(A) - 1 would wrap around to a huge
  // index.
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
    d.name = funcName(d.in, d.out);
    return d;
  }());
  return t;
}

template <class S>
struct FuncTypeOfSig;
template <class R, class... A>
struct FuncTypeOfSig<Sig<R, A...>> {
  // Dropping references and cv-qualifiers makes void(const std::string&) and void(std::string)
  // share one description.
  static const Type& get() { return funcType<std::remove_cvref_t<R>, std::remove_cvref_t<A>...>(); }
};

// ---------------------------------------------------------------------------
// Dynamic call of one signature.

template <class R, class... A>
class Invoker<Sig<R, A...>> {
  using D = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t n = sizeof...(A);
  static constexpr bool variadic = LastIsVariadic<std::remove_cvref_t<A>...>();
  // The number of arguments that map one to one onto parameters. For (bool, Variadic<double>) n is
  // 2 and fixed is 1, so a call needs at least one argument.
  static constexpr std::size_t fixed = variadic ? n - 1 : n;

  template <std::size_t I>
  using Param = std::tuple_element_t<I, D>;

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
      if constexpr (variadic) ok = ok && Caster<typename VariadicOf<Param<n - 1>>::elem>::extractable;
      return ok;
    }(std::make_index_sequence<fixed>{});
  }

  // Index of the first argument of the wrong type, or -1.
  static std::ptrdiff_t firstMismatch(std::span<Value> args) {
    std::ptrdiff_t bad = -1;
    // The && fold stops at the first failure, so bad holds the lowest wrong index. It indexes args
    // without a bounds check, so run must have checked the count before.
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
      return Caster<Param<I>>::take(args[I]);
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
      constexpr bool direct = !((std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>) || ...);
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
  // Through a pointer to const only const member functions are callable, so a
  // std::shared_ptr<const S> with a non-const Step and a const Done lists Done alone.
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

}  // namespace detail
}  // namespace sqlbridge::host

#ifdef SQLBRIDGE_HOST_CASTERS_OWNER_INVOKE
#undef SQLBRIDGE_HOST_CASTERS_OWNER_INVOKE
#undef SQLBRIDGE_HOST_READING_CASTERS
#include <sqlbridge/host/describe.hpp>  // IWYU pragma: export
#endif
