// Tests of the bridge's converters and dispatch: the two selection tables (by
// what the chosen converters do), every converter inside a real engine call,
// argument conversion, scalar dispatch, and exceptions stopped at the entry
// points. Aggregate dispatch is in callback_aggregate_test.cpp.
#include <sqlbridge/callback.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <sqlbridge/host/host.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/bridge_helpers.hpp"
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using bridge_test::Cell;
using bridge_test::cell;
using bridge_test::exec;
using bridge_test::failure;
using bridge_test::Memory;
using bridge_test::one;
using host::TypeOf;
using host::Value;
using sqlite::callbackArgConverter;

// Used only as a parameter or result type that the converters refuse, by value and as Rec*. No
// test makes an object of it.
struct Rec {
  int x = 0;
};

// An abstract class, so its type counts as an interface. The argument table expects it to be
// refused with the interface message, because host::Any is the interface type that callbackArg
// accepts.
class Shape {
 public:
  virtual ~Shape() = default;
  virtual double area() const = 0;
};

// An enumeration over std::int64_t. An INTEGER argument converts to it by value, so 1 arrives as
// Level::Low.
enum class Level : std::int64_t { Low = 1 };
// An enumeration over bool, so it follows the boolean rule and not the wrapping rule of the narrow
// integers. The selection table checks the type of the converted value, not which enumerator it
// holds.
enum class Switch : bool { Off, On };

// ---------------------------------------------------------------------------
// Selection

// What the converter chosen for `param` gives for the SQL expression `sql`
// (defined below).
std::expected<Value, base::error> convertArg(const host::Type& param, const std::string& sql);
// Declared early because ResultSelection calls it above its definition. The error side is the
// statement's message as plain text, since a result converter's failure is seen only through the
// engine.
std::expected<Cell, std::string> emit(sqlite::callbackRetConverter conv, Value v);

TEST(Callback, ArgumentSelection) {
  // Each supported parameter type gets a converter that makes a value of
  // exactly that type; the others are refused with the fixed message.
  struct Case {
    // Holds the address of what TypeOf returns, so types can be compared by identity. This needs
    // TypeOf to give the same object for the same type each time.
    const host::Type* type;
    std::string sql;    // an argument the converter accepts, or
    std::string error;  // the error expected
  };
  const Case cases[] = {
      {&TypeOf<bool>(), "1", ""},
      {&TypeOf<std::int64_t>(), "1", ""},
      {&TypeOf<std::int8_t>(), "1", ""},
      {&TypeOf<std::int16_t>(), "1", ""},
      {&TypeOf<std::int32_t>(), "1", ""},
      {&TypeOf<host::Int>(), "1", ""},
      {&TypeOf<std::uint8_t>(), "1", ""},
      {&TypeOf<std::uint16_t>(), "1", ""},
      {&TypeOf<std::uint32_t>(), "1", ""},
      {&TypeOf<std::uint64_t>(), "1", ""},
      {&TypeOf<host::Uint>(), "1", ""},
      {&TypeOf<Level>(), "1", ""},
      {&TypeOf<Switch>(), "7", ""},  // as a boolean: On
      {&TypeOf<double>(), "1.5", ""},
      {&TypeOf<float>(), "1.5", ""},
      {&TypeOf<std::string>(), "'x'", ""},
      {&TypeOf<std::vector<std::uint8_t>>(), "x'01'", ""},
      // Other spellings of a byte sequence: read as bytes, converted to the type.
      {&TypeOf<std::vector<std::byte>>(), "x'01'", ""},
      {&TypeOf<host::Variadic<std::uint8_t>>(), "x'01'", ""},
      {&TypeOf<host::Any>(), "1", ""},
      {&TypeOf<std::vector<std::string>>(), "", "the only supported slice type is []byte"},
      {&TypeOf<std::vector<std::int64_t>>(), "", "the only supported slice type is []byte"},
      {&TypeOf<base::error>(), "", "the only supported interface type is interface{}"},
      {&TypeOf<Shape>(), "", "the only supported interface type is interface{}"},
      {&TypeOf<host::Uintptr>(), "", "don't know how to convert to sqlbridge::host::Uintptr"},
      {&TypeOf<std::complex<double>>(), "", "don't know how to convert to std::complex<double>"},
      {&TypeOf<std::complex<float>>(), "", "don't know how to convert to std::complex<float>"},
      {&TypeOf<std::array<int, 2>>(), "", "don't know how to convert to std::array<std::int32_t, 2>"},
      {&TypeOf<host::Chan<int>>(), "", "don't know how to convert to sqlbridge::host::Chan<std::int32_t>"},
      {&TypeOf<std::int64_t (*)()>(), "", "don't know how to convert to std::int64_t()"},
      {&TypeOf<std::map<std::string, int>>(), "", "don't know how to convert to std::map<std::string, std::int32_t>"},
      {&TypeOf<Rec*>(), "", "don't know how to convert to (anonymous namespace)::Rec*"},
      {&TypeOf<Rec>(), "", "don't know how to convert to (anonymous namespace)::Rec"},
      {&TypeOf<void*>(), "", "don't know how to convert to void*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->name());
    // A row with an error is judged by selection alone: callbackArg itself must fail, before any
    // SQL runs. That is why the refused rows leave sql empty.
    if (!c.error.empty()) {
      EXPECT_FAILS_WITH(sqlite::callbackArg(*c.type), c.error);
      continue;
    }
    // An accepted row goes through a real engine call, so it passes only if a converter is chosen
    // and that converter also takes the sample argument.
    auto got = convertArg(*c.type, c.sql);
    ASSERT_OK(got);
    // The any-value parameter takes the argument's natural value.
    EXPECT_EQ(&got->type(), c.type == &TypeOf<host::Any>() ? &TypeOf<std::int64_t>() : c.type);
  }
}

TEST(Callback, ResultSelection) {
  // Each supported result type gets a converter that sets its value as the
  // storage class of its kind; the others are refused with the fixed message.
  struct Accepted {
    // The value also supplies the type handed to callbackRet, so a row cannot pair a converter
    // with a value of another type.
    Value v;
    // The storage class that the result column must report.
    int type;
  };
  const Accepted accepted[] = {
      {Value::Of(true), SQLITE_INTEGER},
      {Value::Of(std::int8_t{1}), SQLITE_INTEGER},
      {Value::Of(std::int16_t{1}), SQLITE_INTEGER},
      {Value::Of(std::int32_t{1}), SQLITE_INTEGER},
      {Value::Of(std::int64_t{1}), SQLITE_INTEGER},
      {Value::Of(host::Int(1)), SQLITE_INTEGER},
      {Value::Of(std::uint8_t{1}), SQLITE_INTEGER},
      {Value::Of(std::uint16_t{1}), SQLITE_INTEGER},
      {Value::Of(std::uint32_t{1}), SQLITE_INTEGER},
      {Value::Of(std::uint64_t{1}), SQLITE_INTEGER},
      {Value::Of(host::Uint(1)), SQLITE_INTEGER},
      {Value::Of(1.5f), SQLITE_FLOAT},
      {Value::Of(1.5), SQLITE_FLOAT},
      {Value::Of(std::vector<std::uint8_t>{1}), SQLITE_BLOB},
      {Value::Of(std::vector<std::byte>{std::byte{1}}), SQLITE_BLOB},
      {Value::Of(host::Variadic<std::uint8_t>{1}), SQLITE_BLOB},
      {Value::Of(std::string("x")), SQLITE_TEXT},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.v.type().name());
    auto conv = sqlite::callbackRet(c.v.type());
    ASSERT_OK(conv);
    // Selection alone would not show which converter was picked, so the chosen one sets a real
    // result and the column's storage class identifies it.
    auto got = emit(*conv, c.v);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->type, c.type);
  }

  struct Refused {
    const host::Type* type;
    std::string error;
  };
  // The result side is stricter than the argument side. host::Any is accepted as a parameter but
  // refused here, and base::error gets the general message instead of the interface one.
  const Refused refused[] = {
      {&TypeOf<std::vector<std::string>>(), "the only supported slice type is []byte"},
      {&TypeOf<std::vector<std::int64_t>>(), "the only supported slice type is []byte"},
      {&TypeOf<host::Uintptr>(), "don't know how to convert to sqlbridge::host::Uintptr"},
      {&TypeOf<std::complex<double>>(), "don't know how to convert to std::complex<double>"},
      {&TypeOf<std::array<int, 2>>(), "don't know how to convert to std::array<std::int32_t, 2>"},
      {&TypeOf<host::Chan<int>>(), "don't know how to convert to sqlbridge::host::Chan<std::int32_t>"},
      {&TypeOf<std::int64_t (*)()>(), "don't know how to convert to std::int64_t()"},
      {&TypeOf<host::Any>(), "don't know how to convert to sqlbridge::host::Any"},
      {&TypeOf<base::error>(), "don't know how to convert to sqlbridge::base::error"},
      {&TypeOf<std::map<std::string, int>>(), "don't know how to convert to std::map<std::string, std::int32_t>"},
      {&TypeOf<Rec*>(), "don't know how to convert to (anonymous namespace)::Rec*"},
      {&TypeOf<Rec>(), "don't know how to convert to (anonymous namespace)::Rec"},
      {&TypeOf<void*>(), "don't know how to convert to void*"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.type->name());
    EXPECT_FAILS_WITH(sqlite::callbackRet(*c.type), c.error);
  }
}

// ---------------------------------------------------------------------------
// Converters inside engine calls

// A raw SQL function probe(x) that runs one argument converter on x.
struct ArgProbe {
  // Held by value, so the probe does not depend on the result of callbackArg staying alive.
  callbackArgConverter conv;
  // Has three states: empty if the function never ran, an error if the converter refused the
  // argument, and otherwise the converted value.
  std::optional<std::expected<Value, base::error>> got;
};

// Finds its ArgProbe through the function's user data, so the probe must live for as long as
// statements can call it. The outcome goes into the probe and not into the SQL result.
void argProbe(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* p = static_cast<ArgProbe*>(sqlite3_user_data(ctx));
  host::ValueList out;
  base::error err;
  if (!p->conv(argv[0], out, err)) {
    EXPECT_TRUE(out.empty());  // a failing converter appends nothing
    p->got = std::unexpected(err);
  } else {
    // The other half of the converter contract: success leaves err empty and appends exactly one
    // value.
    EXPECT_FALSE(err);
    EXPECT_EQ(out.size(), 1u);
    // The list is local to this call, so its value is stored in the probe before the function
    // returns.
    p->got = out[0];
  }
  // The SQL result is NULL even when the converter failed. The statement therefore succeeds, and
  // the test reads the converter's own error from the probe.
  sqlite3_result_null(ctx);
}

// What the converter chosen for `param` gives for the SQL expression `sql`.
std::expected<Value, base::error> convertArg(const host::Type& param, const std::string& sql) {
  // Each call opens its own database, so the name probe can be registered again without meeting a
  // function left by an earlier case.
  Memory m;
  auto conv = sqlite::callbackArg(param);
  // A refused selection comes back in the same form as a failed conversion, so callers that must
  // tell the two apart call callbackArg directly.
  if (!conv) return std::unexpected(conv.error());
  ArgProbe probe{*conv, std::nullopt};
  // The engine keeps only the address of the local probe. No destroy callback is given, so the
  // probe stays owned by this function.
  sqlite3_create_function(m.db, "probe", 1, SQLITE_UTF8, &probe, &argProbe, nullptr, nullptr);
  // The expression is pasted into the statement as SQL, so a case can use any literal or a CAST,
  // and the engine decides the storage class that the converter sees.
  auto r = one(m.db, "SELECT probe(" + sql + ")");
  // A statement that failed, or never reached the function, gets its own error text. It cannot
  // then pass for an error that the converter reported.
  if (!r || !probe.got) return std::unexpected(base::New("probe did not run"));
  return *probe.got;
}

TEST(Callback, ArgumentConvertersInEngineCalls) {
  const std::string INTEGER = "argument must be an INTEGER";
  const std::string FLOAT = "argument must be a FLOAT";
  const std::string BLOB_OR_TEXT = "argument must be BLOB or TEXT";
  struct Case {
    const host::Type* param;
    std::string sql;
    // Empty means that the conversion must succeed.
    std::string error;
    // Runs only for rows without an error. Rows that expect one leave it null, and calling an
    // empty std::function would throw.
    std::function<void(const Value&)> check;
  };
  // Builds a checker for one expected value. The inner lambda captures want by value because it
  // runs long after this call has returned.
  auto isInt = [](std::int64_t want) {
    return [want](const Value& v) {
      ASSERT_TRUE(v.Is<std::int64_t>());
      EXPECT_EQ(v.Int(), want);
    };
  };
  auto isBool = [](bool want) {
    return [want](const Value& v) {
      ASSERT_TRUE(v.Is<bool>());
      EXPECT_EQ(v.Bool(), want);
    };
  };
  auto isText = [](const std::string& want) {
    return [want](const Value& v) {
      ASSERT_TRUE(v.Is<std::string>());
      EXPECT_EQ(v.Text(), want);
    };
  };
  // Also requires the value not to be absent, so an empty BLOB cannot pass as NULL. Comparing as
  // std::string counts every byte, including zeros.
  auto isBytes = [](const std::string& want) {
    return [want](const Value& v) {
      ASSERT_TRUE(v.Is<std::vector<std::uint8_t>>());
      EXPECT_FALSE(v.IsAbsent());
      EXPECT_EQ(std::string(v.Bytes().begin(), v.Bytes().end()), want);
    };
  };
  // The length is given because construction from the bare literal would stop at the zero byte and
  // leave just "a".
  const std::string aNulB("a\0b", 3);
  // The wrapped results keep the low bits of the integer. 300 as 8 unsigned bits is 300 - 256 =
  // 44, 200 as 8 signed bits is 200 - 256 = -56, and 2147483648 is 2^31, which becomes -2^31 in 32
  // signed bits.
  const Case cases[] = {
      // No coercion between numbers, text and NULL.
      {&TypeOf<std::int64_t>(), "2", "", isInt(2)},
      {&TypeOf<std::int64_t>(), "2.0", INTEGER, nullptr},
      {&TypeOf<std::int64_t>(), "'12'", INTEGER, nullptr},
      {&TypeOf<std::int64_t>(), "NULL", INTEGER, nullptr},
      {&TypeOf<double>(), "2", FLOAT, nullptr},
      {&TypeOf<double>(), "2.5", "",
       [](const Value& v) {
         ASSERT_TRUE(v.Is<double>());
         EXPECT_EQ(v.Float(), 2.5);
       }},
      // Booleans: any non-zero INTEGER is true.
      {&TypeOf<bool>(), "0", "", isBool(false)},
      {&TypeOf<bool>(), "1", "", isBool(true)},
      {&TypeOf<bool>(), "-7", "", isBool(true)},
      {&TypeOf<bool>(), "NULL", INTEGER, nullptr},
      {&TypeOf<bool>(), "1.0", INTEGER, nullptr},
      // Narrow integers wrap.
      {&TypeOf<std::uint8_t>(), "300", "", [](const Value& v) { EXPECT_EQ(v.As<std::uint8_t>(), 44); }},
      {&TypeOf<std::int8_t>(), "200", "", [](const Value& v) { EXPECT_EQ(v.As<std::int8_t>(), -56); }},
      {&TypeOf<std::int32_t>(), "2147483648", "",
       [](const Value& v) { EXPECT_EQ(v.As<std::int32_t>(), std::numeric_limits<std::int32_t>::min()); }},
      {&TypeOf<std::uint8_t>(), "-1", "", [](const Value& v) { EXPECT_EQ(v.As<std::uint8_t>(), 255); }},
      {&TypeOf<std::uint64_t>(), "-1", "",
       [](const Value& v) { EXPECT_EQ(v.As<std::uint64_t>(), 18446744073709551615ULL); }},
      {&TypeOf<host::Int>(), "-9223372036854775808", "",
       [](const Value& v) { EXPECT_EQ(v.As<host::Int>(), std::numeric_limits<std::int64_t>::min()); }},
      {&TypeOf<std::uint16_t>(), "2.0", INTEGER, nullptr},
      {&TypeOf<Level>(), "1", "", [](const Value& v) { EXPECT_EQ(v.As<Level>(), Level::Low); }},
      // float32: the nearest float, infinity beyond the range.
      {&TypeOf<float>(), "0.1", "",
       [](const Value& v) {
         ASSERT_TRUE(v.Is<float>());
         // This is the exact value of the float nearest to 0.1, widened to double. Comparing with
         // the double 0.1 would fail, since that is a different number.
         EXPECT_EQ(static_cast<double>(v.As<float>()), 0.100000001490116119384765625);
       }},
      {&TypeOf<float>(), "1e300", "", [](const Value& v) { EXPECT_EQ(v.As<float>(), INFINITY); }},
      {&TypeOf<float>(), "-1e300", "", [](const Value& v) { EXPECT_EQ(v.As<float>(), -INFINITY); }},
      {&TypeOf<float>(), "1", FLOAT, nullptr},
      // NUL bytes: TEXT is cut for text and any-value, whole for bytes; BLOB whole.
      {&TypeOf<std::string>(), "CAST(x'610062' AS TEXT)", "", isText("a")},
      {&TypeOf<host::Any>(), "CAST(x'610062' AS TEXT)", "", isText("a")},
      {&TypeOf<std::vector<std::uint8_t>>(), "CAST(x'610062' AS TEXT)", "", isBytes(aNulB)},
      {&TypeOf<std::string>(), "x'610062'", "", isText(aNulB)},
      {&TypeOf<std::vector<std::uint8_t>>(), "x'610062'", "", isBytes(aNulB)},
      // Empty TEXT and BLOB are values, not errors and not absent.
      {&TypeOf<std::string>(), "''", "", isText("")},
      {&TypeOf<std::string>(), "x''", "", isText("")},
      {&TypeOf<std::vector<std::uint8_t>>(), "''", "", isBytes("")},
      {&TypeOf<std::vector<std::uint8_t>>(), "x''", "", isBytes("")},
      {&TypeOf<host::Any>(), "x''", "", isBytes("")},
      // NULL: the absent byte sequence for an any-value, an error elsewhere.
      {&TypeOf<host::Any>(), "NULL", "",
       [](const Value& v) {
         // NULL and x'' give the same type here, so IsAbsent is what separates them.
         ASSERT_TRUE(v.Is<std::vector<std::uint8_t>>());
         EXPECT_TRUE(v.IsAbsent());
       }},
      {&TypeOf<std::string>(), "NULL", BLOB_OR_TEXT, nullptr},
      {&TypeOf<std::vector<std::uint8_t>>(), "NULL", BLOB_OR_TEXT, nullptr},
      {&TypeOf<std::string>(), "5", BLOB_OR_TEXT, nullptr},
      // The any-value takes each storage class as its natural host value.
      {&TypeOf<host::Any>(), "5", "", isInt(5)},
      {&TypeOf<host::Any>(), "2.5", "", [](const Value& v) { EXPECT_TRUE(v.Is<double>()); }},
      {&TypeOf<host::Any>(), "'héllo'", "", isText("héllo")},
      {&TypeOf<host::Any>(), "x'00ff'", "", isBytes(std::string("\0\xff", 2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param->name() + " <- " + c.sql);
    auto got = convertArg(*c.param, c.sql);
    if (!c.error.empty()) {
      EXPECT_FAILS_WITH(got, c.error);
    } else {
      ASSERT_OK(got);
      // An any-value parameter yields the argument's natural type and never its own, so the type
      // comparison is skipped and the row's checker tests the type instead.
      if (c.param->kind() != host::Kind::Interface) {
        EXPECT_EQ(&got->type(), c.param);
      }
      c.check(*got);
    }
  }
}

TEST(Callback, CastRefusesInconvertibleValues) {
  Memory m;
  // The cast is put together by hand: the text converter first, then a conversion to std::int64_t.
  // 'x' passes the first step as a std::string and fails in the second, so the error comes from
  // the cast.
  ArgProbe probe{sqlite::callbackArgCast{&sqlite::callbackArgString, &TypeOf<std::int64_t>()}, std::nullopt};
  sqlite3_create_function(m.db, "probe", 1, SQLITE_UTF8, &probe, &argProbe, nullptr, nullptr);
  // The statement is expected to succeed, because argProbe returns NULL whatever the converter
  // did. The failure is read from probe.got.
  ASSERT_TRUE(one(m.db, "SELECT probe('x')"));
  ASSERT_TRUE(probe.got);
  EXPECT_FAILS_WITH(*probe.got, "cannot convert std::string to std::int64_t");
}

// A raw SQL function emit() that sets its result with one result converter.
struct RetProbe {
  sqlite::callbackRetConverter conv;
  // Read at each call of the function, not at registration, so a test may replace it between
  // calls.
  Value v;
};

void retProbe(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* p = static_cast<RetProbe*>(sqlite3_user_data(ctx));
  // A converter reports failure by its return value and does not set the statement's error.
  // callbackError does that, which lets the tests read the message as the statement's.
  if (auto st = p->conv(ctx, p->v); !st) sqlite::callbackError(ctx, st.error());
}

std::expected<Cell, std::string> emit(sqlite::callbackRetConverter conv, Value v) {
  Memory m;
  // The probe is a local that outlives the one statement run here, so the pointer given to the
  // engine is valid during the call.
  RetProbe probe{conv, std::move(v)};
  sqlite3_create_function(m.db, "emit", 0, SQLITE_UTF8, &probe, &retProbe, nullptr, nullptr);
  return one(m.db, "SELECT emit()");
}

TEST(Callback, ResultConvertersInEngineCalls) {
  using sqlite::callbackRetInteger, sqlite::callbackRetFloat, sqlite::callbackRetBlob, sqlite::callbackRetText;
  struct Case {
    std::string name;
    sqlite::callbackRetConverter conv;
    Value v;
    int type;
    // The defaults are what the cell holds in fields that its storage class does not use. A row
    // can therefore name just the fields it cares about while the loop compares them all.
    std::int64_t i = 0;
    double d = 0;
    std::string bytes = {};
  };
  // The rows pin down the edges. The largest uint64 keeps its 64 bits and reads as -1, while the
  // largest uint32 fits and stays positive. Empty bytes become NULL but empty text stays TEXT. A
  // zero byte cuts text to "a" but leaves a BLOB whole.
  const Case cases[] = {
      {"true", &callbackRetInteger, Value::Of(true), SQLITE_INTEGER, 1},
      {"false", &callbackRetInteger, Value::Of(false), SQLITE_INTEGER, 0},
      {"uint64 max", &callbackRetInteger, Value::Of(std::uint64_t{18446744073709551615ULL}), SQLITE_INTEGER, -1},
      {"int8 -1", &callbackRetInteger, Value::Of(std::int8_t{-1}), SQLITE_INTEGER, -1},
      {"uint8 255", &callbackRetInteger, Value::Of(std::uint8_t{255}), SQLITE_INTEGER, 255},
      {"uint32 max", &callbackRetInteger, Value::Of(std::uint32_t{4294967295U}), SQLITE_INTEGER, 4294967295LL},
      {"int", &callbackRetInteger, Value::Of(host::Int(-3)), SQLITE_INTEGER, -3},
      {"float32 0.1", &callbackRetFloat, Value::Of(0.1f), SQLITE_FLOAT, 0, 0.100000001490116119384765625},
      {"float64", &callbackRetFloat, Value::Of(-2.5), SQLITE_FLOAT, 0, -2.5},
      {"empty bytes", &callbackRetBlob, Value::FromBytes({}), SQLITE_NULL},
      {"absent bytes", &callbackRetBlob, Value::AbsentBytes(), SQLITE_NULL},
      {"one byte", &callbackRetBlob, Value::FromBytes({0x41}), SQLITE_BLOB, 0, 0, "A"},
      {"bytes with NUL", &callbackRetBlob, Value::FromBytes({0x61, 0, 0x62}), SQLITE_BLOB, 0, 0,
       std::string("a\0b", 3)},
      {"text", &callbackRetText, Value::FromText("héllo"), SQLITE_TEXT, 0, 0, "héllo"},
      {"text with NUL", &callbackRetText, Value::FromText(std::string("a\0b", 3)), SQLITE_TEXT, 0, 0, "a"},
      {"empty text", &callbackRetText, Value::FromText(""), SQLITE_TEXT, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = emit(c.conv, c.v);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->i, c.i);
    EXPECT_EQ(got->d, c.d);
    EXPECT_EQ(got->bytes, c.bytes);
  }
}

TEST(Callback, ResultConvertersRefuseOtherKinds) {
  using sqlite::callbackRetInteger, sqlite::callbackRetFloat, sqlite::callbackRetBlob, sqlite::callbackRetText;
  // The converters are called here without going through callbackRet, so each must check the kind
  // of its value itself and name the type it was given.
  EXPECT_EQ(failure(emit(&callbackRetInteger, Value::FromText("x"))), "cannot convert std::string to INTEGER");
  // Even an integer that a double could hold exactly is refused. The result converters do not
  // change one numeric kind into another.
  EXPECT_EQ(failure(emit(&callbackRetFloat, Value::FromInt64(1))), "cannot convert std::int64_t to FLOAT");
  EXPECT_EQ(failure(emit(&callbackRetBlob, Value::FromText("x"))), "cannot convert std::string to BLOB");
  EXPECT_EQ(failure(emit(&callbackRetText, Value::FromBytes({1}))), "cannot convert std::vector<std::uint8_t> to TEXT");
}

TEST(Callback, BlobResultIsCopiedByTheEngine) {
  Memory m;
  RetProbe probe{&sqlite::callbackRetBlob, Value::FromBytes({1, 2, 3})};
  sqlite3_create_function(m.db, "emit", 0, SQLITE_UTF8, &probe, &retProbe, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(m.db, "SELECT emit()", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // Replaces the converter's source bytes while the row is still current. If the engine had kept a
  // pointer to the first three bytes, the reads below would no longer be sure to find 1, 2, 3.
  probe.v = Value::FromBytes({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  ASSERT_EQ(sqlite3_column_bytes(stmt, 0), 3);
  // The length is passed because a BLOB has no terminating zero.
  EXPECT_EQ(std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), 3), std::string("\1\2\3"));
  // Ends the statement before the connection goes away, and with it the column pointer read above.
  sqlite3_finalize(stmt);
}

TEST(Callback, ResultsBeyondTheEngineLimitAreItsTooBigError) {
  Memory m;
  // The limit belongs to this connection alone. Both values below are 101 bytes, one more than it
  // allows.
  sqlite3_limit(m.db, SQLITE_LIMIT_LENGTH, 100);
  RetProbe text{&sqlite::callbackRetText, Value::FromText(std::string(101, 'x'))};
  RetProbe blob{&sqlite::callbackRetBlob, Value::FromBytes(std::vector<std::uint8_t>(101, 1))};
  // Each function gets its own probe as user data, so the same retProbe can serve the text and the
  // BLOB case.
  sqlite3_create_function(m.db, "t", 0, SQLITE_UTF8, &text, &retProbe, nullptr, nullptr);
  sqlite3_create_function(m.db, "b", 0, SQLITE_UTF8, &blob, &retProbe, nullptr, nullptr);
  // The expected message is taken from the engine library, so the test does not depend on its
  // exact wording.
  EXPECT_EQ(failure(one(m.db, "SELECT t()")), sqlite3_errstr(SQLITE_TOOBIG));
  EXPECT_EQ(failure(one(m.db, "SELECT b()")), sqlite3_errstr(SQLITE_TOOBIG));
}

// ---------------------------------------------------------------------------
// Argument conversion

int countedCalls = 0;
// Counts before it converts, so a failed attempt counts too. The counter is shared by the whole
// file and must be set to zero before each statement that is measured.
bool countedInt64(sqlite3_value* v, host::ValueList& out, base::error& err) {
  ++countedCalls;
  return sqlite::callbackArgInt64(v, out, err);
}

struct ConvertProbe {
  std::vector<callbackArgConverter> fixed;
  // Empty means no variadic converter, which convertProbe passes on as a null pointer.
  std::optional<callbackArgConverter> variadic;
  base::Status st;
  std::size_t n = 0;
};

// Runs callbackConvertArgs on the real argument array and keeps its status and the number of
// values made. The SQL result is always NULL, so a conversion failure shows in st and not as a
// statement error.
void convertProbe(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* p = static_cast<ConvertProbe*>(sqlite3_user_data(ctx));
  host::ValueList out;
  p->st = sqlite::callbackConvertArgs({argv, static_cast<std::size_t>(argc)}, p->fixed,
                                      p->variadic ? &*p->variadic : nullptr, out);
  p->n = out.size();
  sqlite3_result_null(ctx);
}

TEST(Callback, ConvertArgsStopsAtTheFirstFailure) {
  Memory m;
  ConvertProbe probe{{&countedInt64, &countedInt64}, std::nullopt, {}, 0};
  // The argument count of -1 lets the engine pass any number of arguments. The check for too few
  // is then the one in callbackConvertArgs and not the engine's own.
  sqlite3_create_function(m.db, "conv", -1, SQLITE_UTF8, &probe, &convertProbe, nullptr, nullptr);

  countedCalls = 0;
  ASSERT_TRUE(one(m.db, "SELECT conv('x', 2)"));
  EXPECT_FAILS_WITH(probe.st, "argument must be an INTEGER");
  // One call means that 'x' was tried and the second argument was not, although 2 would have
  // converted.
  EXPECT_EQ(countedCalls, 1);

  // Too few values: no converter runs.
  countedCalls = 0;
  ASSERT_TRUE(one(m.db, "SELECT conv(1)"));
  EXPECT_FAILS_WITH(probe.st, "function requires at least 2 arguments");
  EXPECT_EQ(countedCalls, 0);

  // Extras without a variadic converter are ignored.
  ASSERT_TRUE(one(m.db, "SELECT conv(1, 2, 'x', 4)"));
  EXPECT_OK(probe.st);
  // Just the two fixed arguments produce values. The text among the extras causes no error because
  // no converter looks at it.
  EXPECT_EQ(probe.n, 2u);

  // A variadic converter takes every extra, and its first failure ends it.
  probe.variadic = &countedInt64;
  // The function need not be registered again, because convertProbe reads the probe afresh on each
  // call.
  ASSERT_TRUE(one(m.db, "SELECT conv(1, 2, 3, 4)"));
  EXPECT_OK(probe.st);
  EXPECT_EQ(probe.n, 4u);
  countedCalls = 0;
  ASSERT_TRUE(one(m.db, "SELECT conv(1, 2, 3, 'x', 5)"));
  EXPECT_FAILS_WITH(probe.st, "argument must be an INTEGER");
  // Two calls for the fixed arguments, one for 3 and one for 'x', which fails. The 5 after it is
  // never tried.
  EXPECT_EQ(countedCalls, 4);
}

// ---------------------------------------------------------------------------
// Scalar dispatch

TEST(Callback, ScalarDispatch) {
  Memory m;
  int calls = 0;
  // Returns its first argument plus the number of extras, so the result shows how many values
  // reached the variadic parameter.
  ASSERT_OK(m.conn->RegisterFunc(
      "first_var",
      [](std::int64_t a, host::Variadic<std::int64_t> rest) { return a + static_cast<std::int64_t>(rest.size()); },
      true));
  ASSERT_OK(m.conn->RegisterFunc(
      "two",
      [&calls](std::int64_t a, std::int64_t b) {
        ++calls;
        return a - b;
      },
      true));
  // Returns a value together with an error. An error that is set fails the statement with its
  // message, and an empty one lets the value through.
  ASSERT_OK(m.conn->RegisterFunc(
      "checked",
      [](std::int64_t a) {
        if (a < 0) return std::tuple<std::int64_t, base::error>(a, base::New("negative input"));
        return std::tuple<std::int64_t, base::error>(a * 2, base::error());
      },
      true));
  // The explicit length of 12 keeps the zero byte inside the message: 6 bytes, the zero, then 5
  // more. The statement's message ends at that zero.
  ASSERT_OK(m.conn->RegisterFunc(
      "nul_error",
      []() { return std::tuple<std::int64_t, base::error>(0, base::New(std::string("before\0after", 12))); }, true));
  ASSERT_OK(m.conn->RegisterFunc(
      "noargs",
      [&calls]() {
        ++calls;
        return std::string("called");
      },
      false));

  EXPECT_EQ(failure(one(m.db, "SELECT first_var()")), "function requires at least 1 arguments");
  // 10 plus three extras gives 13; the values of the extras do not matter.
  EXPECT_EQ(cell(one(m.db, "SELECT first_var(10, 1, 2, 3)")).i, 13);

  EXPECT_EQ(failure(one(m.db, "SELECT two(1.5, 'x')")), "argument must be an INTEGER");
  // Both arguments are wrong, and the function was not entered at all: arguments are converted
  // before the call is made.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(cell(one(m.db, "SELECT two(5, 3)")).i, 2);

  EXPECT_EQ(failure(one(m.db, "SELECT checked(-1)")), "negative input");
  EXPECT_EQ(cell(one(m.db, "SELECT checked(21)")).i, 42);
  EXPECT_EQ(failure(one(m.db, "SELECT nul_error()")), "before");

  // Back to zero, because the successful call of two above has already raised the shared counter.
  calls = 0;
  EXPECT_EQ(cell(one(m.db, "SELECT noargs()")).bytes, "called");
  EXPECT_EQ(calls, 1);
}

TEST(Callback, ByteSequencesOfAnyElementSpelling) {
  // A sequence whose element kind is the unsigned 8-bit integer is a byte
  // sequence, whatever its C++ element type: BLOB or TEXT in, BLOB out.
  Memory m;
  ASSERT_OK(m.conn->RegisterFunc(
      "rev",
      [](std::vector<std::byte> b) {
        std::reverse(b.begin(), b.end());
        return b;
      },
      true));
  // The integers arrive one by one through the variadic parameter. They are copied into a vector
  // so that the reversed bytes can be returned as a BLOB.
  ASSERT_OK(m.conn->RegisterFunc(
      "rev_var",
      [](host::Variadic<std::uint8_t> b) {
        std::vector<std::uint8_t> r(b.begin(), b.end());
        std::reverse(r.begin(), r.end());
        return r;
      },
      true));
  ASSERT_OK(m.conn->RegisterFunc(
      "tail",
      [](const std::vector<std::uint8_t>& b) {
        // The result has one byte fewer than the input, each of them 'z', so 'abc' gives "zz". The
        // size test keeps an empty input from wrapping the unsigned subtraction round to a huge
        // length.
        return std::vector<std::byte>(b.size() > 1 ? b.size() - 1 : 0, std::byte{0x7a});
      },
      true));
  struct Case {
    const char* sql;
    // Zero marks a row that expects an error. It is free for this use because the engine's storage
    // class codes start at 1.
    int type;
    std::string bytes;  // the BLOB, or the error
  };
  // The first expected value has an explicit length because its middle byte is zero. The rows with
  // an empty result expect NULL, since an empty byte sequence is not set as a BLOB.
  const Case cases[] = {
      {"SELECT rev(x'0100ff')", SQLITE_BLOB, std::string("\xff\x00\x01", 3)},
      {"SELECT rev('ab')", SQLITE_BLOB, "ba"},
      {"SELECT rev(x'')", SQLITE_NULL, ""},
      {"SELECT rev(1)", 0, "argument must be BLOB or TEXT"},
      {"SELECT tail('abc')", SQLITE_BLOB, "zz"},
      {"SELECT tail('a')", SQLITE_NULL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = one(m.db, c.sql);
    if (c.type == 0) {
      EXPECT_EQ(failure(got), c.bytes);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->bytes, c.bytes);
  }
  // host::Variadic<std::uint8_t> as the last parameter is variadic: integers.
  EXPECT_EQ(cell(one(m.db, "SELECT rev_var(1, 2, 255)")).bytes, "\xff\x02\x01");
}

TEST(Callback, ExceptionsBecomeTheStatementsError) {
  Memory m;
  // The return type is written out because the body only throws. Without it the lambda would
  // return void and the test would no longer cover a function with an integer result.
  ASSERT_OK(m.conn->RegisterFunc(
      "std_throw", []() -> std::int64_t { throw std::runtime_error("went wrong"); }, true));
  // An int carries no message to report, so the statement gets a fixed text.
  ASSERT_OK(m.conn->RegisterFunc(
      "odd_throw", []() -> std::int64_t { throw 42; }, true));
  ASSERT_OK(m.conn->RegisterFunc(
      "oom", []() -> std::int64_t { throw std::bad_alloc(); }, true));
  EXPECT_EQ(failure(one(m.db, "SELECT std_throw()")), "went wrong");
  EXPECT_EQ(failure(one(m.db, "SELECT odd_throw()")), "host function raised a non-standard exception");
  // std::bad_alloc is reported as the engine's out-of-memory error, not with the exception's own
  // text as std_throw is.
  EXPECT_EQ(failure(one(m.db, "SELECT oom()")), sqlite3_errstr(SQLITE_NOMEM));
  // The connection goes on.
  EXPECT_EQ(cell(one(m.db, "SELECT 1")).i, 1);
}

}  // namespace
