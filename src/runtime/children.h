#pragma once
// Child tasks: coroutines run inside the task that starts them rather than as tasks of their own.
// A child starts at once on the calling thread and runs until it first waits; after that it runs
// only in handlers of its parent's task, so parent and children never run at the same time, on a
// runtime of one thread or of many, and may share state without locks. Starting one spawns
// nothing and posts nothing.
//
// ChildSet holds many children and sets a Notify as each ends, so a parent that also waits on
// that flag for other sources (channel receivers can name it) learns of the end without racing
// a second wait. `within` runs one child under a limit that is armed only when the child has to
// wait: a start that needs no wait costs no timer.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/race.h"
#include "runtime/notify.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace zelto::runtime {

// How a child ended: its value, or the exception it ended with (its cancellation among them).
template <class T>
using ChildOutcome = std::expected<detail::Stored<T>, std::exception_ptr>;

template <class T>
class ChildSet {
 public:
  // `ended` is set each time a child ends, after its outcome can be taken.
  explicit ChildSet(Notify ended) : ended_(std::move(ended)) {}
  ChildSet(const ChildSet&) = delete;
  ChildSet& operator=(const ChildSet&) = delete;
  // A parent that unwinds takes its children along: each unwinds at its next wait.
  ~ChildSet() { cancel_all(); }

  // Whether no child is left, running or ended and not taken.
  bool empty() const noexcept { return children_.empty(); }

  // Starts `task` as a child on `ex`, the calling task's executor.
  void start(const boost::asio::any_io_executor& ex, Task<T> task) {
    auto slot = std::make_shared<Slot>(ended_);
    children_.push_back(slot);
    detail::launch(ex, slot->child, slot->ended, std::move(task), slot);
  }

  // The outcome of a child that has ended, if one has; it leaves the set.
  std::optional<ChildOutcome<T>> take_ended() {
    auto it = std::ranges::find_if(children_, [](const auto& slot) { return slot->child.done; });
    if (it == children_.end()) return std::nullopt;
    auto slot = std::move(*it);
    children_.erase(it);
    if (slot->child.error) return ChildOutcome<T>(std::unexpect, slot->child.error);
    return ChildOutcome<T>(std::move(*slot->child.value));
  }

  // Cancels the children still running: each unwinds at its next wait.
  void cancel_all() {
    for (auto& slot : children_) {
      if (!slot->child.done) slot->child.cancel.emit(boost::asio::cancellation_type::terminal);
    }
  }

  // Cancels the children still running and waits on the flag until every one has unwound, so
  // that nothing they borrowed is still in use; their outcomes are dropped and the set is empty.
  Task<void> cancel_and_wait() {
    cancel_all();
    while (!std::ranges::all_of(children_, [](const auto& slot) { return slot->child.done; })) {
      co_await ended_.wait();
    }
    children_.clear();
  }

 private:
  struct Slot {
    explicit Slot(Notify n) : ended(std::move(n)) {}
    detail::Child<T> child;
    Notify ended;
  };

  Notify ended_;
  std::vector<std::shared_ptr<Slot>> children_;
};

// What a limit of `within` calls when it passes (or, stopped, when it is done with).
class LimitWake {
 public:
  LimitWake(std::shared_ptr<void> keep, detail::Parked* parked) : keep_(std::move(keep)), parked_(parked) {}
  void operator()() const { parked_->notify(); }

  // Runs `task` as a child on `ex`, told to this wake when it ends: for a limit that waits by
  // awaiting.
  template <class T>
  void launch(const boost::asio::any_io_executor& ex, detail::Child<T>& child, Task<T> task) const {
    detail::launch(ex, child, *parked_, std::move(task), keep_);
  }

 private:
  std::shared_ptr<void> keep_;
  detail::Parked* parked_;
};

// Runs `task` to its end under a limit. The task starts at once; only if it has to wait is the
// limit armed. `Limit` has
//   void arm(const boost::asio::any_io_executor& ex, LimitWake wake): wait for the next passing
//     on `ex` (the calling task's executor) and call `wake()` when it came or the wait stopped;
//   bool passed() const: whether the armed wait has passed;
//   void stop(): end an armed wait that has not passed (its wake may still come).
// Each time the limit passes first, `on_passed()` says whether to give up: true cancels the task,
// awaits its end and returns nothing; false arms the limit again and waits on. A task that ends
// just as the limit passes (both seen at once) wins half the time. A cancelled caller stops the
// limit, cancels the task and awaits it (it may borrow from the caller's frame); the cancellation
// then reaches the caller at its next wait. `on_passed` is a function rather than a type of the
// caller's: a coroutine frame of a header must not depend on a type without linkage.
template <class T, class Limit>
Task<std::optional<detail::Stored<T>>> within(Task<T> task, Limit limit,
                                              std::move_only_function<bool()> on_passed) {
  struct Race {
    explicit Race(Limit l) : limit(std::move(l)) {}
    detail::Child<T> task;
    detail::Parked parked;
    Limit limit;
    bool armed = false;
    static void stop(void* state, boost::asio::cancellation_type_t type) {
      auto* race = static_cast<Race*>(state);
      if (!race->task.done) race->task.cancel.emit(type);
      if (race->armed) race->limit.stop();
    }
  };
  auto race = std::make_shared<Race>(std::move(limit));
  auto ex = co_await boost::asio::this_coro::executor;
  detail::launch(ex, race->task, race->parked, std::move(task), race);
  bool gave_up = false;
  if (!race->task.done) {
    const LimitWake wake(race, &race->parked);
    race->limit.arm(ex, wake);
    race->armed = true;
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const detail::PassCancel on_cancel{race.get(), &Race::stop};
    bool passed_on = false;
    for (;;) {
      const bool done = race->task.done;
      if (race->limit.passed() && (!done || detail::random_bit())) {
        if (on_passed()) {
          gave_up = true;
          break;
        }
        race->limit.arm(ex, wake);
        continue;
      }
      if (done) break;
      co_await detail::park_for_children(race->parked, on_cancel, passed_on);
    }
    if (gave_up) {
      if (!race->task.done) race->task.cancel.emit(boost::asio::cancellation_type::terminal);
      while (!race->task.done) {
        co_await detail::park_for_children(race->parked, on_cancel, passed_on);
      }
    } else {
      race->limit.stop();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
  }
  if (gave_up) co_return std::nullopt;
  if (race->task.error) std::rethrow_exception(race->task.error);
  co_return std::move(*race->task.value);
}

}  // namespace zelto::runtime
