#pragma once
// Notify: one waiting task's wake-up flag, which any number of sources set. notify() sets the
// flag and wakes the waiter; wait() returns once the flag is set and clears it. A notify that
// comes while nobody waits is kept for the next wait, and several notifies before a wait count
// as one, so a task that clears the flag, then looks at every source, and only then waits
// misses nothing.
//
// Channel receivers can name a Notify to be told of each new value (and of their senders'
// end), which lets one task wait for many sources without racing a wait on each, whose
// cancelled losers are the expensive part of such a race.
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/detail/wait.h"
#include "runtime/task.h"

namespace zelto::runtime {

namespace detail {
struct NotifyCore final : WaitCore {
  // Written under `mu` alone; atomic so that a look that finds it clear needs no lock. A notify
  // that happened before such a look is always seen by it.
  std::atomic<bool> set{false};
  WaitList waiters;

  void notify() {
    ReadyList ready;
    {
      std::lock_guard lk(mu);
      set.store(true, std::memory_order_release);
      wake_all(waiters, ready);
    }
    complete_all(ready);
  }
};

// Sources keep their watcher here; called with the source's own lock released.
inline void notify_watcher(const std::shared_ptr<NotifyCore>& watcher) {
  if (watcher) watcher->notify();
}

// Members held weakly, guarded by their holder's lock: a member whose owner let go of it drops
// out, and naming the same member again keeps one entry. A source's watchers are its flags
// (`WatcherSet`); a watch cell keeps its send hooks in one too.
template <class T, std::size_t N>
class WeakSet {
 public:
  using Live = boost::container::small_vector<std::shared_ptr<T>, N>;
  void add(const std::shared_ptr<T>& member) {
    std::erase_if(list_, [](const std::weak_ptr<T>& w) { return w.expired(); });
    for (const auto& w : list_) {
      if (!w.owner_before(member) && !member.owner_before(w)) return;
    }
    list_.push_back(member);
  }
  // The members still alive, taken under the holder's lock and told after it.
  Live live() const {
    Live out;
    for (const auto& w : list_) {
      if (auto l = w.lock()) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  std::vector<std::weak_ptr<T>> list_;
};

// A source that several tasks watch at once (a queue's free room, a watched value).
using WatcherSet = WeakSet<NotifyCore, 2>;
using LiveWatchers = WatcherSet::Live;
inline void notify_watchers(const LiveWatchers& watchers) {
  for (const auto& w : watchers) w->notify();
}
}  // namespace detail

class Notify {
 public:
  Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

  void notify() const { core_->notify(); }

  // Takes the flag without waiting: true when it was set. A clear flag is seen without the lock.
  bool try_take() const {
    if (!is_set()) return false;
    std::lock_guard lk(core_->mu);
    return core_->set.exchange(false, std::memory_order_acq_rel);
  }

  // Whether the flag is set, without taking it and without the lock. Whatever a thread wrote
  // before it took a flag it found set is seen by a thread that finds it clear afterwards.
  bool is_set() const noexcept { return core_->set.load(std::memory_order_acquire); }

  // Waits until the flag is set, then clears it. A cancelled wait leaves a flag set meanwhile
  // in place.
  Task<void> wait() const {
    auto core = core_;
    for (;;) {
      if (try_take()) {
        detail::share_deferred_wakes();
        co_return;
      }
      co_await detail::async_wait(
          core, &detail::NotifyCore::waiters, detail::make_wait_node(),
          [](detail::NotifyCore& c) { return c.set.load(std::memory_order_relaxed); }, boost::asio::use_awaitable);
    }
  }

  const std::shared_ptr<detail::NotifyCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

// Completes only when cancelled: the branch of a select that has nothing to wait for this time.
inline Task<void> park() {
  Notify never;
  co_await never.wait();
}

}  // namespace zelto::runtime
