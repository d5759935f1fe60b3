// Internal to the function bridge, installed because the RegisterX templates
// of sqlite3.hpp need it; not part of the library's interface, and it may
// change in any release.
//
// The aggregate thunks, made from a state constructor's C++ type when
// SQLiteConn::RegisterAggregator is given one: the constructor's call made
// into a group's state, and the state's Step and Done called with the same
// reads and writes as the scalar thunks of thunk.hpp.
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/detail/thunk.hpp>

namespace sqlbridge::sqlite::detail {

// The pointee of a state type: a pointer, shared or unique pointer to a class.
template <class S>
constexpr bool StateType() {
  using E = typename hd::PointeeOf<S>::type;
  return (std::is_pointer_v<S> || hd::SharedOf<S>::value || hd::UniqueOf<S>::value) &&
         std::is_class_v<std::remove_cv_t<E>>;
}

template <class E>
struct StateThunks {
  using C = std::remove_cv_t<E>;
  using StepSig = Args<typename hd::MemberSig<decltype(&C::Step)>::type>;
  using DoneSig = Args<typename hd::MemberSig<decltype(&C::Done)>::type>;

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

  static constexpr Shape shape{StepSig::reads, StepSig::variadic, StepSig::tail,
                               RetRuleOf<typename hd::ResultsOf<typename DoneSig::Result>::First>().code};
};

template <class E>
constexpr bool Thunkable() {
  using C = std::remove_cv_t<E>;
  if constexpr (hd::HasStep<C> && hd::HasDone<C>) {
    if constexpr (hd::Usable<E, &C::Step>() && hd::Usable<E, &C::Done>()) {
      using T = StateThunks<E>;
      return T::StepSig::readable && StepResult<typename T::StepSig::Result>() && T::DoneSig::n == 0 &&
             Writable<typename T::DoneSig::Result>();
    }
  }
  return false;
}

// A constructor's call, made into a group's state.
template <class Ctor, class S>
struct MakeState {
  using Rs = hd::ResultsOf<typename hd::SigInfo<typename hd::CallableSig<Ctor>::type>::Result>;
  using E = typename hd::PointeeOf<S>::type;

  static bool Make(const void* ctor, std::shared_ptr<void>& state, base::error& err) {
    auto made = (*static_cast<Ctor*>(const_cast<void*>(ctor)))();
    if constexpr (Rs::count == 2) {
      if (base::error e = hd::ErrorOf(std::move(std::get<1>(made)))) {
        err = std::move(e);
        return false;
      }
    }
    S&& s = [&made]() -> S&& {
      if constexpr (Rs::count == 2)
        return std::move(std::get<0>(made));
      else
        return std::move(made);
    }();
    if (s == nullptr) return false;
    if constexpr (std::is_pointer_v<S>) {
      // A raw pointer stays the caller's: shared with no owner.
      state = std::shared_ptr<void>(std::shared_ptr<void>(), const_cast<void*>(static_cast<const volatile void*>(s)));
    } else {
      std::shared_ptr<E> owned(std::move(s));
      void* raw = const_cast<void*>(static_cast<const volatile void*>(owned.get()));
      state = std::shared_ptr<void>(std::move(owned), raw);
    }
    return true;
  }

  static constexpr AggregateThunk thunk{StateThunks<E>::shape, &StateThunks<E>::Step, &StateThunks<E>::Done, &Make};
};

// Whether registration accepts the constructor type whatever its value (no
// parameters; a state, or a state and an error; a state type whose Step and
// Done the rules take), and then its thunks.
template <class Ctor>
constexpr bool HasAggregateThunk() {
  if constexpr (hd::CallableType<Ctor>) {
    using CtorSig = hd::SigInfo<typename hd::CallableSig<Ctor>::type>;
    using Rs = hd::ResultsOf<typename CtorSig::Result>;
    using S = typename Rs::First;
    if constexpr (CtorSig::n == 0 && (Rs::count == 1 || (Rs::count == 2 && ErrorResult<typename Rs::Second>()))) {
      if constexpr (StateType<S>() && !DropMayThrow<S>()) return Thunkable<typename hd::PointeeOf<S>::type>();
    }
  }
  return false;
}
template <class Ctor>
  requires(HasAggregateThunk<Ctor>())
const AggregateThunk& AggregateThunkFor() {
  using S = typename hd::ResultsOf<typename hd::SigInfo<typename hd::CallableSig<Ctor>::type>::Result>::First;
  return MakeState<Ctor, S>::thunk;
}

}  // namespace sqlbridge::sqlite::detail
