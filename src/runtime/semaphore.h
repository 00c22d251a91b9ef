#pragma once
// A fair (first in, first out) counting semaphore, and the async Mutex and
// RwLock built on it. Waiters are served strictly in arrival order: a waiter
// that asks for many permits holds back the ones behind it, so it is never
// starved by a stream of small acquisitions.
//
// Cancellation: an acquisition cancelled while it waits takes no permit. If
// the grant and the cancellation race, either the waiter resumes holding its
// permits (and releases them by dropping the Permit), or the permits go on to
// the next waiter; none are lost.
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <shared_mutex>

#include "runtime/detail/wait.h"
#include "runtime/error.h"
#include "runtime/task.h"

namespace zelto::runtime {

namespace detail {

struct SemaphoreCore final : WaitCore {
  explicit SemaphoreCore(std::size_t permits) : available(permits) {}
  std::size_t available;
  bool closed = false;
  WaitList waiters;

  enum Status { waiting = 0, granted = 1, refused = 2 };

  // Under `mu`: hands permits to waiters at the head while they fit.
  void grant_locked(ReadyList& ready) {
    while (!waiters.empty() && waiters.front()->want <= available) {
      auto node = waiters.front();
      available -= node->want;
      node->status = granted;
      unpark(*node);
      ready.push_back({std::move(node), {}});
    }
  }
  void after_cancel(WaitList&, ReadyList& ready) override { grant_locked(ready); }

  // Under `mu`: the fast path, only when nobody waits (fairness).
  bool try_take_locked(std::size_t n) {
    if (closed || !waiters.empty() || available < n) return false;
    available -= n;
    return true;
  }

  void release(std::size_t n);
};

}  // namespace detail

class Semaphore;

// Permits held from a Semaphore; returned when destroyed.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : core_(std::move(o.core_)), n_(std::exchange(o.n_, 0)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~Permit() { release(); }

  std::size_t count() const { return n_; }
  // Keeps the permits out of the semaphore for good.
  void forget() {
    core_.reset();
    n_ = 0;
  }
  void release() {
    if (core_ && n_ > 0) core_->release(n_);
    core_.reset();
    n_ = 0;
  }

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreCore> core, std::size_t n) : core_(std::move(core)), n_(n) {}
  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t n_ = 0;
};

class Semaphore {
 public:
  static constexpr std::size_t max_permits = std::size_t{1} << 61;

  explicit Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

  // Waits for `n` permits in arrival order; Errc::closed once the semaphore
  // is closed. Cancelling it (throws operation_aborted) takes no permit.
  Task<std::expected<Permit, std::error_code>> acquire(std::size_t n = 1) const;

  // Errc::no_permits when they are not free right now (or others wait),
  // Errc::closed when closed.
  std::expected<Permit, std::error_code> try_acquire(std::size_t n = 1) const;

  // For synchronous callers: parks the calling thread. On a multi-thread
  // runtime worker the wait runs in place (see block_in_place); on a
  // current-thread runtime it aborts.
  std::expected<Permit, std::error_code> blocking_acquire(std::size_t n = 1) const;

  void add_permits(std::size_t n) const { core_->release(n); }
  // Wakes every waiter with Errc::closed; held permits stay valid.
  void close() const;
  bool is_closed() const;
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// A value behind a fair async mutex (one permit).
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(Permit p, T* v) : permit_(std::move(p)), value_(v) {}
    Permit permit_;
    T* value_;
  };

  template <class... A>
  explicit Mutex(A&&... args) : sem_(1), value_(std::forward<A>(args)...) {}

  Task<Guard> lock() {
    auto p = co_await sem_.acquire(1);
    co_return Guard(std::move(*p), &value_);  // never closed
  }
  std::optional<Guard> try_lock() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return Guard(std::move(*p), &value_);
  }
  Guard blocking_lock() { return Guard(std::move(*sem_.blocking_acquire(1)), &value_); }

 private:
  Semaphore sem_;
  T value_;
};

// A value behind a fair async read-write lock: a reader takes one permit, a
// writer all of them, so a waiting writer holds back later readers.
template <class T>
class RwLock {
 public:
  static constexpr std::size_t max_readers = 0x1FFFFFFF;

  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(Permit p, const T* v) : permit_(std::move(p)), value_(v) {}
    Permit permit_;
    const T* value_;
  };
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(Permit p, T* v) : permit_(std::move(p)), value_(v) {}
    Permit permit_;
    T* value_;
  };

  template <class... A>
  explicit RwLock(A&&... args) : sem_(max_readers), value_(std::forward<A>(args)...) {}

  Task<ReadGuard> read() {
    auto p = co_await sem_.acquire(1);
    co_return ReadGuard(std::move(*p), &value_);
  }
  Task<WriteGuard> write() {
    auto p = co_await sem_.acquire(max_readers);
    co_return WriteGuard(std::move(*p), &value_);
  }
  std::optional<ReadGuard> try_read() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return ReadGuard(std::move(*p), &value_);
  }
  std::optional<WriteGuard> try_write() {
    auto p = sem_.try_acquire(max_readers);
    if (!p) return std::nullopt;
    return WriteGuard(std::move(*p), &value_);
  }
  ReadGuard blocking_read() { return ReadGuard(std::move(*sem_.blocking_acquire(1)), &value_); }
  WriteGuard blocking_write() { return WriteGuard(std::move(*sem_.blocking_acquire(max_readers)), &value_); }

 private:
  Semaphore sem_;
  T value_;
};

}  // namespace zelto::runtime
