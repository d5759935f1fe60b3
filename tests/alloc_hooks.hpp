// Test-only replacement of the global allocation functions: counts the heap
// allocations made on this thread and can make the n-th of them fail with
// std::bad_alloc. A replacement is defined once per program: include this in
// exactly one translation unit of a test binary.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_hooks {
inline thread_local long t_allocs = 0;      // allocations made so far
inline thread_local long t_failAt = 0;      // this allocation fails (0: none does)
inline thread_local bool t_failed = false;  // the chosen allocation has failed
}  // namespace alloc_hooks

// Out of line, so that the compiler does not pair malloc/free with new/delete.
__attribute__((noinline)) void* operator new(std::size_t n) {
  if (++alloc_hooks::t_allocs == alloc_hooks::t_failAt) {
    alloc_hooks::t_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
