// The error value of the whole system: a nullable, cheaply copied handle to an
// immutable error object. "No error" is the empty handle. Sentinels are compared
// by identity; a concrete error (for instance the engine's Error) is recovered
// with as<T>(). Fallible operations return std::expected<T, base::error>.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <sqlbridge/base/expected.hpp>

namespace sqlbridge::base {

// Base of every concrete error. Objects are immutable once made.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string text() const = 0;
};

class [[nodiscard]] error {
 public:
  error() noexcept = default;
  explicit error(std::shared_ptr<const ErrorObject> obj) noexcept : obj_(std::move(obj)) {}

  // True when this holds an error.
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  bool none() const noexcept { return obj_ == nullptr; }

  // The error's message; empty for no error.
  std::string text() const { return obj_ ? obj_->text() : std::string(); }

  // Identity: two handles are equal when they refer to the same error object.
  friend bool operator==(const error& a, const error& b) noexcept { return a.obj_ == b.obj_; }

  // The concrete error object, or null when this error is of another type.
  template <class T>
  const T* as() const noexcept {
    return dynamic_cast<const T*>(obj_.get());
  }

 private:
  std::shared_ptr<const ErrorObject> obj_;
};

// An error that carries only its message text.
class PlainError final : public ErrorObject {
 public:
  explicit PlainError(std::string msg) : msg_(std::move(msg)) {}
  std::string text() const override { return msg_; }

 private:
  std::string msg_;
};

// A plain error value with the given text.
[[nodiscard]] error New(std::string message);

// A plain error value with a printf-style formatted text.
[[nodiscard]] error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char* fmt, va_list ap);

// An error holding a copy of the concrete error object `obj`.
template <class T>
[[nodiscard]] error Wrap(T obj) {
  return error(std::make_shared<const T>(std::move(obj)));
}

// The error for the exception being handled (call it only inside a catch
// block): a plain error of `prefix` followed by the exception's text for a
// standard exception, else `noMemory`, which also stands for std::bad_alloc
// and for an error that cannot be made for want of memory.
[[nodiscard]] error CurrentException(const char* prefix, const error& noMemory) noexcept;

using Status = std::expected<void, error>;

// Shorthand for returning a failure from a function that returns std::expected.
[[nodiscard]] inline std::unexpected<error> Fail(error e) { return std::unexpected<error>(std::move(e)); }

// Runs `f`, which returns a std::expected<T, error> (Status included), with
// exceptions contained: one that escapes `f` becomes the failure that
// `failure()`, a noexcept function returning an error, makes of it inside the
// handler (typically through CurrentException). Each layer passes its own.
template <class F, class Failure>
[[nodiscard]] std::invoke_result_t<F&> Contain(F&& f, Failure&& failure) noexcept {
  try {
    return f();
  } catch (...) {
    return Fail(failure());
  }
}

}  // namespace sqlbridge::base
