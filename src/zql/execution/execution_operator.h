// The interfaces of a running operator and of the controller that owns it.
//
// Every plan node becomes one ExecutionOperator owned by one ExecutionOperatorController. The
// controller decides where the operator runs: in a task of its own (ConsumerOperatorController),
// inline inside the task of the stage that feeds it (InlineOperatorController, for the filter,
// limit and offset behind a serial link), or not at all because it only groups other controllers
// (OperatorListController, StaggeredOperatorListController).
//
// Lists start from their last entry, so every consumer is running before its producers, and stop
// from the first. A completion can be taken once; afterwards `complete` resolves at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "utils/kron.h"
#include "zql/errors.h"
#include "zql/exchange/exchange.h"
#include "zql/value/item.h"

namespace zelto::runtime {
template <class T>
class Mutex;
}

namespace zelto::zql::execution {

class ExecutionContext;

// What travels through operator exchanges besides rows: the engine's error, which also carries
// the store's errors.
using Error = errors::Error;

// The answer of forwarding an error: queued, refused with the error handed back, or refused
// without it (only an inline operator can lose the error).
using ErrorResult = exchange::ErrorResult<Error>;

// The ends of the exchanges between operators.
using ItemSender = exchange::Sender<value::Item, Error>;
using ItemReceiver = exchange::Receiver<value::Item, Error>;
using SenderPtr = std::unique_ptr<ItemSender>;
using ReceiverPtr = std::unique_ptr<ItemReceiver>;

// Success, or why the task that ran an operator did not end normally (it panicked or was
// cancelled).
using Completion = std::expected<void, utils::KronTaskError>;
using CompletionFuture = runtime::Task<Completion>;

// The name under which every operator task runs, and of its span; the executor counts and times
// the tasks under it.
inline constexpr std::string_view kOperatorTaskName = "query_engine_operator";
// The task that stops the entries of a staggered list.
inline constexpr std::string_view kOperatorStopTaskName = "query_engine_operator_stop";

class ExecutionOperator {
 public:
  virtual ~ExecutionOperator() = default;

  // The whole body of an operator that runs as a task of its own.
  virtual runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) = 0;

  // Inline mode: the upstream serial link pushes rows, errors, the close and the stop through
  // these. Operators that cannot run inline keep the defaults: the row is refused, the error
  // handed back, close and stop ignored.
  virtual runtime::Task<exchange::SendOutcome> process_item(value::Item item, std::shared_ptr<ExecutionContext> context);
  virtual runtime::Task<ErrorResult> process_error(Error error);
  virtual void close() {}
  virtual void stop() {}
};

class ExecutionOperatorController {
 public:
  virtual ~ExecutionOperatorController() = default;

  virtual void stop() = 0;
  virtual void start(std::shared_ptr<ExecutionContext> context) = 0;
  // The operator, taken out; only an inline controller gives one.
  virtual std::unique_ptr<ExecutionOperator> execution_operator() { return nullptr; }
  // The completion, taken out; nothing before start or once taken.
  virtual std::optional<CompletionFuture> complete_fut() { return std::nullopt; }
  // Awaits the completion if there is one; success at once otherwise.
  virtual CompletionFuture complete();
};

using ControllerPtr = std::unique_ptr<ExecutionOperatorController>;
using ExchangeControllerPtr = std::unique_ptr<exchange::Controller>;

class ConsumerOperatorController final : public ExecutionOperatorController {
 public:
  ConsumerOperatorController(ExchangeControllerPtr output, ExchangeControllerPtr input,
                             std::unique_ptr<ExecutionOperator> op);
  ~ConsumerOperatorController() override;

  void stop() override;
  // Spawns the operator's task; a second start only drops the context.
  void start(std::shared_ptr<ExecutionContext> context) override;
  std::optional<CompletionFuture> complete_fut() override;

 private:
  ExchangeControllerPtr output_;
  ExchangeControllerPtr input_;
  std::unique_ptr<ExecutionOperator> op_;
  std::optional<CompletionFuture> completion_;
};

class InlineOperatorController final : public ExecutionOperatorController {
 public:
  InlineOperatorController(ExchangeControllerPtr output, ExchangeControllerPtr input,
                           std::unique_ptr<ExecutionOperator> op);
  ~InlineOperatorController() override;

  void stop() override;
  // The operator runs inside the upstream task: nothing to start.
  void start(std::shared_ptr<ExecutionContext> context) override;
  std::unique_ptr<ExecutionOperator> execution_operator() override { return std::move(op_); }
  CompletionFuture complete() override;

 private:
  ExchangeControllerPtr output_;
  ExchangeControllerPtr input_;
  std::unique_ptr<ExecutionOperator> op_;
};

class OperatorListController final : public ExecutionOperatorController {
 public:
  explicit OperatorListController(std::vector<ControllerPtr> children);
  ~OperatorListController() override;

  void stop() override;
  void start(std::shared_ptr<ExecutionContext> context) override;
  // Awaits every child in order; the failure of the last child that failed wins.
  std::optional<CompletionFuture> complete_fut() override;

  const std::vector<ControllerPtr>& children() const noexcept { return children_; }

 private:
  std::vector<ControllerPtr> children_;
};

// Starts its entries batch by batch, each batch only after the one before it completed. The last
// entry is the consumer of the others' output (the ADVISE operator): it is started first, so
// that an entry that writes more rows than its exchange holds is drained and can complete.
class StaggeredOperatorListController final : public ExecutionOperatorController {
 public:
  using SharedList = std::shared_ptr<runtime::Mutex<std::vector<ControllerPtr>>>;

  StaggeredOperatorListController(std::vector<ControllerPtr> children, std::size_t batch_size);
  ~StaggeredOperatorListController() override;

  // Prevents later batches and stops every entry already there, from a task of its own.
  void stop() override;
  void start(std::shared_ptr<ExecutionContext> context) override;
  std::optional<CompletionFuture> complete_fut() override;

  std::size_t batch_size() const noexcept { return batch_size_; }
  const SharedList& list() const noexcept { return list_; }

 private:
  SharedList list_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::size_t batch_size_;
  std::optional<CompletionFuture> completion_;
};

}  // namespace zelto::zql::execution
