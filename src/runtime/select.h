#pragma once
// select: runs two awaitables side by side and returns when the first ends;
// the other is cancelled and awaited before select returns. The two are
// started in a random order each time, so when both are ready at once
// neither side is preferred.
//
// A loser that had already finished before its cancellation took effect
// keeps its value in the result, so no received message is ever dropped by a
// select: callers that care look at both fields.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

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

// Each side writes its value into the racing frame rather than returning it: both sides have ended
// before the parallel group completes, so the frame outlives the writes, and the spawned tasks
// complete with nothing but an exception. (Returned through co_spawn, an optional result is
// default-made and moved once more inside Asio, where g++ 12 takes the empty optional's payload for
// uninitialised memory.)
template <class T>
Task<void> into(Task<T> t, std::optional<Stored<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    out.emplace();
  } else {
    out.emplace(co_await std::move(t));
  }
}

template <class X, class Y>
Task<std::tuple<std::size_t, std::exception_ptr, std::optional<Stored<X>>, std::exception_ptr,
                std::optional<Stored<Y>>>>
race(Task<X> x, Task<Y> y) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<Stored<X>> r1;
  std::optional<Stored<Y>> r2;
  auto [order, ex1, ex2] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, into(std::move(x), r1), boost::asio::deferred),
          boost::asio::co_spawn(ex, into(std::move(y), r2), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  co_return std::tuple{order[0], ex1, std::move(r1), ex2, std::move(r2)};
}

}  // namespace detail

template <class A, class B>
Task<Selected<A, B>> select(Task<A> a, Task<B> b) {
  Selected<A, B> out;
  std::exception_ptr ea, eb;
  if (detail::random_bit()) {
    auto [w, e1, r1, e2, r2] = co_await detail::race(std::move(a), std::move(b));
    out.index = w;
    ea = e1, eb = e2;
    if (!e1) out.first = std::move(r1);
    if (!e2) out.second = std::move(r2);
  } else {
    auto [w, e1, r1, e2, r2] = co_await detail::race(std::move(b), std::move(a));
    out.index = 1 - w;
    eb = e1, ea = e2;
    if (!e1) out.second = std::move(r1);
    if (!e2) out.first = std::move(r2);
  }
  // The winner's failure is select's failure; the loser's (usually its
  // cancellation) is not.
  if (out.index == 0 && ea) std::rethrow_exception(ea);
  if (out.index == 1 && eb) std::rethrow_exception(eb);
  co_return out;
}

}  // namespace zelto::runtime
