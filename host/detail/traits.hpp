// Compile-time pieces of C++ types that the host layer takes apart: the
// element types of the standard containers it knows, the fixed-width integer
// of an integer type, the signature of a callable, and the error contract.
// What the host layer knows about each type as a whole is in caster.hpp.
// Internal to the host layer (namespace host::detail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/host/detail/markers.hpp>

namespace sqlbridge::host {
namespace detail {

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
struct TupleOf : std::false_type {};
template <class... E>
struct TupleOf<std::tuple<E...>> : std::true_type {};

template <class T>
struct StdFunctionOf : std::false_type {};
template <class S>
struct StdFunctionOf<std::function<S>> : std::true_type {};

// The fixed-width integer type of T's size and signedness (T itself when none,
// and for types that are no integer, void among them).
template <class T>
constexpr auto canonIntTag() {
  if constexpr (!std::is_integral_v<T>) {
    return std::type_identity<T>{};
  } else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return std::type_identity<std::int8_t>{};
    else if constexpr (sizeof(T) == 2)
      return std::type_identity<std::int16_t>{};
    else if constexpr (sizeof(T) == 4)
      return std::type_identity<std::int32_t>{};
    else if constexpr (sizeof(T) == 8)
      return std::type_identity<std::int64_t>{};
    else
      return std::type_identity<T>{};
  } else {
    if constexpr (sizeof(T) == 1)
      return std::type_identity<std::uint8_t>{};
    else if constexpr (sizeof(T) == 2)
      return std::type_identity<std::uint16_t>{};
    else if constexpr (sizeof(T) == 4)
      return std::type_identity<std::uint32_t>{};
    else if constexpr (sizeof(T) == 8)
      return std::type_identity<std::uint64_t>{};
    else
      return std::type_identity<T>{};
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
// QUALS is a list of qualifiers (or none), which parentheses cannot hold.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define HOST_MEMBER_SIG(QUALS, IS_CONST)            \
  template <class R, class C, class... A>           \
  struct MemberSig<R (C::*)(A...) QUALS> {          \
    using type = Sig<R, A...>;                      \
    using owner = C;                                \
    static constexpr bool isConst = IS_CONST;       \
  };                                                \
  template <class R, class C, class... A>           \
  struct MemberSig<R (C::*)(A...) QUALS noexcept> { \
    using type = Sig<R, A...>;                      \
    using owner = C;                                \
    static constexpr bool isConst = IS_CONST;       \
  };
// NOLINTEND(bugprone-macro-parentheses)
HOST_MEMBER_SIG(, false)
HOST_MEMBER_SIG(&, false)
HOST_MEMBER_SIG(const, true)
HOST_MEMBER_SIG(const&, true)
#undef HOST_MEMBER_SIG

template <class F>
concept FunctorClass =
    std::is_class_v<F> && requires { &F::operator(); } && std::is_member_function_pointer_v<decltype(&F::operator())>;

template <class F>
concept CallableType =
    std::is_function_v<F> || (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) || FunctorClass<F>;

template <class F>
struct CallableSig {
  using type = typename SigOf<F>::type;
};
template <FunctorClass F>
struct CallableSig<F> {
  using type = typename MemberSig<decltype(&F::operator())>::type;
};

// What a signature holds, once for every user of it (the dynamic call's
// invoker and the bridge's call thunks): its parameters as declared and
// decayed, their count, whether the last is variadic (host::Variadic<T>), the
// element type of that tail, and the results (void: none, std::tuple: its
// elements, anything else: one).
template <class... A>
constexpr bool LastIsVariadic() {
  if constexpr (sizeof...(A) == 0) {
    return false;
  } else {
    using Last = std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>;
    return VariadicOf<Last>::value;
  }
}

template <class R>
struct ResultsOf {
  static constexpr std::size_t count = 1;
  using First = R;
  using Second = void;
};
template <>
struct ResultsOf<void> {
  static constexpr std::size_t count = 0;
  using First = void;
  using Second = void;
};
template <class... E>
struct ResultsOf<std::tuple<E...>> {
  static constexpr std::size_t count = sizeof...(E);
  using First = std::remove_cvref_t<std::tuple_element_t<0, std::tuple<E..., void>>>;
  using Second = std::remove_cvref_t<std::tuple_element_t<1, std::tuple<E..., void, void>>>;
};

template <class S>
struct SigInfo;
template <class R, class... A>
struct SigInfo<Sig<R, A...>> {
  using Result = std::remove_cvref_t<R>;
  using Results = ResultsOf<Result>;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t n = sizeof...(A);
  static constexpr bool variadic = LastIsVariadic<std::remove_cvref_t<A>...>();
  static constexpr std::size_t fixed = variadic ? n - 1 : n;

  template <std::size_t I>
  using Param = std::tuple_element_t<I, Params>;
  template <std::size_t I>
  using Declared = std::tuple_element_t<I, std::tuple<A...>>;
  // The variadic tail's element type; void when there is no tail.
  using Elem = typename decltype([] {
    if constexpr (variadic)
      return std::type_identity<typename VariadicOf<Param<n - 1>>::elem>();
    else
      return std::type_identity<void>();
  }())::type;

  // Whether parameter I is declared as a non-const lvalue reference, which a
  // temporary cannot bind to.
  template <std::size_t I>
  static constexpr bool byRef =
      std::is_lvalue_reference_v<Declared<I>> && !std::is_const_v<std::remove_reference_t<Declared<I>>>;
  static constexpr bool anyByRef = [] {
    return []<std::size_t... I>(std::index_sequence<I...>) { return (byRef<I> || ...); }(std::make_index_sequence<n>{});
  }();
};

// ---------------------------------------------------------------------------
// The error contract.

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

// The error a value of error-contract type U stands for, none for a null
// one: what Value::Error gives for a dynamic value holding it.
template <class X>
[[nodiscard]] base::error ErrorOf(X&& x) {
  using U = std::remove_cvref_t<X>;
  static_assert(IsErrorContract<U>());
  if constexpr (std::is_same_v<U, base::error>) {
    return std::forward<X>(x);
  } else if constexpr (SharedOf<U>::value || UniqueOf<U>::value) {
    return base::error(std::shared_ptr<const base::ErrorObject>(std::forward<X>(x)));
  } else if constexpr (std::is_base_of_v<base::ErrorObject, U>) {
    return base::Wrap(U(std::forward<X>(x)));
  } else {
    return static_cast<base::error>(std::forward<X>(x));
  }
}

}  // namespace detail
}  // namespace sqlbridge::host
