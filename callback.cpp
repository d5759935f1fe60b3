// The function bridge's conversions: converter selection (run at
// registration: the codes of detail/rules.hpp made into converters), the
// conversion rules on values, the converters, argument conversion, and the
// call thunks' readers and writers. Dispatch and the engine entry
// points are in callback_dispatch.cpp.
//
// Each rule is written once: the scalar reads in detail/thunk.hpp
// (ReadScalar), the others here; the converters wrap the outcome in a dynamic
// value, a thunk hands it straight to a C++ parameter. Nothing is
// formatted unless something fails. Relies on the engine's value and result
// calls (sqlite3.h) and on the host layer's kinds and conversions.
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

// A converter's failure: `err` gets the fixed text.
[[gnu::cold, gnu::noinline]] bool fail(base::error& err, const char* text) {
  err = base::New(text);
  return false;
}

[[nodiscard, gnu::cold, gnu::noinline]] base::error tooFewArguments(std::size_t fixed) {
  return base::Errorf("function requires at least %d arguments", static_cast<int>(fixed));
}

}  // namespace

// ---------------------------------------------------------------------------
// Selection

namespace {

[[nodiscard]] base::error refusalOf(detail::Refusal r, const host::Type& typ) {
  switch (r) {
    case detail::Refusal::Slice: return base::New("the only supported slice type is []byte");
    case detail::Refusal::Interface: return base::New("the only supported interface type is interface{}");
    case detail::Refusal::None:
    case detail::Refusal::Unknown: break;
  }
  return base::Errorf("don't know how to convert to %s", typ.name().c_str());
}

}  // namespace

std::expected<detail::Read, base::error> callbackArgCode(const host::Type& typ) {
  const auto rule = detail::ArgRule(typ.kind(), typ.IsBytes(), typ.NumMethod());
  if (!rule.ok()) return base::Fail(refusalOf(rule.refusal, typ));
  return rule.code;
}

std::expected<detail::Write, base::error> callbackRetCode(const host::Type& typ) {
  const auto rule = detail::RetRule(typ.kind(), typ.IsBytes());
  if (!rule.ok()) return base::Fail(refusalOf(rule.refusal, typ));
  return rule.code;
}

callbackArgConverter callbackArgFor(detail::Read r, const host::Type& typ) {
  using detail::Read;
  // A base converter makes values of one exact type; a parameter of another
  // type of the same rule (a narrower integer, an enumeration, float, another
  // spelling of a byte sequence) gets a cast to it.
  auto exactOr = [&typ](callbackArgFunc f, const host::Type& exact) {
    return &typ == &exact ? callbackArgConverter(f) : callbackArgConverter(callbackArgCast{f, &typ});
  };
  switch (r) {
    case Read::Int: return exactOr(&callbackArgInt64, host::TypeOf<std::int64_t>());
    case Read::Bool: return exactOr(&callbackArgBool, host::TypeOf<bool>());
    case Read::Float64: return exactOr(&callbackArgFloat64, host::TypeOf<double>());
    case Read::Float32: return callbackArgCast{&callbackArgFloat64, &typ};
    case Read::Text: return callbackArgConverter(&callbackArgString);
    case Read::Bytes: return exactOr(&callbackArgBytes, host::TypeOf<std::vector<std::uint8_t>>());
    case Read::Any: break;
  }
  return callbackArgConverter(&callbackArgGeneric);
}

callbackRetConverter callbackRetFor(detail::Write w) noexcept {
  using detail::Write;
  switch (w) {
    case Write::Integer: return &callbackRetInteger;
    case Write::Float: return &callbackRetFloat;
    case Write::Text: return &callbackRetText;
    case Write::Blob: break;
  }
  return &callbackRetBlob;
}

std::expected<callbackArgConverter, base::error> callbackArg(const host::Type& typ) {
  auto code = callbackArgCode(typ);
  if (!code) return base::Fail(code.error());
  return callbackArgFor(*code, typ);
}

std::expected<callbackRetConverter, base::error> callbackRet(const host::Type& typ) {
  auto code = callbackRetCode(typ);
  if (!code) return base::Fail(code.error());
  return callbackRetFor(*code);
}

// ---------------------------------------------------------------------------
// The conversion rules, once, on C++ values: the converters below wrap them
// in dynamic values, the thunks' readers and writers (detail/thunk.hpp) use them
// as they are.

namespace {

constexpr const char* kNotInteger = "argument must be an INTEGER";
constexpr const char* kNotFloat = "argument must be a FLOAT";
constexpr const char* kNotBlobOrText = "argument must be BLOB or TEXT";

// The fixed message of a converter that refuses a value's storage class.
const char* refusal(detail::Read r) {
  using detail::Read;
  switch (r) {
    case Read::Int:
    case Read::Bool: return kNotInteger;
    case Read::Float64:
    case Read::Float32: return kNotFloat;
    case Read::Text:
    case Read::Bytes:
    case Read::Any: break;
  }
  return kNotBlobOrText;
}

static_assert(detail::kInteger == SQLITE_INTEGER && detail::kFloat == SQLITE_FLOAT && detail::kText == SQLITE_TEXT &&
              detail::kBlob == SQLITE_BLOB && detail::kNull == SQLITE_NULL);

// The byte-sequence and text rules: each reads `v` into `out` and gives null,
// or gives the fixed message of a storage class it does not accept, leaving
// `out` alone.
const char* bytesOf(sqlite3_value* v, std::vector<std::uint8_t>& out) {
  const int type = sqlite3_value_type(v);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return kNotBlobOrText;
  // Pointer first, then the count: the engine's documented safe order.
  const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
  const int n = sqlite3_value_bytes(v);
  if (n <= 0) {
    out.clear();
    return nullptr;
  }
  if (p == nullptr) throw std::bad_alloc();  // the engine could not make the text
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.assign(b, b + n);
  return nullptr;
}

const char* textOf(sqlite3_value* v, std::string& out) {
  const int type = sqlite3_value_type(v);
  if (type == SQLITE_TEXT) {
    // Up to the first NUL byte; no count is read.
    const unsigned char* t = sqlite3_value_text(v);
    if (t == nullptr) throw std::bad_alloc();
    out.assign(reinterpret_cast<const char*>(t));
    return nullptr;
  }
  if (type == SQLITE_BLOB) {
    // Exactly the blob's bytes, NUL bytes included.
    const void* p = sqlite3_value_blob(v);
    const int n = sqlite3_value_bytes(v);
    if (n > 0 && p == nullptr) throw std::bad_alloc();
    if (n > 0) {
      out.assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
    } else {
      out.clear();
    }
    return nullptr;
  }
  return kNotBlobOrText;
}

// What the any-value parameter gets: each storage class as its natural host
// value, NULL as the absent byte sequence.
host::Value genericOf(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return host::Value::FromInt64(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return host::Value::FromFloat64(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      std::string s;
      textOf(v, s);
      return host::Value::FromText(std::move(s));
    }
    case SQLITE_BLOB: {
      std::vector<std::uint8_t> b;
      bytesOf(v, b);
      return host::Value::FromBytes(std::move(b));
    }
    case SQLITE_NULL: return host::Value::AbsentBytes();
    default:
      // The engine reports only its five storage classes.
      std::fprintf(stderr, "unreachable\n");
      std::abort();
  }
}

// A thunk reader's refusal: the converter's message as the function's error.
[[gnu::cold, gnu::noinline]] bool refuse(sqlite3_context* ctx, const char* text) {
  sqlite3_result_error(ctx, text, -1);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Argument converters

// The scalar converters read as the thunks do (detail::ReadScalar) and wrap
// the value.
bool callbackArgInt64(sqlite3_value* v, host::ValueList& out, base::error& err) {
  std::int64_t x = 0;
  if (!detail::ReadScalar(v, x)) return fail(err, refusal(detail::Read::Int));
  out.emplace_back_with([x] { return host::Value::FromInt64(x); });
  return true;
}

bool callbackArgBool(sqlite3_value* v, host::ValueList& out, base::error& err) {
  bool b = false;
  if (!detail::ReadScalar(v, b)) return fail(err, refusal(detail::Read::Bool));
  out.emplace_back_with([b] { return host::Value::FromBool(b); });
  return true;
}

bool callbackArgFloat64(sqlite3_value* v, host::ValueList& out, base::error& err) {
  double d = 0;
  if (!detail::ReadScalar(v, d)) return fail(err, refusal(detail::Read::Float64));
  out.emplace_back_with([d] { return host::Value::FromFloat64(d); });
  return true;
}

bool callbackArgBytes(sqlite3_value* v, host::ValueList& out, base::error& err) {
  std::vector<std::uint8_t> b;
  if (const char* m = bytesOf(v, b)) return fail(err, m);
  out.emplace_back(host::Value::FromBytes(std::move(b)));
  return true;
}

bool callbackArgString(sqlite3_value* v, host::ValueList& out, base::error& err) {
  std::string s;
  if (const char* m = textOf(v, s)) return fail(err, m);
  out.emplace_back(host::Value::FromText(std::move(s)));
  return true;
}

bool callbackArgGeneric(sqlite3_value* v, host::ValueList& out, base::error&) {
  out.emplace_back(genericOf(v));
  return true;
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
    detail::ResultInteger<Kind::Int64>(ctx, v.Int());
  } else if (host::IsUnsignedInt(k)) {
    detail::ResultInteger<Kind::Uint64>(ctx, v.Uint());
  } else if (k == Kind::Bool) {
    detail::ResultInteger<Kind::Bool>(ctx, v.Bool());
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
  detail::ResultFloat(ctx, v.Float());
  return {};
}

base::Status callbackRetBlob(sqlite3_context* ctx, const host::Value& v) {
  if (!v.Valid() || !v.type().IsBytes()) {
    return base::Fail(base::Errorf("cannot convert %s to BLOB", v.Valid() ? v.type().name().c_str() : "nothing"));
  }
  detail::ResultBlob(ctx, v.ByteView());
  return {};
}

base::Status callbackRetText(sqlite3_context* ctx, const host::Value& v) {
  if (!v.Is<std::string>()) {
    return base::Fail(base::Errorf("cannot convert %s to TEXT", v.Valid() ? v.type().name().c_str() : "nothing"));
  }
  detail::ResultText(ctx, v.Text());
  return {};
}

void _sqlite3_result_text(sqlite3_context* ctx, char* s) { sqlite3_result_text(ctx, s, -1, &std::free); }

void _sqlite3_result_blob(sqlite3_context* ctx, const void* b, int l) {
  sqlite3_result_blob(ctx, b, l, SQLITE_TRANSIENT);
}

// ---------------------------------------------------------------------------
// The thunks' readers and writers

namespace detail {

bool ReadText(sqlite3_value* v, std::string& out) { return textOf(v, out) == nullptr; }

bool ReadBytes(sqlite3_value* v, std::vector<std::uint8_t>& out) { return bytesOf(v, out) == nullptr; }

host::Any ReadAny(sqlite3_value* v) { return host::Any(genericOf(v)); }

bool Refuse(sqlite3_context* ctx, Read r) {
  // The any-value takes every value.
  if (r != Read::Any) refuse(ctx, refusal(r));
  return false;
}

bool TooFewArguments(sqlite3_context* ctx, std::size_t fixed) {
  callbackError(ctx, tooFewArguments(fixed));
  return false;
}

void ResultText(sqlite3_context* ctx, const std::string& s) {
  if (s.size() > kMaxResultBytes) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  // One copy, which the engine adopts.
  char* copy = static_cast<char*>(std::malloc(s.size() + 1));
  if (copy == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  std::memcpy(copy, s.data(), s.size());
  copy[s.size()] = '\0';
  _sqlite3_result_text(ctx, copy);
}

void ResultBlob(sqlite3_context* ctx, std::span<const std::uint8_t> b) {
  if (b.empty()) {
    // Empty and absent alike.
    sqlite3_result_null(ctx);
  } else if (b.size() > kMaxResultBytes) {
    // The count cannot be stated in 32 bits; never truncate.
    sqlite3_result_error_toobig(ctx);
  } else {
    _sqlite3_result_blob(ctx, b.data(), static_cast<int>(b.size()));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Argument conversion

base::Status callbackConvertArgs(std::span<sqlite3_value* const> argv, std::span<const callbackArgConverter> converters,
                                 const callbackArgConverter* variadic, host::ValueList& out) {
  const std::size_t k = converters.size();
  if (argv.size() < k) return base::Fail(tooFewArguments(k));
  base::error err;
  for (std::size_t i = 0; i < k; ++i) {
    if (!converters[i](argv[i], out, err)) return base::Fail(std::move(err));
  }
  if (variadic != nullptr) {
    for (std::size_t i = k; i < argv.size(); ++i) {
      if (!(*variadic)(argv[i], out, err)) return base::Fail(std::move(err));
    }
  }
  return {};
}

}  // namespace sqlbridge::sqlite
