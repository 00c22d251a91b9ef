#pragma once
// Running a task under a time limit on the clock abstraction, so the limit
// follows virtual time in tests.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/detail/race.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "time/backend.h"

namespace zelto::time {

// The limit passed first. It carries nothing: callers turn it into an error
// of their own.
struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};

template <class T>
using TimeoutResult = std::expected<T, Elapsed>;

namespace detail {

// The state of one time-out, shared by the awaiting coroutine and the task it
// runs as a child, and touched only by handlers of the awaiting task.
template <class T>
struct TimeoutRace {
  runtime::detail::Child<T> task;
  runtime::detail::Parked parked;
  // Real time: a timer, armed only once the task waits.
  std::optional<boost::asio::steady_timer> timer;
  bool timer_fired = false;
  // Virtual time: the delay, awaited as a second child.
  std::optional<Delay> delay;
  runtime::detail::Child<Delay::Result> limit;
  bool limit_cancelled = false;

  // A delay whose virtual trigger was discarded counts as passed too.
  bool limit_passed() const { return timer ? timer_fired : delay && limit.done && !limit_cancelled; }
  void cancel_limit() {
    if (timer) {
      timer->cancel();  // its handler then runs with an error code: nothing is thrown
    } else if (delay && !limit.done && !limit_cancelled) {
      limit_cancelled = true;
      limit.cancel.emit(boost::asio::cancellation_type::terminal);
    }
  }
  void cancel_task(boost::asio::cancellation_type_t type) {
    if (!task.done) task.cancel.emit(type);
  }

  // The awaiting task was cancelled: so are both sides, and it waits for
  // the task to unwind (it may borrow from the caller's frame).
  struct OnCancel {
    TimeoutRace* race;
    void operator()(boost::asio::cancellation_type_t type) {
      race->cancel_task(type);
      race->cancel_limit();
    }
  };
};

}  // namespace detail

// Runs `task` for at most `limit`, counted from when the returned task is
// first awaited. The task starts at once; only if it has to wait is the
// limit armed, and the two are then raced. A task that ends just as the limit
// passes (both seen ready at once) wins half the time. A task that loses is
// cancelled and awaited; a delay whose virtual trigger was discarded counts
// as an elapsed limit. Errors of the task itself travel inside its value.
template <class T>
runtime::Task<TimeoutResult<T>> timeout(Duration limit, runtime::Task<T> task) {
  using Race = detail::TimeoutRace<T>;
  auto control = current_control();
  std::optional<Instant> virtual_deadline;
  std::chrono::steady_clock::time_point real_deadline{};
  if (control) {
    virtual_deadline = control->now() + limit;
    // A limit that passed already is as ready as the task may be.
    if (!(Instant::now() < *virtual_deadline) && runtime::detail::random_bit()) co_return std::unexpected(Elapsed{});
  } else {
    real_deadline = deadline_after(limit);
  }
  auto race = std::make_shared<Race>();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::detail::launch(ex, race->task, race->parked, std::move(task), race);
  bool elapsed = false;
  if (!race->task.done) {
    if (control) {
      race->delay.emplace(delay_until(*virtual_deadline));
      runtime::detail::launch(ex, race->limit, race->parked, race->delay->wait(), race);
    } else {
      race->timer.emplace(ex, real_deadline);
      race->timer->async_wait(boost::asio::bind_executor(ex, [race](boost::system::error_code ec) {
        if (!ec) race->timer_fired = true;
        race->parked.notify();
      }));
    }
    // The task may borrow from the caller's frame: the caller goes on only once it has ended,
    // even when the caller was cancelled before or while it waits.
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    bool passed_on = false;
    for (;;) {
      bool done = race->task.done;
      bool passed = race->limit_passed();
      if (done || passed) {
        elapsed = passed && (!done || runtime::detail::random_bit());
        break;
      }
      co_await runtime::detail::park_for_children(race->parked, typename Race::OnCancel{race.get()}, passed_on);
    }
    if (elapsed) {
      race->cancel_task(boost::asio::cancellation_type::terminal);
      while (!race->task.done) {
        co_await runtime::detail::park_for_children(race->parked, typename Race::OnCancel{race.get()}, passed_on);
      }
    } else {
      race->cancel_limit();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
  }
  if (elapsed) co_return std::unexpected(Elapsed{});
  if (race->task.error) std::rethrow_exception(race->task.error);
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<void>{};
  } else {
    co_return std::move(*race->task.value);
  }
}

}  // namespace zelto::time
