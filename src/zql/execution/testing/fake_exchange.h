// Exchange ends made up in memory for tests that drive one operator-framework piece by hand: a
// receiver fed by the test, which parks (and counts the park) when nothing is queued, and a
// sender that keeps what it was given.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/semaphore.h"
#include "zql/errors.h"
#include "zql/exchange/exchange.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::testing {

using Value = std::expected<value::Item, errors::Error>;

class FlagController final : public exchange::Controller {
 public:
  explicit FlagController(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void stop() override { flag_->store(true); }
  bool is_stopped() const override { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class FakeReceiver final : public exchange::Receiver<value::Item, errors::Error> {
 public:
  void push(Value v) {
    queue_.push_back(std::move(v));
    ready_.add_permits(1);
  }
  void push_row(value::Item item) { push(Value(std::move(item))); }
  // One permit stays for the end, so every later receive answers nothing at once.
  void end() {
    closed_ = true;
    ready_.add_permits(1);
  }
  int receives() const noexcept { return receives_; }
  // Times the consumer asked the producer to abandon its run.
  int resets() const noexcept { return resets_; }
  // What is_reset answers.
  bool reset_state = true;

  runtime::Task<exchange::ReceiveResult<value::Item, errors::Error>> receive() override {
    ++receives_;
    auto permit = ready_.try_acquire(1);
    if (!permit) {
      ++yields_;
      auto waited = co_await ready_.acquire(1);
      permit.emplace(std::move(*waited));
    }
    if (queue_.empty()) co_return std::nullopt;  // ended: the permit goes back
    permit->forget();
    auto v = std::move(queue_.front());
    queue_.pop_front();
    co_return std::move(v);
  }
  bool is_closed() const override { return closed_; }
  void stop() override { stopped_->store(true); }
  bool is_stopped() const override { return stopped_->load(); }
  std::unique_ptr<exchange::Controller> controller() const override { return std::make_unique<FlagController>(stopped_); }
  std::size_t yields() const override { return yields_; }
  void reset() override { ++resets_; }
  bool is_reset() const override { return reset_state; }
  runtime::Task<exchange::ReceiveManyResult<errors::Error>> receive_many(std::vector<value::Item>&, std::size_t) override {
    co_return false;
  }

 private:
  std::deque<Value> queue_;
  runtime::Semaphore ready_{0};
  bool closed_ = false;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::size_t yields_ = 0;
  int receives_ = 0;
  int resets_ = 0;
};

class FakeSender final : public exchange::Sender<value::Item, errors::Error> {
 public:
  std::vector<value::Item> rows;
  std::vector<errors::Error> errors;
  bool refuse_errors = false;
  bool closed = false;
  // Answers for the next sends, oldest first; a send answered with anything but Delivered
  // keeps nothing.
  std::deque<exchange::SendOutcome> answers;
  // The consumer stops once it holds this many rows.
  std::size_t stop_after_rows = SIZE_MAX;
  // Times the producer returned the exchange to its normal state after a run.
  int resets = 0;
  // Answers of the next maybe_reset calls, oldest first: true as if the consumer had asked for a
  // reset since the last check. False once they run out.
  std::deque<bool> reset_checks;

  runtime::Task<exchange::SendOutcome> send(value::Item row) override {
    if (is_stopped()) co_return exchange::SendOutcome::Stopped;
    if (!answers.empty()) {
      auto answer = answers.front();
      answers.pop_front();
      if (answer != exchange::SendOutcome::Delivered) co_return answer;
    }
    rows.push_back(std::move(row));
    if (rows.size() >= stop_after_rows) stop();
    co_return exchange::SendOutcome::Delivered;
  }
  runtime::Task<exchange::ErrorResult<errors::Error>> error(errors::Error err) override {
    if (refuse_errors) co_return std::unexpected(std::optional<errors::Error>(std::move(err)));
    errors.push_back(std::move(err));
    co_return exchange::ErrorResult<errors::Error>{};
  }
  void close() override { closed = true; }
  bool is_closed() const override { return closed; }
  void stop() override { stopped_->store(true); }
  bool is_stopped() const override { return stopped_->load(); }
  std::unique_ptr<exchange::Controller> controller() const override { return std::make_unique<FlagController>(stopped_); }
  std::size_t heartbeat_yields() const override { return 0; }
  std::size_t yields() const override { return 0; }
  runtime::Task<exchange::SendOutcome> send_batch(std::vector<value::Item> batch) override {
    for (auto& row : batch) {
      auto outcome = co_await send(std::move(row));
      if (outcome != exchange::SendOutcome::Delivered) co_return outcome;
    }
    co_return exchange::SendOutcome::Delivered;
  }
  bool maybe_reset() override {
    if (reset_checks.empty()) return false;
    bool asked = reset_checks.front();
    reset_checks.pop_front();
    return asked;
  }
  void reset() override { ++resets; }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zelto::zql::execution::testing
