#include "zql_store/zql_driver.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zql/engine/caches/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/execution_visitor.h"
#include "zql/planner/planner.h"
#include "zql/planner/statement_plan.h"
#include "zql/resolver/statement.h"
#include "zql/engine/testing/blank_request.h"

namespace zelto::zql_store {
namespace {

namespace execution = zql::execution;

// This build's operators, remembering the node kinds it has none for.
class RecordingFactory final : public execution::OperatorFactory {
 public:
  std::unique_ptr<execution::ExecutionOperator> build(execution::OperatorParts& parts) const override {
    auto op = execution::default_operator_factory().build(parts);
    if (!op) {
      std::lock_guard lock(mutex_);
      missing_.emplace_back(zql::plan::plan_kind_name(parts.kind()));
    }
    return op;
  }
  std::vector<std::string> missing() const {
    std::lock_guard lock(mutex_);
    return missing_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> missing_;
};

}  // namespace

runtime::Task<std::expected<Outcome, std::string>> run_statement(std::shared_ptr<StoreAdapter> store, std::string text,
                                                                 Arguments arguments) {
  const auto flags = store->feature_flags();
  auto statement = zql::resolver::Statement::parse(text, arguments, flags.bits());
  if (!statement) co_return std::unexpected(statement.error().message());

  zql::planner::directives::Directives directives = std::nullopt;
  if (const auto& own = statement->directives(); own && own->if_object()) directives = *own->if_object();
  zql::planner::Planner planner(*statement, *store, nullptr, false, "", std::move(directives));
  auto planned = co_await zql::planner::plan_statement(planner, false);
  if (!planned) co_return std::unexpected(planned.error().message());
  if (!*planned) co_return std::unexpected("the statement has no plan");

  execution::ExecutionContext::Options options;
  options.feature_flags = flags;
  for (const auto& [name, value] : arguments) options.arguments.insert_or_assign(name, value);
  execution::RequestIdentity identity;
  identity.statement = text;
  auto context = execution::ExecutionContext::create(zql::engine::testing::blank_request(), std::move(identity),
                                                     store, std::move(options));

  RecordingFactory factory;
  auto instantiated = execution::instantiate(**planned, *store, context, factory);
  Outcome outcome;
  outcome.missing_operators = factory.missing();
  if (!outcome.missing_operators.empty()) co_return outcome;
  if (!instantiated) co_return std::unexpected(instantiated.error().message());

  instantiated->controller->start(context);
  auto start = zql::value::Item::new_empty();
  co_await instantiated->input->send(std::move(start));
  instantiated->input->close();
  std::optional<std::string> failure;
  while (true) {
    auto received = co_await instantiated->output->receive();
    if (!received) break;
    if (!received->has_value()) {
      if (!failure) failure = received->error().message();
      continue;
    }
    if ((*received)->is_eos()) continue;
    outcome.rows.push_back(types::Value::object(std::move(**received).into_value_object()));
  }
  auto done = co_await instantiated->controller->complete();
  if (failure) co_return std::unexpected(*failure);
  if (!done) co_return std::unexpected("an operator task did not end normally");
  co_return outcome;
}

}  // namespace zelto::zql_store
