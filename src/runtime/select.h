#pragma once
// select: runs two awaitables side by side and returns when the first ends;
// the other is cancelled and awaited before select returns. The two are
// started in a random order each time, so when both are ready at once
// neither side is preferred.
//
// A loser that had already finished before its cancellation took effect
// keeps its value in the result, so no received message is ever dropped by a
// select: callers that care look at both fields.
//
// Both sides run as children of the calling task (detail/race.h) rather than
// as spawned coroutines under a parallel group: a loser's cancellation then
// unwinds only the loser's own frames, and neither start nor end allocates
// more than one shared state.
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/detail/race.h"
#include "runtime/detail/task_core.h"
#include "runtime/task.h"

namespace zelto::runtime {

template <class A, class B>
struct Selected {
  std::size_t index = 0;  // 0: the first awaitable won, 1: the second
  std::optional<detail::Stored<A>> first;
  std::optional<detail::Stored<B>> second;
};

namespace detail {

// One uniformly random bit from a per-thread generator.
bool random_bit() noexcept;

// The two sides of one select. At namespace scope, not local to select: the children's frames
// name its types.
template <class A, class B>
struct SelectRace {
  Child<A> first;
  Child<B> second;
  Parked parked;
  bool first_started = false;
  bool second_started = false;
  int winner = -1;              // the side that ended first
  bool loser_cancelled = false;  // the winner's end has cancelled the other side

  void cancel(int side, boost::asio::cancellation_type_t type) {
    if (side == 0 && first_started && !first.done) first.cancel.emit(type);
    if (side == 1 && second_started && !second.done) second.cancel.emit(type);
  }
  // Once, and only once the loser has started.
  void cancel_loser() {
    const int loser = 1 - winner;
    if (loser_cancelled || !(loser == 0 ? first_started : second_started)) return;
    loser_cancelled = true;
    cancel(loser, boost::asio::cancellation_type::all);
  }

  // Told as a side ends, inside a handler of the calling task: the first to end wins and the
  // other is cancelled at once, as a parallel group cancels the rest when one branch ends (a side
  // not started yet is cancelled once it has been).
  struct Side {
    SelectRace* race;
    int index;
    void notify() const {
      SelectRace& r = *race;
      if (r.winner < 0) {
        r.winner = index;
        r.cancel_loser();
      }
      if (r.first.done && r.second.done) r.parked.notify_here();
    }
  };
  Side side0{this, 0};
  Side side1{this, 1};

  static void pass_cancel(void* state, boost::asio::cancellation_type_t type) {
    auto* r = static_cast<SelectRace*>(state);
    r->cancel(0, type);
    r->cancel(1, type);
  }
};

}  // namespace detail

template <class A, class B>
Task<Selected<A, B>> select(Task<A> a, Task<B> b) {
  using Race = detail::SelectRace<A, B>;
  auto race = std::make_shared<Race>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto start_first = [&] {
    race->first_started = true;
    detail::launch(ex, race->first, race->side0, std::move(a), race);
  };
  auto start_second = [&] {
    race->second_started = true;
    detail::launch(ex, race->second, race->side1, std::move(b), race);
  };
  if (detail::random_bit()) {
    start_first();
    start_second();
  } else {
    start_second();
    start_first();
  }
  // A side that ended while starting may have found the other not started yet.
  if (race->winner >= 0) race->cancel_loser();
  if (!(race->first.done && race->second.done)) {
    // Both borrow from the caller's frame: select goes on only once both have ended, even when
    // the caller is cancelled while it waits (its cancellation goes to both).
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const detail::PassCancel on_cancel{race.get(), &Race::pass_cancel};
    bool passed_on = false;
    while (!(race->first.done && race->second.done)) {
      co_await detail::park_for_children(race->parked, on_cancel, passed_on);
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
  }
  Selected<A, B> out;
  out.index = static_cast<std::size_t>(race->winner);
  // The winner's failure is select's failure; the loser's (usually its
  // cancellation) is not.
  if (out.index == 0 && race->first.error) std::rethrow_exception(race->first.error);
  if (out.index == 1 && race->second.error) std::rethrow_exception(race->second.error);
  if (!race->first.error) out.first = std::move(race->first.value);
  if (!race->second.error) out.second = std::move(race->second.value);
  co_return out;
}

}  // namespace zelto::runtime
