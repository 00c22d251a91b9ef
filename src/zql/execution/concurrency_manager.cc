/*
 * Counts a task's checks in a row and, once the budget is reached, gives the thread back by
 * posting the coroutine's continuation to its own executor.
 */
#include "zql/execution/concurrency_manager.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zql/request/request.h"

namespace zelto::zql::execution {

runtime::Task<void> yield_now() {
  auto executor = co_await boost::asio::this_coro::executor;
  // Unlike dispatch, post never resumes inline, so the coroutine really suspends here.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

runtime::Task<void> ConcurrencyManager::check_budget(request::OpProfileData& profile, std::uint64_t heartbeat_yields,
                                                     std::uint64_t sender_yields, std::uint64_t receiver_yields) {
  profile.set_executing();
  if (sender_yields != last_sender_yields_) {
    last_sender_yields_ = sender_yields;
    budget_ = 0;
    profile.set_sender_yields(sender_yields);
  }
  if (receiver_yields != last_receiver_yields_) {
    last_receiver_yields_ = receiver_yields;
    budget_ = 0;
    profile.set_receiver_yields(receiver_yields);
  }
  if (heartbeat_yields != last_heartbeat_yields_) {
    last_heartbeat_yields_ = heartbeat_yields;
    budget_ = 0;
    profile.set_heartbeat_yields(heartbeat_yields);
  }
  // The increment follows the resets, so a check that saw a change already counts as 1 and the
  // 63rd unchanged check after it yields.
  if (++budget_ < kBudget) co_return;
  budget_ = 0;
  profile.set_idle();
  profile.budget_yields.fetch_add(1, std::memory_order_relaxed);
  co_await yield_now();
  profile.set_executing();
}

}  // namespace zelto::zql::execution
