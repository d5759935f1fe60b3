// Internal to the function bridge, installed because the RegisterX templates
// of sqlite3.hpp need it; not part of the library's interface, and it may
// change in any release.
//
// The per-signature call thunks, made from a callable's C++ type when
// SQLiteConn::RegisterFunc or RegisterAggregator is given one. A thunk loads,
// calls and sets the result as three steps: each argument is read, in
// parameter order, with its one storage-class check straight into a C++ value
// of the parameter's type; the callable is called with them (a variadic tail
// is read in one pass into the parameter that the call takes); result 1, an
// error, is checked and result 0 set with the engine's result call. What is
// read and written follows the codes of rules.hpp, the ones the dynamic path's
// converters are made from, with the converters' messages; nothing is
// allocated for scalar arguments and results, nor for a tail of up to eight
// scalars.
//
// HasScalarThunk<Fn>() and HasAggregateThunk<Ctor>() tell whether a callable
// type is one that registration accepts whatever its value; ScalarThunkFor and
// AggregateThunkFor then give its thunk (the aggregate ones are in
// aggregate_thunk.hpp). (A test of the predicate, not of the
// thunk's address, so that it stays a constant expression under GCC's
// -fsanitize=undefined.) With a thunk, registration needs no description of the
// callable: every check on its type holds, so only the value is left to check
// (a null function pointer, an empty std::function). Without one, the
// RegisterX templates describe the callable and registration refuses it with
// its messages, exactly as for a dynamic value.
//
// The engine's value and result calls for scalars are made directly, so a
// program that registers functions from their C++ types links the engine
// itself (the package's link interface says so).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/detail/rules.hpp>
#include <sqlbridge/host/host.hpp>

struct sqlite3_context;
struct sqlite3_value;

// The engine calls of a thunk's hot path, as the engine's header declares them.
// Where the compiler offers it (GCC), each is called through its address in
// the global offset table rather than through a linker stub: one jump fewer
// per argument read and per result set. Declarations of the engine's header
// seen before or after these agree with them.
#if __has_cpp_attribute(gnu::noplt)
#define SQLBRIDGE_DETAIL_ENGINE_CALL [[gnu::noplt]]
#else
#define SQLBRIDGE_DETAIL_ENGINE_CALL
#endif
extern "C" {
SQLBRIDGE_DETAIL_ENGINE_CALL int sqlite3_value_type(sqlite3_value*);
SQLBRIDGE_DETAIL_ENGINE_CALL long long sqlite3_value_int64(sqlite3_value*);
SQLBRIDGE_DETAIL_ENGINE_CALL double sqlite3_value_double(sqlite3_value*);
SQLBRIDGE_DETAIL_ENGINE_CALL void* sqlite3_user_data(sqlite3_context*);
SQLBRIDGE_DETAIL_ENGINE_CALL void sqlite3_result_int64(sqlite3_context*, long long);
SQLBRIDGE_DETAIL_ENGINE_CALL void sqlite3_result_double(sqlite3_context*, double);
}
#undef SQLBRIDGE_DETAIL_ENGINE_CALL

namespace sqlbridge::sqlite {

// Sets `err`'s text (up to its first NUL byte) as the function's error.
void callbackError(sqlite3_context* ctx, const base::error& err);

namespace detail {

// ---------------------------------------------------------------------------
// The library's side of a thunk (callback.cpp): the readers and writers that
// copy or allocate, and the failures.

// Each gives false, leaving `out` alone, when `v` has a storage class that
// its rule does not accept.
bool ReadText(sqlite3_value* v, std::string& out);
bool ReadBytes(sqlite3_value* v, std::vector<std::uint8_t>& out);
host::Any ReadAny(sqlite3_value* v);
// Set the refusal of the converter that `r` names, or "function requires at
// least %d arguments", as the function's error; both give false.
bool Refuse(sqlite3_context* ctx, Read r);
bool TooFewArguments(sqlite3_context* ctx, std::size_t fixed);
// A refusal in a variadic tail: thrown by RefuseTail (with `r`'s refusal set
// as the function's error first, when given) and stopped by Contain, so that
// the tail can be built right where the call takes it.
struct TailRefused {};
[[noreturn]] void RefuseTail();
[[noreturn]] void RefuseTail(sqlite3_context* ctx, Read r);
// In a catch block: the exception in flight as the function's error, as the
// entry points report it (std::bad_alloc: the engine's out-of-memory error).
void Contain(sqlite3_context* ctx) noexcept;
void ResultText(sqlite3_context* ctx, const std::string& s);
void ResultBlob(sqlite3_context* ctx, std::span<const std::uint8_t> b);

// A scalar function's engine entry point (its call callback): the context,
// the argument count and vector (which may be null for no arguments).
using ScalarEntry = void (*)(sqlite3_context* ctx, int argc, sqlite3_value** argv);
// A row of a group and the group's end: `state` is the state object itself.
using StepCall = void (*)(void* state, sqlite3_context* ctx, int argc, sqlite3_value** argv);
using DoneCall = void (*)(void* state, sqlite3_context* ctx);
// A group's new state from the constructor object `ctor` into `state`
// (shared, or not owning for a raw pointer). False when the constructor
// returned an error (in `err`) or, with `err` left none, no state.
using MakeCall = bool (*)(const void* ctor, std::shared_ptr<void>& state, base::error& err);

// `entry` does what callbackTrampoline does, for one signature: the record
// from the user data, the call of its callable, every exception stopped.
struct ScalarThunk {
  Shape shape;
  ScalarEntry entry;
};
struct AggregateThunk {
  Shape shape;  // Step's own parameters, Done's result 0
  StepCall step;
  DoneCall done;
  MakeCall make;
};

// What a scalar thunk finds through the user data: the callable object.
// functionInfo begins with it.
struct CallTarget {
  const void* target = nullptr;
};

// ---------------------------------------------------------------------------
// The rules applied to C++ types.

namespace hd = host::detail;

// Whether P is a sequence of Uint8 kind (a byte sequence).
template <class P>
constexpr bool ByteSeq() {
  if constexpr (hd::VectorOf<P>::value)
    return hd::IsByteElem<typename hd::VectorOf<P>::elem>();
  else if constexpr (hd::VariadicOf<P>::value)
    return hd::IsByteElem<typename hd::VariadicOf<P>::elem>();
  else
    return false;
}
// The operation count that decides an interface parameter: only the any-value has none.
template <class P>
constexpr int Methods() {
  return std::is_same_v<P, host::Any> ? 0 : 1;
}
template <class P>
constexpr Rule<Read> ArgRuleOf() {
  return ArgRule(hd::Caster<P>::kind, ByteSeq<P>(), Methods<P>());
}
template <class T>
constexpr Rule<Write> RetRuleOf() {
  return RetRule(hd::Caster<T>::kind, ByteSeq<T>());
}

// An integer (or boolean) as the exact parameter type P, modulo its width.
template <class P, class X>
P IntAs(X x) {
  if constexpr (std::is_enum_v<P>)
    return static_cast<P>(static_cast<std::underlying_type_t<P>>(x));
  else
    return static_cast<P>(x);
}

// The bytes of a byte sequence of any spelling.
template <class P>
std::span<const std::uint8_t> BytesOf(const P& x) {
  if (x.size() == 0) return {};
  return {reinterpret_cast<const std::uint8_t*>(&*x.begin()), x.size()};
}

// Whether a read is of one scalar, which the thunk makes itself.
constexpr bool Scalar(Read r) { return r == Read::Int || r == Read::Bool || r == Read::Float64 || r == Read::Float32; }

// A scalar argument into `out`; false, reading nothing, for a storage class
// that its rule does not accept.
template <class P>
bool ReadScalar(sqlite3_value* v, P& out) {
  constexpr Read r = ArgRuleOf<P>().code;
  static_assert(Scalar(r));
  if (sqlite3_value_type(v) != Accepted(r)) [[unlikely]] {
    return false;
  }
  if constexpr (r == Read::Int) {
    out = IntAs<P>(sqlite3_value_int64(v));
  } else if constexpr (r == Read::Bool) {
    out = IntAs<P>(Truth(sqlite3_value_int64(v)));
  } else if constexpr (r == Read::Float64) {
    out = sqlite3_value_double(v);
  } else {
    out = hd::NearestFloat32(sqlite3_value_double(v));
  }
  return true;
}

template <class P>
bool ReadArg(sqlite3_context* ctx, sqlite3_value* v, P& out) {
  constexpr Read r = ArgRuleOf<P>().code;
  if constexpr (Scalar(r)) {
    return ReadScalar(v, out) || Refuse(ctx, r);
  } else if constexpr (r == Read::Text) {
    return ReadText(v, out) || Refuse(ctx, r);
  } else if constexpr (r == Read::Bytes) {
    if constexpr (std::is_same_v<P, std::vector<std::uint8_t>>) {
      return ReadBytes(v, out) || Refuse(ctx, r);
    } else {
      // Another spelling of a byte sequence: the bytes, then as P.
      std::vector<std::uint8_t> b;
      if (!ReadBytes(v, b)) return Refuse(ctx, r);
      out = hd::BytesAs<P>(b);
      return true;
    }
  } else {
    out = ReadAny(v);
    return true;
  }
}

// The extras of a variadic call, in order, into the (empty) tail parameter.
template <class E>
bool ReadTail(sqlite3_context* ctx, sqlite3_value* const* argv, std::size_t n, host::Variadic<E>& out) {
  constexpr Read r = ArgRuleOf<E>().code;
  if constexpr (Scalar(r)) {
    // Scalars go straight into their places, each checked as it is read.
    E* to = hd::Access::items(out).assign_for_overwrite(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!ReadScalar(argv[i], to[i])) [[unlikely]] {
        RefuseTail(ctx, r);
      }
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

// An INTEGER result from a value `x` of integer kind K (a C++ value of that
// kind, or a dynamic value's Int(), Uint() or Bool()): a bool as 0 or 1, a
// signed kind sign-extended, an unsigned one zero-extended and taken as two's
// complement (18446744073709551615 is stored as -1).
template <host::Kind K, class X>
void ResultInteger(sqlite3_context* ctx, X x) {
  if constexpr (K == host::Kind::Bool) {
    sqlite3_result_int64(ctx, static_cast<bool>(x) ? 1 : 0);
  } else if constexpr (host::IsSignedInt(K)) {
    sqlite3_result_int64(ctx, static_cast<long long>(static_cast<std::int64_t>(x)));
  } else {
    static_assert(host::IsUnsignedInt(K));
    sqlite3_result_int64(ctx, static_cast<long long>(static_cast<std::uint64_t>(x)));
  }
}
// A FLOAT result from a value of float kind.
template <class X>
void ResultFloat(sqlite3_context* ctx, X x) {
  sqlite3_result_double(ctx, static_cast<double>(x));
}

template <class T>
void WriteResult(sqlite3_context* ctx, const T& x) {
  constexpr Write w = RetRuleOf<T>().code;
  if constexpr (w == Write::Integer) {
    ResultInteger<hd::Caster<T>::kind>(ctx, x);
  } else if constexpr (w == Write::Float) {
    ResultFloat(ctx, x);
  } else if constexpr (w == Write::Text) {
    ResultText(ctx, x);
  } else {
    ResultBlob(ctx, BytesOf(x));
  }
}

// Whether dropping a value of the state or error-contract type T may run a
// destructor that throws, as its description's DropMayThrow says: a class
// held by value, or the object behind a shared or unique pointer.
template <class T>
constexpr bool DropMayThrow() {
  if constexpr (hd::SharedOf<T>::value || hd::UniqueOf<T>::value)
    return !std::is_nothrow_destructible_v<typename hd::PointeeOf<T>::type>;
  else if constexpr (std::is_class_v<T>)
    return !std::is_nothrow_destructible_v<T>;
  else
    return false;
}
// An error result that registration takes: of the error contract, and
// dropped without a throw.
template <class E>
constexpr bool ErrorResult() {
  if constexpr (hd::IsErrorContract<E>())
    return !DropMayThrow<E>();
  else
    return false;
}

// One result, or a result and an error, with a result the rules write.
template <class R>
constexpr bool Writable() {
  using Rs = hd::ResultsOf<R>;
  if constexpr (Rs::count == 1)
    return RetRuleOf<typename Rs::First>().ok();
  else if constexpr (Rs::count == 2)
    return RetRuleOf<typename Rs::First>().ok() && ErrorResult<typename Rs::Second>();
  else
    return false;
}

// Step's result: none, or one error.
template <class R>
constexpr bool StepResult() {
  using Rs = hd::ResultsOf<R>;
  if constexpr (Rs::count == 0)
    return true;
  else if constexpr (Rs::count == 1)
    return ErrorResult<typename Rs::First>();
  else
    return false;
}

// Result 1 checked, then result 0 set: the scalar call's and Done's last step.
template <class R>
void Finish(sqlite3_context* ctx, R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (hd::TupleOf<U>::value) {
    if constexpr (hd::ResultsOf<U>::count == 2) {
      if (base::error e = hd::ErrorOf(std::get<1>(std::forward<R>(r)))) {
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
  if constexpr (hd::TupleOf<U>::value) {
    e = hd::ErrorOf(std::get<0>(std::forward<R>(r)));
  } else {
    e = hd::ErrorOf(std::forward<R>(r));
  }
  if (e) callbackError(ctx, e);
}

// Loading the arguments of one signature (taken apart once, by
// host::detail::SigInfo) and calling with them.
template <class S>
struct Args : hd::SigInfo<S> {
  using I = hd::SigInfo<S>;
  using I::fixed;
  using I::n;
  using I::variadic;
  template <std::size_t K>
  using Param = typename I::template Param<K>;
  template <std::size_t K>
  using Declared = typename I::template Declared<K>;

  // The values of the fixed parameters; a variadic tail is built where the
  // call takes it.
  using Values = typename decltype([]<std::size_t... K>(std::index_sequence<K...>) {
    return std::type_identity<std::tuple<Param<K>...>>();
  }(std::make_index_sequence<fixed>{}))::type;

  static constexpr bool readable = [] {
    return []<std::size_t... K>(std::index_sequence<K...>) {
      bool ok = (ArgRuleOf<Param<K>>().ok() && ...);
      if constexpr (variadic) ok = ok && ArgRuleOf<typename I::Elem>().ok();
      return ok;
    }(std::make_index_sequence<fixed>{});
  }();

  static constexpr std::array<Read, fixed> reads = [] {
    std::array<Read, fixed> r{};
    [&r]<std::size_t... K>(std::index_sequence<K...>) {
      ((r[K] = ArgRuleOf<Param<K>>().code), ...);
    }(std::make_index_sequence<fixed>{});
    return r;
  }();
  static constexpr Read tail = [] {
    if constexpr (variadic)
      return ArgRuleOf<typename I::Elem>().code;
    else
      return Read{};
  }();

  // Whether reading cannot throw: scalars only, and no tail (which may
  // outgrow its inline storage).
  static constexpr bool scalarReads = [] {
    if constexpr (variadic) return false;
    for (Read r : reads) {
      if (!Scalar(r)) return false;
    }
    return true;
  }();

  // Reads the fixed parameters' values from `argv` into `vals`, stopping at
  // the first that fails; extras without a variadic parameter are not read.
  static bool Load(sqlite3_context* ctx, int argc, sqlite3_value** argv, Values& vals) {
    // The engine passes a fixed-count function exactly its count, and a
    // variadic one at least none.
    if constexpr (variadic && fixed > 0) {
      if (argc < static_cast<int>(fixed)) [[unlikely]] {
        return TooFewArguments(ctx, fixed);
      }
    }
    (void)argc;
    return [&]<std::size_t... K>(std::index_sequence<K...>) {
      return (ReadArg(ctx, argv[K], std::get<K>(vals)) && ...);
    }(std::make_index_sequence<fixed>{});
  }

  // The extras of a variadic call, read after the fixed values. A refusal
  // leaves by TailRefused (its error set), so that no call is made.
  struct NoTail {};
  using TailType = typename decltype([] {
    if constexpr (variadic)
      return std::type_identity<Param<n - 1>>();
    else
      return std::type_identity<NoTail>();
  }())::type;
  static void ReadExtras(sqlite3_context* ctx, int argc, sqlite3_value** argv, TailType& rest)
    requires variadic
  {
    // With no arguments at all the engine may pass no vector; then none is read.
    const std::size_t extra = static_cast<std::size_t>(argc) - fixed;
    if (!ReadTail(ctx, argv + fixed, extra, rest)) RefuseTail();
  }
  static TailType Tail(sqlite3_context* ctx, int argc, sqlite3_value** argv)
    requires variadic
  {
    TailType rest;
    ReadExtras(ctx, argc, argv, rest);
    return rest;
  }

  // Calls `f` (with `obj`, the member function f of *obj) with the values and,
  // for a variadic callable, the tail read from `argv`: built where the call
  // takes it, or in a local when the parameter is a non-const reference.
  template <class F, class Obj = void>
  static decltype(auto) Invoke(F&& f, Obj* obj, Values& vals, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    auto call = [&](auto&&... a) -> decltype(auto) {
      if constexpr (std::is_void_v<Obj>)
        return f(static_cast<decltype(a)&&>(a)...);
      else
        return (obj->*f)(static_cast<decltype(a)&&>(a)...);
    };
    return [&]<std::size_t... K>(std::index_sequence<K...>) -> decltype(auto) {
      if constexpr (!variadic) {
        (void)ctx, (void)argc, (void)argv;
        return call(static_cast<Declared<K>&&>(std::get<K>(vals))...);
      } else if constexpr (I::template byRef<n - 1>) {
        TailType rest;
        ReadExtras(ctx, argc, argv, rest);
        return call(static_cast<Declared<K>&&>(std::get<K>(vals))..., rest);
      } else {
        return call(static_cast<Declared<K>&&>(std::get<K>(vals))..., Tail(ctx, argc, argv));
      }
    }(std::make_index_sequence<fixed>{});
  }
};

template <class Fn>
struct ScalarThunkOf {
  using Sig = Args<typename hd::CallableSig<Fn>::type>;
  using Rs = hd::ResultsOf<typename Sig::Result>;
  // A callable without state is made afresh rather than reached through the record.
  static constexpr bool stateless = std::is_empty_v<Fn> && std::is_default_constructible_v<Fn>;
  // A call that cannot throw needs no handler: scalar reads, one result, a
  // callable that does not throw.
  static constexpr bool nothrow = [] {
    if constexpr (Rs::count == 1 && Sig::scalarReads && RetRuleOf<typename Rs::First>().code != Write::Text &&
                  RetRuleOf<typename Rs::First>().code != Write::Blob) {
      return []<std::size_t... K>(std::index_sequence<K...>) {
        return std::is_nothrow_invocable_v<Fn&, typename Sig::template Declared<K>...>;
      }(std::make_index_sequence<Sig::fixed>{});
    } else {
      return false;
    }
  }();

  static void Call(Fn& f, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    typename Sig::Values vals;
    if (!Sig::Load(ctx, argc, argv, vals)) return;
    Finish(ctx, Sig::Invoke(f, static_cast<void*>(nullptr), vals, ctx, argc, argv));
  }

  static void Run(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if constexpr (stateless) {
      Fn f{};
      Call(f, ctx, argc, argv);
    } else {
      const auto* t = static_cast<const CallTarget*>(sqlite3_user_data(ctx));
      Call(*static_cast<Fn*>(const_cast<void*>(t->target)), ctx, argc, argv);
    }
  }

  static void Entry(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
    if constexpr (nothrow) {
      Run(ctx, argc, argv);
    } else {
      try {
        Run(ctx, argc, argv);
      } catch (...) {
        Contain(ctx);
      }
    }
  }

  static constexpr ScalarThunk thunk{{Sig::reads, Sig::variadic, Sig::tail, RetRuleOf<typename Rs::First>().code},
                                     &Entry};
};

// Whether registration accepts the callable type whatever its value
// (parameters the rules read, one result the rules write or that and an
// error), and then its thunk.
template <class Fn>
constexpr bool HasScalarThunk() {
  if constexpr (hd::CallableType<Fn>) {
    using Sig = Args<typename hd::CallableSig<Fn>::type>;
    return Sig::readable && Writable<typename Sig::Result>();
  }
  return false;
}
template <class Fn>
  requires(HasScalarThunk<Fn>())
const ScalarThunk& ScalarThunkFor() {
  return ScalarThunkOf<Fn>::thunk;
}

// The callable object a thunk calls, made from `f` and owned by the record;
// null for a null function pointer or an empty std::function, which are no
// functions.
template <class Fn, class F>
std::shared_ptr<void> Own(F&& f) {
  if constexpr (std::is_pointer_v<std::remove_cvref_t<F>>) {
    // (A function given by reference is never null.)
    if (f == nullptr) return nullptr;
  } else if constexpr (hd::StdFunctionOf<Fn>::value) {
    if (!f) return nullptr;
  }
  return std::make_shared<Fn>(std::forward<F>(f));
}

}  // namespace detail
}  // namespace sqlbridge::sqlite
