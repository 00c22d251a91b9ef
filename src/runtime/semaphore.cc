/*
 * Takes and returns permits under the core's mutex, either at once or through a queued wait node.
 * A release grants permits to queued nodes from the head, while closing marks them refused, and a
 * resumed waiter reads that status to learn its outcome. Nodes to wake are gathered under the lock
 * and completed after it is dropped.
 */
#include "runtime/semaphore.h"

#include "runtime/runtime.h"

namespace zelto::runtime {
namespace detail {

void SemaphoreCore::release(std::size_t n) {
  ReadyList ready;
  {
    std::lock_guard lk(mu);
    available += n;
    // With 2 permits free and waiters wanting 3 then 1, releasing 1 serves the first and leaves
    // the second queued at 0.
    grant_locked(ready);
  }
  complete_all(ready);
}

}  // namespace detail

Task<std::expected<Permit, std::error_code>> Semaphore::acquire(std::size_t n) const {
  auto core = core_;
  bool taken = false;
  {
    // Free permits and nobody queued: no suspension at all.
    std::lock_guard lk(core->mu);
    if (core->closed) co_return std::unexpected(make_error_code(Errc::closed));
    taken = core->try_take_locked(n);
  }
  if (taken) {
    // Outside the lock: handing the wakes over takes the scheduler's lock and wakes a worker.
    detail::share_deferred_wakes();
    co_return Permit(core, n);
  }
  auto node = detail::make_wait_node();
  node->want = n;
  bool fast = false;
  co_await detail::async_wait(
      core, &detail::SemaphoreCore::waiters, node,
      [&](detail::SemaphoreCore& c) {
        // Checked again because a release or close may have come since the first lock was dropped.
        // Closed ends the wait with `fast` still false, which gives the error below.
        if (c.closed) return true;
        fast = c.try_take_locked(n);
        return fast;
      },
      boost::asio::use_awaitable);
  if (fast || node->status == detail::SemaphoreCore::granted) co_return Permit(core, n);
  co_return std::unexpected(make_error_code(Errc::closed));
}

std::expected<Permit, std::error_code> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lk(core_->mu);
  if (core_->closed) return std::unexpected(make_error_code(Errc::closed));
  if (!core_->try_take_locked(n)) return std::unexpected(make_error_code(Errc::no_permits));
  return Permit(core_, n);
}

std::expected<Permit, std::error_code> Semaphore::blocking_acquire(std::size_t n) const {
  // Only no_permits goes on to wait.
  if (auto p = try_acquire(n); p || p.error() == Errc::closed) return p;
  auto node = detail::make_wait_node();
  node->want = n;
  bool fast = false;
  block_in_place([&] {
    detail::blocking_wait(*core_, &detail::SemaphoreCore::waiters, node, [&](detail::SemaphoreCore& c) {
      if (c.closed) return true;
      fast = c.try_take_locked(n);
      return fast;
    });
  });
  if (fast || node->status == detail::SemaphoreCore::granted) return Permit(core_, n);
  return std::unexpected(make_error_code(Errc::closed));
}

void Semaphore::close() const {
  detail::ReadyList ready;
  {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    // Set before waking: a status other than granted reads as closed.
    for (auto& n : core_->waiters) n->status = detail::SemaphoreCore::refused;
    detail::WaitCore::wake_all(core_->waiters, ready);
  }
  detail::complete_all(ready);
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(core_->mu);
  return core_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(core_->mu);
  return core_->available;
}

}  // namespace zelto::runtime
