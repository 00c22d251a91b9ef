/*
 * Each real-time wait arms its own steady_timer inside the coroutine, and both sleep functions go
 * through the one shared source.
 */
#include "runtime/time.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "runtime/random_seed.h"
#include "runtime/select.h"

namespace zelto::runtime {

Task<void> RealTime::wait_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TimerSource& real_time() {
  static RealTime source;
  return source;
}

Task<void> sleep_until(Clock::time_point deadline) { return real_time().wait_until(deadline); }

// The deadline is fixed at the call, not when the task is first awaited.
Task<void> sleep_for(Clock::duration d) { return real_time().wait_until(Clock::now() + d); }

Task<Clock::time_point> Interval::tick() {
  auto due = next_;
  if (source_->now() < due) co_await source_->wait_until(due);
  // Steps from the due time, not from now, so lateness adds no drift: with period 10 and a first
  // tick at 0, calls from 25 on return 0, 10 and 20 without waiting.
  next_ = due + period_;
  co_return due;
}

namespace detail {

bool random_bit() noexcept {
  thread_local std::minstd_rand gen{static_cast<std::minstd_rand::result_type>(random_seed())};
  return (gen() >> 7) & 1;
}

}  // namespace detail
}  // namespace zelto::runtime
