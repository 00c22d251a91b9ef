#pragma once
// Counts the heap allocations of a program while a window is open, every thread's alike: the
// program that includes this header (once, in one source) replaces malloc and its kin, so that
// the library's allocations (operator new ends in malloc) and SQLite's are counted. Include it
// only in an executable linked to the static libraries; a shared library's own calls reach these
// through the process's symbol table as well.
#include <cerrno>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libc_allocator.h"

namespace malloc_count {

inline std::atomic<bool> counting{false};
inline std::atomic<std::uint64_t> count{0};

inline void note() noexcept {
  if (counting.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
}

// The allocations made between its construction and stop() (or its end), added to `into`.
class Window {
 public:
  explicit Window(std::uint64_t& into) noexcept : into_(into), start_(count.load(std::memory_order_relaxed)) {
    counting.store(true, std::memory_order_relaxed);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() { stop(); }
  void stop() noexcept {
    if (stopped_) return;
    stopped_ = true;
    counting.store(false, std::memory_order_relaxed);
    into_ += count.load(std::memory_order_relaxed) - start_;
  }

 private:
  std::uint64_t& into_;
  std::uint64_t start_;
  bool stopped_ = false;
};

}  // namespace malloc_count

#define MALLOC_COUNTED extern "C" __attribute__((visibility("default")))
MALLOC_COUNTED void* malloc(std::size_t n) {
  malloc_count::note();
  return __libc_malloc(n);
}
MALLOC_COUNTED void* calloc(std::size_t n, std::size_t size) {
  malloc_count::note();
  return __libc_calloc(n, size);
}
MALLOC_COUNTED void* realloc(void* p, std::size_t n) {
  malloc_count::note();
  return __libc_realloc(p, n);
}
MALLOC_COUNTED void free(void* p) { __libc_free(p); }
MALLOC_COUNTED void* memalign(std::size_t alignment, std::size_t n) {
  malloc_count::note();
  return __libc_memalign(alignment, n);
}
MALLOC_COUNTED void* aligned_alloc(std::size_t alignment, std::size_t n) {
  malloc_count::note();
  return __libc_memalign(alignment, n);
}
MALLOC_COUNTED int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  malloc_count::note();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
#undef MALLOC_COUNTED
