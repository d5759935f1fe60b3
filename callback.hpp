// Internal to the library (not installed): the run-time half of the SQL
// function bridge: the argument and result converters, the registration
// records, and the entry points the engine calls.
//
// Converters are chosen once, at registration, by the kind of a parameter or
// result type (callbackArg, callbackRet): the rules of detail/rules.hpp give
// a code, and the converter is made from the code. They are stored in the
// record as plain function pointers. Conversion is strict: each argument
// converter accepts only its storage classes, with no coercion.
//
// A callable registered from its C++ type also gets a call thunk made for its
// signature (detail/thunk.hpp): it reads each argument straight into its C++
// parameter, calls, and writes the result, by the same codes and with the
// converters' messages but no dynamic value. A record without one (a callable
// handed over as a host::Value) goes the dynamic way: converters into a list
// of values, a dynamic call, a result converter.
//
// The entry points (sqlbridge_callbackTrampoline, sqlbridge_stepTrampoline,
// sqlbridge_doneTrampoline, and for a scalar function with a thunk its
// signature's own entry, which does the trampoline's work) never let an
// exception out: a std::bad_alloc becomes the engine's out-of-memory error,
// any other exception the function's error with its what() text. Threads: the
// engine calls them on the thread inside the engine call (step, reset,
// finalize) and holds the connection's lock; the records have no lock of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/detail/rules.hpp>
#include <sqlbridge/detail/thunk.hpp>
#include <sqlbridge/host/host.hpp>

namespace sqlbridge::sqlite {

// ---------------------------------------------------------------------------
// Converters

// A base argument converter: reads one engine argument value (valid only
// during the current call) and appends it to `out` as a dynamic value. When
// the value has a storage class it does not accept, it sets `err` to its fixed
// error, appends nothing and returns false. Text and bytes are copied, so the
// value outlives the call. (A flag and an out-parameter rather than a returned
// error keep the per-argument path in registers.)
using callbackArgFunc = bool (*)(sqlite3_value* v, host::ValueList& out, base::error& err);

// The converter of a parameter whose exact type differs from the type the
// engine value is read as: `f` reads it (callbackArgInt64, callbackArgFloat64,
// or callbackArgBytes for a byte sequence other than std::vector<std::uint8_t>),
// Run converts the result to exactly `typ`. Run is an argument converter
// itself.
struct callbackArgCast {
  callbackArgFunc f = nullptr;
  const host::Type* typ = nullptr;

  bool Run(sqlite3_value* v, host::ValueList& out, base::error& err) const;
};

// One argument converter: a base converter, or a cast record it owns.
class callbackArgConverter {
 public:
  callbackArgConverter(callbackArgFunc f) noexcept : f_(f) {}           // NOLINT: implicit on purpose
  callbackArgConverter(callbackArgCast cast) noexcept : cast_(cast) {}  // NOLINT: implicit on purpose

  bool operator()(sqlite3_value* v, host::ValueList& out, base::error& err) const {
    return cast_.f != nullptr ? cast_.Run(v, out, err) : f_(v, out, err);
  }
  // The base converter; null for a cast.
  callbackArgFunc func() const noexcept { return f_; }
  // The cast record; null for a base converter.
  const callbackArgCast* cast() const noexcept { return cast_.f != nullptr ? &cast_ : nullptr; }

 private:
  callbackArgFunc f_ = nullptr;
  callbackArgCast cast_;
};

// A result converter: sets the call's SQL result through `ctx` from `v`, or
// fails having set nothing. A result the engine cannot take (2^31 bytes or
// more, or no memory for the copy) is set as the engine's own too-big or
// out-of-memory error.
using callbackRetConverter = base::Status (*)(sqlite3_context* ctx, const host::Value& v);

// The argument converter for parameter type `typ`, or the fixed error for an
// unsupported kind: callbackArgCode's code, made into its converter.
[[nodiscard]] std::expected<callbackArgConverter, base::error> callbackArg(const host::Type& typ);
// The result converter for result type `typ`, or the fixed error.
[[nodiscard]] std::expected<callbackRetConverter, base::error> callbackRet(const host::Type& typ);
// The rules' code for `typ` (detail::ArgRule, detail::RetRule), or the
// refusal's message; and the converter that follows a code.
[[nodiscard]] std::expected<detail::Read, base::error> callbackArgCode(const host::Type& typ);
[[nodiscard]] std::expected<detail::Write, base::error> callbackRetCode(const host::Type& typ);
callbackArgConverter callbackArgFor(detail::Read r, const host::Type& typ);
callbackRetConverter callbackRetFor(detail::Write w) noexcept;

bool callbackArgInt64(sqlite3_value* v, host::ValueList& out, base::error& err);
bool callbackArgBool(sqlite3_value* v, host::ValueList& out, base::error& err);
bool callbackArgFloat64(sqlite3_value* v, host::ValueList& out, base::error& err);
bool callbackArgBytes(sqlite3_value* v, host::ValueList& out, base::error& err);
bool callbackArgString(sqlite3_value* v, host::ValueList& out, base::error& err);
bool callbackArgGeneric(sqlite3_value* v, host::ValueList& out, base::error& err);

[[nodiscard]] base::Status callbackRetInteger(sqlite3_context* ctx, const host::Value& v);
[[nodiscard]] base::Status callbackRetFloat(sqlite3_context* ctx, const host::Value& v);
[[nodiscard]] base::Status callbackRetBlob(sqlite3_context* ctx, const host::Value& v);
[[nodiscard]] base::Status callbackRetText(sqlite3_context* ctx, const host::Value& v);

// Sets the NUL-terminated text `s`, made with malloc, as the result; the
// engine adopts it and releases it with free.
void _sqlite3_result_text(sqlite3_context* ctx, char* s);
// Sets the `l` bytes at `b` as a blob result; the engine copies them.
void _sqlite3_result_blob(sqlite3_context* ctx, const void* b, int l);

// ---------------------------------------------------------------------------
// Dispatch

// Converts `argv`: value i by converters[i], the rest by `variadic` (ignored
// when it is null). Fails at the first converter that fails, and when there
// are fewer values than fixed converters. The values are appended to `out`.
[[nodiscard]] base::Status callbackConvertArgs(std::span<sqlite3_value* const> argv,
                                               std::span<const callbackArgConverter> converters,
                                               const callbackArgConverter* variadic, host::ValueList& out);

// callbackError (setting an error's text as the function's error) is declared
// in detail/thunk.hpp, whose thunks call it.

// One registered scalar function. Owned by its connection (SQLiteConn::funcs);
// the engine holds its address as the function's user data. It begins with
// the callable object that its thunk, when it has one, calls (CallTarget).
struct functionInfo : detail::CallTarget {
  host::Value f;                                          // the host function, as a dynamic value
  std::shared_ptr<void> object;                           // or the callable object that `thunk` calls
  std::vector<callbackArgConverter> argConverters;        // one per fixed parameter
  std::optional<callbackArgConverter> variadicConverter;  // the extras' converter, when variadic
  callbackRetConverter retConverter = nullptr;            // for result 0
  // The entry point of the callable's signature, which the engine calls in
  // place of callbackTrampoline; null when it came as a dynamic value.
  detail::ScalarEntry thunk = nullptr;

  // One call from SQL the dynamic way: converts the arguments, calls f,
  // converts result 0 (or reports the error of result 1). (A record with a
  // thunk gets the same through its entry point.)
  void Call(sqlite3_context* ctx, int argc, sqlite3_value** argv);
};

// The live states of one aggregate's groups, by aggregation id. Ids are
// issued in increasing order, so the table stays sorted by appending.
class aggStateTable {
 public:
  // The state stored under `id`, or null. Valid until the table next changes.
  host::Value* find(std::int64_t id) noexcept {
    // Most lookups are for the newest group.
    if (!entries_.empty() && entries_.back().first == id) return &entries_.back().second;
    return findSlow(id);
  }
  // Stores `state` under `id` (not yet present) and returns it.
  host::Value& insert(std::int64_t id, host::Value state);
  // Removes (and so drops) the state under `id`, if any.
  void erase(std::int64_t id) noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::size_t position(std::int64_t id) const noexcept;  // first entry with an id >= `id`
  host::Value* findSlow(std::int64_t id) noexcept;

  std::vector<std::pair<std::int64_t, host::Value>> entries_;
};

// One registered aggregate. Owned by its connection (SQLiteConn::aggregators).
struct aggInfo {
  host::Value constructor;                                    // makes one group's state; no parameters
  std::shared_ptr<void> constructorObject;                    // or the object that `make` calls
  aggStateTable active;                                       // the live state of each group that has one
  std::int64_t next = 1;                                      // the id of the next successful construction
  std::vector<callbackArgConverter> stepArgConverters;        // Step's fixed parameters
  std::optional<callbackArgConverter> stepVariadicConverter;  // Step's extras, when variadic
  callbackRetConverter doneRetConverter = nullptr;            // Done's result 0
  // The call thunks of the constructor and of the state type's Step and
  // Done; null when the constructor came as a dynamic value.
  detail::MakeCall make = nullptr;
  detail::StepCall stepThunk = nullptr;
  detail::DoneCall doneThunk = nullptr;

  // A group's id and live state.
  struct groupState {
    std::int64_t id = 0;
    host::Value* state = nullptr;
  };

  // The group's state: the one its aggregate context names, or a new one from
  // the constructor (which then gets id `next`). A failed construction issues
  // no id. Fails without touching anything when the engine has no context.
  [[nodiscard]] std::expected<groupState, base::error> agg(sqlite3_context* ctx);
  // One row of a group: the state's Step with the converted arguments
  // (through the thunk when there is one).
  void Step(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  // The end of a group: the state's Done gives the result; the state is then
  // removed from `active` whatever happens.
  void Done(sqlite3_context* ctx);
};

// ---------------------------------------------------------------------------
// Engine entry points (user data: the record's address)

extern "C" {
void sqlbridge_callbackTrampoline(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept;
void sqlbridge_stepTrampoline(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept;
void sqlbridge_doneTrampoline(sqlite3_context* ctx) noexcept;
}

}  // namespace sqlbridge::sqlite
