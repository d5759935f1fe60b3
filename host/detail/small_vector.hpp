// A vector that keeps its first N elements inside the object, so short lists
// (the arguments of one call) need no heap allocation. Beyond N it moves its
// elements to the heap and grows by doubling. Not thread-safe, like std::vector.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace sqlbridge::host {

template <class T, std::size_t N>
class SmallVector {
  static_assert(N > 0);

 public:
  // User-provided, so that value-initialization does not zero the inline space.
  SmallVector() noexcept {}  // NOLINT(modernize-use-equals-default): see above
  SmallVector(const SmallVector& o) : SmallVector() {
    reserve(o.size_);
    for (const T& x : o) push_back(x);
  }
  SmallVector(SmallVector&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : SmallVector() { take(std::move(o)); }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) {
      clear();
      reserve(o.size_);
      for (const T& x : o) push_back(x);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      clear();
      release();
      take(std::move(o));
    }
    return *this;
  }
  ~SmallVector() {
    if constexpr (!std::is_trivially_destructible_v<T>) std::destroy(data_, data_ + size_);
    if (onHeap()) ::operator delete(data_, std::align_val_t(alignof(T)));
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return cap_; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  operator std::span<T>() noexcept { return {data_, size_}; }
  operator std::span<const T>() const noexcept { return {data_, size_}; }

  void reserve(std::size_t n) {
    if (n > cap_) grow(n);
  }
  // Makes the vector hold n elements of a trivial type, left for the caller
  // to write, and returns the first of them. Precondition: empty().
  T* assign_for_overwrite(std::size_t n)
    requires(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>)
  {
    if (n > cap_) [[unlikely]] {
      grow(n);
    }
    size_ = n;
    return data_;
  }
  // The arguments may refer to elements of this vector (v.push_back(v[0])):
  // when the vector grows, the new element is built before the old storage
  // is given up.
  template <class... A>
  T& emplace_back(A&&... a) {
    if (size_ == cap_) [[unlikely]] {
      return growAndAppend([&](void* at) { return ::new (at) T(std::forward<A>(a)...); });
    }
    T* p = ::new (static_cast<void*>(data_ + size_)) T(std::forward<A>(a)...);
    ++size_;
    return *p;
  }
  // Appends the element that make() returns, built in place. make() may read
  // elements of this vector, as above.
  template <class F>
  T& emplace_back_with(F&& make) {
    if (size_ == cap_) [[unlikely]] {
      return growAndAppend([&](void* at) { return ::new (at) T(std::forward<F>(make)()); });
    }
    T* p = ::new (static_cast<void*>(data_ + size_)) T(std::forward<F>(make)());
    ++size_;
    return *p;
  }
  // Appends n elements, element i being make(i), with one capacity check.
  // make() must not read elements of this vector (the storage may move first).
  template <class F>
  void append_n(std::size_t n, F&& make) {
    reserve(size_ + n);
    T* p = data_ + size_;
    std::size_t done = 0;
    try {
      for (; done < n; ++done) ::new (static_cast<void*>(p + done)) T(make(done));
    } catch (...) {
      size_ += done;
      throw;
    }
    size_ += done;
  }
  void push_back(const T& x) { emplace_back(x); }
  void push_back(T&& x) { emplace_back(std::move(x)); }

  void pop_back() noexcept {
    --size_;
    std::destroy_at(data_ + size_);
  }

  void clear() noexcept {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

 private:
  T* inlineData() noexcept { return reinterpret_cast<T*>(inline_); }
  bool onHeap() const noexcept { return data_ != reinterpret_cast<const T*>(inline_); }

  // Moves to storage of twice the capacity, building the appended element
  // there with build(address) before the old elements move, so that it may be
  // made from one of them.
  template <class B>
  [[gnu::noinline]] T& growAndAppend(B&& build) {
    const std::size_t n = cap_ * 2;
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    T* p = nullptr;
    try {
      p = build(static_cast<void*>(fresh + size_));
    } catch (...) {
      ::operator delete(fresh, std::align_val_t(alignof(T)));
      throw;
    }
    try {
      std::uninitialized_move(data_, data_ + size_, fresh);
    } catch (...) {
      std::destroy_at(p);
      ::operator delete(fresh, std::align_val_t(alignof(T)));
      throw;
    }
    std::destroy(data_, data_ + size_);
    release();
    data_ = fresh;
    cap_ = n;
    ++size_;
    return *p;
  }

  [[gnu::noinline]] void grow(std::size_t n) {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): T may be a pointer type; sizeof(T) is meant
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    std::uninitialized_move(data_, data_ + size_, fresh);
    std::destroy(data_, data_ + size_);
    release();
    data_ = fresh;
    cap_ = n;
  }
  void release() noexcept {
    if (onHeap()) ::operator delete(data_, std::align_val_t(alignof(T)));
    data_ = inlineData();
    cap_ = N;
  }
  // Takes o's elements; `this` is empty and inline.
  void take(SmallVector&& o) {
    if (o.onHeap()) {
      data_ = o.data_;
      cap_ = o.cap_;
      size_ = o.size_;
      o.data_ = o.inlineData();
      o.cap_ = N;
      o.size_ = 0;
      return;
    }
    if constexpr (std::is_trivially_copyable_v<T>) {
      // A fixed-size copy of the whole inline space compiles to a few moves,
      // where a copy of size_ elements would be a library call.
      std::memcpy(static_cast<void*>(inline_), static_cast<const void*>(o.inline_), sizeof(inline_));
    } else {
      std::uninitialized_move(o.data_, o.data_ + o.size_, data_);
    }
    size_ = o.size_;
    o.clear();
  }

  alignas(T) unsigned char inline_[N * sizeof(T)];  // NOLINT(bugprone-sizeof-expression): T may be a pointer
  T* data_ = inlineData();
  std::size_t size_ = 0;
  std::size_t cap_ = N;
};

}  // namespace sqlbridge::host
