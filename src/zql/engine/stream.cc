// Streaming evaluation: a resolved statement evaluated on a task of its own, its rows flowing
// into an exchange that the caller reads while they are produced.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "utils/task_executor.h"
#include "zql/engine/engine.h"
#include "zql/exchange/async_exchange.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/execution_context.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::engine {

namespace {

// Takes its inputs by value because the coroutine outlives the call that spawned it; the engine
// copy, the statement and the arguments stay in its frame until the evaluation ends.
runtime::Task<void> streaming_query(Engine engine, std::shared_ptr<access::StoreAccess> store_access,
                                    std::shared_ptr<const resolver::Statement> statement, Engine::Arguments arguments,
                                    std::string request_type, std::optional<Engine::ResultSender> result,
                                    Engine::ItemSink sink) {
  // Read before the call below moves `statement` away. Argument evaluation order is unspecified,
  // so reading it inside that call could dereference an emptied pointer.
  std::string text = recorded_text(*statement);
  std::optional<Engine::Arguments> args(std::move(arguments));
  Engine::Outcome outcome = co_await engine.evaluate_resolved(std::move(store_access), std::move(statement),
                                                              std::move(text), std::move(args), request_type,
                                                              std::move(sink));
  // A receiver that went away does not want the outcome.
  if (result) (void)std::move(*result).send(std::move(outcome));
}

}  // namespace

// A SELECT is recorded by its raw statement text, any other statement by its debug form.
std::string recorded_text(const resolver::Statement& statement) {
  if (const auto* select = statement.as_select()) return select->raw.statement;
  return statement.debug();
}

// Returns the exchange without waiting for the evaluation. Rows arrive through the exchange, while
// the final outcome goes to `result` if one was given.
std::shared_ptr<Engine::ItemExchange> Engine::evaluate_and_stream(std::shared_ptr<access::StoreAccess> store_access,
                                                                  std::shared_ptr<const resolver::Statement> statement,
                                                                  Arguments arguments, std::string_view request_type,
                                                                  std::optional<ResultSender> result) const {
  using exchange::AsyncSender;
  auto state = ItemExchange::create(execution::ExecutionContext::kDefaultCapacity,
                                    exchange::default_heartbeat_threshold());
  // Built on the same state that is returned, so what the evaluation sends is what the caller
  // reads.
  ItemSink sink = std::make_unique<AsyncSender<value::Item, errors::Error>>(state);
  // The request type is copied into a string because the caller's view may be gone by the time the
  // task runs.
  auto task = streaming_query(*this, std::move(store_access), std::move(statement), std::move(arguments),
                              std::string(request_type), std::move(result), std::move(sink));
  utils::TaskExecutor::current().spawn_unscoped(utils::TaskSpan::named(kStreamingTaskName), std::move(task));
  return state;
}

}  // namespace zelto::zql::engine
