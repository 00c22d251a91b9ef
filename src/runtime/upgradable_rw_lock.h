#pragma once
// A fair asynchronous read-write lock with an upgradable read, around one value that the lock
// owns, always shared: every guard holds a reference to the lock, so a guard may outlive the
// place the lock was found in and may be moved between tasks and held across suspensions.
//
// Three ways in:
// - a plain read: any number at a time (up to max_readers);
// - the upgradable read: at most one at a time, beside plain readers; its holder may turn it into
//   the write lock (waiting for the plain readers to leave) or into a plain read;
// - the write lock: excludes everybody; its holder may turn it into a plain read.
//
// Waiters are served strictly in arrival order: a reader that comes after a queued writer waits
// behind it. A pending upgrade goes before the queue (its holder already is inside) and keeps new
// readers out, so it is not starved either. The try_ forms succeed only when nobody waits.
//
// Cancelling a wait takes nothing; a grant that races the cancellation goes on to the next
// waiters.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/detail/wait.h"
#include "runtime/task.h"

namespace zelto::runtime {

namespace detail {

// The lock's state without its value. Every change happens under the WaitCore mutex.
struct UpgradableCore final : WaitCore {
  enum Kind : std::size_t { read = 0, upgradable = 1, write = 2, upgrade = 3 };
  enum Status { waiting = 0, granted = 1 };

  std::size_t readers = 0;
  bool upgradable_held = false;
  bool writer = false;
  WaitList waiters;    // plain, upgradable and write requests, in arrival order
  WaitList upgrading;  // the upgradable holder, while it waits to become the writer

  bool can_take_locked(Kind kind) const;
  // The fast path: only when nobody is queued in front (fairness).
  bool try_take_locked(Kind kind);
  void take_locked(Kind kind);
  void grant_locked(ReadyList& ready);
  void after_cancel(WaitList&, ReadyList& ready) override { grant_locked(ready); }

  Task<void> acquire(std::shared_ptr<UpgradableCore> self, Kind kind);
  bool try_acquire(Kind kind);
  // One more plain read without waiting, for a holder of a read that keeps writers out.
  void add_reader();
  void release(Kind kind);
  void write_to_read();
  void upgradable_to_read();
};

}  // namespace detail

template <class T>
class UpgradableRwLock final : public std::enable_shared_from_this<UpgradableRwLock<T>> {
  struct Passkey {};
  using Core = detail::UpgradableCore;

 public:
  static constexpr std::size_t max_readers = 0x1FFFFFFF;

  // A held lock of one kind; releases it when destroyed. Guards are move-only.
  template <Core::Kind K>
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::move(o.lock_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::move(o.lock_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }
    // The value for changing it; only a write guard has it.
    T& get_mut() const
      requires(K == Core::write)
    {
      return lock_->value_;
    }
    const std::shared_ptr<UpgradableRwLock>& lock() const { return lock_; }

   private:
    friend class UpgradableRwLock;
    explicit Guard(std::shared_ptr<UpgradableRwLock> lock) : lock_(std::move(lock)) {}
    // The lock, giving up the guard's claim without releasing it (a transition takes it over).
    std::shared_ptr<UpgradableRwLock> take() { return std::move(lock_); }
    void release() {
      if (lock_) lock_->core_->release(K);
      lock_.reset();
    }
    std::shared_ptr<UpgradableRwLock> lock_;
  };
  using ReadGuard = Guard<Core::read>;
  using UpgradableGuard = Guard<Core::upgradable>;
  using WriteGuard = Guard<Core::write>;

  template <class... A>
  static std::shared_ptr<UpgradableRwLock> make(A&&... args) {
    return std::make_shared<UpgradableRwLock>(Passkey{}, std::forward<A>(args)...);
  }
  template <class... A>
  explicit UpgradableRwLock(Passkey, A&&... args)
      : core_(std::make_shared<Core>()), value_(std::forward<A>(args)...) {}
  UpgradableRwLock(const UpgradableRwLock&) = delete;
  UpgradableRwLock& operator=(const UpgradableRwLock&) = delete;

  Task<ReadGuard> read() { return acquire<Core::read>(this->shared_from_this()); }
  Task<UpgradableGuard> upgradable_read() { return acquire<Core::upgradable>(this->shared_from_this()); }
  Task<WriteGuard> write() { return acquire<Core::write>(this->shared_from_this()); }

  std::optional<ReadGuard> try_read() { return try_acquire<Core::read>(); }
  std::optional<UpgradableGuard> try_upgradable_read() { return try_acquire<Core::upgradable>(); }
  std::optional<WriteGuard> try_write() { return try_acquire<Core::write>(); }

  // Waits for the plain readers to leave; new readers wait meanwhile.
  static Task<WriteGuard> upgrade(UpgradableGuard guard) {
    auto core = guard.lock_->core_;
    auto wait = core->acquire(core, Core::upgrade);
    co_await std::move(wait);
    co_return WriteGuard(guard.take());
  }
  // The write lock becomes one plain read; waiting readers come in beside it.
  static ReadGuard downgrade(WriteGuard guard) {
    auto lock = guard.take();
    lock->core_->write_to_read();
    return ReadGuard(std::move(lock));
  }
  // The upgradable claim is given up, a plain read kept.
  static ReadGuard downgrade(UpgradableGuard guard) {
    auto lock = guard.take();
    lock->core_->upgradable_to_read();
    return ReadGuard(std::move(lock));
  }
  // One more plain read on the lock a read guard holds; never waits, since that read already keeps
  // writers out.
  static ReadGuard clone(const ReadGuard& guard) {
    guard.lock_->core_->add_reader();
    return ReadGuard(guard.lock_);
  }

 private:
  template <Core::Kind K>
  static Task<Guard<K>> acquire(std::shared_ptr<UpgradableRwLock> self) {
    auto core = self->core_;
    auto wait = core->acquire(core, K);
    co_await std::move(wait);
    co_return Guard<K>(std::move(self));
  }
  template <Core::Kind K>
  std::optional<Guard<K>> try_acquire() {
    if (!core_->try_acquire(K)) return std::nullopt;
    return Guard<K>(this->shared_from_this());
  }

  std::shared_ptr<Core> core_;
  T value_;
};

}  // namespace zelto::runtime
