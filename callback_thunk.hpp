// The per-signature call thunks of the function bridge, made from a
// callable's C++ type when SQLiteConn::RegisterFunc or RegisterAggregator is
// given one. Internal to the bridge (namespace sqlite::detail).
//
// A thunk loads, calls and sets the result as three steps: each argument is
// read, in parameter order, with its one storage-class check straight into a
// C++ value of the parameter's type; the callable is called with them; result
// 1 (an error) is checked and result 0 set with the engine's result call. The
// storage classes accepted, the refusals' messages, the readers and the
// writers are the converters' own (here and in callback.cpp), so a thunk
// behaves as the dynamic path does, value for value and message for message.
// Nothing is allocated for scalar arguments and results, nor for a variadic
// tail of up to eight scalars.
//
// ScalarThunkFor<Fn>() and AggregateThunkFor<Ctor>() give the thunk of a
// callable type (the constructor's, for an aggregate), or null for a
// signature that has a type no thunk reads or writes; registration then keeps
// to the dynamic path, and refuses whatever its checks refuse. Which read or
// write a type gets follows from its kind (host/caster.hpp), as callbackArg
// and callbackRet choose by kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/callback.hpp>
#include <sqlbridge/host/host.hpp>

namespace sqlbridge::sqlite {
namespace detail {

// The engine's storage classes, by their value-type codes.
enum class StorageClass : int { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// The storage class that a scalar read accepts: INTEGER for the integer and
// boolean converters, FLOAT for the float ones.
constexpr StorageClass Accepted(Read r) {
  return r == Read::Int || r == Read::Bool ? StorageClass::Integer : StorageClass::Float;
}
// The boolean converter's rule: any value but 0 is true, negative ones too.
constexpr bool Truth(std::int64_t x) { return x != 0; }

// The engine calls and the readers and writers, out of line: a thunk is
// compiled in the caller's code, which need not see the engine's interface.
// ClassOf, Int64Of and Float64Of are sqlite3_value_type, _int64 and _double.
// A reader that refuses a value's storage class gives false; Refuse then sets
// the refusal of the converter that `r` names as the function's error.
StorageClass ClassOf(sqlite3_value* v);
std::int64_t Int64Of(sqlite3_value* v);
double Float64Of(sqlite3_value* v);
bool ReadText(sqlite3_value* v, std::string& out);
bool ReadBytes(sqlite3_value* v, std::vector<std::uint8_t>& out);
host::Any ReadAny(sqlite3_value* v);
// Both give false.
bool Refuse(sqlite3_context* ctx, Read r);
bool TooFewArguments(sqlite3_context* ctx, std::size_t fixed);
// A refusal in a variadic tail, whose error is set: thrown by RefuseTail and
// stopped by Contain, so that the tail can be built right where the call
// takes it.
struct TailRefused {};
[[noreturn]] void RefuseTail();
// The engine's user data of the call (the record).
void* UserData(sqlite3_context* ctx);
// In a catch block: the exception in flight as the function's error, as the
// entry points report it (std::bad_alloc: the engine's out-of-memory error).
void Contain(sqlite3_context* ctx) noexcept;
void ResultInt64(sqlite3_context* ctx, std::int64_t v);
void ResultFloat64(sqlite3_context* ctx, double v);
void ResultText(sqlite3_context* ctx, const std::string& s);
void ResultBlob(sqlite3_context* ctx, std::span<const std::uint8_t> b);

// The integer kinds that callbackArg and callbackRet serve with the 64-bit
// integer converters: every integer kind but the pointer-sized one.
constexpr bool IntegerKind(host::Kind k) {
  return host::IsSignedInt(k) || (host::IsUnsignedInt(k) && k != host::Kind::Uintptr);
}

// How a parameter of type P is read: by its kind, as callbackArg chooses, for
// the types whose values the readers make (the exact types of the base
// converters, and the integer and float types that a cast reaches); none for
// a type no thunk reads. An enumeration over bool goes the dynamic way.
template <class P>
constexpr std::optional<Read> ReadOf() {
  constexpr host::Kind k = host::detail::Caster<P>::kind;
  if constexpr (k == host::Kind::Bool) {
    if constexpr (std::is_same_v<P, bool>)
      return Read::Bool;
    else
      return std::nullopt;
  } else if constexpr (IntegerKind(k)) {
    return Read::Int;
  } else if constexpr (k == host::Kind::Float64) {
    return Read::Float64;
  } else if constexpr (k == host::Kind::Float32) {
    return Read::Float32;
  } else if constexpr (k == host::Kind::String) {
    return Read::Text;
  } else if constexpr (std::is_same_v<P, std::vector<std::uint8_t>>) {
    return Read::Bytes;
  } else if constexpr (std::is_same_v<P, host::Any>) {
    return Read::Any;
  } else {
    return std::nullopt;
  }
}

// How a result of type T is set, by its kind as callbackRet chooses; none for
// a type no thunk writes.
template <class T>
constexpr std::optional<Write> WriteOf() {
  constexpr host::Kind k = host::detail::Caster<T>::kind;
  if constexpr (k == host::Kind::Bool) {
    if constexpr (std::is_same_v<T, bool>)
      return Write::Integer;
    else
      return std::nullopt;
  } else if constexpr (IntegerKind(k)) {
    return Write::Integer;
  } else if constexpr (k == host::Kind::Float64 || k == host::Kind::Float32) {
    return Write::Float;
  } else if constexpr (k == host::Kind::String) {
    return Write::Text;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return Write::Blob;
  } else {
    return std::nullopt;
  }
}

template <class P>
bool ReadArg(sqlite3_context* ctx, sqlite3_value* v, P& out) {
  constexpr Read r = *ReadOf<P>();
  if constexpr (r == Read::Int || r == Read::Bool || r == Read::Float64 || r == Read::Float32) {
    if (ClassOf(v) != Accepted(r)) [[unlikely]] {
      return Refuse(ctx, r);
    }
    if constexpr (r == Read::Int) {
      // Modulo the parameter's width, as the cast to its exact type takes it.
      out = static_cast<P>(Int64Of(v));
    } else if constexpr (r == Read::Bool) {
      out = Truth(Int64Of(v));
    } else if constexpr (r == Read::Float64) {
      out = Float64Of(v);
    } else {
      out = host::detail::NearestFloat32(Float64Of(v));
    }
    return true;
  } else if constexpr (r == Read::Text) {
    return ReadText(v, out) || Refuse(ctx, r);
  } else if constexpr (r == Read::Bytes) {
    return ReadBytes(v, out) || Refuse(ctx, r);
  } else {
    out = ReadAny(v);
    return true;
  }
}

// The extras of a variadic call, in order, into the tail parameter.
template <class E>
bool ReadTail(sqlite3_context* ctx, sqlite3_value* const* argv, std::size_t n, host::Variadic<E>& out) {
  if constexpr (std::is_trivially_default_constructible_v<E> && std::is_trivially_destructible_v<E>) {
    // Scalars go straight into their places.
    E* to = host::detail::Access::items(out).append_for_overwrite(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!ReadArg(ctx, argv[i], to[i])) return false;
    }
    return true;
  } else {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      E x{};
      if (!ReadArg(ctx, argv[i], x)) return false;
      out.push_back(std::move(x));
    }
    return true;
  }
}

template <class T>
void WriteResult(sqlite3_context* ctx, const T& x) {
  constexpr Write w = *WriteOf<T>();
  if constexpr (std::is_same_v<T, bool>) {
    ResultInt64(ctx, x ? 1 : 0);
  } else if constexpr (w == Write::Integer) {
    // Signed kinds sign-extended, unsigned ones zero-extended and taken as
    // two's complement, as a dynamic value holds them.
    if constexpr (host::IsSignedInt(host::detail::Caster<T>::kind)) {
      ResultInt64(ctx, static_cast<std::int64_t>(x));
    } else {
      ResultInt64(ctx, static_cast<std::int64_t>(static_cast<std::uint64_t>(x)));
    }
  } else if constexpr (w == Write::Float) {
    ResultFloat64(ctx, static_cast<double>(x));
  } else if constexpr (w == Write::Text) {
    ResultText(ctx, x);
  } else {
    ResultBlob(ctx, x);
  }
}

// The results a callable returns (void: none, std::tuple: its elements).
template <class R>
struct Results {
  static constexpr std::size_t count = 1;
  using First = R;
  using Second = void;
};
template <>
struct Results<void> {
  static constexpr std::size_t count = 0;
  using First = void;
  using Second = void;
};
template <class... E>
struct Results<std::tuple<E...>> {
  static constexpr std::size_t count = sizeof...(E);
  using First = std::remove_cvref_t<std::tuple_element_t<0, std::tuple<E..., void>>>;
  using Second = std::remove_cvref_t<std::tuple_element_t<1, std::tuple<E..., void, void>>>;
};

// One result, or a result and an error, with a result a thunk writes.
template <class R>
constexpr bool Writable() {
  using Rs = Results<R>;
  if constexpr (Rs::count == 1)
    return WriteOf<typename Rs::First>().has_value();
  else if constexpr (Rs::count == 2)
    return WriteOf<typename Rs::First>().has_value() && host::detail::IsErrorContract<typename Rs::Second>();
  else
    return false;
}

// Step's result: none, or one error.
template <class R>
constexpr bool StepResult() {
  using Rs = Results<R>;
  if constexpr (Rs::count == 0)
    return true;
  else if constexpr (Rs::count == 1)
    return host::detail::IsErrorContract<typename Rs::First>();
  else
    return false;
}

// Result 1 checked, then result 0 set: the scalar call's and Done's last step.
template <class R>
void Finish(sqlite3_context* ctx, R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (host::detail::TupleOf<U>::value) {
    if constexpr (Results<U>::count == 2) {
      if (base::error e = host::detail::ErrorOf(std::get<1>(std::forward<R>(r)))) {
        callbackError(ctx, e);
        return;  // result 0 is not converted
      }
    }
    WriteResult(ctx, std::get<0>(r));
  } else {
    WriteResult(ctx, r);
  }
}

// Step's error, if it returned one.
template <class R>
void FinishStep(sqlite3_context* ctx, R&& r) {
  using U = std::remove_cvref_t<R>;
  base::error e;
  if constexpr (host::detail::TupleOf<U>::value) {
    e = host::detail::ErrorOf(std::get<0>(std::forward<R>(r)));
  } else {
    e = host::detail::ErrorOf(std::forward<R>(r));
  }
  if (e) callbackError(ctx, e);
}

// The type of element K of tuple T when V holds, else void.
template <bool V, class T, std::size_t K>
struct ElementIf {
  using type = void;
};
template <class T, std::size_t K>
struct ElementIf<true, T, K> {
  using type = std::tuple_element_t<K, T>;
};

// Loading the arguments of one signature and calling with them.
template <class S>
struct Args;
template <class R, class... A>
struct Args<host::detail::Sig<R, A...>> {
  using All = std::tuple<std::remove_cvref_t<A>...>;
  using Result = std::remove_cvref_t<R>;
  static constexpr std::size_t n = sizeof...(A);
  static constexpr bool variadic = host::detail::LastIsVariadic<std::remove_cvref_t<A>...>();
  static constexpr std::size_t fixed = variadic ? n - 1 : n;

  template <std::size_t I>
  using Param = std::tuple_element_t<I, All>;
  template <std::size_t I>
  using Declared = std::tuple_element_t<I, std::tuple<A...>>;

  // The values of the fixed parameters; a variadic tail is built where the
  // call takes it.
  using Values = typename decltype([]<std::size_t... I>(std::index_sequence<I...>) {
    return std::type_identity<std::tuple<Param<I>...>>();
  }(std::make_index_sequence<fixed>{}))::type;

  static constexpr bool readable = [] {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = (ReadOf<Param<I>>().has_value() && ...);
      if constexpr (variadic) {
        // The tail is built in place, so the parameter must take a temporary.
        using Last = Declared<n - 1>;
        ok = ok && ReadOf<typename host::detail::VariadicOf<Param<n - 1>>::elem>().has_value() &&
             !(std::is_lvalue_reference_v<Last> && !std::is_const_v<std::remove_reference_t<Last>>);
      }
      return ok;
    }(std::make_index_sequence<fixed>{});
  }();

  static constexpr std::array<Read, fixed> reads = [] {
    std::array<Read, fixed> r{};
    if constexpr (readable) {
      [&r]<std::size_t... I>(std::index_sequence<I...>) {
        ((r[I] = *ReadOf<Param<I>>()), ...);
      }(std::make_index_sequence<fixed>{});
    }
    return r;
  }();

  static constexpr std::optional<Read> tail = [] {
    if constexpr (variadic && readable)
      return ReadOf<typename host::detail::VariadicOf<Param<n - 1>>::elem>();
    else
      return std::optional<Read>();
  }();

  // Reads the fixed parameters' values from `argv` into `vals`, stopping at
  // the first that fails; extras without a variadic parameter are not read.
  static bool Load(sqlite3_context* ctx, int argc, sqlite3_value** argv, Values& vals) {
    if (argc < static_cast<int>(fixed)) [[unlikely]] {
      return TooFewArguments(ctx, fixed);
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (ReadArg(ctx, argv[I], std::get<I>(vals)) && ...);
    }(std::make_index_sequence<fixed>{});
  }

  // The extras of a variadic call, read after the fixed values. A refusal
  // leaves by TailRefused (its error set), so that no call is made.
  using TailType = typename ElementIf<variadic, All, n - 1>::type;
  static TailType Tail(sqlite3_context* ctx, int argc, sqlite3_value** argv)
    requires variadic
  {
    TailType rest;
    // With no arguments at all the engine may pass no vector.
    const std::size_t extra = static_cast<std::size_t>(argc) - fixed;
    if (extra != 0 && !ReadTail(ctx, argv + fixed, extra, rest)) RefuseTail();
    return rest;
  }

  // Calls `f` with the values, and the tail read from `argv` for a variadic
  // callable; with `obj`, `f` is a member function of *obj. The call is
  // written out rather than made through std::invoke, whose forwarding would
  // move the tail once more.
  template <class F>
  static decltype(auto) Invoke(F& f, Values& vals, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
      if constexpr (variadic) {
        return f(static_cast<Declared<I>&&>(std::get<I>(vals))..., Tail(ctx, argc, argv));
      } else {
        (void)ctx, (void)argc, (void)argv;
        return f(static_cast<Declared<I>&&>(std::get<I>(vals))...);
      }
    }(std::make_index_sequence<fixed>{});
  }
  template <class M, class Obj>
  static decltype(auto) Invoke(M f, Obj* obj, Values& vals, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
      if constexpr (variadic) {
        return (obj->*f)(static_cast<Declared<I>&&>(std::get<I>(vals))..., Tail(ctx, argc, argv));
      } else {
        (void)ctx, (void)argc, (void)argv;
        return (obj->*f)(static_cast<Declared<I>&&>(std::get<I>(vals))...);
      }
    }(std::make_index_sequence<fixed>{});
  }
};

template <class Fn>
struct ScalarThunkOf {
  using Sig = Args<typename host::detail::CallableSig<Fn>::type>;

  static void Call(Fn& f, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    typename Sig::Values vals;
    if (!Sig::Load(ctx, argc, argv, vals)) return;
    Finish(ctx, Sig::Invoke(f, vals, ctx, argc, argv));
  }

  static void Entry(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
    const auto* info = static_cast<const functionInfo*>(UserData(ctx));
    try {
      Call(*static_cast<Fn*>(const_cast<void*>(info->target)), ctx, argc, argv);
    } catch (...) {
      Contain(ctx);
    }
  }

  static constexpr ScalarThunk thunk{{Sig::reads, Sig::tail, *WriteOf<typename Results<typename Sig::Result>::First>()},
                                     &Entry};
};

template <class Fn>
constexpr const ScalarThunk* ScalarThunkFor() {
  if constexpr (host::detail::CallableType<Fn>) {
    using Sig = Args<typename host::detail::CallableSig<Fn>::type>;
    if constexpr (Sig::readable && Writable<typename Sig::Result>()) return &ScalarThunkOf<Fn>::thunk;
  }
  return nullptr;
}

// The pointee of a state type: a pointer, shared or unique pointer to a class.
template <class S>
constexpr bool StateType() {
  using E = typename host::detail::PointeeOf<S>::type;
  return (std::is_pointer_v<S> || host::detail::SharedOf<S>::value || host::detail::UniqueOf<S>::value) &&
         std::is_class_v<std::remove_cv_t<E>>;
}

template <class E>
struct StateThunks {
  using C = std::remove_cv_t<E>;
  using StepSig = Args<typename host::detail::MemberSig<decltype(&C::Step)>::type>;
  using DoneSig = Args<typename host::detail::MemberSig<decltype(&C::Done)>::type>;

  static void Step(void* state, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    E* obj = static_cast<E*>(state);
    typename StepSig::Values vals;
    if (!StepSig::Load(ctx, argc, argv, vals)) return;
    if constexpr (std::is_void_v<typename StepSig::Result>) {
      StepSig::Invoke(&C::Step, obj, vals, ctx, argc, argv);
    } else {
      FinishStep(ctx, StepSig::Invoke(&C::Step, obj, vals, ctx, argc, argv));
    }
  }

  static void Done(void* state, sqlite3_context* ctx) {
    E* obj = static_cast<E*>(state);
    typename DoneSig::Values vals;
    Finish(ctx, DoneSig::Invoke(&C::Done, obj, vals, nullptr, 0, nullptr));
  }

  static constexpr AggregateThunk thunk{
      {StepSig::reads, StepSig::tail, *WriteOf<typename Results<typename DoneSig::Result>::First>()}, &Step, &Done};
};

template <class E>
constexpr bool Thunkable() {
  using C = std::remove_cv_t<E>;
  if constexpr (host::detail::HasStep<C> && host::detail::HasDone<C>) {
    if constexpr (host::detail::Usable<E, &C::Step>() && host::detail::Usable<E, &C::Done>()) {
      using T = StateThunks<E>;
      return T::StepSig::readable && StepResult<typename T::StepSig::Result>() && T::DoneSig::n == 0 &&
             Writable<typename T::DoneSig::Result>();
    }
  }
  return false;
}

template <class Ctor>
constexpr const AggregateThunk* AggregateThunkFor() {
  if constexpr (host::detail::CallableType<Ctor>) {
    using Made = typename Args<typename host::detail::CallableSig<Ctor>::type>::Result;
    using S = typename Results<Made>::First;
    if constexpr (Results<Made>::count >= 1 && StateType<S>()) {
      using E = typename host::detail::PointeeOf<S>::type;
      if constexpr (Thunkable<E>()) return &StateThunks<E>::thunk;
    }
  }
  return nullptr;
}

}  // namespace detail
}  // namespace sqlbridge::sqlite
