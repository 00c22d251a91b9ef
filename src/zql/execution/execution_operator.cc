/*
 * Runs operators as executor tasks and reports how those tasks ended. A consumer controller moves
 * its operator into a spawned task and turns the join handle into a completion, while the list
 * controllers pass start, stop and completion on to their children. The staggered list shares its
 * entries with a start task and a stop task through a mutex, and an atomic flag keeps the start
 * task from beginning further batches. A task's completion is a single-use future: whoever takes
 * it first gets the result.
 */
#include "zql/execution/execution_operator.h"

#include <algorithm>
#include <utility>

#include "logging/log.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "utils/task_executor.h"
#include "zql/execution/execution_context.h"

namespace zelto::zql::execution {

namespace {

// The future is taken by value, so the coroutine frame owns it and the wait does not depend on the
// controller it came from.
CompletionFuture await_completion(std::optional<CompletionFuture> completion) {
  if (!completion) co_return Completion{};
  co_return co_await std::move(*completion);
}

// The task yields no value, so only a failed join can make this completion an error.
CompletionFuture join_operator_task(utils::KronTaskHandle<void> handle) {
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return Completion{};
}

// A failure of the start task itself and a failure it kept from an entry are one result.
CompletionFuture join_staggered_task(utils::KronTaskHandle<Completion> handle) {
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return std::move(*joined);
}

runtime::Task<void> run_operator(std::unique_ptr<ExecutionOperator> op, std::shared_ptr<ExecutionContext> context) {
  // The body works on the operator, so `op` has to stay in this frame until the await below is
  // over.
  auto body = op->execute(std::move(context));
  co_await std::move(body);
  // The operator goes with the task, not with the controller that spawned it.
  op.reset();
}

// A detached task of the executor, counted and timed under `name`, running inside a debug span
// of that name whose parent is the caller's current span: an operator's lines sit under the
// statement that started it.
template <class T>
utils::KronTaskHandle<T> spawn_operator_task(std::string_view name, runtime::Task<T> task) {
  // Built on the caller's side of the spawn, because that is where the caller's span is current.
  utils::TaskSpan task_span{logging::Span(logging::Level::Debug, name), name};
  return utils::TaskExecutor::current().spawn_unscoped(std::move(task_span), std::move(task));
}

// The shared pointer is held by value: the entries stay alive for this task even if the controller
// is destroyed meanwhile.
runtime::Task<void> stop_all(StaggeredOperatorListController::SharedList list) {
  auto guard = co_await list->lock();
  for (auto& child : *guard) child->stop();
}

// Awaits the completion of entry `index` when there is one; a failure replaces `kept`. The list
// is locked only to take the completion.
runtime::Task<void> await_entry(const StaggeredOperatorListController::SharedList& list, std::size_t index,
                                Completion& kept) {
  std::optional<CompletionFuture> completion;
  {
    // The guard must be gone before the await below. stop_all needs the same lock, and an entry
    // that ends only when stopped could otherwise never be reached.
    auto guard = co_await list->lock();
    if (index < guard->size()) completion = (*guard)[index]->complete_fut();
  }
  if (!completion) co_return;
  auto result = co_await std::move(*completion);
  if (!result) kept = std::move(result);
}

// Either end may be null and is then skipped.
void stop_ends(const ExchangeControllerPtr& output, const ExchangeControllerPtr& input) {
  if (output) output->stop();
  if (input) input->stop();
}

// The entries of one batch complete before the next batch starts. The last entry reads what the
// others write and is started before them.
runtime::Task<Completion> staggered_start(StaggeredOperatorListController::SharedList list,
                                          std::shared_ptr<std::atomic<bool>> stop_flag,
                                          std::shared_ptr<ExecutionContext> context, std::size_t batch_size) {
  Completion kept;
  std::size_t total = 0;
  {
    auto guard = co_await list->lock();
    total = guard->size();
    if (total > 0 && !stop_flag->load(std::memory_order_acquire)) guard->back()->start(context);
  }
  // The test for zero keeps the unsigned subtraction from wrapping. With 4 entries and a batch
  // size of 2 there are 3 producers, started as [0, 2) and then [2, 3).
  const std::size_t producers = total == 0 ? 0 : total - 1;
  std::size_t begin = 0;
  while (begin < producers && !stop_flag->load(std::memory_order_acquire)) {
    const std::size_t end = std::min(begin + batch_size, producers);
    {
      auto guard = co_await list->lock();
      if (end <= guard->size()) {
        for (std::size_t i = begin; i < end; ++i) (*guard)[i]->start(context);
      }
    }
    // The whole batch is already running, so awaiting in index order costs no parallelism. A
    // completion taken here is no longer there for staggered_complete.
    for (std::size_t i = begin; i < end; ++i) co_await await_entry(list, i, kept);
    begin = end;
  }
  co_return kept;
}

CompletionFuture staggered_complete(std::optional<CompletionFuture> start_task,
                                    StaggeredOperatorListController::SharedList list) {
  if (!start_task) co_return Completion{};
  // Once the start task has ended no entry can be started any more. The loop below then collects
  // what it left untaken, above all the last entry's completion, whose failure replaces one kept
  // from a producer.
  Completion kept = co_await std::move(*start_task);
  std::size_t length = 0;
  {
    auto guard = co_await list->lock();
    length = guard->size();
  }
  for (std::size_t i = 0; i < length; ++i) {
    co_await await_entry(list, i, kept);
  }
  co_return kept;
}

// The frame owns the children, so the controllers live until the last of them has completed.
CompletionFuture list_complete(std::vector<ControllerPtr> children) {
  Completion kept;
  for (auto& child : children) {
    auto completion = child->complete();
    auto result = co_await std::move(completion);
    if (!result) kept = std::move(result);
  }
  co_return kept;
}

}  // namespace

runtime::Task<exchange::SendOutcome> ExecutionOperator::process_item(value::Item, std::shared_ptr<ExecutionContext>) {
  co_return exchange::SendOutcome::Stopped;
}

runtime::Task<ErrorResult> ExecutionOperator::process_error(Error error) {
  // The optional is filled, which tells the caller that it has the error back; an empty one would
  // mean that the error was lost.
  co_return std::unexpected(std::optional<Error>(std::move(error)));
}

// complete_fut runs during this call, so the completion counts as taken even if the returned
// future is never awaited.
CompletionFuture ExecutionOperatorController::complete() { return await_completion(complete_fut()); }

ConsumerOperatorController::ConsumerOperatorController(ExchangeControllerPtr output, ExchangeControllerPtr input,
                                                       std::unique_ptr<ExecutionOperator> op)
    : output_(std::move(output)), input_(std::move(input)), op_(std::move(op)) {}

ConsumerOperatorController::~ConsumerOperatorController() = default;

void ConsumerOperatorController::stop() { stop_ends(output_, input_); }

void ConsumerOperatorController::start(std::shared_ptr<ExecutionContext> context) {
  // An empty `op_` marks a controller that was started before; returning here also leaves the
  // first start's completion in place.
  if (!op_) return;
  auto handle = spawn_operator_task(kOperatorTaskName, run_operator(std::move(op_), std::move(context)));
  completion_ = join_operator_task(std::move(handle));
}

// A plain move would leave the optional engaged with a moved-from future, so a second call would
// seem to have a completion.
std::optional<CompletionFuture> ConsumerOperatorController::complete_fut() { return std::exchange(completion_, std::nullopt); }

InlineOperatorController::InlineOperatorController(ExchangeControllerPtr output, ExchangeControllerPtr input,
                                                   std::unique_ptr<ExecutionOperator> op)
    : output_(std::move(output)), input_(std::move(input)), op_(std::move(op)) {}

InlineOperatorController::~InlineOperatorController() = default;

void InlineOperatorController::stop() { stop_ends(output_, input_); }

void InlineOperatorController::start(std::shared_ptr<ExecutionContext>) {}

// There is no task of its own to wait for; the operator's work is part of the task that pushes
// rows into it.
CompletionFuture InlineOperatorController::complete() { return await_completion(std::nullopt); }

OperatorListController::OperatorListController(std::vector<ControllerPtr> children) : children_(std::move(children)) {}

OperatorListController::~OperatorListController() = default;

void OperatorListController::stop() {
  for (auto& child : children_) child->stop();
}

void OperatorListController::start(std::shared_ptr<ExecutionContext> context) {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->start(context);
}

std::optional<CompletionFuture> OperatorListController::complete_fut() {
  // The children move into the future, so a stop on this list afterwards reaches none of them.
  // Unlike a consumer, a list gives a future even before start.
  return list_complete(std::exchange(children_, {}));
}

// A batch size of 0 is raised to 1, since `begin` would never advance in staggered_start with 0.
StaggeredOperatorListController::StaggeredOperatorListController(std::vector<ControllerPtr> children,
                                                                 std::size_t batch_size)
    : list_(std::make_shared<runtime::Mutex<std::vector<ControllerPtr>>>(std::move(children))),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      batch_size_(std::max<std::size_t>(batch_size, 1)) {}

StaggeredOperatorListController::~StaggeredOperatorListController() = default;

void StaggeredOperatorListController::stop() {
  // Set before the list is touched, so the start task can see it even while the stop task still
  // waits for the lock.
  stop_flag_->store(true, std::memory_order_release);
  if (!runtime::Handle::try_current()) {
    // Outside a runtime nobody else can hold the list across a wait.
    auto guard = list_->blocking_lock();
    for (auto& child : *guard) child->stop();
    return;
  }
  // The handle goes at once: the stop task runs on, detached.
  (void)spawn_operator_task(kOperatorStopTaskName, stop_all(list_));
}

void StaggeredOperatorListController::start(std::shared_ptr<ExecutionContext> context) {
  auto handle = spawn_operator_task(kOperatorTaskName, staggered_start(list_, stop_flag_, std::move(context), batch_size_));
  completion_ = join_staggered_task(std::move(handle));
}

std::optional<CompletionFuture> StaggeredOperatorListController::complete_fut() {
  // The list is copied, not moved out, so stop still reaches the entries after the completion was
  // taken.
  return staggered_complete(std::exchange(completion_, std::nullopt), list_);
}

}  // namespace zelto::zql::execution
