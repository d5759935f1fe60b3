// C++ spellings for the kinds that have no distinct C++ type of their own.
//
// On this platform the 64-bit integer, the platform word and the pointer-sized
// unsigned integer are all `long` / `unsigned long`, so the rarer two are small
// wrappers: host::Int, host::Uint and host::Uintptr. They convert implicitly
// to and from their representation, so arithmetic reads naturally.
//
// host::Variadic<T> as the last parameter of a callable makes it variadic: the
// extra arguments of a dynamic call are gathered into it. (A std::vector<T>
// parameter is an ordinary sequence.) host::Chan<T> is the channel kind; it
// carries nothing and exists so that the kind can be named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include <sqlbridge/host/detail/small_vector.hpp>

namespace sqlbridge::host {

namespace detail {
struct Access;
}

// The signed platform word (64 bits here).
struct Int {
  std::int64_t value = 0;
  constexpr Int() noexcept = default;
  constexpr Int(std::int64_t v) noexcept : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::int64_t() const noexcept { return value; }
};

// The unsigned platform word (64 bits here).
struct Uint {
  std::uint64_t value = 0;
  constexpr Uint() noexcept = default;
  constexpr Uint(std::uint64_t v) noexcept : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::uint64_t() const noexcept { return value; }
};

// The pointer-sized unsigned integer.
struct Uintptr {
  std::uintptr_t value = 0;
  constexpr Uintptr() noexcept = default;
  constexpr Uintptr(std::uintptr_t v) noexcept : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::uintptr_t() const noexcept { return value; }
};

// A channel of T (a kind marker only).
template <class T>
struct Chan {};

// The extra arguments of a variadic callable, in call order. Up to eight stay
// inline, so a call with a handful of extras allocates nothing for them.
template <class T>
class Variadic {
 public:
  Variadic() = default;
  Variadic(std::initializer_list<T> xs) {
    items_.reserve(xs.size());
    for (const T& x : xs) items_.push_back(x);
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  T& operator[](std::size_t i) noexcept { return items_[i]; }
  const T* begin() const noexcept { return items_.begin(); }
  const T* end() const noexcept { return items_.end(); }
  T* begin() noexcept { return items_.begin(); }
  T* end() noexcept { return items_.end(); }
  operator std::span<const T>() const noexcept { return items_; }

  void reserve(std::size_t n) { items_.reserve(n); }
  void push_back(T x) { items_.push_back(std::move(x)); }

 private:
  friend struct detail::Access;
  SmallVector<T, 8> items_;
};

}  // namespace sqlbridge::host
