// A consumer's use of the public templates, compiled at every optimisation
// level with warnings as errors (tests/consumer_templates.cmake): the
// registration of functions and aggregates of every shape, dynamic values and
// calls, type descriptions. Compiled only, never run.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <sqlbridge/sqlbridge.hpp>

using namespace sqlbridge;

namespace consumer {

// The plainest aggregate shape: Step returns nothing and Done a bare value, so neither can report
// a failure.
struct S {
  double sum = 0;
  void Step(std::int64_t x) { sum += static_cast<double>(x); }
  double Done() { return sum; }
};

// Here both methods can fail: Step returns an error, and Done pairs its value with one. Step also
// takes a fixed argument before a variadic tail, of which only the count is used.
struct Tail {
  std::string s;
  base::error Step(const std::string& a, host::Variadic<double> xs) {
    s += a + std::to_string(xs.size());
    return {};
  }
  std::tuple<std::vector<std::uint8_t>, base::error> Done() { return {std::vector<std::uint8_t>(), base::error()}; }
};

// Being abstract, this can be handed to registration only through a pointer, so Step and Done have
// to be found on the interface type.
class Iface {
 public:
  virtual ~Iface() = default;
  virtual void Step(bool b) = 0;
  virtual std::string Done() = 0;
};

enum class Level : std::int16_t { Low = 1 };

std::int64_t twice(std::int64_t x) { return 2 * x; }

base::Status Register(sqlite::SQLiteConn& c) {
  if (auto st = c.RegisterFunc("twice", twice, true); !st) return st;
  if (auto st = c.RegisterFunc(
          "sum",
          [](host::Variadic<std::int64_t> xs) {
            std::int64_t r = 0;
            for (std::int64_t x : xs) r += x;
            return r;
          },
          true);
      !st) {
    return st;
  }
  // One parameter of each supported kind. The first number is a sum: true, 2, Low, three bytes and
  // a valid value give 1 + 2 + 1 + 3 + 1 = 8.
  if (auto st = c.RegisterFunc(
          "mixed",
          [](bool b, std::uint8_t u, float f, Level l, const std::string& s, std::vector<std::uint8_t> v, host::Any a,
             host::Int i, host::Uint w) {
            return std::tuple<std::string, base::error>(
                s + std::to_string(b + u + static_cast<int>(l) + v.size() + (a.value().Valid() ? 1 : 0)) +
                    std::to_string(f) + std::to_string(i.value + static_cast<std::int64_t>(w.value)),
                base::error());
          },
          false);
      !st) {
    return st;
  }
  if (auto st = c.RegisterFunc("fn", std::function<double(double)>([](double x) { return x; }), true); !st) return st;
  // Shapes registration refuses at run time still compile.
  if (auto st = c.RegisterFunc(
          "refused", [](std::vector<std::string>) { return host::Any(); }, true);
      !st)
    (void)st;
  if (auto st = c.RegisterAggregator(
          "agg", [] { return std::make_unique<S>(); }, true);
      !st)
    return st;
  if (auto st = c.RegisterAggregator(
          "tail", [] { return std::make_shared<Tail>(); }, true);
      !st)
    return st;
  // The return type is spelled out because a bare nullptr would be deduced as std::nullptr_t,
  // which names no aggregate type.
  if (auto st = c.RegisterAggregator(
          "iface", []() -> std::shared_ptr<Iface> { return nullptr; }, true);
      !st) {
    return st;
  }
  // The function is wrapped in a Value first, so this call sees no C++ signature, unlike the ones
  // above.
  return c.RegisterFunc("dynamic", host::Value::Of([](std::int64_t x) { return x; }), true);
}

// Calls twice through a Value, which puts 42 in out[0], then adds the parameter count and name
// length from two type descriptions. A failed call or an empty result list returns 0 before out[0]
// is read.
std::int64_t Dynamic() {
  host::Value f = host::Value::Of(twice);
  host::ValueList args;
  args.push_back(host::Value::FromInt64(21));
  host::ValueList out;
  if (!f.Call(args, out) || out.empty()) return 0;
  const host::Type& t = host::TypeOf<std::tuple<int, base::error> (*)(host::Variadic<float>)>();
  return out[0].As<std::int64_t>() + t.NumIn() + static_cast<std::int64_t>(host::TypeOf<Level>().name().size());
}

}  // namespace consumer
