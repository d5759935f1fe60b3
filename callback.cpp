// The function bridge at call time: converter selection (run at
// registration), the converters, argument conversion, the scalar and
// aggregate dispatch, and the engine entry points.
//
// Hot path of one scalar call: the record from the user data, one converter
// per argument into an inline list (no heap for a handful of integers), the
// dynamic call, one result converter. Nothing is formatted unless something
// fails.
#include <sqlbridge/callback.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace sqlbridge::sqlite {
namespace {

// Byte counts at the engine boundary are 32-bit signed.
constexpr std::size_t kMaxResultBytes = static_cast<std::size_t>(std::numeric_limits<int>::max());

// The failure agg() reports when the engine could not provide the group's
// aggregate context; the entry points answer it with the engine's
// out-of-memory error rather than with a text.
const base::error& noContextError() {
  static const base::error e = base::New("out of memory");
  return e;
}

// A plain error with a fixed text, made out of line: failure paths only, so
// the hot paths around them stay small.
[[gnu::cold, gnu::noinline]] base::error fixedError(const char* text) { return base::New(text); }

// A converter's failure: `err` gets the fixed text.
[[gnu::cold, gnu::noinline]] bool fail(base::error& err, const char* text) {
  err = base::New(text);
  return false;
}

[[gnu::cold, gnu::noinline]] base::error tooFewArguments(std::size_t fixed) {
  return base::Errorf("function requires at least %d arguments", static_cast<int>(fixed));
}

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
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(ctx, "host function raised a non-standard exception", -1);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Selection

std::expected<callbackArgConverter, base::error> callbackArg(const host::Type& typ) {
  using host::Kind;
  switch (typ.kind()) {
    case Kind::Bool:
      return callbackArgConverter(&callbackArgBool);
    case Kind::Int64:
      // A named integer type (an enumeration) of 64 bits needs the exact
      // type as much as the narrow kinds do.
      if (&typ == &host::TypeOf<std::int64_t>()) return callbackArgConverter(&callbackArgInt64);
      return callbackArgConverter(callbackArgCast{&callbackArgInt64, &typ});
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      return callbackArgConverter(callbackArgCast{&callbackArgInt64, &typ});
    case Kind::Float64:
      return callbackArgConverter(&callbackArgFloat64);
    case Kind::Float32:
      return callbackArgConverter(callbackArgCast{&callbackArgFloat64, &typ});
    case Kind::String:
      return callbackArgConverter(&callbackArgString);
    case Kind::Slice:
      if (!typ.IsBytes()) return base::Fail(base::New("the only supported slice type is []byte"));
      // callbackArgBytes makes a std::vector<std::uint8_t>; another C++
      // spelling of a byte sequence (std::vector<std::byte>) is converted to.
      if (&typ == &host::TypeOf<std::vector<std::uint8_t>>()) return callbackArgConverter(&callbackArgBytes);
      return callbackArgConverter(callbackArgCast{&callbackArgBytes, &typ});
    case Kind::Interface:
      if (typ.NumMethod() == 0) return callbackArgConverter(&callbackArgGeneric);
      return base::Fail(base::New("the only supported interface type is interface{}"));
    default:
      break;
  }
  return base::Fail(base::Errorf("don't know how to convert to %s", typ.name().c_str()));
}

std::expected<callbackRetConverter, base::error> callbackRet(const host::Type& typ) {
  using host::Kind;
  const Kind k = typ.kind();
  if (k == Kind::Bool || (host::IsSignedInt(k)) || (host::IsUnsignedInt(k) && k != Kind::Uintptr)) {
    return &callbackRetInteger;
  }
  switch (k) {
    case Kind::Float32:
    case Kind::Float64:
      return &callbackRetFloat;
    case Kind::Slice:
      if (!typ.IsBytes()) return base::Fail(base::New("the only supported slice type is []byte"));
      return &callbackRetBlob;
    case Kind::String:
      return &callbackRetText;
    default:
      break;
  }
  return base::Fail(base::Errorf("don't know how to convert to %s", typ.name().c_str()));
}

// ---------------------------------------------------------------------------
// Argument converters

bool callbackArgInt64(sqlite3_value* v, host::ValueList& out, base::error& err) {
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return fail(err, "argument must be an INTEGER");
  const std::int64_t x = sqlite3_value_int64(v);
  out.emplace_back_with([x] { return host::Value::FromInt64(x); });
  return true;
}

bool callbackArgBool(sqlite3_value* v, host::ValueList& out, base::error& err) {
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return fail(err, "argument must be an INTEGER");
  const bool b = sqlite3_value_int64(v) != 0;
  out.emplace_back_with([b] { return host::Value::FromBool(b); });
  return true;
}

bool callbackArgFloat64(sqlite3_value* v, host::ValueList& out, base::error& err) {
  if (sqlite3_value_type(v) != SQLITE_FLOAT) return fail(err, "argument must be a FLOAT");
  const double d = sqlite3_value_double(v);
  out.emplace_back_with([d] { return host::Value::FromFloat64(d); });
  return true;
}

bool callbackArgBytes(sqlite3_value* v, host::ValueList& out, base::error& err) {
  const int type = sqlite3_value_type(v);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return fail(err, "argument must be BLOB or TEXT");
  // Pointer first, then the count: the engine's documented safe order.
  const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
  const int n = sqlite3_value_bytes(v);
  if (n <= 0) {
    out.emplace_back(host::Value::FromBytes({}));
    return true;
  }
  if (p == nullptr) throw std::bad_alloc();  // the engine could not make the text
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.emplace_back(host::Value::FromBytes(std::vector<std::uint8_t>(b, b + n)));
  return true;
}

bool callbackArgString(sqlite3_value* v, host::ValueList& out, base::error& err) {
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_TEXT) {
    // Up to the first NUL byte; no count is read.
    const unsigned char* t = sqlite3_value_text(v);
    if (t == nullptr) throw std::bad_alloc();
    out.emplace_back(host::Value::FromText(std::string(reinterpret_cast<const char*>(t))));
    return true;
  }
  if (type == SQLITE_BLOB) {
    // Exactly the blob's bytes, NUL bytes included.
    const void* p = sqlite3_value_blob(v);
    const int n = sqlite3_value_bytes(v);
    if (n > 0 && p == nullptr) throw std::bad_alloc();
    out.emplace_back(host::Value::FromText(
        n > 0 ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string()));
    return true;
  }
  return fail(err, "argument must be BLOB or TEXT");
}

bool callbackArgGeneric(sqlite3_value* v, host::ValueList& out, base::error& err) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return callbackArgInt64(v, out, err);
    case SQLITE_FLOAT:
      return callbackArgFloat64(v, out, err);
    case SQLITE_TEXT:
      return callbackArgString(v, out, err);
    case SQLITE_BLOB:
      return callbackArgBytes(v, out, err);
    case SQLITE_NULL:
      out.emplace_back(host::Value::AbsentBytes());
      return true;
    default:
      // The engine reports only its five storage classes.
      std::fprintf(stderr, "unreachable\n");
      std::abort();
  }
}

bool callbackArgCast::Run(sqlite3_value* v, host::ValueList& out, base::error& err) const {
  if (!f(v, out, err)) return false;
  host::Value& val = out.back();
  if (!val.type().ConvertibleTo(*typ)) {
    err = base::Errorf("cannot convert %s to %s", val.type().name().c_str(), typ->name().c_str());
    out.pop_back();
    return false;
  }
  val = val.Convert(*typ);
  return true;
}

// ---------------------------------------------------------------------------
// Result converters

base::Status callbackRetInteger(sqlite3_context* ctx, const host::Value& v) {
  using host::Kind;
  const Kind k = v.kind();
  if (host::IsSignedInt(k)) {
    sqlite3_result_int64(ctx, v.Int());
  } else if (host::IsUnsignedInt(k)) {
    // Two's complement: 18446744073709551615 becomes -1.
    sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(v.Uint()));
  } else if (k == Kind::Bool) {
    sqlite3_result_int64(ctx, v.Bool() ? 1 : 0);
  } else {
    return base::Fail(base::Errorf("cannot convert %s to INTEGER", v.Valid() ? v.type().name().c_str() : "nothing"));
  }
  return {};
}

base::Status callbackRetFloat(sqlite3_context* ctx, const host::Value& v) {
  const host::Kind k = v.kind();
  if (k != host::Kind::Float64 && k != host::Kind::Float32) {
    return base::Fail(base::Errorf("cannot convert %s to FLOAT", v.Valid() ? v.type().name().c_str() : "nothing"));
  }
  sqlite3_result_double(ctx, v.Float());
  return {};
}

base::Status callbackRetBlob(sqlite3_context* ctx, const host::Value& v) {
  if (!v.Valid() || !v.type().IsBytes()) {
    return base::Fail(base::Errorf("cannot convert %s to BLOB", v.Valid() ? v.type().name().c_str() : "nothing"));
  }
  const std::span<const std::uint8_t> b = v.ByteView();
  if (b.empty()) {
    // Empty and absent alike.
    sqlite3_result_null(ctx);
  } else if (b.size() > kMaxResultBytes) {
    // The count cannot be stated in 32 bits; never truncate.
    sqlite3_result_error_toobig(ctx);
  } else {
    _sqlite3_result_blob(ctx, b.data(), static_cast<int>(b.size()));
  }
  return {};
}

base::Status callbackRetText(sqlite3_context* ctx, const host::Value& v) {
  if (!v.Is<std::string>()) {
    return base::Fail(base::Errorf("cannot convert %s to TEXT", v.Valid() ? v.type().name().c_str() : "nothing"));
  }
  const std::string& s = v.Text();
  if (s.size() > kMaxResultBytes) {
    sqlite3_result_error_toobig(ctx);
    return {};
  }
  // One copy, which the engine adopts.
  char* copy = static_cast<char*>(std::malloc(s.size() + 1));
  if (copy == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return {};
  }
  std::memcpy(copy, s.data(), s.size());
  copy[s.size()] = '\0';
  _sqlite3_result_text(ctx, copy);
  return {};
}

void _sqlite3_result_text(sqlite3_context* ctx, char* s) { sqlite3_result_text(ctx, s, -1, &std::free); }

void _sqlite3_result_blob(sqlite3_context* ctx, const void* b, int l) {
  sqlite3_result_blob(ctx, b, l, SQLITE_TRANSIENT);
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// callbackConvertArgs, inlined into the dispatchers: false, with `err` set,
// when a value does not convert.
[[gnu::always_inline]] inline bool convertArgs(std::span<sqlite3_value* const> argv,
                                               std::span<const callbackArgConverter> converters,
                                               const callbackArgConverter* variadic, host::ValueList& out,
                                               base::error& err) {
  const std::size_t k = converters.size();
  if (argv.size() < k) {
    err = tooFewArguments(k);
    return false;
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (!converters[i](argv[i], out, err)) return false;
  }
  if (variadic != nullptr) {
    for (std::size_t i = k; i < argv.size(); ++i) {
      if (!(*variadic)(argv[i], out, err)) return false;
    }
  }
  return true;
}

}  // namespace

base::Status callbackConvertArgs(std::span<sqlite3_value* const> argv,
                                 std::span<const callbackArgConverter> converters,
                                 const callbackArgConverter* variadic, host::ValueList& out) {
  base::error err;
  if (!convertArgs(argv, converters, variadic, out, err)) return base::Fail(std::move(err));
  return {};
}

void callbackError(sqlite3_context* ctx, const base::error& err) {
  const std::string text = err.text();
  sqlite3_result_error(ctx, text.c_str(), -1);
}

namespace {

// The body of functionInfo::Call.
[[gnu::always_inline]] inline void callScalar(functionInfo& info, sqlite3_context* ctx,
                                              std::span<sqlite3_value* const> argv) {
  host::ValueList args;
  base::error err;
  if (!convertArgs(argv, info.argConverters, info.variadicConverter ? &*info.variadicConverter : nullptr, args,
                   err)) {
    callbackError(ctx, err);
    return;
  }

  host::ValueList results;
  if (auto st = info.f.Call(args, results); !st) {
    callbackError(ctx, st.error());
    return;
  }
  if (results.size() == 2 && !results[1].IsNil()) {
    callbackError(ctx, results[1].Error());
    return;
  }

  if (results.empty()) {
    callbackError(ctx, base::New("host function returned no result"));
    return;
  }
  if (auto st = info.retConverter(ctx, results[0]); !st) callbackError(ctx, st.error());
}

}  // namespace

void functionInfo::Call(sqlite3_context* ctx, std::span<sqlite3_value* const> argv) { callScalar(*this, ctx, argv); }

std::size_t aggStateTable::position(std::int64_t id) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const auto& e, std::int64_t key) { return e.first < key; });
  return static_cast<std::size_t>(it - entries_.begin());
}

host::Value* aggStateTable::findSlow(std::int64_t id) noexcept {
  const std::size_t i = position(id);
  return i < entries_.size() && entries_[i].first == id ? &entries_[i].second : nullptr;
}

bool aggStateTable::contains(std::int64_t id) const noexcept {
  const std::size_t i = position(id);
  return i < entries_.size() && entries_[i].first == id;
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

// A group's first call: a new state from the constructor, under the id `next`.
[[gnu::noinline]] host::Value* constructState(aggInfo& info, std::int64_t* slot, std::int64_t& id, base::error& err) {
  host::ValueList out;
  if (auto st = info.constructor.Call({}, out); !st) {
    err = st.error();
    return nullptr;
  }
  if (out.size() == 2 && !out[1].IsNil()) {
    err = out[1].Error();
    return nullptr;
  }
  if (out.empty() || out[0].IsNil()) {
    err = base::New("aggregator constructor returned nil state");
    return nullptr;
  }

  // The id is taken only now: a constructor that ran SQL using this aggregate
  // has issued its own ids meanwhile.
  id = info.next;
  host::Value& state = info.active.insert(id, std::move(out[0]));
  ++info.next;
  *slot = id;
  return &state;
}

// aggInfo::agg, inlined into the dispatchers: the group's state and id, or
// null with `err` set.
[[gnu::always_inline]] inline host::Value* groupOf(aggInfo& info, sqlite3_context* ctx, std::int64_t& id,
                                                   base::error& err) {
  auto* slot = static_cast<std::int64_t*>(sqlite3_aggregate_context(ctx, sizeof(std::int64_t)));
  if (slot == nullptr) [[unlikely]] {
    err = noContextError();
    return nullptr;
  }
  if (*slot == 0) return constructState(info, slot, id, err);
  id = *slot;
  if (host::Value* s = info.active.find(id)) [[likely]] {
    return s;
  }
  // Cannot happen: a non-zero id always names a live entry.
  err = fixedError("aggregator state is missing");
  return nullptr;
}

}  // namespace

std::expected<aggInfo::groupState, base::error> aggInfo::agg(sqlite3_context* ctx) {
  std::int64_t id = 0;
  base::error err;
  host::Value* state = groupOf(*this, ctx, id, err);
  if (state == nullptr) return base::Fail(std::move(err));
  return groupState{id, state};
}

namespace {

// The body of aggInfo::Step.
[[gnu::always_inline]] inline void stepGroup(aggInfo& info, sqlite3_context* ctx,
                                             std::span<sqlite3_value* const> argv) {
  std::int64_t id = 0;
  base::error err;
  host::Value* state = groupOf(info, ctx, id, err);
  if (state == nullptr) [[unlikely]] {
    report(ctx, err);
    return;
  }

  host::ValueList args;
  if (!convertArgs(argv, info.stepArgConverters,
                   info.stepVariadicConverter ? &*info.stepVariadicConverter : nullptr, args, err)) {
    callbackError(ctx, err);
    return;
  }

  // Looked up by name on every row. The bound method reads the state before
  // Step runs, so SQL that Step itself runs may change the table safely.
  host::ValueList results;
  if (auto st = state->MethodByName("Step").Call(args, results); !st) {
    callbackError(ctx, st.error());
    return;
  }

  if (!results.empty() && !results[0].IsNil()) callbackError(ctx, results[0].Error());
}

}  // namespace

void aggInfo::Step(sqlite3_context* ctx, std::span<sqlite3_value* const> argv) { stepGroup(*this, ctx, argv); }

void aggInfo::Done(sqlite3_context* ctx) {
  std::int64_t id = 0;
  base::error err;
  host::Value* state = groupOf(*this, ctx, id, err);
  if (state == nullptr) {
    report(ctx, err);
    return;
  }
  // From here on the group's state goes on every way out, exceptions included.
  struct Remove {
    aggStateTable& table;
    std::int64_t id;
    ~Remove() { table.erase(id); }
  } remove{active, id};

  host::ValueList results;
  if (auto st = state->MethodByName("Done").Call({}, results); !st) {
    callbackError(ctx, st.error());
    return;
  }
  if (results.size() == 2 && !results[1].IsNil()) {
    callbackError(ctx, results[1].Error());
    return;
  }

  if (results.empty()) {
    callbackError(ctx, base::New("aggregator Done() returned no result"));
    return;
  }
  if (auto st = doneRetConverter(ctx, results[0]); !st) callbackError(ctx, st.error());
}

// ---------------------------------------------------------------------------
// Entry points

extern "C" void sqlbridge_callbackTrampoline(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  auto* info = static_cast<functionInfo*>(sqlite3_user_data(ctx));
  guarded(ctx, [&] { info->Call(ctx, argList(argc, argv)); });
}

extern "C" void sqlbridge_stepTrampoline(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  auto* info = static_cast<aggInfo*>(sqlite3_user_data(ctx));
  guarded(ctx, [&] { info->Step(ctx, argList(argc, argv)); });
}

extern "C" void sqlbridge_doneTrampoline(sqlite3_context* ctx) noexcept {
  auto* info = static_cast<aggInfo*>(sqlite3_user_data(ctx));
  guarded(ctx, [&] { info->Done(ctx); });
}

}  // namespace sqlbridge::sqlite
