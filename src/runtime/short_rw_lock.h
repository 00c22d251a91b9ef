#pragma once
// ShortRwLock: a reader-writer lock for critical sections of a few instructions that some thread
// takes many times a call (a record's fields, a cache's entry). It meets the standard shared-mutex
// requirements, so std::shared_lock and std::unique_lock take it. An uncontended read is one
// atomic add to lock and one to unlock, an uncontended write one compare-exchange to lock and one
// atomic and to unlock, and neither calls into the C library. Readers wait (parked, not spinning)
// only while a writer holds or claims the lock; a writer excludes other writers, then yields until
// the readers inside have left, so no one may hold it across a wait of any length. A writer that
// claimed the lock keeps new readers out: a thread must not take the read side again while it
// holds it.
#include <atomic>
#include <cstdint>
#include <thread>

namespace zelto::runtime {

class ShortRwLock {
 public:
  ShortRwLock() = default;
  ShortRwLock(const ShortRwLock&) = delete;
  ShortRwLock& operator=(const ShortRwLock&) = delete;

  void lock_shared() noexcept {
    for (;;) {
      const std::uint32_t s = state_.fetch_add(1, std::memory_order_acquire);
      if ((s & kWriter) == 0) return;
      // A writer holds or claims it: step back out of its way and wait for it to leave.
      wait_while_writer(state_.fetch_sub(1, std::memory_order_relaxed) - 1);
    }
  }
  bool try_lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void lock() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & kWriter) != 0) {
        wait_while_writer(s);
        s = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
        break;
      }
    }
    // The readers inside hold it only briefly.
    while ((state_.load(std::memory_order_acquire) & kReaders) != 0) std::this_thread::yield();
  }
  bool try_lock() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kReaders)) == 0) {
      if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void unlock() noexcept {
    const std::uint32_t s = state_.fetch_and(~(kWriter | kWaiting), std::memory_order_release);
    if ((s & kWaiting) != 0) state_.notify_all();
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  // Someone is parked until the writer leaves: its unlock wakes them.
  static constexpr std::uint32_t kWaiting = 1u << 30;
  static constexpr std::uint32_t kReaders = kWaiting - 1;

  // Parks until no writer holds or claims the lock, from a state `s` read before.
  void wait_while_writer(std::uint32_t s) noexcept {
    while ((s & kWriter) != 0) {
      if ((s & kWaiting) == 0 &&
          !state_.compare_exchange_weak(s, s | kWaiting, std::memory_order_relaxed, std::memory_order_relaxed)) {
        continue;
      }
      state_.wait(s | kWaiting, std::memory_order_relaxed);
      s = state_.load(std::memory_order_relaxed);
    }
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace zelto::runtime
