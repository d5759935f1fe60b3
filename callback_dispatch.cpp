// The function bridge at call time: the scalar and aggregate dispatch, the
// group states, error reports and the engine entry points. Relies on the
// converters (callback.cpp), the host layer's dynamic calls, and the engine's
// user data and aggregate context.
//
// Hot path of one call through a thunk: the record from the user data, one
// storage-class check and read per argument, the call, one result call;
// without a thunk, one converter per argument into an inline list (no heap for
// a handful of integers), the dynamic call, one result converter.
#include <sqlbridge/callback.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace sqlbridge::sqlite {
namespace {

// The failure agg() reports when the engine could not provide the group's
// aggregate context; the entry points answer it with the engine's
// out-of-memory error rather than with a text.
const base::error& noContextError() {
  static const base::error e = base::New("out of memory");
  return e;
}

// A plain error with a fixed text, made out of line: failure paths only, so
// the hot paths around them stay small.
[[nodiscard, gnu::cold, gnu::noinline]] base::error fixedError(const char* text) { return base::New(text); }

// Reports a failure of the aggregate dispatch.
void report(sqlite3_context* ctx, const base::error& err) {
  if (err == noContextError()) {
    sqlite3_result_error_nomem(ctx);
  } else {
    callbackError(ctx, err);
  }
}

std::span<sqlite3_value* const> argList(int argc, sqlite3_value** argv) noexcept {
  // With no arguments the engine may pass no vector at all.
  if (argc <= 0 || argv == nullptr) return {};
  return {argv, static_cast<std::size_t>(argc)};
}

// Runs `body` and turns every exception into the function's error result, so
// nothing unwinds into the engine's frames.
template <class F>
void guarded(sqlite3_context* ctx, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    detail::Contain(ctx);
  }
}

// The dynamic path's last step, for a scalar call and a group's Done: result
// 1, an error, is reported when not null; otherwise result 0 is set by `ret`.
// `noResult` is the error for a callable that returned nothing.
void finish(sqlite3_context* ctx, host::ValueList& results, callbackRetConverter ret, const char* noResult) {
  if (results.size() == 2 && !results[1].IsNil()) {
    callbackError(ctx, results[1].Error());
    return;
  }
  if (results.empty()) {
    callbackError(ctx, base::New(noResult));
    return;
  }
  if (auto st = ret(ctx, results[0]); !st) callbackError(ctx, st.error());
}

}  // namespace

namespace detail {

void RefuseTail() { throw TailRefused(); }

void RefuseTail(sqlite3_context* ctx, Read r) {
  Refuse(ctx, r);
  throw TailRefused();
}

void Contain(sqlite3_context* ctx) noexcept {
  try {
    throw;
  } catch (const TailRefused&) {
    // The refusal is set as the function's error already.
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(ctx, "host function raised a non-standard exception", -1);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Dispatch

void callbackError(sqlite3_context* ctx, const base::error& err) {
  const std::string text = err.text();
  sqlite3_result_error(ctx, text.c_str(), -1);
}

void functionInfo::Call(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // Load the arguments, call, convert the result.
  host::ValueList args;
  if (auto st = callbackConvertArgs(argList(argc, argv), argConverters,
                                    variadicConverter ? &*variadicConverter : nullptr, args);
      !st) {
    callbackError(ctx, st.error());
    return;
  }

  host::ValueList results;
  if (auto st = f.Call(args, results); !st) {
    callbackError(ctx, st.error());
    return;
  }
  finish(ctx, results, retConverter, "host function returned no result");
}

std::size_t aggStateTable::position(std::int64_t id) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const auto& e, std::int64_t key) { return e.first < key; });
  return static_cast<std::size_t>(it - entries_.begin());
}

host::Value* aggStateTable::findSlow(std::int64_t id) noexcept {
  const std::size_t i = position(id);
  return i < entries_.size() && entries_[i].first == id ? &entries_[i].second : nullptr;
}

host::Value& aggStateTable::insert(std::int64_t id, host::Value state) {
  // Ids grow, so this appends; the position keeps the order in any case.
  auto at = entries_.begin() + static_cast<std::ptrdiff_t>(position(id));
  return entries_.emplace(at, id, std::move(state))->second;
}

void aggStateTable::erase(std::int64_t id) noexcept {
  const std::size_t i = position(id);
  if (i < entries_.size() && entries_[i].first == id) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
}

namespace {

[[nodiscard]] base::error nilState() { return base::New("aggregator constructor returned nil state"); }

// The type of a state made by a constructor's thunk. Its value is only handed
// back to the state's Step and Done thunks, which know what it points to.
const host::Type& thunkStateType() {
  static const host::Type t([] {
    host::Type::Init d;
    d.kind = host::Kind::UnsafePointer;
    d.name = "aggregator state";
    return d;
  }());
  return t;
}

// The constructor's state (through its thunk, or by a dynamic call).
[[nodiscard]] std::expected<host::Value, base::error> newState(const aggInfo& info) {
  if (info.make != nullptr) {
    std::shared_ptr<void> state;
    base::error err;
    if (!info.make(info.constructorObject.get(), state, err)) return base::Fail(err ? std::move(err) : nilState());
    return host::detail::Access::object(&thunkStateType(), std::move(state));
  }
  host::ValueList out;
  if (auto st = info.constructor.Call({}, out); !st) return base::Fail(st.error());
  if (out.size() == 2 && !out[1].IsNil()) return base::Fail(out[1].Error());
  if (out.empty() || out[0].IsNil()) return base::Fail(nilState());
  return std::move(out[0]);
}

// A group's first call: a new state from the constructor, under the id `next`.
[[nodiscard, gnu::noinline]] std::expected<aggInfo::groupState, base::error> constructState(aggInfo& info,
                                                                                            std::int64_t* slot) {
  auto made = newState(info);
  if (!made) return base::Fail(made.error());

  // The id is taken only now: a constructor that ran SQL using this aggregate
  // has issued its own ids meanwhile.
  const std::int64_t id = info.next;
  host::Value& state = info.active.insert(id, std::move(*made));
  ++info.next;
  *slot = id;
  return aggInfo::groupState{id, &state};
}

}  // namespace

std::expected<aggInfo::groupState, base::error> aggInfo::agg(sqlite3_context* ctx) {
  auto* slot = static_cast<std::int64_t*>(sqlite3_aggregate_context(ctx, sizeof(std::int64_t)));
  if (slot == nullptr) [[unlikely]] {
    return base::Fail(noContextError());
  }
  if (*slot == 0) return constructState(*this, slot);
  if (host::Value* s = active.find(*slot)) [[likely]] {
    return groupState{*slot, s};
  }
  // Cannot happen: a non-zero id always names a live entry.
  return base::Fail(fixedError("aggregator state is missing"));
}

void aggInfo::Step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto group = agg(ctx);
  if (!group) [[unlikely]] {
    report(ctx, group.error());
    return;
  }
  if (stepThunk != nullptr) {
    stepThunk(group->state->Pointer(), ctx, argc, argv);
    return;
  }

  host::ValueList args;
  if (auto st = callbackConvertArgs(argList(argc, argv), stepArgConverters,
                                    stepVariadicConverter ? &*stepVariadicConverter : nullptr, args);
      !st) {
    callbackError(ctx, st.error());
    return;
  }

  // Looked up by name on every row. The bound method reads the state before
  // Step runs, so SQL that Step itself runs may change the table safely.
  host::ValueList results;
  if (auto st = group->state->MethodByName("Step").Call(args, results); !st) {
    callbackError(ctx, st.error());
    return;
  }

  if (!results.empty() && !results[0].IsNil()) callbackError(ctx, results[0].Error());
}

void aggInfo::Done(sqlite3_context* ctx) {
  auto group = agg(ctx);
  if (!group) {
    report(ctx, group.error());
    return;
  }
  // From here on the group's state goes on every way out, exceptions included.
  struct Remove {
    aggStateTable& table;
    std::int64_t id;
    ~Remove() { table.erase(id); }
  } remove{active, group->id};

  if (doneThunk != nullptr) {
    doneThunk(group->state->Pointer(), ctx);
    return;
  }

  host::ValueList results;
  if (auto st = group->state->MethodByName("Done").Call({}, results); !st) {
    callbackError(ctx, st.error());
    return;
  }
  finish(ctx, results, doneRetConverter, "aggregator Done() returned no result");
}

// ---------------------------------------------------------------------------
// Entry points

extern "C" void sqlbridge_callbackTrampoline(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  // The user data is the record's CallTarget (sqlite3_func.cpp).
  auto* info = static_cast<functionInfo*>(static_cast<detail::CallTarget*>(sqlite3_user_data(ctx)));
  guarded(ctx, [&] { info->Call(ctx, argc, argv); });
}

extern "C" void sqlbridge_stepTrampoline(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  auto* info = static_cast<aggInfo*>(sqlite3_user_data(ctx));
  guarded(ctx, [&] { info->Step(ctx, argc, argv); });
}

extern "C" void sqlbridge_doneTrampoline(sqlite3_context* ctx) noexcept {
  auto* info = static_cast<aggInfo*>(sqlite3_user_data(ctx));
  guarded(ctx, [&] { info->Done(ctx); });
}

}  // namespace sqlbridge::sqlite
