// The same-task ends that link an operator to an inline operator (a filter, limit or offset
// inside a sequence): no buffer, no notifier, no task of its own. The upstream operator's `send`
// runs the inline operator's `process_item` at once and answers with its outcome, so a chain of
// inline stages runs inside one task and adds no exchange hop.
//
// The receiver is the inline operator's input end, used only for stop, the state queries and its
// stop handle: it never receives, and both receive operations answer an internal error. There is
// no restart on a serial link: `maybe_reset` never asks for one and `is_reset` is always false.
//
// The stop flag is the only state that other tasks touch (through the stop handles), with
// release stores and acquire loads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "zql/exchange/exchange.h"
#include "zql/execution/execution_operator.h"
#include "zql/value/item.h"

namespace zelto::zql::execution {

// Sets the link's stop flag and nothing else: the inline operator is not called.
class SerialController final : public exchange::Controller {
 public:
  explicit SerialController(std::shared_ptr<std::atomic<bool>> stopped) : stopped_(std::move(stopped)) {}
  void stop() override { stopped_->store(true, std::memory_order_release); }
  bool is_stopped() const override { return stopped_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
};

class SerialReceiver final : public exchange::Receiver<value::Item, Error> {
 public:
  explicit SerialReceiver(std::shared_ptr<ExecutionContext> context);

  runtime::Task<exchange::ReceiveResult<value::Item, Error>> receive() override;
  bool is_closed() const override { return false; }
  void stop() override { stopped_->store(true, std::memory_order_release); }
  bool is_stopped() const override { return stopped_->load(std::memory_order_acquire); }
  std::unique_ptr<exchange::Controller> controller() const override { return std::make_unique<SerialController>(stopped_); }
  std::size_t yields() const override { return 0; }
  void reset() override {}
  bool is_reset() const override { return false; }
  runtime::Task<exchange::ReceiveManyResult<Error>> receive_many(std::vector<value::Item>& out, std::size_t max) override;

 private:
  friend class SerialSender;
  std::shared_ptr<ExecutionContext> context_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

class SerialSender final : public exchange::Sender<value::Item, Error> {
 public:
  // Owns `inline_operator` and shares the stop flag and the context of `paired`, its input end.
  SerialSender(std::unique_ptr<ExecutionOperator> inline_operator, const SerialReceiver& paired);
  SerialSender(SerialSender&&) noexcept = default;
  SerialSender& operator=(SerialSender&&) = delete;
  // An upstream operator that ends without closing still closes its inline operator, which
  // finishes and closes its own output: nothing downstream is left waiting.
  ~SerialSender() override;

  // The stop flag is not read: a stopped inline operator answers Stopped from its own output.
  runtime::Task<exchange::SendOutcome> send(value::Item row) override;
  runtime::Task<exchange::ErrorResult<Error>> error(Error err) override;
  void close() override;
  bool is_closed() const override { return closed_; }
  void stop() override;
  bool is_stopped() const override { return stopped_->load(std::memory_order_acquire); }
  std::unique_ptr<exchange::Controller> controller() const override { return std::make_unique<SerialController>(stopped_); }
  std::size_t heartbeat_yields() const override { return 0; }
  std::size_t yields() const override { return 0; }
  runtime::Task<exchange::SendOutcome> send_batch(std::vector<value::Item> rows) override;
  bool maybe_reset() override { return false; }
  void reset() override {}

 private:
  std::unique_ptr<ExecutionOperator> op_;
  std::shared_ptr<ExecutionContext> context_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  bool closed_ = false;
};

}  // namespace zelto::zql::execution
