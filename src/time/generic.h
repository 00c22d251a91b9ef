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
#include <utility>

#include "runtime/children.h"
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

// A limit of runtime::within on the clock abstraction: a timer on real time, a delay of the
// installed clock on virtual time. Its first passing is due `period` after it was made, each
// later one `period` after it was armed again.
class ClockLimit {
 public:
  explicit ClockLimit(Duration period) : period_(period), control_(current_control()) {
    if (control_) {
      virtual_deadline_ = control_->now() + period;
    } else {
      real_deadline_ = deadline_after(period);
    }
  }
  ClockLimit(ClockLimit&&) noexcept = default;

  void arm(const boost::asio::any_io_executor& ex, const runtime::LimitWake& wake) {
    if (control_) {
      if (std::exchange(armed_before_, true)) virtual_deadline_ = control_->now() + period_;
      stopped_ = false;
      delay_.emplace(delay_until(virtual_deadline_));
      waiting_ = std::make_unique<runtime::detail::Child<Delay::Result>>();
      wake.launch(ex, *waiting_, delay_->wait());
      return;
    }
    if (std::exchange(armed_before_, true)) real_deadline_ = deadline_after(period_);
    fired_ = false;
    timer_.emplace(ex, real_deadline_);
    timer_->async_wait(boost::asio::bind_executor(ex, [this, wake](boost::system::error_code ec) {
      if (!ec) fired_ = true;
      wake();
    }));
  }

  // A delay whose virtual trigger was discarded counts as passed too.
  bool passed() const { return control_ ? waiting_ && waiting_->done && !stopped_ : fired_; }

  void stop() {
    if (timer_) {
      timer_->cancel();  // its handler then runs with an error code: nothing is thrown
    } else if (waiting_ && !waiting_->done && !stopped_) {
      stopped_ = true;
      waiting_->cancel.emit(boost::asio::cancellation_type::terminal);
    }
  }

 private:
  Duration period_;
  std::shared_ptr<TimeControl> control_;
  bool armed_before_ = false;
  // Real time: a timer, made when first armed.
  std::chrono::steady_clock::time_point real_deadline_{};
  std::optional<boost::asio::steady_timer> timer_;
  bool fired_ = false;
  // Virtual time: the delay, awaited as a child of the racing task.
  Instant virtual_deadline_;
  std::optional<Delay> delay_;
  std::unique_ptr<runtime::detail::Child<Delay::Result>> waiting_;
  bool stopped_ = false;
};

// Runs `task` for at most `limit`, counted from when the returned task is
// first awaited. The task starts at once; only if it has to wait is the
// limit armed, and the two are then raced. A task that ends just as the limit
// passes (both seen ready at once) wins half the time. A task that loses is
// cancelled and awaited; a delay whose virtual trigger was discarded counts
// as an elapsed limit. Errors of the task itself travel inside its value.
template <class T>
runtime::Task<TimeoutResult<T>> timeout(Duration limit, runtime::Task<T> task) {
  ClockLimit clock_limit(limit);
  // A limit that passed already is as ready as the task may be.
  if (auto control = current_control();
      control && !(Instant::now() < control->now() + limit) && runtime::detail::random_bit()) {
    co_return std::unexpected(Elapsed{});
  }
  auto ended = co_await runtime::within(std::move(task), std::move(clock_limit), [] { return true; });
  if (!ended) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<void>{};
  } else {
    co_return std::move(*ended);
  }
}

}  // namespace zelto::time
