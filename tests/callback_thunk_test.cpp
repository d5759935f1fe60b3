// Tests of the per-signature call thunks against the dynamic path: every
// parameter and result kind, error results, variadic tails, exceptions and
// aggregates, each registered twice on one connection (from its C++ type,
// which gives a thunk, and as a host::Value, which gives the dynamic path)
// and called with the same SQL arguments; the two must agree value by value
// and message by message. Every type that registration accepts gets a thunk.
// Also: the thunk path allocates nothing for scalar calls.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlbridge/callback.hpp>
#include <sqlbridge/host/host.hpp>
#include <sqlbridge/sqlite3.hpp>
#include "tests/bridge_helpers.hpp"
#include "tests/testing.hpp"

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

// Heap t_allocs are counted, to show that these paths allocate nothing.
#include "tests/alloc_hooks.hpp"
using alloc_hooks::t_allocs;

namespace {

using bridge_test::Cell;
using bridge_test::exec;
using bridge_test::Memory;
using host::Value;

// These enums differ in underlying type (signed 64-bit and 16-bit, unsigned 8-bit, bool), and one
// is unscoped. Because each underlying type is fixed, a value with no enumerator, such as 200 in
// Plain, is still a valid enum value and can be echoed.
enum class Level : std::int64_t { Low = 1 };
enum class Color : std::int16_t { Red = 1 };
enum Plain : std::uint8_t { kZero, kOne };
enum class Flag : bool { Off, On };

// Stands as the last element of a result tuple in three forms: behind a shared_ptr, behind a
// unique_ptr and by value.
class MyError final : public base::ErrorObject {
 public:
  std::string text() const override { return "mine"; }
};

// Does not derive from ErrorObject; it becomes an error only through its implicit conversion,
// which may yield a null error, meaning success.
struct Convertible {
  base::error e;
  operator base::error() const { return e; }
};

// Gives two lowercase digits per byte, so embedded zero bytes stay visible. With n == 0 nothing is
// read through p, so the data() of an empty vector may be null.
std::string hex(const void* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    // Two digits and the terminator fill b exactly. The unsigned cast keeps a byte such as 0xff
    // from being sign-extended and printed as more than two digits.
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s;
}

// A printable form of a C++ value that loses nothing.
template <class T>
std::string repr(const T& x) {
  // This test must come before the integral branches, since bool is integral too and would print
  // as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    return x ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    // The prefix keeps an enum apart from the plain number it holds. The recursion picks the
    // branch of the underlying type: Plain 200 gives "enum 200", Flag::On gives "enum true".
    return "enum " + repr(static_cast<std::underlying_type_t<T>>(x));
  } else if constexpr (std::is_same_v<T, host::Int> || std::is_same_v<T, host::Uint>) {
    return std::to_string(x.value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(x));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(static_cast<unsigned long long>(x));
  } else if constexpr (std::is_floating_point_v<T>) {
    char b[64];
    // Hexadecimal floating point is exact, and widening a float to double loses nothing. It also
    // keeps the sign of zero, so -0.0 and 0.0 print differently.
    std::snprintf(b, sizeof b, "%a", static_cast<double>(x));
    return b;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // The "s:" and "b:" prefixes keep text and blobs with equal bytes apart: text of the bytes 61
    // 00 62 gives "s:610062", the blob gives "b:610062".
    return "s:" + hex(x.data(), x.size());
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>> || std::is_same_v<T, std::vector<std::byte>>) {
    return "b:" + hex(x.data(), x.size());
  } else if constexpr (std::is_same_v<T, host::Any>) {
    const Value& v = x.value();
    if (!v.Valid()) return "nothing";
    // The type name goes in front, so two values that print alike but reach the function as
    // different types still count as a disagreement.
    std::string s = v.type().name() + " ";
    switch (v.kind()) {
      case host::Kind::Int64: return s + repr(v.Int());
      case host::Kind::Float64: return s + repr(v.Float());
      case host::Kind::String: return s + repr(v.Text());
      // Other kinds are read as bytes. An absent value is kept apart from an empty one, which
      // prints as "b:".
      default: return s + (v.IsAbsent() ? "absent" : repr(v.Bytes()));
    }
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated, that is, for
    // a type none of the branches above handles.
    static_assert(sizeof(T) == 0, "no repr");
  }
}

template <class E>
std::string repr(const host::Variadic<E>& xs) {
  // The count comes first, so an empty tail still prints something: no values give "0:", and 1, 2,
  // 3 give "3: 1 2 3".
  std::string s = std::to_string(xs.size()) + ":";
  for (const E& x : xs) s += " " + repr(x);
  return s;
}

// Flattens an outcome into one string, so that agree() can compare rows and error messages with a
// single equality. The "error: " prefix keeps a failure from ever equalling a set of rows, which
// is empty or starts with "[" or ";".
std::string describe(const std::expected<std::vector<std::vector<Cell>>, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string s;
  for (const auto& row : *r) {
    for (const Cell& c : row) {
      // All the fields of a cell are printed, not just the one its type uses, so a stray
      // difference in an unused field shows as well.
      s += "[" + std::to_string(c.type) + " " + std::to_string(c.i) + " " + repr(c.d) + " " +
           hex(c.bytes.data(), c.bytes.size()) + "]";
    }
    s += ";";
  }
  return s;
}

// A connection with every function registered both ways, as t_<name> (the
// thunk) and d_<name> (the dynamic path).
class Paths : public ::testing::Test {
 protected:
  // Registers copies of f under both names. The checks on the thunk pointer are what give the
  // comparison its meaning: if both names ran the same path, agreement would prove nothing. A
  // failed ASSERT leaves only this helper, not the test, so later calls of the missing name fail
  // in agree().
  template <class F>
  void both(const std::string& name, F f) {
    ASSERT_TRUE(m.conn->RegisterFunc("t_" + name, f, true)) << name;
    // back() is the entry just added, so this check must directly follow its own registration.
    ASSERT_NE(m.conn->funcs.back()->thunk, nullptr) << name << " has no thunk";
    // Wrapping f in a Value hides its static type, which leaves registration nothing to build a
    // thunk from.
    ASSERT_TRUE(m.conn->RegisterFunc("d_" + name, Value::Of(f), true)) << name;
    ASSERT_EQ(m.conn->funcs.back()->thunk, nullptr) << name;
  }
  template <class F>
  void bothAggregates(const std::string& name, F ctor) {
    // The constructor is what gets registered; the types of Step and Done follow from what it
    // returns. The row call and the final call have a thunk each, hence two checks.
    ASSERT_TRUE(m.conn->RegisterAggregator("t_" + name, ctor, true)) << name;
    ASSERT_NE(m.conn->aggregators.back()->stepThunk, nullptr) << name << " has no thunk";
    ASSERT_NE(m.conn->aggregators.back()->doneThunk, nullptr) << name;
    ASSERT_TRUE(m.conn->RegisterAggregator("d_" + name, Value::Of(ctor), true)) << name;
    ASSERT_EQ(m.conn->aggregators.back()->stepThunk, nullptr) << name;
  }

  // Runs `sql` with `$f` replaced by each path's name of `name`; both must
  // give the same outcome. Returns whether it succeeded.
  bool agree(const std::string& name, const std::string& sql) {
    auto with = [&](const std::string& prefix) {
      std::string q = sql;
      // Each search starts again from the beginning and ends because the replacement itself
      // contains no "$f". With the name "int8", "SELECT $f(1)" becomes "SELECT t_int8(1)" or
      // "SELECT d_int8(1)".
      for (std::size_t at; (at = q.find("$f")) != std::string::npos;) q.replace(at, 2, prefix + name);
      return bridge_test::rows(m.db, q);
    };
    // The two queries run one after the other on the same connection, so `sql` must not change the
    // database, and any state the functions share must be back at its start after the first run.
    auto thunk = with("t_");
    auto dynamic = with("d_");
    EXPECT_EQ(describe(thunk), describe(dynamic)) << sql;
    if (!thunk) {
      // Each path's failure is the function's own, not a missing function.
      EXPECT_EQ(thunk.error().find("no such function"), std::string::npos) << thunk.error();
    }
    return thunk.has_value();
  }

  // Calls $f(args) for every argument list; unless `alwaysFails`, at least
  // one must succeed.
  void calls(const std::string& name, const std::vector<std::string>& argLists, bool alwaysFails = false) {
    SCOPED_TRACE(name);
    int ok = 0;
    // A disagreement is reported inside agree(); the count here covers only successful calls.
    // Without a minimum, a function that rejected every argument list with equal messages would
    // pass unnoticed.
    for (const std::string& args : argLists) ok += agree(name, "SELECT $f(" + args + ")") ? 1 : 0;
    if (alwaysFails) {
      EXPECT_EQ(ok, 0);
    } else {
      EXPECT_GT(ok, 0) << "no call of " << name << " succeeded";
    }
  }

  // gtest builds the fixture anew for each test, so the registered names last for one test only.
  Memory m;
};

// SQL values of every storage class, at the edges of the conversions.
const std::vector<std::string> kValues = {
    "NULL",
    "0",
    "1",
    "-1",
    "-7",
    "2",
    "200",
    "300",
    "70000",
    "2147483648",
    "-2147483649",
    "4294967295",
    "9223372036854775807",
    "-9223372036854775808",
    "0.1",
    "2.5",
    "-0.0",
    "1e300",
    "-1e300",
    "3.4028235e38",
    "'12'",
    "''",
    "'héllo'",
    "x''",
    "x'610062'",
    "CAST(x'610062' AS TEXT)",
    "x'00ff'",
};

TEST_F(Paths, EveryParameterAndResultKind) {
  // Each parameter kind, echoed as a result of the same kind where results
  // of that kind exist.
  both("bool", [](bool x) { return x; });
  // Values such as 200, 300 and 70000 do not fit some of these types. No particular outcome is
  // expected for them, only the same value or the same message from both paths.
  both("int8", [](std::int8_t x) { return x; });
  both("int16", [](std::int16_t x) { return x; });
  both("int32", [](std::int32_t x) { return x; });
  both("int64", [](std::int64_t x) { return x; });
  // long long is a type of its own even where std::int64_t is long, so it needs its own case.
  both("longlong", [](long long x) { return x; });
  // char is distinct from both int8_t and uint8_t, and whether it is signed depends on the
  // platform.
  both("char", [](char x) { return x; });
  both("int", [](host::Int x) { return x; });
  both("uint8", [](std::uint8_t x) { return x; });
  both("uint16", [](std::uint16_t x) { return x; });
  both("uint32", [](std::uint32_t x) { return x; });
  both("uint64", [](std::uint64_t x) { return x; });
  both("uint", [](host::Uint x) { return x; });
  both("level", [](Level x) { return x; });
  both("color", [](Color x) { return x; });
  both("plain", [](Plain x) { return x; });
  both("flag", [](Flag x) { return x; });
  both("float32", [](float x) { return x; });
  both("float64", [](double x) { return x; });
  both("text", [](std::string x) { return x; });
  both("bytes", [](std::vector<std::uint8_t> x) { return x; });
  both("std_bytes", [](std::vector<std::byte> x) { return x; });
  // Returns a description rather than the value, so the type the function saw inside the Any is
  // compared too.
  both("any", [](host::Any x) { return repr(x); });
  // Parameters by reference; results of another kind.
  both("cref", [](const std::string& x) { return repr(x); });
  // The parameter binds to an lvalue that the function may change. The deduced return type is
  // std::string, so the result is a copy, not a reference to the argument.
  both("ref", [](std::string& x) { return x += "!"; });
  both("rref", [](std::string&& x) { return std::move(x); });
  // The explicit length 2 is needed, since the literal starts with a zero byte and would otherwise
  // count as empty. The text 12 comes back as the bytes 31 32 00 7a.
  both("text_nul", [](std::string x) { return x + std::string("\0z", 2); });
  // The mask keeps the size between 0 and 7 for negative input as well: -1 gives seven bytes, 0
  // gives an empty blob.
  both("blob_of", [](std::int64_t n) { return std::vector<std::uint8_t>(static_cast<std::size_t>(n & 7), 7); });
  // The division is done in float, so 1 gives the float nearest to 0.1, which differs from the
  // double 0.1 once widened.
  both("float_of", [](std::int64_t x) { return static_cast<float>(x) / 10; });
  both("to_text", [](double x) { return repr(x); });
  for (const char* name :
       {"bool",   "int8",      "int16", "int32", "int64", "longlong", "char",     "int",     "uint8",    "uint16",
        "uint32", "uint64",    "uint",  "level", "color", "plain",    "flag",     "float32", "float64",  "text",
        "bytes",  "std_bytes", "any",   "cref",  "ref",   "rref",     "text_nul", "blob_of", "float_of", "to_text"}) {
    calls(name, kValues);
  }
}

// When several arguments are unsuitable, the message tells which one was converted first. Pairing
// every sample with every other one, and with itself, covers faults in either position and in
// both.
TEST_F(Paths, WhichArgumentIsReportedFirst) {
  both("int_float", [](std::int64_t a, double b) { return repr(a) + repr(b); });
  both("text_bool", [](std::string a, bool b) { return repr(a) + repr(b); });
  both("f32_bytes_any", [](float a, std::vector<std::uint8_t> b, host::Any c) { return repr(a) + repr(b) + repr(c); });
  const std::vector<std::string> some = {"1", "2.5", "'x'", "NULL", "x'01'"};
  std::vector<std::string> pairs, triples;
  for (const std::string& a : some) {
    for (const std::string& b : some) {
      std::string pair = a;
      pair += ", ";
      pair += b;
      // The triple is built before the pair is moved from on the next line; swapping the two would
      // append to a moved-from string. "1, 2.5" becomes "1, 2.5, 7", where the last value goes to
      // the Any parameter.
      triples.push_back(pair + ", 7");
      pairs.push_back(std::move(pair));
    }
  }
  calls("int_float", pairs);
  calls("text_bool", pairs);
  calls("f32_bytes_any", triples);
}

TEST_F(Paths, VariadicTails) {
  both("ints", [](host::Variadic<std::int64_t> xs) { return repr(xs); });
  // With a fixed parameter in front, the list "1" leaves the tail empty, while the empty list
  // lacks even the fixed argument.
  both("int_ints", [](std::int64_t a, host::Variadic<std::int64_t> xs) { return repr(a) + repr(xs); });
  both("doubles", [](const host::Variadic<double>& xs) { return repr(xs); });
  both("bool_texts", [](bool a, host::Variadic<std::string> xs) { return repr(a) + repr(xs); });
  both("narrow", [](host::Variadic<std::uint8_t> xs) { return repr(xs); });
  both("floats", [](host::Variadic<float> xs) { return repr(xs); });
  both("anys", [](host::Variadic<host::Any> xs) { return repr(xs); });
  both("bools", [](host::Variadic<bool> xs) { return repr(xs); });
  both("text_blobs", [](std::string a, host::Variadic<std::vector<std::uint8_t>> xs) { return repr(a) + repr(xs); });
  both("std_blobs", [](host::Variadic<std::vector<std::byte>> xs) { return repr(xs); });
  // The tail is taken by mutable reference and changed in place, so it must be writable storage:
  // 1, 2, 3 gives "3: 2 4 6".
  both("ref_tail", [](host::Variadic<std::int64_t>& xs) {
    for (std::int64_t& x : xs) x *= 2;
    return repr(xs);
  });
  // The lists run from no argument to eleven and put the odd value first, in the middle or last,
  // so that position and length both count in the messages compared.
  const std::vector<std::string> lists = {
      "",
      "1",
      "1, 2, 3",
      "1, 2.5",
      "2.5, 1.5",
      "'a', 'b'",
      "1, NULL",
      "NULL",
      "x'01', 'a'",
      "1, 'x', 3",
      "0.5, 2.5, 'x'",
      "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11",
      "1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5",
      "'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'",
      "1e300, -1e300, 0.1",
      "-1, 256, 300, 1",
  };
  for (const char* name : {"ints", "int_ints", "doubles", "bool_texts", "narrow", "floats", "anys", "bools",
                           "text_blobs", "std_blobs", "ref_tail"}) {
    calls(name, lists);
  }
}

// An error in the last place of a result tuple decides success: null lets the value through,
// anything else fails the call.
TEST_F(Paths, ErrorResultsAndExceptions) {
  both("plain_error", [](std::int64_t x) {
    return std::tuple<std::int64_t, base::error>(x, x < 0 ? base::New("negative") : base::error());
  });
  // A null smart pointer counts as no error, so 0 and above succeed.
  both("shared_error", [](std::int64_t x) {
    return std::tuple<std::string, std::shared_ptr<MyError>>(repr(x), x < 0 ? std::make_shared<MyError>() : nullptr);
  });
  // unique_ptr makes the whole result tuple move-only, so neither path can copy it.
  both("unique_error", [](std::int64_t x) {
    return std::tuple<std::vector<std::uint8_t>, std::unique_ptr<MyError>>(
        std::vector<std::uint8_t>(1, 9), x < 0 ? std::make_unique<MyError>() : nullptr);
  });
  both("value_error", [](std::int64_t x) { return std::tuple<double, MyError>(static_cast<double>(x), MyError()); });
  both("convertible_error", [](std::int64_t x) {
    return std::tuple<bool, Convertible>(x > 0, Convertible{x < 0 ? base::New("converted") : base::error()});
  });
  // The length 7 keeps the zero byte inside the message, so both paths must treat what follows it
  // alike.
  both("nul_error", [](std::int64_t x) {
    return std::tuple<std::int64_t, base::error>(x, x < 0 ? base::New(std::string("be\0fore", 7)) : base::error());
  });
  // A lone element that is not an error is an ordinary result: 2 gives 6.
  both("one_tuple", [](std::int64_t x) { return std::tuple<std::int64_t>(x * 3); });
  // Covers an exception with a message, bad_alloc, and a thrown int that does not derive from
  // std::exception. The values -1, 0 and 4 return normally, which meets the one success calls()
  // asks for.
  both("throws", [](std::int64_t x) -> std::int64_t {
    if (x == 1) throw std::runtime_error("one");
    if (x == 2) throw std::bad_alloc();
    if (x == 3) throw 42;
    return x;
  });
  both("no_params", [] { return std::string("called"); });
  const std::vector<std::string> values = {"-1", "0", "1", "2", "3", "4", "'x'", "NULL"};
  for (const char* name :
       {"plain_error", "shared_error", "unique_error", "convertible_error", "nul_error", "one_tuple", "throws"}) {
    calls(name, values);
  }
  calls("value_error", values, true);  // an error object by value is never null
  // The single empty string is one argument list with nothing in it, giving "SELECT $f()"; an
  // empty vector would make no call at all.
  calls("no_params", {""});
  // A raw function pointer and a std::function get thunks as well.
  both(
      "fnptr", +[](std::int64_t x) { return x + 1; });
  both("stdfn", std::function<double(double)>([](double x) { return x * 2; }));
  calls("fnptr", values);
  calls("stdfn", {"1.5", "1", "NULL"});
}

// Aggregate states: Step collects what it receives, Done gives it back.
template <class P>
struct Collect {
  std::string s;
  // Rows are appended in order, each closed by ";", so a lost, repeated or reordered Step changes
  // the result: rows 1 and 2 give "1;2;", and no rows give empty text.
  void Step(P x) { s += repr(x) + ";"; }
  std::string Done() { return s; }
};

struct Checked {
  std::int64_t sum = 0;
  // A step can fail by returning an error or by throwing; the empty braces return a null error,
  // meaning success.
  base::error Step(std::int64_t x) {
    if (x < 0) return base::New("negative row");
    if (x == 99) throw std::runtime_error("step threw");
    sum += x;
    return {};
  }
  std::tuple<std::int64_t, base::error> Done() {
    // Chosen sums make Done fail: the rows 6 and 7 reach 13 and return an error, 7 and 7 reach 14
    // and throw.
    if (sum == 13) return {0, base::New("thirteen")};
    if (sum == 14) throw std::bad_alloc();
    return {sum, base::error()};
  }
};

struct Tail {
  std::string s;
  void Step(std::int64_t a, host::Variadic<double> xs) { s += repr(a) + repr(xs) + ";"; }
  // Returns the collected text as bytes, so the final result is a blob here and not text.
  std::vector<std::uint8_t> Done() { return std::vector<std::uint8_t>(s.begin(), s.end()); }
};

// The registered constructor returns a pointer to this interface, so Step and Done are found on
// the abstract type and reach SummerImpl by virtual calls.
class Summer {
 public:
  virtual ~Summer() = default;
  virtual void Step(double x) = 0;
  virtual double Done() = 0;
};
class SummerImpl final : public Summer {
 public:
  void Step(double x) override { sum_ += x; }
  double Done() override { return sum_; }

 private:
  double sum_ = 0;
};

// A state the caller owns: every group shares it, so Done starts it afresh.
struct Shared {
  double sum = 0;
  void Step(double x) { sum += x; }
  // Hands back the sum and zeroes it in one step. Without the reset, the dynamic path would start
  // from the thunk path's total. This relies on one group finishing before the next one starts.
  double Done() { return std::exchange(sum, 0); }
};

TEST_F(Paths, Aggregates) {
  bothAggregates("a_int", [] { return std::make_unique<Collect<std::int64_t>>(); });
  bothAggregates("a_u8", [] { return std::make_shared<Collect<std::uint8_t>>(); });
  bothAggregates("a_bool", [] { return std::make_unique<Collect<bool>>(); });
  bothAggregates("a_f32", [] { return std::make_unique<Collect<float>>(); });
  bothAggregates("a_text", [] { return std::make_unique<Collect<std::string>>(); });
  bothAggregates("a_bytes", [] { return std::make_unique<Collect<std::vector<std::uint8_t>>>(); });
  bothAggregates("a_any", [] { return std::make_unique<Collect<host::Any>>(); });
  bothAggregates("checked", [] { return std::make_unique<Checked>(); });
  // The constructor may report an error beside the state; here it is null, so the state is used.
  bothAggregates("checked_or_error", [] {
    return std::tuple<std::unique_ptr<Checked>, base::error>(std::make_unique<Checked>(), base::error());
  });
  bothAggregates("tail", [] { return std::make_unique<Tail>(); });
  bothAggregates("iface", []() -> std::shared_ptr<Summer> { return std::make_shared<SummerImpl>(); });
  // Static storage lets the lambda return the address without a capture and keeps the object alive
  // longer than the connection.
  static Shared shared;
  bothAggregates("raw", [] { return &shared; });

  // Column x has no declared type, so each value keeps its storage class. Group 1 mixes integer
  // and real, 2 has text and NULL, 3 a blob and integers, and 4 sums to 13, the total at which
  // Checked::Done fails.
  ASSERT_FALSE(exec(m.db,
                    "CREATE TABLE t(g, x); INSERT INTO t VALUES (1, 1), (1, 2.5), (2, 'x'), (2, NULL), "
                    "(3, x'01'), (3, 300), (3, -1), (4, 6), (4, 7)"));
  const std::vector<std::string> sets = {
      "(1), (2), (3)", "(1), (2.5)", "('a'), (x'00ff')", "(NULL)",         "(-1), (5)", "(6), (7)",
      "(7), (7)",      "(99)",       "(300), (-1), (0)", "(0.1), (1e300)",
  };
  for (const char* name : {"a_int", "a_u8", "a_bool", "a_f32", "a_text", "a_bytes", "a_any", "checked",
                           "checked_or_error", "iface", "raw"}) {
    SCOPED_TRACE(name);
    // SQLite names the column of a VALUES list column1. The result of agree() is ignored, as many
    // of these sets are meant to fail.
    for (const std::string& set : sets) agree(name, "SELECT $f(column1) FROM (VALUES " + set + ")");
    agree(name, "SELECT $f(x) FROM t WHERE 0");  // no rows: the final call alone
    agree(name, "SELECT g, $f(x) FROM t GROUP BY g ORDER BY g");
    // One failing group fails the whole query, so this narrower run leaves out the text, NULL,
    // blob and real rows and lets more functions get through several groups.
    agree(name, "SELECT g, $f(x) FROM t WHERE typeof(x) = 'integer' GROUP BY g ORDER BY g");
  }
  for (const char* args :
       {"1, 2.5", "1", "1, 2.5, 3.5", "'x', 1.5", "1, 2", "1, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5"}) {
    // The arguments are constants and the two rows only make Step run twice on one state.
    agree("tail", "SELECT $f(" + std::string(args) + ") FROM (VALUES (1), (2))");
  }
  // Every state made was dropped at its group's end, on both paths.
  for (const auto& a : m.conn->aggregators) EXPECT_TRUE(a->active.empty());
}

TEST(CallbackThunk, ScalarCallsAllocateNothing) {
  Memory m;
  ASSERT_TRUE(m.conn->RegisterFunc(
      "f", [](std::int64_t a, std::int64_t b) { return a * b; }, true));
  // Mixes fixed parameters with a tail; the query below passes seven tail values, so the result is
  // a + 7.
  ASSERT_TRUE(m.conn->RegisterFunc(
      "g", [](double a, bool b, host::Variadic<std::int64_t> xs) { return b ? a + static_cast<double>(xs.size()) : a; },
      true));
  // The thousand rows are inserted before counting starts, so their cost stays out of the
  // measurement.
  ASSERT_FALSE(exec(m.db,
                    "CREATE TABLE t(x); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                    "WHERE i < 1000) INSERT INTO t SELECT i FROM c"));
  for (const char* sql : {"SELECT sum(f(x, 2)) FROM t", "SELECT sum(g(x * 0.5, 1, x, 2, 3, 4, 5, 6, 7)) FROM t"}) {
    SCOPED_TRACE(sql);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(m.db, sql, -1, &stmt, nullptr), SQLITE_OK);
    // The count is taken after the statement is prepared, leaving only execution to measure. sum()
    // consumes all the rows before it yields its one row, so a single step covers all 1000 calls.
    const long before = t_allocs;
    // EXPECT rather than ASSERT, so that a failure still reaches sqlite3_finalize.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(t_allocs - before, 0);
    sqlite3_finalize(stmt);
  }
}

}  // namespace
