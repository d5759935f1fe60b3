// Registration of host functions and aggregates on a connection
// (SQLiteConn::RegisterFunc, SQLiteConn::RegisterAggregator).
//
// A dynamic value's signature is checked here, once, through its type
// description; every converter is chosen here too, from the codes of the
// conversion rules, so a call from SQL inspects nothing. A callable registered
// from its C++ type comes with the call thunk of its signature, compiled for
// the same codes, only when its type passes every one of these checks (see
// detail/thunk.hpp); then only its value is checked. A registration that
// fails validation leaves the connection unchanged. Once validated, the record is appended to the
// connection before the engine is asked, and stays there even when the engine
// refuses: the engine holds only its address, as the function's user data.
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlbridge/base/expected.hpp>
#include <sqlbridge/callback.hpp>
#include <sqlbridge/sqlite3.hpp>
#include <sqlbridge/sqlite3_detail.hpp>

namespace sqlbridge::sqlite {
namespace {

int functionFlags(bool pure) { return pure ? (SQLITE_UTF8 | SQLITE_DETERMINISTIC) : SQLITE_UTF8; }

bool isCallable(const host::Value& impl) {
  // A value holding nothing, and a null callable, are no functions to call.
  return impl.Valid() && impl.kind() == host::Kind::Func && !impl.IsNil();
}

// The error for a refused creation: the connection's error state when it is
// this refusal's. The engine does not record a misuse (too many arguments, a
// name too long), so its state then says "not an error" or still holds an
// earlier failure; the refusal's own result code stands in for it.
[[nodiscard]] base::error creationFailure(const SQLiteConn& c, int rc) {
  Error e = c.lastError();
  if ((e.Code.value & 0xff) != (rc & 0xff)) return detail::codeFailure(rc);
  return AsFailure(std::move(e));
}

// A state or error result that the bridge would drop with a destructor that
// may throw: refused, since such a throw ends the process.
[[nodiscard]] base::Status refuseThrowingDrop(const host::Type& t, const char* what) {
  if (!t.DropMayThrow()) return {};
  return base::Fail(base::Errorf("%s %s has a destructor that may throw", what, t.name().c_str()));
}

// The converters of a callable's parameters from `first` on (a pointer
// state's Step has its receiver before them): one per fixed parameter, and
// the extras' own when the callable is variadic, each made from its rule's
// code. Gives the argument count to declare to the
// engine (-1: any), or the first selection's error.
[[nodiscard]] std::expected<int, base::error> argConverters(const host::Type& fn, int first,
                                                            std::vector<callbackArgConverter>& fixed,
                                                            std::optional<callbackArgConverter>& variadic) {
  const int end = fn.IsVariadic() ? fn.NumIn() - 1 : fn.NumIn();
  for (int i = first; i < end; ++i) {
    auto conv = callbackArg(fn.In(i));
    if (!conv) return base::Fail(conv.error());
    fixed.push_back(*conv);
  }
  if (!fn.IsVariadic()) return end - first;
  auto conv = callbackArg(*fn.In(fn.NumIn() - 1).Elem());
  if (!conv) return base::Fail(conv.error());
  variadic = *conv;
  return -1;
}

// The user data of a record: a scalar function's is its CallTarget, which
// its thunk reads and callbackTrampoline turns back into the record.
void* userData(functionInfo* info) { return static_cast<detail::CallTarget*>(info); }
void* userData(aggInfo* info) { return info; }

// Keeps a validated record on the connection and asks the engine to create
// the function with it as user data (the scalar entry `call`, or the
// aggregate entries `step` and `done`).
template <class Info>
[[nodiscard]] base::Status create(SQLiteConn& c, std::vector<std::shared_ptr<Info>>& records,
                                  std::shared_ptr<Info> info, std::string_view name, int nArg, bool pure,
                                  detail::ScalarEntry call, detail::ScalarEntry step, void (*done)(sqlite3_context*)) {
  // The engine call needs a live handle.
  if (c.db == nullptr) return base::Fail(detail::kMisuse);
  records.push_back(info);
  const std::string cname(name);  // the engine reads it up to the first NUL
  const int rc =
      sqlite3_create_function(c.db, cname.c_str(), nArg, functionFlags(pure), userData(info.get()), call, step, done);
  if (rc != SQLITE_OK) return base::Fail(creationFailure(c, rc));
  return {};
}

[[nodiscard]] base::error notAFunction() { return base::New("Non-function passed to RegisterFunc"); }
[[nodiscard]] base::error notAConstructor() { return base::New("non-function passed to RegisterAggregator"); }

// The engine's argument count of a signature: its fixed parameters, or any.
int argCount(const detail::Shape& shape) { return shape.variadic ? -1 : static_cast<int>(shape.fixed.size()); }

}  // namespace

// The error of the exception being handled: the engine's out-of-memory error
// for std::bad_alloc.
base::error SQLiteConn::registrationFailure() noexcept { return detail::currentFailure(); }

base::Status SQLiteConn::registerFunc(std::string_view name, const host::Value& impl, bool pure) {
  if (!isCallable(impl)) return base::Fail(notAFunction());
  const host::Type& t = impl.type();
  if (t.NumOut() != 1 && t.NumOut() != 2) return base::Fail(base::New("SQLite functions must return 1 or 2 values"));
  if (t.NumOut() == 2 && !t.Out(1).IsError()) {
    return base::Fail(base::New("Second return value of SQLite function must be error"));
  }
  if (t.NumOut() == 2) {
    if (auto st = refuseThrowingDrop(t.Out(1), "SQLite function error type"); !st) return st;
  }

  auto info = std::make_shared<functionInfo>();
  info->f = impl;
  auto numArgs = argConverters(t, 0, info->argConverters, info->variadicConverter);
  if (!numArgs) return base::Fail(numArgs.error());
  auto ret = callbackRetCode(t.Out(0));
  if (!ret) return base::Fail(ret.error());
  info->retConverter = callbackRetFor(*ret);
  return create(*this, funcs, info, name, *numArgs, pure, &sqlbridge_callbackTrampoline, nullptr, nullptr);
}

base::Status SQLiteConn::registerFunc(std::string_view name, std::shared_ptr<void> fn, bool pure,
                                      const detail::ScalarThunk& thunk) {
  if (fn == nullptr) return base::Fail(notAFunction());
  auto info = std::make_shared<functionInfo>();
  info->object = std::move(fn);
  info->target = info->object.get();
  // The engine calls the thunk through the signature's own entry point.
  info->thunk = thunk.entry;
  return create(*this, funcs, info, name, argCount(thunk.shape), pure, thunk.entry, nullptr, nullptr);
}

base::Status SQLiteConn::registerAggregator(std::string_view name, const host::Value& impl, bool pure) {
  if (!isCallable(impl)) return base::Fail(notAConstructor());
  const host::Type& t = impl.type();
  if (t.NumOut() != 1 && t.NumOut() != 2) {
    return base::Fail(base::New("SQLite aggregator constructors must return 1 or 2 values"));
  }
  if (t.NumOut() == 2 && !t.Out(1).IsError()) {
    return base::Fail(base::New("Second return value of SQLite function must be error"));
  }
  if (t.NumIn() != 0) return base::Fail(base::New("SQLite aggregator constructors must not have arguments"));

  const host::Type& state = t.Out(0);
  const bool pointer = state.kind() == host::Kind::Pointer;
  if (!pointer && state.kind() != host::Kind::Interface) {
    return base::Fail(base::New("SQlite aggregator constructor must return a pointer object"));
  }
  // The bridge owns each state until its group ends and then drops it.
  if (auto st = refuseThrowingDrop(state, "SQLite aggregator state type"); !st) return st;
  if (t.NumOut() == 2) {
    if (auto st = refuseThrowingDrop(t.Out(1), "SQLite aggregator constructor error type"); !st) return st;
  }

  const host::Method* step = state.MethodByName("Step");
  if (step == nullptr) return base::Fail(base::New("SQlite aggregator doesn't have a Step() function"));
  const host::Type& stepType = step->type();
  if (stepType.NumOut() != 0 && stepType.NumOut() != 1) {
    return base::Fail(base::New("SQlite aggregator Step() function must return 0 or 1 values"));
  }
  if (stepType.NumOut() == 1 && !stepType.Out(0).IsError()) {
    return base::Fail(base::New("type of SQlite aggregator Step() return value must be error"));
  }
  if (stepType.NumOut() == 1) {
    if (auto st = refuseThrowingDrop(stepType.Out(0), "SQLite aggregator Step() error type"); !st) return st;
  }

  auto info = std::make_shared<aggInfo>();
  info->constructor = impl;
  // Through a pointer, Step's description begins with the state itself.
  const int first = pointer ? 1 : 0;
  auto stepNArgs = argConverters(stepType, first, info->stepArgConverters, info->stepVariadicConverter);
  if (!stepNArgs) return base::Fail(stepNArgs.error());

  const host::Method* done = state.MethodByName("Done");
  if (done == nullptr) return base::Fail(base::New("SQlite aggregator doesn't have a Done() function"));
  const host::Type& doneType = done->type();
  if (doneType.NumIn() - first != 0) {
    return base::Fail(base::New("SQlite aggregator Done() function must have no arguments"));
  }
  if (doneType.NumOut() != 1 && doneType.NumOut() != 2) {
    return base::Fail(base::New("SQLite aggregator Done() function must return 1 or 2 values"));
  }
  if (doneType.NumOut() == 2 && !doneType.Out(1).IsError()) {
    return base::Fail(base::New("second return value of SQLite aggregator Done() function must be error"));
  }
  if (doneType.NumOut() == 2) {
    if (auto st = refuseThrowingDrop(doneType.Out(1), "SQLite aggregator Done() error type"); !st) return st;
  }
  auto ret = callbackRetCode(doneType.Out(0));
  if (!ret) return base::Fail(ret.error());
  info->doneRetConverter = callbackRetFor(*ret);
  return create(*this, aggregators, info, name, *stepNArgs, pure, nullptr, &sqlbridge_stepTrampoline,
                &sqlbridge_doneTrampoline);
}

base::Status SQLiteConn::registerAggregator(std::string_view name, std::shared_ptr<void> ctor, bool pure,
                                            const detail::AggregateThunk& thunk) {
  if (ctor == nullptr) return base::Fail(notAConstructor());
  auto info = std::make_shared<aggInfo>();
  info->constructorObject = std::move(ctor);
  info->make = thunk.make;
  info->stepThunk = thunk.step;
  info->doneThunk = thunk.done;
  return create(*this, aggregators, info, name, argCount(thunk.shape), pure, nullptr, &sqlbridge_stepTrampoline,
                &sqlbridge_doneTrampoline);
}

}  // namespace sqlbridge::sqlite
