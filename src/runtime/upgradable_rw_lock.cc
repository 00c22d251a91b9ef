/*
 * Keeps the lock's state in a reader count and two flags under one mutex, with upgrades queued
 * apart from other requests and served first. A request takes its hold at once or parks a node; a
 * release or downgrade updates the state, grants what now fits while still locked, and completes
 * the woken nodes after unlocking.
 */
#include "runtime/upgradable_rw_lock.h"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "logging/panic.h"

namespace zelto::runtime::detail {

namespace {
constexpr std::size_t max_readers = 0x1FFFFFFF;
}

bool UpgradableCore::can_take_locked(Kind kind) const {
  switch (kind) {
    case read:
      return !writer && upgrading.empty() && readers < max_readers;
    case upgradable:
      return !writer && !upgradable_held && upgrading.empty();
    case write:
      // A pending upgrade needs no check here: its task still has upgradable_held set.
      return !writer && !upgradable_held && readers == 0;
    case upgrade:
      // Relies on the caller having the upgradable hold, which already keeps out writers and other
      // upgraders, so only readers must leave.
      return readers == 0;
  }
  return false;
}

void UpgradableCore::take_locked(Kind kind) {
  switch (kind) {
    case read:
      ++readers;
      break;
    case upgradable:
      upgradable_held = true;
      break;
    case write:
      writer = true;
      break;
    case upgrade:
      upgradable_held = false;
      writer = true;
      break;
  }
}

// Newcomers queue behind parked requests even when they would fit: with a reader inside and a
// writer parked, a second reader waits, so readers can't starve the writer.
bool UpgradableCore::try_take_locked(Kind kind) {
  // An upgrade has its own place in front of the queue.
  if (kind != upgrade && !waiters.empty()) return false;
  if (!can_take_locked(kind)) return false;
  take_locked(kind);
  return true;
}

void UpgradableCore::grant_locked(ReadyList& ready) {
  if (!upgrading.empty() && can_take_locked(upgrade)) {
    auto node = upgrading.front();
    take_locked(upgrade);
    node->status = granted;
    unpark(*node);
    ready.push_back({std::move(node), {}});
  }
  while (!waiters.empty()) {
    auto node = waiters.front();
    auto kind = static_cast<Kind>(node->want);
    // Stopping at the first misfit keeps arrival order: for read, read, write, read on a free
    // lock, both leading reads enter and the last waits behind the write.
    if (!can_take_locked(kind)) break;
    take_locked(kind);
    node->status = granted;
    unpark(*node);
    ready.push_back({std::move(node), {}});
  }
}

Task<void> UpgradableCore::acquire(std::shared_ptr<UpgradableCore> self, Kind kind) {
  bool taken = false;
  {
    std::lock_guard lk(self->mu);
    taken = self->try_take_locked(kind);
  }
  if (taken) {
    // Outside the lock, as the semaphore does.
    share_deferred_wakes();
    co_return;
  }
  auto node = make_wait_node();
  node->want = kind;
  // Tries again through the lambda, as a release since the first try would have found no node to
  // grant.
  co_await async_wait(
      self, kind == upgrade ? &UpgradableCore::upgrading : &UpgradableCore::waiters, node,
      [kind](UpgradableCore& c) { return c.try_take_locked(kind); }, boost::asio::use_awaitable);
  // Woken only by a grant (taken for it under the mutex) or by the fast path above; a
  // cancellation throws out of the wait instead.
}

bool UpgradableCore::try_acquire(Kind kind) {
  std::lock_guard lk(mu);
  return try_take_locked(kind);
}

void UpgradableCore::add_reader() {
  std::lock_guard lk(mu);
  if (readers == 0 || readers >= max_readers) zelto::panic("a read lock cloned without a read held, or too many readers");
  ++readers;
}

void UpgradableCore::release(Kind kind) {
  ReadyList ready;
  {
    std::lock_guard lk(mu);
    switch (kind) {
      case read:
        --readers;
        break;
      case upgradable:
        upgradable_held = false;
        break;
      case write:
      // An upgraded hold is a write hold by now, since take_locked cleared upgradable_held.
      case upgrade:
        writer = false;
        break;
    }
    grant_locked(ready);
  }
  complete_all(ready);
}

void UpgradableCore::write_to_read() {
  ReadyList ready;
  {
    std::lock_guard lk(mu);
    writer = false;
    // Counted before granting, so no parked writer gets in between, while readers at the head may
    // join.
    ++readers;
    grant_locked(ready);
  }
  complete_all(ready);
}

void UpgradableCore::upgradable_to_read() {
  ReadyList ready;
  {
    std::lock_guard lk(mu);
    upgradable_held = false;
    ++readers;
    grant_locked(ready);
  }
  complete_all(ready);
}

}  // namespace zelto::runtime::detail
