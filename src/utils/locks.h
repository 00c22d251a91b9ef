#pragma once
// Locks held only for the length of a closure the caller passes: never
// across a suspension point, never beyond the caller's scope.
//
// - read_with: a standard shared mutex, read side;
// - with_blocking_read / with_blocking_write / locked: the runtime's async
//   RwLock and Mutex taken from synchronous code (C calls, destructors,
//   callbacks). They take the lock at once when it is free; otherwise they
//   park the thread (on a runtime worker, after handing its queued tasks to
//   another thread). Never call them while the thread holds the same lock,
//   nor on a current-thread runtime's thread;
// - simple_reentrant_block_on: drives one task to its end on this thread;
// - watch helpers: the extent of the channel's value lock made explicit;
// - OwningRwLock: a fair read-write lock whose guards share ownership of it,
//   with an upgradable read guard.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "runtime/detail/task_core.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace zelto::utils {

// ------------------------------------------------------------ scoped locks

template <class F>
auto read_with(std::shared_mutex& lock, F&& f) -> std::invoke_result_t<F&> {
  std::shared_lock guard(lock);
  return f();
}

template <class T, class F>
auto with_blocking_read(runtime::RwLock<T>& lock, F&& f) -> std::invoke_result_t<F&, const T&> {
  auto guard = lock.blocking_read();
  return f(*guard);
}

template <class T, class F>
auto with_blocking_write(runtime::RwLock<T>& lock, F&& f) -> std::invoke_result_t<F&, T&> {
  auto guard = lock.blocking_write();
  return f(*guard);
}

template <class T, class F>
auto locked(runtime::Mutex<T>& lock, F&& f) -> std::invoke_result_t<F&, T&> {
  auto guard = lock.blocking_lock();
  return f(*guard);
}

namespace detail {
// An event loop to park a thread in, borrowed from the thread's own free list and given back,
// never destroyed before the thread ends: the thread that wakes the task posts to the loop and
// signals its condition variable after releasing its lock, so it may still be inside that post
// when the task has already finished here. A nested call borrows a loop of its own.
class ParkerLease {
 public:
  ParkerLease() {
    auto& free = free_list();
    if (free.empty()) {
      loop_ = std::make_unique<boost::asio::io_context>(1);
    } else {
      loop_ = std::move(free.back());
      free.pop_back();
      loop_->restart();
    }
  }
  ~ParkerLease() { free_list().push_back(std::move(loop_)); }
  ParkerLease(const ParkerLease&) = delete;
  ParkerLease& operator=(const ParkerLease&) = delete;
  boost::asio::io_context& get() noexcept { return *loop_; }

 private:
  static std::vector<std::unique_ptr<boost::asio::io_context>>& free_list() {
    thread_local std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    return loops;
  }
  std::unique_ptr<boost::asio::io_context> loop_;
};
}  // namespace detail

// Runs `task` to its end on the calling thread, parked between wake-ups, and
// returns its value (rethrowing its exception). It enters no runtime, so it
// also works on a worker inside block_in_place; it drives nothing but this
// one task, whose waits must be ended by other threads.
template <class T>
T simple_reentrant_block_on(runtime::Task<T> task) {
  detail::ParkerLease lease;
  boost::asio::io_context& parker = lease.get();
  auto keep = boost::asio::make_work_guard(parker);
  std::optional<runtime::detail::Stored<T>> out;
  std::exception_ptr error;
  auto wrapped = [](runtime::Task<T> t) -> runtime::Task<runtime::detail::Stored<T>> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(t);
    }
  };
  boost::asio::co_spawn(parker, wrapped(std::move(task)), [&](std::exception_ptr e, runtime::detail::Stored<T> v) {
    if (e) {
      error = e;
    } else {
      out.emplace(std::move(v));
    }
    keep.reset();
  });
  parker.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// ------------------------------------------------------------ watch helpers

template <class T, class F>
auto with_locked_borrow(const runtime::watch::Sender<T>& tx, F&& f) -> std::invoke_result_t<F&, const T&> {
  auto ref = tx.borrow();
  return f(*ref);
}

// Does not mark the value seen.
template <class T, class F>
auto with_locked_borrow(const runtime::watch::Receiver<T>& rx, F&& f) -> std::invoke_result_t<F&, const T&> {
  auto ref = rx.borrow();
  return f(*ref);
}

// Marks the value seen.
template <class T, class F>
auto with_locked_borrow_and_update(runtime::watch::Receiver<T>& rx, F&& f) -> std::invoke_result_t<F&, const T&> {
  auto ref = rx.borrow_and_update();
  return f(*ref);
}

template <class T>
T borrow_then_copy(const runtime::watch::Receiver<T>& rx) {
  static_assert(std::is_trivially_copyable_v<T>, "borrow_then_clone copies values that are not plain");
  return *rx.borrow();
}

template <class T>
T borrow_then_clone(const runtime::watch::Receiver<T>& rx) {
  return T(*rx.borrow());
}

// For shared handles: one more reference to the value.
template <class T>
std::shared_ptr<T> borrow_then_retain(const runtime::watch::Receiver<std::shared_ptr<T>>& rx) {
  return *rx.borrow();
}

// Waits until `pred` holds for the current value (marking each checked
// version seen); Errc::closed when the sender is gone and it never held.
template <class T, class Pred>
runtime::Task<std::expected<void, std::error_code>> just_wait_for(runtime::watch::Receiver<T>& rx, Pred pred) {
  co_return co_await rx.wait_for(std::move(pred));
}

// ------------------------------------------------------------ owning lock

template <class T>
class OwningRwLock {
 public:
  static constexpr std::size_t kMaxReaders = 0x1FFFFFFF;

 private:
  struct State {
    template <class... A>
    explicit State(A&&... args) : upgrade(1), main(kMaxReaders), value(std::forward<A>(args)...) {}
    runtime::Semaphore upgrade;
    runtime::Semaphore main;
    T value;
  };

 public:
  class ReadGuard {
   public:
    const T& operator*() const { return state_->value; }
    const T* operator->() const { return &state_->value; }

   private:
    friend class OwningRwLock;
    ReadGuard(std::shared_ptr<State> s, runtime::Permit p) : state_(std::move(s)), main_(std::move(p)) {}
    std::shared_ptr<State> state_;
    runtime::Permit main_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }

   private:
    friend class OwningRwLock;
    WriteGuard(std::shared_ptr<State> s, runtime::Permit p, runtime::Permit rest = {})
        : state_(std::move(s)), main_(std::move(p)), rest_(std::move(rest)) {}
    std::shared_ptr<State> state_;
    // All main permits: one permit, or an upgraded reader's one plus the rest.
    runtime::Permit main_;
    runtime::Permit rest_;
  };

  class UpgradableGuard {
   public:
    const T& operator*() const { return state_->value; }
    const T* operator->() const { return &state_->value; }

    // Waits until every other reader is gone; later arrivals queue behind.
    // The upgrade slot is freed at once.
    static runtime::Task<WriteGuard> upgrade(UpgradableGuard guard) {
      auto rest = co_await guard.state_->main.acquire(kMaxReaders - 1);
      guard.upgrade_.release();
      co_return WriteGuard(std::move(guard.state_), std::move(guard.main_), std::move(*rest));
    }
    static ReadGuard downgrade(UpgradableGuard guard) {
      guard.upgrade_.release();
      return ReadGuard(std::move(guard.state_), std::move(guard.main_));
    }

   private:
    friend class OwningRwLock;
    UpgradableGuard(std::shared_ptr<State> s, runtime::Permit up, runtime::Permit main)
        : state_(std::move(s)), upgrade_(std::move(up)), main_(std::move(main)) {}
    std::shared_ptr<State> state_;
    runtime::Permit upgrade_;
    runtime::Permit main_;
  };

  template <class... A>
  explicit OwningRwLock(A&&... args) : state_(std::make_shared<State>(std::forward<A>(args)...)) {}

  std::optional<ReadGuard> try_read() const {
    auto p = state_->main.try_acquire(1);
    if (!p) return std::nullopt;
    return ReadGuard(state_, std::move(*p));
  }
  std::optional<WriteGuard> try_write() const {
    auto p = state_->main.try_acquire(kMaxReaders);
    if (!p) return std::nullopt;
    return WriteGuard(state_, std::move(*p));
  }
  runtime::Task<UpgradableGuard> upgradable_read_owned() const {
    auto state = state_;
    auto up = co_await state->upgrade.acquire(1);
    auto main = co_await state->main.acquire(1);
    co_return UpgradableGuard(state, std::move(*up), std::move(*main));
  }
  std::optional<UpgradableGuard> try_upgradable_read_owned() const {
    auto up = state_->upgrade.try_acquire(1);
    if (!up) return std::nullopt;
    auto main = state_->main.try_acquire(1);
    if (!main) return std::nullopt;  // `up` returns its permit here
    return UpgradableGuard(state_, std::move(*up), std::move(*main));
  }

  // Free permits of each semaphore (tests and diagnostics).
  std::size_t available_main() const { return state_->main.available_permits(); }
  std::size_t available_upgrade() const { return state_->upgrade.available_permits(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelto::utils
