// Tests of host callable descriptions: kinds and names of C++ types, callable
// signatures, the error contract, method tables, dynamic values, dynamic
// calls and exact-type conversion.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <sqlbridge/base/error.hpp>
#include <sqlbridge/host/host.hpp>
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

// Heap t_allocs are counted, to show that these paths allocate nothing.
#include "tests/alloc_hooks.hpp"
using alloc_hooks::t_allocs;

namespace {

using host::Kind;
using host::TypeOf;
using host::Value;
using host::ValueList;

// Checks the host layer, which describes C++ types at run time and calls C++ functions with
// dynamically typed values. TypeOf yields the description of a type, Value pairs a value with such
// a description, and Call matches a ValueList against the callable's signature before it fills a
// result list. The small types that come first are samples: a record, enumerations, abstract
// classes, method receivers and errors. The tests build their own values and can run in any order;
// the allocation test compares the shared counter t_allocs before and after its loop.
struct Rec {
  int x = 0;
};

// The underlying type decides the kind, so this is described as Int16. The negative enumerator
// checks that the sign survives a round trip through Value.
enum class Color : std::int16_t { Red = 1, Blue = -2 };
// An enumeration over bool is described as Bool, not as an integer kind.
enum class Switch : bool { Off, On };

// Abstract, and therefore described as an interface even without a smart pointer around it. Only
// its description is used.
class Shape {
 public:
  virtual ~Shape() = default;
  virtual double area() const = 0;
};

// A concrete receiver: its methods are found through a raw, shared or unique pointer, but not on
// the record by value. Step is non-const and Done is const, so both forms are covered.
struct Counter {
  std::int64_t total = 0;
  void Step(std::int64_t x) { total += x; }
  std::int64_t Done() const { return total; }
};

// The abstract counterpart of Counter. Its table is expected to hold two methods, so the virtual
// destructor does not count as one.
class Summer {
 public:
  virtual ~Summer() = default;
  virtual void Step(std::int64_t x) = 0;
  virtual std::int64_t Done() = 0;
};

// With two overloads the name Step does not identify a single method, so the lookup is expected to
// find nothing.
struct Overloaded {
  void Step(std::int64_t) {}
  void Step(double) {}
};

// Serves as an error both by value and behind a shared_ptr; only the shared_ptr can be null.
class MyError final : public base::ErrorObject {
 public:
  std::string text() const override { return "my error"; }
};

// Not derived from ErrorObject: it meets the error contract through its conversion operator alone.
// A default-made one converts to a null error.
struct Convertible {
  base::error e;
  operator base::error() const { return e; }
};

// The reference signature: lambdas and std::function objects are compared with it, and the call
// tests invoke it.
std::int64_t add(std::int64_t a, std::int64_t b) { return a + b; }

TEST(Host, KindsAndNames) {
  // One row per kind (and per C++ spelling of a kind): names are the C++
  // spelling of the type.
  struct Case {
    // A pointer, because a type has one shared description and the rows refer to it.
    const host::Type* type;
    Kind kind;
    std::string name;
  };
  // The expected names are normalized: int appears as std::int32_t and long long as std::int64_t.
  // Function pointers and std::function both reduce to the bare signature, while smart pointers
  // keep their wrapper in the name.
  const Case cases[] = {
      {&TypeOf<void>(), Kind::Invalid, "void"},
      {&TypeOf<bool>(), Kind::Bool, "bool"},
      {&TypeOf<std::int8_t>(), Kind::Int8, "std::int8_t"},
      {&TypeOf<std::int16_t>(), Kind::Int16, "std::int16_t"},
      {&TypeOf<std::int32_t>(), Kind::Int32, "std::int32_t"},
      {&TypeOf<std::int64_t>(), Kind::Int64, "std::int64_t"},
      {&TypeOf<long long>(), Kind::Int64, "std::int64_t"},
      {&TypeOf<host::Int>(), Kind::Int, "sqlbridge::host::Int"},
      {&TypeOf<std::uint8_t>(), Kind::Uint8, "std::uint8_t"},
      {&TypeOf<std::uint16_t>(), Kind::Uint16, "std::uint16_t"},
      {&TypeOf<std::uint32_t>(), Kind::Uint32, "std::uint32_t"},
      {&TypeOf<std::uint64_t>(), Kind::Uint64, "std::uint64_t"},
      {&TypeOf<host::Uint>(), Kind::Uint, "sqlbridge::host::Uint"},
      {&TypeOf<host::Uintptr>(), Kind::Uintptr, "sqlbridge::host::Uintptr"},
      {&TypeOf<std::byte>(), Kind::Uint8, "std::byte"},
      {&TypeOf<Color>(), Kind::Int16, "(anonymous namespace)::Color"},
      {&TypeOf<Switch>(), Kind::Bool, "(anonymous namespace)::Switch"},
      {&TypeOf<float>(), Kind::Float32, "float"},
      {&TypeOf<double>(), Kind::Float64, "double"},
      {&TypeOf<std::complex<float>>(), Kind::Complex64, "std::complex<float>"},
      {&TypeOf<std::complex<double>>(), Kind::Complex128, "std::complex<double>"},
      {&TypeOf<std::string>(), Kind::String, "std::string"},
      {&TypeOf<std::vector<std::string>>(), Kind::Slice, "std::vector<std::string>"},
      {&TypeOf<std::vector<std::uint8_t>>(), Kind::Slice, "std::vector<std::uint8_t>"},
      {&TypeOf<std::vector<std::byte>>(), Kind::Slice, "std::vector<std::byte>"},
      {&TypeOf<host::Variadic<double>>(), Kind::Slice, "sqlbridge::host::Variadic<double>"},
      {&TypeOf<std::array<int, 3>>(), Kind::Array, "std::array<std::int32_t, 3>"},
      {&TypeOf<host::Any>(), Kind::Interface, "sqlbridge::host::Any"},
      {&TypeOf<base::error>(), Kind::Interface, "sqlbridge::base::error"},
      {&TypeOf<Shape>(), Kind::Interface, "(anonymous namespace)::Shape"},
      {&TypeOf<std::shared_ptr<Summer>>(), Kind::Interface, "std::shared_ptr<(anonymous namespace)::Summer>"},
      {&TypeOf<std::int8_t*>(), Kind::Pointer, "std::int8_t*"},
      {&TypeOf<const std::string*>(), Kind::Pointer, "const std::string*"},
      {&TypeOf<Rec*>(), Kind::Pointer, "(anonymous namespace)::Rec*"},
      {&TypeOf<std::shared_ptr<Rec>>(), Kind::Pointer, "std::shared_ptr<(anonymous namespace)::Rec>"},
      {&TypeOf<std::unique_ptr<Counter>>(), Kind::Pointer, "std::unique_ptr<(anonymous namespace)::Counter>"},
      {&TypeOf<Rec>(), Kind::Struct, "(anonymous namespace)::Rec"},
      {&TypeOf<std::int64_t (*)(std::int64_t)>(), Kind::Func, "std::int64_t(std::int64_t)"},
      {&TypeOf<std::function<void()>>(), Kind::Func, "void()"},
      {&TypeOf<std::tuple<double, base::error> (*)(bool, host::Variadic<double>)>(), Kind::Func,
       "std::tuple<double, sqlbridge::base::error>(bool, sqlbridge::host::Variadic<double>)"},
      {&TypeOf<host::Chan<int>>(), Kind::Chan, "sqlbridge::host::Chan<std::int32_t>"},
      {&TypeOf<std::map<std::string, std::int64_t>>(), Kind::Map, "std::map<std::string, std::int64_t>"},
      {&TypeOf<std::unordered_map<int, double>>(), Kind::Map, "std::unordered_map<std::int32_t, double>"},
      {&TypeOf<void*>(), Kind::UnsafePointer, "void*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type->kind(), c.kind);
    EXPECT_EQ(c.type->name(), c.name);
  }
  EXPECT_TRUE(TypeOf<std::vector<std::uint8_t>>().IsBytes());
  // Same width as a byte, but a signed element does not make a byte sequence.
  EXPECT_FALSE(TypeOf<std::vector<std::int8_t>>().IsBytes());
  EXPECT_EQ(TypeOf<std::vector<std::string>>().Elem(), &TypeOf<std::string>());
  EXPECT_EQ((TypeOf<std::array<int, 3>>().Len()), 3u);
  // Any is of kind Interface yet has no methods, which sets it apart from base::error and Shape
  // below.
  EXPECT_EQ(TypeOf<host::Any>().NumMethod(), 0);
  // A lower bound, so the error type can gain methods without breaking this test.
  EXPECT_GE(TypeOf<base::error>().NumMethod(), 1);
  EXPECT_GE(TypeOf<Shape>().NumMethod(), 1);
}

// Compares addresses, not names: the other tests also use the address of a description as the
// identity of its type.
TEST(Host, OneDescriptionPerType) {
  // cv-qualifiers and references drop; integer types map to the fixed width.
  EXPECT_EQ(&TypeOf<const std::string&>(), &TypeOf<std::string>());
  // Not trivially true: where std::int64_t is long, long long is a different C++ type of the same
  // width.
  EXPECT_EQ(&TypeOf<long long>(), &TypeOf<std::int64_t>());
  EXPECT_EQ(&TypeOf<unsigned long long>(), &TypeOf<std::uint64_t>());
  EXPECT_EQ(&TypeOf<unsigned char>(), &TypeOf<std::uint8_t>());
  // The platform word and the pointer-sized integer are distinct from int64.
  EXPECT_NE(&TypeOf<host::Int>(), &TypeOf<std::int64_t>());
  // On a 64-bit platform both sides are 64 bits wide, so width alone must not merge them.
  EXPECT_NE(&TypeOf<host::Uintptr>(), &TypeOf<std::uint64_t>());
  // A signature has one description, however the callable is spelled.
  auto lambda = [](std::int64_t a, std::int64_t b) { return a * b; };
  std::function<std::int64_t(std::int64_t, std::int64_t)> fn = lambda;
  // A closure type has no signature of its own spelling; it is described by its call operator and
  // so meets the plain function pointer here.
  EXPECT_EQ(&TypeOf<decltype(lambda)>(), &TypeOf<decltype(&add)>());
  EXPECT_EQ(&TypeOf<decltype(fn)>(), &TypeOf<decltype(&add)>());
  EXPECT_EQ(&Value::Of(add).type(), &TypeOf<decltype(&add)>());
}

TEST(Host, CallableSignatures) {
  using Fixed = std::int64_t (*)(std::int64_t, const std::string&);
  const host::Type& fixed = TypeOf<Fixed>();
  EXPECT_EQ(fixed.NumIn(), 2);
  // The parameter is declared as const std::string&, yet it is described as plain std::string.
  EXPECT_EQ(&fixed.In(1), &TypeOf<std::string>());
  EXPECT_EQ(fixed.NumOut(), 1);
  EXPECT_FALSE(fixed.IsVariadic());

  using Variadic = std::tuple<double, base::error> (*)(bool, host::Variadic<double>);
  const host::Type& var = TypeOf<Variadic>();
  EXPECT_TRUE(var.IsVariadic());
  // The variadic tail counts as one parameter, however many values a call passes for it.
  EXPECT_EQ(var.NumIn(), 2);
  EXPECT_EQ(var.In(1).kind(), Kind::Slice);
  EXPECT_EQ(var.In(1).Elem(), &TypeOf<double>());
  // A tuple result is split into its members: double is result 0 and base::error is result 1.
  EXPECT_EQ(var.NumOut(), 2);
  EXPECT_EQ(var.name(), "std::tuple<double, sqlbridge::base::error>(bool, sqlbridge::host::Variadic<double>)");

  // A std::vector parameter is a sequence, not a variadic one.
  EXPECT_FALSE(TypeOf<void (*)(std::vector<double>)>().IsVariadic());
  // A void return means zero results, not one result of kind Invalid.
  EXPECT_EQ(TypeOf<void (*)()>().NumOut(), 0);
  EXPECT_EQ(TypeOf<void (*)()>().name(), "void()");
  // Members of equal type are counted separately and not merged.
  EXPECT_EQ((TypeOf<std::tuple<int, int, int> (*)()>().NumOut()), 3);
}

TEST(Host, ErrorContract) {
  // Four spellings meet the contract: the error handle, a shared pointer to an error object, the
  // object itself and a type that converts to the handle.
  EXPECT_TRUE(TypeOf<base::error>().IsError());
  EXPECT_TRUE(TypeOf<std::shared_ptr<MyError>>().IsError());
  EXPECT_TRUE(TypeOf<MyError>().IsError());
  EXPECT_TRUE(TypeOf<Convertible>().IsError());
  EXPECT_FALSE(TypeOf<std::int64_t>().IsError());
  EXPECT_FALSE(TypeOf<std::string>().IsError());
  // An Any may hold an error, but its static type is not one.
  EXPECT_FALSE(TypeOf<host::Any>().IsError());

  // Null tests and the error carried, for each spelling.
  EXPECT_TRUE(Value::Of(base::error()).IsNil());
  EXPECT_FALSE(Value::Of(base::New("boom")).IsNil());
  EXPECT_EQ(Value::Of(base::New("boom")).Error().text(), "boom");
  // An empty shared_ptr counts as no error, just as a default base::error does.
  EXPECT_TRUE(Value::Of(std::shared_ptr<MyError>()).IsNil());
  EXPECT_EQ(Value::Of(std::make_shared<MyError>()).Error().text(), "my error");
  EXPECT_EQ(Value::Of(MyError()).Error().text(), "my error");
  // The object exists, but the null test looks at what it converts to, and here that is a null
  // error.
  EXPECT_TRUE(Value::Of(Convertible{}).IsNil());
  EXPECT_EQ(Value::Of(Convertible{base::New("converted")}).Error().text(), "converted");
}

TEST(Host, MethodTables) {
  // Through a pointer, the receiver is parameter 0.
  for (const host::Type* t :
       {&TypeOf<Counter*>(), &TypeOf<std::shared_ptr<Counter>>(), &TypeOf<std::unique_ptr<Counter>>()}) {
    SCOPED_TRACE(t->name());
    // A null result means that the type offers no method of that name.
    const host::Method* step = t->MethodByName("Step");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->type().NumIn(), 2);
    // The receiver has the very pointer type the table was taken from. Step therefore has two
    // inputs, the receiver and x, and Done has one.
    EXPECT_EQ(&step->type().In(0), t);
    EXPECT_EQ(&step->type().In(1), &TypeOf<std::int64_t>());
    EXPECT_EQ(step->type().NumOut(), 0);
    const host::Method* done = t->MethodByName("Done");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->type().NumIn(), 1);
    EXPECT_EQ(done->type().NumOut(), 1);
    EXPECT_EQ(t->MethodByName("Other"), nullptr);
  }
  // Through an interface handle, only the method's own parameters.
  const host::Method* step = TypeOf<std::shared_ptr<Summer>>().MethodByName("Step");
  ASSERT_NE(step, nullptr);
  // One input here against two for Counter, so code that matches arguments to In() must know which
  // form of receiver it has.
  EXPECT_EQ(step->type().NumIn(), 1);
  EXPECT_EQ(TypeOf<std::shared_ptr<Summer>>().NumMethod(), 2);
  // Records by value, types without the methods and overloaded names have none.
  EXPECT_EQ(TypeOf<Counter>().MethodByName("Step"), nullptr);
  EXPECT_EQ(TypeOf<Rec*>().MethodByName("Step"), nullptr);
  EXPECT_EQ(TypeOf<Overloaded*>().MethodByName("Step"), nullptr);
}

// Convertibility is a question about types, not values: std::int64_t to std::uint8_t is allowed
// although 300 would not fit. What happens to such values is tested in ConversionToExactTypes.
TEST(Host, Convertibility) {
  EXPECT_TRUE(TypeOf<std::int64_t>().ConvertibleTo(TypeOf<std::uint8_t>()));
  EXPECT_TRUE(TypeOf<std::int64_t>().ConvertibleTo(TypeOf<host::Int>()));
  // An enumeration is a valid target because its kind is an integer one.
  EXPECT_TRUE(TypeOf<std::int64_t>().ConvertibleTo(TypeOf<Color>()));
  EXPECT_TRUE(TypeOf<double>().ConvertibleTo(TypeOf<float>()));
  EXPECT_TRUE(TypeOf<std::string>().ConvertibleTo(TypeOf<std::vector<std::uint8_t>>()));
  EXPECT_TRUE(TypeOf<Rec>().ConvertibleTo(TypeOf<Rec>()));
  EXPECT_FALSE(TypeOf<std::string>().ConvertibleTo(TypeOf<std::int64_t>()));
  // A record converts to its own type but not to a pointer to it.
  EXPECT_FALSE(TypeOf<Rec>().ConvertibleTo(TypeOf<Rec*>()));
  // Although bool is used like a number in C++, integers do not convert to it here.
  EXPECT_FALSE(TypeOf<std::int64_t>().ConvertibleTo(TypeOf<bool>()));
}

TEST(Host, ValuesHoldHostValues) {
  // A default Value holds nothing at all, which differs from holding a null pointer or an absent
  // byte sequence.
  EXPECT_FALSE(Value().Valid());
  Value i = Value::FromInt64(-5);
  EXPECT_TRUE(i.Is<std::int64_t>());
  EXPECT_EQ(i.Int(), -5);
  // Int() reads through the integer kind, while As names the exact C++ type.
  EXPECT_EQ(i.As<std::int64_t>(), -5);
  EXPECT_EQ(Value::FromFloat64(2.5).Float(), 2.5);
  EXPECT_TRUE(Value::FromBool(true).Bool());
  EXPECT_EQ(Value::FromText("a").Text(), "a");
  EXPECT_EQ(Value::Of(Color::Blue).As<Color>(), Color::Blue);
  EXPECT_EQ(Value::Of(std::complex<float>(1.5f, -2)).As<std::complex<float>>(), std::complex<float>(1.5f, -2));
  EXPECT_EQ(Value::Of(host::Int(7)).As<host::Int>(), 7);

  // Absent and empty byte sequences differ; both hold no bytes.
  Value absent = Value::AbsentBytes();
  Value empty = Value::FromBytes({});
  EXPECT_TRUE(absent.IsAbsent());
  EXPECT_FALSE(empty.IsAbsent());
  // Absence does not change the type: both values are std::vector<std::uint8_t>, so code that
  // needs the difference has to ask IsAbsent().
  EXPECT_TRUE(absent.Is<std::vector<std::uint8_t>>());
  EXPECT_TRUE(absent.Bytes().empty());

  // Copies and moves keep the content; objects are shared, not copied.
  auto rec = std::make_shared<Rec>();
  Value r = Value::Of(rec);
  Value r2 = r;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
  EXPECT_EQ(r2.Pointer(), rec.get());
  // The three owners are rec, r and r2: copying a Value shares the object and adds a reference.
  EXPECT_EQ(rec.use_count(), 3);
  // 100 characters exceed the inline buffer of common std::string implementations, so the move has
  // heap storage to hand over.
  Value t = Value::FromText(std::string(100, 'x'));
  Value t2 = std::move(t);
  EXPECT_EQ(t2.Text().size(), 100u);
  // Replaces text with an integer, so the assignment has to dispose of the old content and change
  // the type as well.
  t2 = Value::FromInt64(1);
  EXPECT_EQ(t2.Int(), 1);

  // Null tests of states and callables.
  EXPECT_TRUE(Value::Of(static_cast<Rec*>(nullptr)).IsNil());
  // A unique_ptr cannot be copied, yet a Value can hold one; the null test looks at the pointer
  // inside.
  EXPECT_TRUE(Value::Of(std::unique_ptr<Counter>()).IsNil());
  EXPECT_TRUE(Value::Of(std::function<void()>()).IsNil());
  EXPECT_TRUE(Value::Of(static_cast<void (*)()>(nullptr)).IsNil());
  EXPECT_FALSE(Value::Of(add).IsNil());
  // Zero is an ordinary value and must not be taken for null.
  EXPECT_FALSE(Value::FromInt64(0).IsNil());
}

TEST(Host, DynamicCall) {
  Value f = Value::Of(add);
  ValueList args;
  args.push_back(Value::FromInt64(2));
  args.push_back(Value::FromInt64(40));
  ValueList out;
  // Call reports success or an error through its return value and puts the function's results into
  // the second list.
  ASSERT_OK(f.Call(args, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Int(), 42);

  // Parameters by value, const reference and reference; two results.
  Value g = Value::Of([](std::string s, const std::string& t, std::string& u) {
    // The third parameter is a non-const reference, which cannot bind to a temporary, so Call has
    // to supply an lvalue for it. The arguments "a", "b" and "c" join to "abc".
    return std::tuple<std::string, base::error>(s + t + u, base::error());
  });
  ValueList sargs;
  sargs.push_back(Value::FromText("a"));
  sargs.push_back(Value::FromText("b"));
  sargs.push_back(Value::FromText("c"));
  ValueList sout;
  ASSERT_OK(g.Call(sargs, sout));
  ASSERT_EQ(sout.size(), 2u);
  EXPECT_EQ(sout[0].Text(), "abc");
  // A null error still takes its place in the list, so a caller finds it at index 1 whether or not
  // the function failed.
  EXPECT_TRUE(sout[1].Is<base::error>());
  EXPECT_TRUE(sout[1].IsNil());

  // No results.
  int called = 0;
  // Captures a local by reference, so the count proves that the stored closure ran and ran once.
  Value h = Value::Of([&called] { ++called; });
  ValueList none;
  ASSERT_OK(h.Call({}, none));
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(none.empty());
}

TEST(Host, DynamicCallGathersVariadicExtras) {
  Value f = Value::Of([](std::int64_t first, host::Variadic<std::int64_t> rest) {
    // Packs both inputs into one number: with first = 7 and five extras of 1, x becomes 7005. The
    // second result gives the length of the tail separately.
    std::int64_t x = first * 1000;
    for (std::int64_t r : rest) x += r;
    return std::tuple<std::int64_t, std::int64_t>(x, static_cast<std::int64_t>(rest.size()));
  });
  // Zero extras must produce an empty tail and not a count mismatch; 20 checks a tail far longer
  // than the fixed part.
  for (std::size_t extras : {0u, 1u, 5u, 20u}) {
    SCOPED_TRACE(extras);
    ValueList args;
    args.push_back(Value::FromInt64(7));
    for (std::size_t i = 0; i < extras; ++i) args.push_back(Value::FromInt64(1));
    ValueList out;
    ASSERT_OK(f.Call(args, out));
    EXPECT_EQ(out[0].Int(), 7000 + static_cast<std::int64_t>(extras));
    EXPECT_EQ(out[1].Int(), static_cast<std::int64_t>(extras));
  }
}

TEST(Host, DynamicCallRefusesMismatches) {
  Value f = Value::Of(add);
  ValueList out;
  ValueList one;
  one.push_back(Value::FromInt64(1));
  // The message gives the full signature and the number of arguments received.
  EXPECT_FAILS_WITH(f.Call(one, out), "host: std::int64_t(std::int64_t, std::int64_t) called with 1 arguments");
  ValueList wrong;
  wrong.push_back(Value::FromInt64(1));
  // 1.0 would fit an integer exactly, but a call does not convert its arguments: the types must
  // match.
  wrong.push_back(Value::FromFloat64(1));
  EXPECT_FAILS_WITH(f.Call(wrong, out),
                    "host: argument 1 of std::int64_t(std::int64_t, std::int64_t) is of type double");
  // Both refused calls leave the result list empty.
  EXPECT_TRUE(out.empty());
  // Three ways to have nothing to call, each with its own message: a value of another kind, an
  // empty Value and a callable type that holds a null function.
  EXPECT_FAILS_WITH(Value::FromInt64(3).Call({}, out), "host: call of a non-callable value of type std::int64_t");
  EXPECT_FAILS_WITH(Value().Call({}, out), "host: call of a value that holds nothing");
  EXPECT_FAILS_WITH(Value::Of(std::function<void()>()).Call({}, out), "host: call of a null callable of type void()");
}

TEST(Host, AnyParameterTakesEveryValue) {
  // Returns the name of the type found inside the Any, which shows what the parameter received.
  Value f = Value::Of([](host::Any a) { return std::string(a.value().Valid() ? a.value().type().name() : ""); });
  // The last value is itself an Any. It is passed on as it is, not wrapped in a second one, so the
  // function sees an Any that holds nothing.
  for (const Value& v : {Value::FromInt64(1), Value::FromText("x"), Value::AbsentBytes(), Value::Of(host::Any())}) {
    ValueList args;
    args.push_back(v);
    ValueList out;
    ASSERT_OK(f.Call(args, out));
    EXPECT_EQ(out[0].Text(), v.Is<host::Any>() ? "" : v.type().name());
  }
}

// A thrown exception is not turned into an error result: it leaves Call itself, so callers of Call
// must be ready for both.
TEST(Host, ExceptionsPassThroughDynamicCalls) {
  Value f = Value::Of([]() -> std::int64_t { throw std::runtime_error("inside"); });
  ValueList out;
  EXPECT_THROW((void)f.Call({}, out), std::runtime_error);
}

TEST(Host, MethodsBoundToStates) {
  auto counter = std::make_unique<Counter>();
  // Taken before ownership moves into the Value, so the test can look at the state behind it.
  Counter* raw = counter.get();
  Value state = Value::Of(std::move(counter));
  // Binding supplies the receiver, so the argument list holds x alone although the method's type
  // has two inputs.
  host::BoundMethod step = state.MethodByName("Step");
  ASSERT_TRUE(step);
  ValueList args;
  args.push_back(Value::FromInt64(5));
  ValueList out;
  ASSERT_OK(step.Call(args, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(raw->total, 5);
  // The same list serves both calls: Step returns nothing and leaves it empty, so the total ends
  // up at index 0.
  ASSERT_OK(state.MethodByName("Done").Call({}, out));
  EXPECT_EQ(out[0].Int(), 5);
  // An unknown name gives a BoundMethod that tests false, so a caller can check it before calling.
  EXPECT_FALSE(state.MethodByName("Nope"));

  // An interface handle dispatches virtually.
  struct Impl : Summer {
    std::int64_t n = 0;
    void Step(std::int64_t x) override { n += x; }
    std::int64_t Done() override { return n; }
  };
  // Stored as shared_ptr<Summer>, so the description knows only the base class. The total of 5 can
  // come only from the overrides in Impl.
  Value iface = Value::Of(std::shared_ptr<Summer>(std::make_shared<Impl>()));
  ASSERT_OK(iface.MethodByName("Step").Call(args, out));
  ValueList done;
  ASSERT_OK(iface.MethodByName("Done").Call({}, done));
  EXPECT_EQ(done[0].Int(), 5);

  Value nil = Value::Of(std::shared_ptr<Counter>());
  // Looking up a method on a null state is allowed; the call then returns an error instead of
  // running Done without an object.
  EXPECT_FALSE(nil.MethodByName("Done").Call({}, out).has_value());
}

TEST(Host, ConversionToExactTypes) {
  struct Case {
    std::int64_t in;
    const host::Type* to;
    // Only the column that fits the target's signedness is compared; the other one is a 0 filler.
    std::int64_t asSigned;
    std::uint64_t asUnsigned;
  };
  // Integers wrap to the target width: 300 - 256 = 44, 200 - 256 = -56 and 70000 - 65536 = 4464. A
  // negative input wraps upward for unsigned targets, so -1 becomes the largest value.
  const Case cases[] = {
      {300, &TypeOf<std::uint8_t>(), 0, 44},
      {200, &TypeOf<std::int8_t>(), -56, 0},
      {2147483648, &TypeOf<std::int32_t>(), -2147483648LL, 0},
      {-1, &TypeOf<std::uint8_t>(), 0, 255},
      {-1, &TypeOf<std::uint64_t>(), 0, 18446744073709551615ULL},
      {-1, &TypeOf<std::uint32_t>(), 0, 4294967295ULL},
      {70000, &TypeOf<std::int16_t>(), 4464, 0},
      {std::numeric_limits<std::int64_t>::min(), &TypeOf<host::Int>(), std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + c.to->name());
    Value v = Value::FromInt64(c.in).Convert(*c.to);
    // The result must have exactly the requested type, not just a type that can hold the number.
    ASSERT_EQ(&v.type(), c.to);
    // Int() and Uint() read different kinds, so the accessor follows the target.
    if (host::IsSignedInt(c.to->kind())) {
      EXPECT_EQ(v.Int(), c.asSigned);
    } else {
      EXPECT_EQ(v.Uint(), c.asUnsigned);
    }
  }
  EXPECT_EQ(Value::FromInt64(300).Convert(TypeOf<std::uint8_t>()).As<std::uint8_t>(), 44);

  const host::Type& f32 = TypeOf<float>();
  EXPECT_EQ(Value::FromFloat64(0.1).Convert(f32).As<float>(), 0.1f);
  // Widening the float back to double exposes the rounding: this is the exact value of the float
  // nearest to 0.1.
  EXPECT_EQ(static_cast<double>(Value::FromFloat64(0.1).Convert(f32).As<float>()), 0.100000001490116119384765625);
  // A double beyond the float range becomes an infinity of the same sign; it is not clamped to the
  // largest float.
  EXPECT_EQ(Value::FromFloat64(1e300).Convert(f32).As<float>(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(Value::FromFloat64(-1e300).Convert(f32).As<float>(), -std::numeric_limits<float>::infinity());
  // The literal lies slightly above the largest float, but near enough to round down to it instead
  // of overflowing.
  EXPECT_EQ(Value::FromFloat64(3.4028235e38).Convert(f32).As<float>(), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(Value::FromFloat64(std::nan("")).Convert(f32).As<float>()));
  EXPECT_EQ(Value::Of(0.1f).Convert(TypeOf<double>()).Float(), 0.100000001490116119384765625);

  // Floats to integers truncate and saturate; NaN gives 0.
  EXPECT_EQ(Value::FromFloat64(-2.9).Convert(TypeOf<std::int64_t>()).Int(), -2);
  // Saturates at the largest integer, whereas integers that are too wide wrap around.
  EXPECT_EQ(Value::FromFloat64(1e30).Convert(TypeOf<std::int64_t>()).Int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Value::FromFloat64(std::nan("")).Convert(TypeOf<std::int32_t>()).Int(), 0);

  // The explicit length keeps the zero byte inside the string; all three bytes must arrive.
  EXPECT_EQ(Value::FromText(std::string("a\0b", 3)).Convert(TypeOf<std::vector<std::uint8_t>>()).Bytes().size(), 3u);
  // Text is not parsed as a number. A conversion that is not possible returns an empty Value, so
  // callers must test Valid().
  EXPECT_FALSE(Value::FromText("a").Convert(TypeOf<std::int64_t>()).Valid());
}

TEST(Host, ByteSequencesOfEverySpellingConvert) {
  // Text and byte sequences convert to each other whatever the C++ type of
  // the sequence, and convertibility and conversion agree.
  const std::string want("\x01\x00\xff", 3);
  using host::Variadic;
  // One row per C++ type that can hold bytes. The shared content includes a zero byte, which would
  // cut a C string short, and 0xff, which would show a mistake with signed characters.
  struct Spelling {
    const char* name;
    const host::Type* type;
    Value value;                          // `want` in this spelling
    // A plain function pointer is enough because the lambdas below capture nothing.
    std::string (*read)(const Value& v);  // its content back as text
  };
  const Spelling spellings[] = {
      {"std::string", &TypeOf<std::string>(), Value::FromText(want),
       [](const Value& v) { return v.As<std::string>(); }},
      {"std::vector<std::uint8_t>", &TypeOf<std::vector<std::uint8_t>>(),
       Value::FromBytes(std::vector<std::uint8_t>(want.begin(), want.end())),
       [](const Value& v) {
         auto b = v.As<std::vector<std::uint8_t>>();
         return std::string(b.begin(), b.end());
       }},
      {"std::vector<std::byte>", &TypeOf<std::vector<std::byte>>(),
       Value::Of(std::vector<std::byte>{std::byte{1}, std::byte{0}, std::byte{0xff}}),
       [](const Value& v) {
         std::string s;
         for (std::byte b : v.As<std::vector<std::byte>>()) s += static_cast<char>(b);
         return s;
       }},
      {"host::Variadic<std::uint8_t>", &TypeOf<Variadic<std::uint8_t>>(), Value::Of(Variadic<std::uint8_t>{1, 0, 0xff}),
       [](const Value& v) {
         std::string s;
         for (std::uint8_t b : v.As<Variadic<std::uint8_t>>()) s += static_cast<char>(b);
         return s;
       }},
  };
  // Runs 4 x 4 = 16 pairs, including each spelling to itself.
  for (const Spelling& from : spellings) {
    for (const Spelling& to : spellings) {
      SCOPED_TRACE(std::string(from.name) + " to " + to.name);
      // Asks the type first and converts afterwards, so a disagreement between ConvertibleTo and
      // Convert fails the test.
      ASSERT_TRUE(from.value.type().ConvertibleTo(*to.type));
      Value got = from.value.Convert(*to.type);
      ASSERT_TRUE(got.Valid());
      EXPECT_EQ(&got.type(), to.type);
      EXPECT_EQ(to.read(got), want);
    }
  }
  // Signed 8-bit elements are not bytes, so equal element size does not make the sequences
  // convertible.
  EXPECT_FALSE(TypeOf<std::vector<std::byte>>().ConvertibleTo(TypeOf<std::vector<std::int8_t>>()));
}

TEST(Host, IntegerCallsAllocateNothing) {
  Value f = Value::Of(add);
  Value v = Value::Of([](host::Variadic<std::int64_t> xs) {
    std::int64_t r = 0;
    for (std::int64_t x : xs) r ^= x;
    return r;
  });
  (void)TypeOf<std::int64_t>();
  // Read after both callables and the type description exist, so what their setup may allocate is
  // left out of the count.
  const long before = t_allocs;
  std::int64_t sum = 0;
  for (int round = 0; round < 100; ++round) {
    ValueList args;
    args.push_back(Value::FromInt64(round));
    args.push_back(Value::FromInt64(1));
    ValueList out;
    // A refused call adds nothing to the sum, so the check of the total also reveals calls that
    // failed.
    if (f.Call(args, out)) sum += out[0].Int();
    ValueList five;
    // Five values go through the variadic path, so gathering the tail must also manage without the
    // heap.
    for (int i = 0; i < 5; ++i) five.push_back(Value::FromInt64(i));
    ValueList out2;
    if (v.Call(five, out2)) sum += out2[0].Int();
    (void)Value::FromInt64(round).Convert(TypeOf<std::uint8_t>());
  }
  EXPECT_EQ(t_allocs - before, 0);
  // The rounds 0 to 99 add up to 4950, the constant second argument adds 100, and 0 ^ 1 ^ 2 ^ 3 ^
  // 4 = 4 adds 400 over 100 rounds: 5450 in total.
  EXPECT_EQ(sum, 4950 + 100 + 100 * (0 ^ 1 ^ 2 ^ 3 ^ 4));
}

TEST(Host, SmallVectorGrowsPastItsInlineSpace) {
  // Room for two elements inline, so the third push_back has to move the content to the heap.
  host::SmallVector<std::string, 2> v;
  for (int i = 0; i < 10; ++i) v.push_back(std::to_string(i));
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(v[9], "9");
  host::SmallVector<std::string, 2> moved = std::move(v);
  EXPECT_EQ(moved.size(), 10u);
  EXPECT_TRUE(v.empty());  // NOLINT(bugprone-use-after-move): a moved-from vector is left empty
  // A copy must own its elements separately from `moved`.
  host::SmallVector<std::string, 2> copy = moved;
  EXPECT_EQ(copy[0], "0");
  host::SmallVector<std::string, 2> small;
  small.push_back("x");
  // One element still fits inline, so this move cannot just hand over a heap block: the string
  // itself has to be moved.
  host::SmallVector<std::string, 2> small2 = std::move(small);
  EXPECT_EQ(small2[0], "x");
}

TEST(Host, SmallVectorAppendsOneOfItsOwnElementsWhileGrowing) {
  using Vec = host::SmallVector<std::string, 2>;
  // Longer than the inline capacity of std::string, so a dangling read shows.
  const std::string first(40, 'a');
  struct Case {
    const char* name;
    // Each row appends from v[0], an element in the storage that the append is about to replace.
    // The new element has to be built before the old storage is given up.
    void (*append)(Vec& v);
  };
  const Case cases[] = {
      {"push_back copy", [](Vec& v) { v.push_back(v[0]); }},
      {"push_back move", [](Vec& v) { v.push_back(std::move(v[0])); }},
      {"emplace_back", [](Vec& v) { v.emplace_back(v[0]); }},
      {"emplace_back_with", [](Vec& v) { v.emplace_back_with([&v] { return v[0]; }); }},
  };
  for (const Case& c : cases) {
    // From the inline space to the heap (size 2), then from heap to heap (4).
    for (std::size_t size : {2u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + " at size " + std::to_string(size));
      Vec v;
      v.push_back(first);
      while (v.size() < size) v.push_back(std::to_string(v.size()));
      // The vector must be exactly full, or the append would not grow it and the case would test
      // nothing. This also fixes the capacities at 2 and then 4.
      ASSERT_EQ(v.size(), v.capacity());
      c.append(v);
      ASSERT_EQ(v.size(), size + 1);
      EXPECT_EQ(v.back(), first);
      // Checks that the neighbours survive the move to new storage. v[0] is left out because the
      // moving row may have emptied it.
      EXPECT_EQ(v[1], "1");
    }
  }
}

}  // namespace
