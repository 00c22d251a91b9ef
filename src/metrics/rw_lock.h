#pragma once
// A reader-writer lock for read-mostly critical sections that last a few
// instructions (taking a snapshot reference, bumping an entry's atomics).
// An uncontended read costs one atomic add to lock and one to unlock, with
// no retry loop; readers only wait while a writer holds or claims the lock.
// Writers exclude each other, then wait for the readers inside to leave.
#include <atomic>
#include <cstdint>
#include <thread>

namespace zelto::metrics::detail {

class RwLock {
 public:
  void lock_shared() noexcept {
    for (;;) {
      std::uint32_t s = state_.fetch_add(1, std::memory_order_acquire);
      if ((s & kWriter) == 0) return;
      s = state_.fetch_sub(1, std::memory_order_relaxed) - 1;
      while (s & kWriter) {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
      }
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        break;
      }
    }
    // Readers inside hold the lock only briefly.
    while ((state_.load(std::memory_order_acquire) & ~kWriter) != 0) std::this_thread::yield();
  }
  void unlock() noexcept {
    state_.fetch_and(~kWriter, std::memory_order_release);
    state_.notify_all();
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace zelto::metrics::detail
