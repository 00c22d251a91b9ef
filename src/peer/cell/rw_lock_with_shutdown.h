#pragma once
// The cell the peer's transport and mesh subsystems live in: a fair asynchronous read-write lock
// around one value, always shared (the peer record and whatever the construction hands it to hold
// the same cell). Peer operations lock it for reading or writing; the peer's shutdown reaches the
// value through the same lock.
//
// The lock is asynchronous: a guard may be held across a suspension and released on whichever
// runtime thread the task resumes on, which a thread-owned lock would not allow. Synchronous callers
// (host threads in C calls) take it with the blocking forms, which park the calling thread.
//
// Shutting the cell down takes the read lock, awaits the value's own shutdown while holding it and
// yields that shutdown's residue. So a writer in progress delays the shutdown until it has
// released the lock, and a writer that comes during the shutdown waits for it to finish. The lock is
// fair (first come, first served): a reader that arrives after a queued writer waits behind it.
// The cell keeps no closed state: after its shutdown the value stays inside and can still be
// locked; it is the value that refuses work once it has been shut down.
#include <memory>
#include <optional>
#include <utility>

#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/runtime.h"
#include "shutdown/shutdown.h"

namespace zelto::peer::cell {

template <class T>
class RwLockWithShutdown final : public std::enable_shared_from_this<RwLockWithShutdown<T>> {
  struct Passkey {};

 public:
  // Shared read access; keeps the cell alive for as long as it is held.
  class ReadGuard {
   public:
    const T& operator*() const { return *inner_; }
    const T* operator->() const { return &*inner_; }

   private:
    friend class RwLockWithShutdown;
    ReadGuard(std::shared_ptr<const RwLockWithShutdown> cell, typename runtime::RwLock<T>::ReadGuard inner)
        : cell_(std::move(cell)), inner_(std::move(inner)) {}
    std::shared_ptr<const RwLockWithShutdown> cell_;
    typename runtime::RwLock<T>::ReadGuard inner_;
  };

  // Exclusive access; keeps the cell alive for as long as it is held.
  class WriteGuard {
   public:
    T& operator*() const { return *inner_; }
    T* operator->() const { return &*inner_; }

   private:
    friend class RwLockWithShutdown;
    WriteGuard(std::shared_ptr<const RwLockWithShutdown> cell, typename runtime::RwLock<T>::WriteGuard inner)
        : cell_(std::move(cell)), inner_(std::move(inner)) {}
    std::shared_ptr<const RwLockWithShutdown> cell_;
    typename runtime::RwLock<T>::WriteGuard inner_;
  };

  // A new shared cell around the value built from `args`.
  template <class... A>
  static std::shared_ptr<RwLockWithShutdown> make(A&&... args) {
    return std::make_shared<RwLockWithShutdown>(Passkey{}, std::forward<A>(args)...);
  }

  template <class... A>
  explicit RwLockWithShutdown(Passkey, A&&... args) : lock_(std::forward<A>(args)...) {}
  RwLockWithShutdown(const RwLockWithShutdown&) = delete;
  RwLockWithShutdown& operator=(const RwLockWithShutdown&) = delete;

  runtime::Task<ReadGuard> read() const { return read_owned(this->shared_from_this()); }
  runtime::Task<WriteGuard> write() const { return write_owned(this->shared_from_this()); }

  std::optional<ReadGuard> try_read() const {
    auto inner = lock_.try_read();
    if (!inner) return std::nullopt;
    return ReadGuard(this->shared_from_this(), std::move(*inner));
  }
  std::optional<WriteGuard> try_write() const {
    auto inner = lock_.try_write();
    if (!inner) return std::nullopt;
    return WriteGuard(this->shared_from_this(), std::move(*inner));
  }

  // For synchronous callers; never on a thread that already holds this cell, nor on the thread of
  // a current-thread runtime (see runtime::Semaphore::blocking_acquire).
  ReadGuard blocking_read() const { return ReadGuard(this->shared_from_this(), lock_.blocking_read()); }
  WriteGuard blocking_write() const { return WriteGuard(this->shared_from_this(), lock_.blocking_write()); }

  // The value's shutdown under the read lock; yields exactly what the value's shutdown yields.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const { return shutdown_owned(this->shared_from_this()); }

 private:
  // The cell is held by the frame: the operation may outlive its caller's last reference.
  static runtime::Task<ReadGuard> read_owned(std::shared_ptr<const RwLockWithShutdown> self) {
    auto inner = co_await self->lock_.read();
    co_return ReadGuard(self, std::move(inner));
  }
  static runtime::Task<WriteGuard> write_owned(std::shared_ptr<const RwLockWithShutdown> self) {
    auto inner = co_await self->lock_.write();
    co_return WriteGuard(self, std::move(inner));
  }
  static runtime::Task<shutdown::Residue> shutdown_owned(std::shared_ptr<const RwLockWithShutdown> self) {
    auto residue = co_await shutdown::shutdown_of(self->lock_);
    co_return residue;
  }

  // Locking is the lock's own synchronisation, not a change of the value; the runtime's lock
  // operations are non-const only by signature.
  mutable runtime::RwLock<T> lock_;
};

// How the peer holds a cell.
template <class T>
using SharedRwLockWithShutdown = std::shared_ptr<RwLockWithShutdown<T>>;

}  // namespace zelto::peer::cell
