/*
 * Merges several receivers into one stream by racing a receive on every input that may still
 * deliver. One race can complete more than one receive, so receive_next hands out the first
 * arrival and queues the rest in arrived_, which it empties before it races again. Inputs that
 * ended are kept out through finished_ until start_pass has drained the others, cleared that set
 * and reset all inputs for the next pass.
 */
#include "zql/execution/multi_receiver.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "zql/request/request.h"

namespace zelto::zql::execution {

namespace {

constexpr std::string_view kTarget = "zql::execution::multi_receiver";

// Compares the receiver's yield counter before and after the receive, so the arrival itself says
// whether it had to wait. The receiver is held by reference and must outlive the coroutine.
runtime::Task<MultiReceiver::Arrival> receive_one(MultiReceiver::Receiver& receiver, std::size_t index) {
  const auto yields_before = receiver.yields();
  MultiReceiver::Arrival arrival;
  arrival.index = index;
  arrival.value = co_await receiver.receive();
  arrival.waited = receiver.yields() != yields_before;
  co_return arrival;
}

// Every pending receive that completed, first arrival first. The others are abandoned, which
// takes nothing from their exchanges; but more than one can complete before the race is decided,
// and each of those already took its value.
runtime::Task<std::vector<MultiReceiver::Arrival>> race(
    std::vector<std::pair<MultiReceiver::Receiver*, std::size_t>> pending) {
  std::vector<MultiReceiver::Arrival> out;
  // With a single input there is nothing to race, so it is awaited directly and an exception from
  // it reaches the caller unchanged.
  if (pending.size() == 1) {
    out.push_back(co_await receive_one(*pending.front().first, pending.front().second));
    co_return out;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, std::declval<runtime::Task<MultiReceiver::Arrival>>(),
                                            boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(pending.size());
  for (auto& [receiver, index] : pending) {
    ops.push_back(boost::asio::co_spawn(executor, receive_one(*receiver, index), boost::asio::deferred));
  }
  auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
  auto [order, exceptions, arrivals] =
      co_await group.async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  // order lists positions in pending by completion, not input indices; the arrival carries the
  // input index. With input 0 finished, pending holds inputs 1 and 2, and an order of {1, 0} puts
  // input 2 first. An operation that ended with an exception, as an abandoned one does, is
  // skipped.
  for (auto i : order) {
    if (!exceptions[i]) out.push_back(std::move(arrivals[i]));
  }
  // Reached only when every operation threw, so a returned vector has at least one arrival and
  // receive_next may call front() on it.
  if (out.empty()) std::rethrow_exception(exceptions[order.front()]);
  co_return out;
}

}  // namespace

MultiReceiver::MultiReceiver(std::vector<std::unique_ptr<Receiver>> inputs) : inputs_(std::move(inputs)) {
  finished_.reserve(inputs_.size());
}

runtime::Task<std::optional<std::pair<value::Item, std::size_t>>> MultiReceiver::receive_next(
    Sender& output, std::shared_ptr<request::OpProfileData> profile) {
  while (true) {
    Arrival arrival;
    if (!arrived_.empty()) {
      arrival = std::move(arrived_.front());
      arrived_.pop_front();
    } else {
      std::vector<std::pair<Receiver*, std::size_t>> pending;
      for (std::size_t i = 0; i < inputs_.size(); ++i) {
        // Both tests are needed: an input that delivered its end-of-stream row need not be
        // stopped, and a stopped one may not be in finished_.
        if (!finished_.contains(i) && !inputs_[i]->is_stopped()) pending.emplace_back(inputs_[i].get(), i);
      }
      if (pending.empty()) co_return std::nullopt;
      profile->set_receiving();
      auto arrivals = co_await race(std::move(pending));
      // A race adds at most one wait, judged by its winner; arrivals taken later from the queue
      // add none.
      if (arrivals.front().waited) ++wait_count_;
      for (std::size_t i = 1; i < arrivals.size(); ++i) arrived_.push_back(std::move(arrivals[i]));
      arrival = std::move(arrivals.front());
    }
    profile->set_executing();
    if (output.is_stopped()) co_return std::nullopt;
    if (arrival.value && !arrival.value->has_value()) {
      profile->set_sending();
      auto forwarded = co_await output.error(std::move(arrival.value->error()));
      if (!forwarded) {
        const auto& refused = forwarded.error();
        ZLOG_DEBUG(kTarget, fmt::format("Failed to forward error: {}",
                                        refused ? errors::log_text(*refused) : std::string("(error unavailable)")));
      }
      profile->set_executing();
      co_return std::nullopt;
    }
    if (!arrival.value || (*arrival.value)->is_eos()) {
      finished_.insert(arrival.index);
      continue;
    }
    co_return std::make_pair(std::move(**arrival.value), arrival.index);
  }
}

runtime::Task<void> MultiReceiver::start_pass() {
  const auto ends_pass = [](const exchange::ReceiveResult<value::Item, errors::Error>& value) {
    // An error ends its producer's run as well as its pass.
    return !value || !value->has_value() || (*value)->is_eos();
  };
  // These values have already left their exchanges. If a queued one is an end of stream, reading
  // that input again below would wait for an end that was already consumed.
  for (const auto& arrival : arrived_) {
    if (ends_pass(arrival.value)) finished_.insert(arrival.index);
  }
  arrived_.clear();
  // On the first call pass_fed_ is false and nothing is drained, because no producer owes an end
  // of stream yet and a receive could wait forever.
  for (std::size_t i = 0; pass_fed_ && i < inputs_.size(); ++i) {
    while (!finished_.contains(i)) {
      auto value = co_await inputs_[i]->receive();
      if (ends_pass(value)) finished_.insert(i);
    }
  }
  // Cleared only after the drain, whose inner loop uses this set to know when each input is done.
  finished_.clear();
  pass_fed_ = true;
  for (auto& input : inputs_) input->reset();
}

}  // namespace zelto::zql::execution
