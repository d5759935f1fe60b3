// Fuzz target: arbitrary bytes through registered host functions and back.
//
// Each input is bound once as text and once as a blob (an empty blob binds
// as NULL) and passed to host functions of every parameter kind that holds
// bytes: text, byte sequence and any-value, with text and byte-sequence
// results. What comes back is compared with the conversion rules:
//   - a text parameter gets a TEXT cut at its first NUL byte, a BLOB whole;
//   - a byte-sequence parameter gets TEXT and BLOB whole;
//   - an any-value parameter gets TEXT as text (cut) and BLOB as bytes;
//   - NULL reaches only the any-value parameter (as absent bytes); the
//     others fail with "argument must be BLOB or TEXT";
//   - a text result is cut at its first NUL byte; an empty one is an empty
//     TEXT; a byte-sequence result is whole, an empty one is NULL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sqlbridge/sqlite3.hpp>

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

using Bytes = std::vector<std::uint8_t>;
using sql::driver::Value;

// What the any-value parameter saw last: 't' text, 'b' bytes, 'a' absent bytes.
char gAnyKind = 0;

std::shared_ptr<sqlite::SQLiteConn> gConn;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The storage class of a result and its bytes: "text[3] 61 62 63", "null".
// The cursor reads TEXT as bytes, so the class comes from typeof().
std::string Show(std::string_view type, std::string_view body) {
  std::string out = std::string(type) + "[" + std::to_string(body.size()) + "]";
  for (unsigned char c : body.substr(0, 32)) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", c);
    out += hex;
  }
  return out;
}

std::string Text(std::string_view s) { return Show("text", s); }
std::string Blob(std::string_view s) { return s.empty() ? "null" : Show("blob", s); }

void Fail(const char* fn, const char* bound, const std::string& got, const std::string& want) {
  std::fprintf(stderr, "echo fuzz: %s of the %s: got %s, want %s\n", fn, bound, got.c_str(), want.c_str());
  std::abort();
}

// Runs fn(?) with `arg` and shows its result, or the error text prefixed
// with "error: ".
std::string Call(const char* fn, const Value& arg) {
  const std::string sql = std::string("select typeof(x), x from (select ") + fn + "(?) as x)";
  auto rows = gConn->Query(sql, std::span<const Value>(&arg, 1));
  if (!rows) return "error: " + rows.error().text();
  std::vector<Value> dest(2);
  auto st = (*rows)->Next(dest);
  (void)(*rows)->Close();
  if (!st) return "error: " + st.error().text();
  const auto* type = std::get_if<Bytes>(&dest[0]);
  if (type == nullptr) return "typeof gave no text";
  const std::string_view t(reinterpret_cast<const char*>(type->data()), type->size());
  if (t == "null") return std::holds_alternative<std::monostate>(dest[1]) ? "null" : "null with a value";
  const auto* body = std::get_if<Bytes>(&dest[1]);
  if (body == nullptr) return std::string(t) + " read back as neither bytes nor NULL";
  return Show(t, std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

void Expect(const char* fn, const char* bound, const Value& arg, const std::string& want) {
  const std::string got = Call(fn, arg);
  if (got != want) Fail(fn, bound, got, want);
}

base::Status Register(sqlite::SQLiteConn& c) {
  if (auto st = c.RegisterFunc(
          "echo_text", [](std::string s) { return s; }, true);
      !st)
    return st;
  if (auto st = c.RegisterFunc(
          "echo_bytes", [](Bytes b) { return b; }, true);
      !st)
    return st;
  if (auto st = c.RegisterFunc(
          "text2bytes", [](std::string s) { return ToBytes(s); }, true);
      !st)
    return st;
  if (auto st = c.RegisterFunc(
          "bytes2text", [](Bytes b) { return std::string(b.begin(), b.end()); }, true);
      !st) {
    return st;
  }
  return c.RegisterFunc(
      "echo_any",
      [](host::Any a) -> Bytes {
        const host::Value& v = a.value();
        if (v.Is<std::string>()) {
          gAnyKind = 't';
          return ToBytes(v.Text());
        }
        if (v.IsAbsent()) {
          gAnyKind = 'a';
          return {};
        }
        if (v.Is<Bytes>()) {
          gAnyKind = 'b';
          return v.Bytes();
        }
        gAnyKind = '?';
        return {};
      },
      true);
}

void CheckAnyKind(char want, const char* bound) {
  if (gAnyKind != want) {
    Fail("echo_any", bound, std::string("kind ") + gAnyKind, std::string("kind ") + want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sqlite::SQLiteDriver drv;
  drv.ConnectHook = Register;
  auto c = drv.Open(":memory:");
  if (!c) {
    std::fprintf(stderr, "echo fuzz: open: %s\n", c.error().text().c_str());
    std::abort();
  }
  gConn = std::dynamic_pointer_cast<sqlite::SQLiteConn>(*c);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view prefix = in.substr(0, in.find('\0'));  // up to the first NUL
  const std::string kNotBytes = "error: argument must be BLOB or TEXT";

  // Bound as text: a TEXT of all the bytes (an empty TEXT when there are none).
  const Value text = std::string(in);
  gAnyKind = 0;
  Expect("echo_text", "text", text, Text(prefix));
  Expect("echo_bytes", "text", text, Blob(in));
  Expect("text2bytes", "text", text, Blob(prefix));
  Expect("bytes2text", "text", text, Text(prefix));
  Expect("echo_any", "text", text, Blob(prefix));
  CheckAnyKind('t', "text");

  // Bound as a blob: a BLOB of all the bytes, or NULL when there are none.
  const Value blob = size == 0 ? Value() : Value(ToBytes(in));
  gAnyKind = 0;
  if (size == 0) {
    Expect("echo_text", "blob", blob, kNotBytes);
    Expect("echo_bytes", "blob", blob, kNotBytes);
    Expect("text2bytes", "blob", blob, kNotBytes);
    Expect("bytes2text", "blob", blob, kNotBytes);
    Expect("echo_any", "blob", blob, "null");
    CheckAnyKind('a', "blob");
  } else {
    Expect("echo_text", "blob", blob, Text(prefix));
    Expect("echo_bytes", "blob", blob, Blob(in));
    Expect("text2bytes", "blob", blob, Blob(in));
    Expect("bytes2text", "blob", blob, Text(prefix));
    Expect("echo_any", "blob", blob, Blob(in));
    CheckAnyKind('b', "blob");
  }
  return 0;
}
