// Tests of function and aggregate registration on a connection: signature
// validation and its messages, the records it leaves and what the functions
// registered convert, the engine's argument counts and flags, and the engine
// refusing a creation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <sqlbridge/callback.hpp>
#include <sqlbridge/host/host.hpp>
#include <sqlbridge/sql/registry.hpp>
#include <sqlbridge/sql/sql.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/bridge_helpers.hpp"
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using bridge_test::cell;
using bridge_test::exec;
using bridge_test::failure;
using bridge_test::Memory;
using bridge_test::one;
using host::Value;

// Registers C++ callables and aggregate constructors on a SQLite connection and checks which
// signatures are accepted, what message a rejected one gets and what the engine then lists. Small
// state types each vary the shape of Step or Done, and tables of cases pair a callable with its
// expected error or argument count. The tables register callables as dynamic values and, where
// possible, by their C++ type, expecting the same outcome. Later tests call the registered
// functions from SQL and cover purity flags, redefinition, refusals by the engine, a closed
// connection and registration from a connect hook.
class MyError final : public base::ErrorObject {
 public:
  std::string text() const override { return "mine"; }
};

// Serves only through its pointer type, as a parameter the bridge has no conversion for.
struct Rec {
  int x = 0;
};

// State types, one per shape of Step and Done.
struct NoMethods {};
// Has a valid Step, so the check gets as far as looking for Done and fails there.
struct StepOnly {
  void Step(std::int64_t) {}
};
// A tuple counts as one result per element, so this Step returns two values where at most one is
// allowed.
struct StepTwoResults {
  std::tuple<int, base::error> Step(std::int64_t) { return {}; }
  double Done() { return 0; }
};
// The number of results is right here; the single result is refused because it is not an error.
struct StepInt {
  std::int64_t Step(std::int64_t) { return 0; }
  double Done() { return 0; }
};
// Accepts any number of doubles per row and keeps a running sum over the rows. It is also called
// from SQL below, so the arithmetic matters and not just the signature.
struct StepVarDoubles {
  double sum = 0;
  void Step(host::Variadic<double> xs) {
    for (double x : xs) sum += x;
  }
  double Done() { return sum; }
};
// Of the slice types only bytes can be converted, so a vector of strings is refused as a Step
// parameter.
struct StepBadParam {
  void Step(std::vector<std::string>) {}
  double Done() { return 0; }
};
// The accepted counterpart of StepInt: a single result is allowed when it is an error.
struct StepError {
  base::error Step(std::int64_t) { return {}; }
  double Done() { return 0; }
};
struct DoneArg {
  void Step(std::int64_t) {}
  double Done(std::int64_t) { return 0; }
};
// A variadic parameter could be called with nothing, yet it still counts as an argument and Done
// must have none.
struct DoneVariadic {
  void Step(std::int64_t) {}
  double Done(host::Variadic<std::int64_t>) { return 0; }
};
struct DoneNoResult {
  void Step(std::int64_t) {}
  void Done() {}
};
// A second result of Done is allowed only as an error, so the integer is refused.
struct DoneSecondInt {
  void Step(std::int64_t) {}
  std::tuple<double, std::int64_t> Done() { return {}; }
};
// An Any is accepted as a function parameter but not as a result, where the bridge needs a
// concrete type to choose a converter.
struct DoneAny {
  void Step(std::int64_t) {}
  host::Any Done() { return {}; }
};
// The valid reference state: it adds up integers and returns the sum as a double.
struct Good {
  std::int64_t sum = 0;
  void Step(std::int64_t x) { sum += x; }
  double Done() { return static_cast<double>(sum); }
};
// Lets a constructor return an abstract type, so that Step and Done are reached through virtual
// calls. GoodImpl supplies the same sum as Good.
class GoodInterface {
 public:
  virtual ~GoodInterface() = default;
  virtual void Step(std::int64_t x) = 0;
  virtual double Done() = 0;
};
class GoodImpl final : public GoodInterface {
 public:
  void Step(std::int64_t x) override { sum_ += x; }
  double Done() override { return static_cast<double>(sum_); }

 private:
  std::int64_t sum_ = 0;
};

// Types whose destructor may throw: the bridge refuses to own and drop them.
struct ThrowingError {
  ~ThrowingError() noexcept(false) {}          // NOLINT(modernize-use-equals-default): user-provided, may throw
  // Makes the type usable as an error, so a refusal can only be due to its destructor.
  operator base::error() const { return {}; }  // NOLINT: the error contract
};
// Step and Done are valid here, which leaves the destructor as the only reason for a refusal.
struct ThrowingState {
  ~ThrowingState() noexcept(false) {}  // NOLINT(modernize-use-equals-default): user-provided, may throw
  void Step(std::int64_t) {}
  double Done() { return 0; }
};
class ThrowingInterface {
 public:
  virtual ~ThrowingInterface() noexcept(false) = default;
  virtual void Step(std::int64_t) = 0;
  virtual double Done() = 0;
};
struct StepThrowingError {
  ThrowingError Step(std::int64_t) { return {}; }
  double Done() { return 0; }
};
struct DoneThrowingError {
  void Step(std::int64_t) {}
  std::tuple<double, ThrowingError> Done() { return {}; }
};

// Wraps a constructor that makes a new state on each call, so that groups of an aggregate do not
// share one.
template <class S>
Value ctor() {
  return Value::Of([] { return std::make_unique<S>(); });
}

// A callable of the validation tables, registered as a host::Value and, when
// `typed` is set, also as itself (through its thunk, or described and checked
// as the value is): both ways must give the same outcome.
struct Impl {
  Value value;
  // Null where there is no C++ type to register, as in the "nothing" cases; the loops then skip
  // the typed pass.
  std::function<base::Status(sqlite::SQLiteConn&, const std::string&)> typed;
};
// Both ways of registering hold their own copy of f, so the case does not depend on the lifetime
// of the argument.
template <class F>
Impl func(F f) {
  return {Value::Of(f), [f](sqlite::SQLiteConn& c, const std::string& name) { return c.RegisterFunc(name, f, true); }};
}
template <class F>
Impl agg(F f) {
  return {Value::Of(f),
          [f](sqlite::SQLiteConn& c, const std::string& name) { return c.RegisterAggregator(name, f, false); }};
}
template <class S>
Impl state() {
  return agg([] { return std::make_unique<S>(); });
}

// The engine's argument count and flags for the function `name`.
struct Listed {
  // Stands for "not listed". It cannot be -1, which the engine uses for a function taking any
  // number of arguments.
  std::int64_t narg = -2;
  std::int64_t flags = 0;
};
// Reads only the first matching row, so it suits names registered with a single argument count. A
// failed query and an unknown name both give the default, with narg -2.
Listed listed(sqlite3* db, const std::string& name) {
  auto r = bridge_test::rows(db, "SELECT narg, flags FROM pragma_function_list WHERE name = '" + name + "'");
  if (!r || r->empty()) return {};
  return {(*r)[0][0].i, (*r)[0][1].i};
}

TEST(SQLiteFunc, RegisterFuncValidation) {
  struct Case {
    std::string name;
    Impl impl;
    std::string error;  // empty: registers
    // The number of parameters, or -1 as soon as one is variadic: a bool followed by variadic
    // doubles is listed as -1, not 1.
    std::int64_t narg = 0;
  };
  // Where a signature has several faults, the expected message shows which check comes first.
  // "bad_param_and_result" has a bad parameter and a bad result, and the parameter is the one
  // reported.
  const Case cases[] = {
      {"integer", func(std::int64_t{5}), "Non-function passed to RegisterFunc"},
      {"nothing", {Value(), nullptr}, "Non-function passed to RegisterFunc"},
      {"null_function", func(std::function<std::int64_t()>()), "Non-function passed to RegisterFunc"},
      {"null_pointer", func(static_cast<std::int64_t (*)()>(nullptr)), "Non-function passed to RegisterFunc"},
      {"no_result", func([](std::int64_t) {}), "SQLite functions must return 1 or 2 values"},
      {"three_results", func([] { return std::tuple<int, int, int>(); }), "SQLite functions must return 1 or 2 values"},
      {"second_int", func([] { return std::tuple<int, std::int64_t>(); }),
       "Second return value of SQLite function must be error"},
      {"second_concrete_error", func([] { return std::tuple<int, std::shared_ptr<MyError>>(); }), "", 0},
      {"second_value_error", func([] { return std::tuple<int, MyError>(); }), "", 0},
      {"bad_param_and_result", func([](std::vector<std::string>) { return std::complex<double>(); }),
       "the only supported slice type is []byte"},
      {"second_param_bad", func([](std::int64_t, base::error) { return 0; }),
       "the only supported interface type is interface{}"},
      {"int_slice_result", func([] { return std::vector<std::int64_t>(); }), "the only supported slice type is []byte"},
      {"uintptr_param", func([](host::Uintptr) { return 0; }), "don't know how to convert to sqlbridge::host::Uintptr"},
      {"uintptr_result", func([] { return host::Uintptr(); }), "don't know how to convert to sqlbridge::host::Uintptr"},
      {"complex_result", func([] { return std::complex<double>(); }),
       "don't know how to convert to std::complex<double>"},
      {"any_result", func([] { return host::Any(); }), "don't know how to convert to sqlbridge::host::Any"},
      {"pointer_param", func([](Rec*) { return 0; }), "don't know how to convert to (anonymous namespace)::Rec*"},
      {"variadic_bad", func([](host::Variadic<std::string*>) { return 0; }),
       "don't know how to convert to std::string*"},
      {"throwing_error", func([] { return std::tuple<int, ThrowingError>(); }),
       "SQLite function error type (anonymous namespace)::ThrowingError has a destructor that may throw"},
      {"any_param", func([](host::Any) { return 0; }), "", 1},
      {"two_int64", func([](std::int64_t a, std::int64_t b) { return a + b; }), "", 2},
      {"no_params", func([] { return 1.5; }), "", 0},
      {"only_variadic", func([](host::Variadic<std::int64_t>) { return std::string(); }), "", -1},
      {"fixed_and_variadic", func([](bool, host::Variadic<double>) { return true; }), "", -1},
  };
  Memory m;
  for (const Case& c : cases) {
    for (const bool typed : {false, true}) {
      if (typed && !c.impl.typed) continue;
      // The prefix gives the typed registration its own name, so the engine lookup cannot find the
      // one made from the dynamic value.
      const std::string name = (typed ? "t_" : "") + c.name;
      SCOPED_TRACE(name);
      // The cases share one connection, so records are compared with the count before this
      // registration rather than with a fixed number.
      const std::size_t before = m.conn->funcs.size();
      auto st = typed ? c.impl.typed(*m.conn, name) : m.conn->RegisterFunc(name, c.impl.value, true);
      if (!c.error.empty()) {
        EXPECT_FAILS_WITH(st, c.error);
        // A rejected signature must leave no trace: no record on the connection here, and no
        // function in the engine below.
        EXPECT_EQ(m.conn->funcs.size(), before);
        EXPECT_EQ(listed(m.db, name).narg, -2);
      } else {
        ASSERT_OK(st);
        EXPECT_EQ(m.conn->funcs.size(), before + 1);
        EXPECT_EQ(listed(m.db, name).narg, c.narg);
        // A callable accepted as itself is called through its thunk.
        EXPECT_EQ(m.conn->funcs.back()->thunk != nullptr, typed);
      }
    }
  }
}

TEST(SQLiteFunc, RegisteredFunctionsConvertEachParameterByItsType) {
  // From its C++ type (the thunk) and as a dynamic value, alike.
  auto two = [](std::int64_t a, std::uint8_t b) { return a + b; };
  auto var = [](host::Variadic<std::int64_t> xs) { return std::to_string(xs.size()); };
  Memory m;
  ASSERT_OK(m.conn->RegisterFunc("two", two, true));
  ASSERT_OK(m.conn->RegisterFunc("var", var, true));
  ASSERT_OK(m.conn->RegisterFunc("dyn_two", Value::Of(two), true));
  ASSERT_OK(m.conn->RegisterFunc("dyn_var", Value::Of(var), true));
  for (const std::string prefix : {"", "dyn_"}) {
    SCOPED_TRACE(prefix);
    // The uint8 parameter takes its argument modulo 256.
    EXPECT_EQ(cell(one(m.db, "SELECT " + prefix + "two(1, 300)")).i, 45);
    // 2.0 is a REAL, and it is refused although its value is a whole number; nothing is rounded or
    // converted.
    EXPECT_EQ(failure(one(m.db, "SELECT " + prefix + "two(1, 2.0)")), "argument must be an INTEGER");
    EXPECT_EQ(cell(one(m.db, "SELECT " + prefix + "var(1, 2, 3)")).bytes, "3");
    // A variadic function may be called with no arguments and then receives an empty list.
    EXPECT_EQ(cell(one(m.db, "SELECT " + prefix + "var()")).bytes, "0");
    // Variadic arguments are checked one by one, so the text in second place fails although the
    // first is a valid integer.
    EXPECT_EQ(failure(one(m.db, "SELECT " + prefix + "var(1, 'x')")), "argument must be an INTEGER");
  }
}

TEST(SQLiteFunc, RegisterAggregatorValidation) {
  struct Case {
    std::string name;
    Impl impl;
    std::string error;
    std::int64_t narg = 0;
  };
  // Lent by address to the "raw_pointer" case. Being declared before the connection, it is
  // destroyed after it.
  GoodImpl shared;
  // The order of the last three entries matters: "step_var_doubles" must stay third from the end,
  // because its record is looked up by that position after the loop. As above, the messages fix
  // the order of checks: "param_and_three" is refused for its result count before its parameter is
  // considered.
  const Case cases[] = {
      {"integer", agg(std::int64_t{5}), "non-function passed to RegisterAggregator"},
      {"nothing", {Value(), nullptr}, "non-function passed to RegisterAggregator"},
      {"null_function", agg(std::function<std::unique_ptr<Good>()>()), "non-function passed to RegisterAggregator"},
      {"param_and_three", agg([](int) { return std::tuple<Good*, int, int>(); }),
       "SQLite aggregator constructors must return 1 or 2 values"},
      {"no_result", agg([] {}), "SQLite aggregator constructors must return 1 or 2 values"},
      {"second_int", agg([] { return std::tuple<std::unique_ptr<Good>, int>(); }),
       "Second return value of SQLite function must be error"},
      {"with_param", agg([](int) { return std::make_unique<Good>(); }),
       "SQLite aggregator constructors must not have arguments"},
      {"by_value", agg([] { return Good(); }), "SQlite aggregator constructor must return a pointer object"},
      {"no_methods", state<NoMethods>(), "SQlite aggregator doesn't have a Step() function"},
      {"any_state", agg([] { return host::Any(); }), "SQlite aggregator doesn't have a Step() function"},
      {"step_only", state<StepOnly>(), "SQlite aggregator doesn't have a Done() function"},
      {"step_two", state<StepTwoResults>(), "SQlite aggregator Step() function must return 0 or 1 values"},
      {"step_int", state<StepInt>(), "type of SQlite aggregator Step() return value must be error"},
      {"step_bad_param", state<StepBadParam>(), "the only supported slice type is []byte"},
      {"done_arg", state<DoneArg>(), "SQlite aggregator Done() function must have no arguments"},
      {"done_variadic", state<DoneVariadic>(), "SQlite aggregator Done() function must have no arguments"},
      {"done_none", state<DoneNoResult>(), "SQLite aggregator Done() function must return 1 or 2 values"},
      {"done_second_int", state<DoneSecondInt>(),
       "second return value of SQLite aggregator Done() function must be error"},
      {"done_any", state<DoneAny>(), "don't know how to convert to sqlbridge::host::Any"},
      {"throwing_state_unique", state<ThrowingState>(),
       "SQLite aggregator state type std::unique_ptr<(anonymous namespace)::ThrowingState> has a destructor that may "
       "throw"},
      {"throwing_state_shared", agg([] { return std::make_shared<ThrowingState>(); }),
       "SQLite aggregator state type std::shared_ptr<(anonymous namespace)::ThrowingState> has a destructor that may "
       "throw"},
      {"throwing_interface", agg([]() -> std::shared_ptr<ThrowingInterface> { return nullptr; }),
       "SQLite aggregator state type std::shared_ptr<(anonymous namespace)::ThrowingInterface> has a destructor that "
       "may throw"},
      {"throwing_ctor_error", agg([] { return std::tuple<std::unique_ptr<Good>, ThrowingError>(); }),
       "SQLite aggregator constructor error type (anonymous namespace)::ThrowingError has a destructor that may throw"},
      {"throwing_step_error", state<StepThrowingError>(),
       "SQLite aggregator Step() error type (anonymous namespace)::ThrowingError has a destructor that may throw"},
      {"throwing_done_error", state<DoneThrowingError>(),
       "SQLite aggregator Done() error type (anonymous namespace)::ThrowingError has a destructor that may throw"},
      // A raw pointer owns nothing: the bridge never destroys the state.
      {"throwing_state_raw", agg([]() -> ThrowingState* { return nullptr; }), "", 1},
      {"good", state<Good>(), "", 1},
      {"good_with_error", agg([] { return std::tuple<std::shared_ptr<Good>, base::error>(); }), "", 1},
      {"step_error", state<StepError>(), "", 1},
      {"step_var_doubles", state<StepVarDoubles>(), "", -1},
      {"interface", agg([]() -> std::shared_ptr<GoodInterface> { return std::make_shared<GoodImpl>(); }), "", 1},
      {"raw_pointer", agg([&shared]() -> GoodInterface* { return &shared; }), "", 1},
  };
  Memory m;
  for (const bool typed : {true, false}) {  // the dynamic records last: they are read below
    for (const Case& c : cases) {
      if (typed && !c.impl.typed) continue;
      const std::string name = (typed ? "t_" : "") + c.name;
      SCOPED_TRACE(name);
      const std::size_t before = m.conn->aggregators.size();
      auto st = typed ? c.impl.typed(*m.conn, name) : m.conn->RegisterAggregator(name, c.impl.value, false);
      if (!c.error.empty()) {
        EXPECT_FAILS_WITH(st, c.error);
        // As with functions, a refused aggregator leaves neither a record nor an entry in the
        // engine.
        EXPECT_EQ(m.conn->aggregators.size(), before);
        EXPECT_EQ(listed(m.db, name).narg, -2);
      } else {
        ASSERT_OK(st);
        // Fatal, because the lines below read the newest record and would otherwise inspect that
        // of an earlier case.
        ASSERT_EQ(m.conn->aggregators.size(), before + 1);
        EXPECT_EQ(listed(m.db, name).narg, c.narg);
        const sqlite::aggInfo& info = *m.conn->aggregators.back();
        // Registering must not run the constructor: the state counter is still at its starting
        // value, and no state is active before a query uses the aggregate.
        EXPECT_EQ(info.next, 1);
        EXPECT_TRUE(info.active.empty());
        EXPECT_EQ(info.stepThunk != nullptr, typed);
      }
    }
  }

  // The dynamic pass ran last, so the final records are "step_var_doubles", "interface" and
  // "raw_pointer", in that order. Size minus 3 is the first of them.
  const sqlite::aggInfo& doubles = *m.conn->aggregators[m.conn->aggregators.size() - 3];
  // Step has no fixed parameters, so the one variadic converter handles all its arguments.
  EXPECT_TRUE(doubles.stepArgConverters.empty());
  ASSERT_TRUE(doubles.stepVariadicConverter);
  EXPECT_EQ(doubles.stepVariadicConverter->func(), &sqlite::callbackArgFloat64);
  EXPECT_EQ(doubles.doneRetConverter, &sqlite::callbackRetFloat);

  // exec returns something that tests true on failure, so a false result means the statements ran.
  ASSERT_FALSE(exec(m.db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (4)"));
  for (const std::string prefix : {"", "t_"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(cell(one(m.db, "SELECT " + prefix + "good(x) FROM t")).d, 7.0);
    EXPECT_EQ(cell(one(m.db, "SELECT " + prefix + "interface(x) FROM t")).d, 7.0);
    // The step adds x and 0.5 for each of the three rows: 1 + 2 + 4 + 3 * 0.5 = 8.5. Multiplying
    // by 1.0 makes the column value a REAL to match the double parameter.
    EXPECT_EQ(cell(one(m.db, "SELECT " + prefix + "step_var_doubles(x * 1.0, 0.5) FROM t")).d, 8.5);
  }
}

TEST(SQLiteFunc, FlagsMarkPureFunctions) {
  Memory m;
  auto f = [] { return std::int64_t{1}; };
  ASSERT_OK(m.conn->RegisterFunc("pure_f", f, true));
  ASSERT_OK(m.conn->RegisterFunc("impure_f", f, false));
  ASSERT_OK(m.conn->RegisterAggregator("pure_a", ctor<Good>(), true));
  ASSERT_OK(m.conn->RegisterAggregator("impure_a", ctor<Good>(), false));
  // The third argument of the two register calls must arrive in the engine as the deterministic
  // flag. The impure variants are checked as well, so a flag that was set unconditionally would be
  // noticed.
  EXPECT_EQ(listed(m.db, "pure_f").flags & SQLITE_DETERMINISTIC, SQLITE_DETERMINISTIC);
  EXPECT_EQ(listed(m.db, "impure_f").flags & SQLITE_DETERMINISTIC, 0);
  EXPECT_EQ(listed(m.db, "pure_a").flags & SQLITE_DETERMINISTIC, SQLITE_DETERMINISTIC);
  EXPECT_EQ(listed(m.db, "impure_a").flags & SQLITE_DETERMINISTIC, 0);
  // The engine enforces the difference.
  EXPECT_FALSE(exec(m.db, "CREATE TABLE p(x); CREATE INDEX pi ON p(pure_f())"));
  // Here a true result is the expected failure: SQLite allows only deterministic functions in an
  // index expression.
  EXPECT_TRUE(exec(m.db, "CREATE INDEX ii ON p(impure_f())"));
}

// Inside this namespace the plain name pow finds this function and hides the one from the math
// library, so it can be passed without a cast. It computes in double, which is exact for 2 to the
// power 3.
std::int64_t pow(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(std::pow(static_cast<double>(x), static_cast<double>(y)));
}

// An ordinary function used as an aggregate constructor, where the tables use lambdas.
std::unique_ptr<Good> newGood() { return std::make_unique<Good>(); }

TEST(SQLiteFunc, HostFunctionBeatsTheBuiltInOfTheSameName) {
  Memory m;
  // Must run before the registration below, which replaces the engine's two-argument pow on this
  // connection.
  auto builtin = one(m.db, "SELECT pow(2, 3)");
  if (builtin) {
    EXPECT_EQ(builtin->type, SQLITE_FLOAT);  // the engine's math function, where it has one
  }
  ASSERT_OK(m.conn->RegisterFunc("pow", pow, true));
  ASSERT_OK(m.conn->RegisterAggregator("total_of", newGood, true));
  auto r = cell(one(m.db, "SELECT pow(2, 3)"));
  // The type tells the two functions apart. Both give the value 8, but the built-in returns it as
  // a FLOAT.
  EXPECT_EQ(r.type, SQLITE_INTEGER);
  EXPECT_EQ(r.i, 8);
  EXPECT_EQ(cell(one(m.db, "SELECT total_of(x) FROM (SELECT 2 AS x UNION ALL SELECT 5)")).d, 7.0);
}

TEST(SQLiteFunc, RegisteringANameAgain) {
  Memory m;
  ASSERT_OK(m.conn->RegisterFunc(
      "f", [] { return std::int64_t{1}; }, true));
  ASSERT_OK(m.conn->RegisterFunc(
      "f", [] { return std::int64_t{2}; }, true));
  // The engine now calls the second definition, yet the record of the first is kept, so the count
  // grows with each registration.
  EXPECT_EQ(m.conn->funcs.size(), 2u);
  EXPECT_EQ(cell(one(m.db, "SELECT f()")).i, 2);
  // Another argument count lives beside it.
  ASSERT_OK(m.conn->RegisterFunc(
      "f", [](std::int64_t x) { return x * 10; }, true));
  // The engine tells functions apart by name and argument count: f() still gives 2, f(3) gives 30,
  // and together they make 32.
  EXPECT_EQ(cell(one(m.db, "SELECT f() + f(3)")).i, 32);
}

TEST(SQLiteFunc, EngineRefusalKeepsTheRecord) {
  Memory m;
  ASSERT_OK(m.conn->RegisterFunc(
      "f", [](std::int64_t x) { return x; }, true));
  ASSERT_FALSE(exec(m.db, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)"));

  // Redefining while a statement using the connection is running.
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(m.db, "SELECT f(x) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  // Stopping on the first row leaves the statement running, which is what makes the engine refuse
  // to redefine f.
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  auto busy = m.conn->RegisterFunc(
      "f", [](std::int64_t x) { return -x; }, true);
  ASSERT_FALSE(busy);
  const auto* e = busy.error().as<sqlite::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, sqlite::ErrBusy);
  EXPECT_EQ(busy.error().text(), sqlite3_errmsg(m.db));
  // The record is added although the engine said no: one for the first definition and one for the
  // refused one.
  EXPECT_EQ(m.conn->funcs.size(), 2u);
  // The running query continues undisturbed. Its second row has x = 2, and the refused definition
  // would have returned -2.
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 2);  // still the first definition
  sqlite3_finalize(stmt);

  // A name of 256 bytes passes validation; the engine refuses it with a
  // misuse it does not record, so the error carries that code.
  auto longName = m.conn->RegisterFunc(
      std::string(256, 'n'), [] { return 1; }, true);
  ASSERT_FALSE(longName);
  ASSERT_NE(longName.error().as<sqlite::Error>(), nullptr);
  EXPECT_EQ(longName.error().as<sqlite::Error>()->Code.value, SQLITE_MISUSE);
  EXPECT_EQ(longName.error().text(), sqlite3_errstr(SQLITE_MISUSE));
  // The refused long name leaves its record as well, which brings the count to three.
  EXPECT_EQ(m.conn->funcs.size(), 3u);
  // One byte shorter is accepted, so 255 bytes is the longest name the engine takes.
  ASSERT_OK(m.conn->RegisterFunc(
      std::string(255, 'n'), [] { return 1; }, true));
}

// Ignores its index and yields int64, so that expanding a sequence of indices produces a parameter
// list of that length.
template <std::size_t>
using Int64At = std::int64_t;

// Its body hardly matters; it exists so that a function with a chosen number of parameters can be
// instantiated.
template <class... A>
std::int64_t countArgs(A...) {
  return sizeof...(A);
}

// Turns a sequence of N indices into a pointer to countArgs with N int64 parameters; three indices
// give countArgs with three.
template <std::size_t... I>
Value manyParams(std::index_sequence<I...>) {
  return Value::Of(&countArgs<Int64At<I>...>);
}

TEST(SQLiteFunc, TooManyParametersAreTheEnginesRefusal) {
  Memory m;
  // 127 parameters are still accepted and listed, so the refusal of 128 below is due to that one
  // extra parameter.
  ASSERT_OK(m.conn->RegisterFunc("most", manyParams(std::make_index_sequence<127>()), true));
  EXPECT_EQ(listed(m.db, "most").narg, 127);
  // An earlier failure is still the connection's error state; the refusal
  // must not be reported as that one.
  EXPECT_EQ(failure(one(m.db, "SELECT no_such_function()")), "no such function: no_such_function");
  auto st = m.conn->RegisterFunc("too_many", manyParams(std::make_index_sequence<128>()), true);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().as<sqlite::Error>(), nullptr);
  EXPECT_EQ(st.error().as<sqlite::Error>()->Code.value, SQLITE_MISUSE);
  // The text belongs to the misuse code itself. The connection's own message would still be the
  // one about no_such_function.
  EXPECT_EQ(st.error().text(), sqlite3_errstr(SQLITE_MISUSE));
  // The signature is valid for the bridge and only the engine refuses it, so a record is kept here
  // too.
  EXPECT_EQ(m.conn->funcs.size(), 2u);
}

TEST(SQLiteFunc, NameWithEmbeddedNulRegistersThePartBefore) {
  Memory m;
  // The explicit length of 5 carries the NUL and the bytes behind it into the view; built from the
  // literal alone, it would end at "ab". The engine reads names as C strings and so stops at the
  // NUL.
  ASSERT_OK(m.conn->RegisterFunc(
      std::string_view("ab\0cd", 5), [] { return std::int64_t{9}; }, true));
  EXPECT_EQ(cell(one(m.db, "SELECT ab()")).i, 9);
}

TEST(SQLiteFunc, ClosedConnectionRegistersNothing) {
  Memory m;
  ASSERT_OK(m.conn->Close());
  auto st = m.conn->RegisterFunc(
      "f", [] { return 1; }, true);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().as<sqlite::Error>(), nullptr);
  EXPECT_EQ(st.error().as<sqlite::Error>()->Code.value, SQLITE_MISUSE);
  // Unlike a refusal by the engine on an open connection, a closed connection leaves no record
  // behind.
  EXPECT_TRUE(m.conn->funcs.empty());
  EXPECT_FALSE(m.conn->RegisterAggregator("a", ctor<Good>(), true));
  EXPECT_TRUE(m.conn->aggregators.empty());
}

TEST(SQLiteFunc, FunctionsFromAConnectHookThroughTheAccessLayer) {
  auto driver = std::make_shared<sqlite::SQLiteDriver>();
  // The hook receives the connection while it is being opened. That is how functions reach a
  // connection the access layer creates itself, since this test has no direct access to one.
  driver->ConnectHook = [](sqlite::SQLiteConn& conn) -> base::Status {
    if (auto st = conn.RegisterFunc(
            "halve",
            [](std::int64_t x) {
              // A set error in the second result makes the query fail with its text, and the 0
              // beside it is not used. An empty error, as returned below, lets the value through.
              if (x % 2 != 0) return std::tuple<std::int64_t, base::error>(0, base::New("odd input"));
              return std::tuple<std::int64_t, base::error>(x / 2, base::error());
            },
            true);
        !st) {
      // Returning the first failure leaves the aggregate unregistered and passes the error on to
      // the caller of the hook.
      return st;
    }
    return conn.RegisterAggregator("total", newGood, true);
  };
  sql::Register("sqlite3_bridge_test", driver);
  auto opened = sql::Open("sqlite3_bridge_test", ":memory:");
  ASSERT_OK(opened);
  sql::DB& db = *opened;

  std::int64_t half = 0;
  ASSERT_OK(db.QueryRow("SELECT halve(?)", std::int64_t{84}).Scan(&half));
  EXPECT_EQ(half, 42);
  // The error raised inside the function arrives through QueryRow and Scan with its text
  // unchanged.
  EXPECT_FAILS_WITH(db.QueryRow("SELECT halve(3)").Scan(&half), "odd input");

  ASSERT_OK(db.Exec("CREATE TABLE t(g, x)"));
  ASSERT_OK(db.Exec("INSERT INTO t VALUES (1, 1), (1, 2), (2, 10)"));
  // Each group needs its own state: group 1 gives 1 + 2 = 3 and group 2 gives 10, while a shared
  // state would carry the 3 over into 13. ORDER BY fixes the order the comparison relies on.
  auto rows = db.Query("SELECT g, total(x) FROM t GROUP BY g ORDER BY g");
  ASSERT_OK(rows);
  std::vector<std::pair<std::int64_t, double>> got;
  while (rows->Next()) {
    std::int64_t g = 0;
    double total = 0;
    ASSERT_OK(rows->Scan(&g, &total));
    got.emplace_back(g, total);
  }
  // Next also stops when an error occurs, so this check shows that the loop ended because the rows
  // ran out.
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, double>>{{1, 3.0}, {2, 10.0}}));
  (void)rows->Close();
  EXPECT_OK(db.Close());
}

}  // namespace
