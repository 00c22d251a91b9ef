/*
 * Runs a ZQL statement by one of two routes, straight through an engine with a store access the
 * caller supplies, or through a session, and reduces both results to the same Outcome. Either way
 * the arguments pass through arguments_of on the way in, and the response or the error's text
 * passes through outcome_of on the way out. The remaining functions build what those routes need
 * from a store and a service registry: an engine, a store access or a session.
 */
#include "zql_store/zql_driver.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/panic.h"
#include "shutdown/until_shutdown.h"
#include "utils/task_executor.h"
#include "zql/engine/engine.h"

namespace zelto::zql_store {
namespace {

// How instantiation refuses a plan node this build has no operator for.
constexpr std::string_view kNoOperator = "no execution operator for plan node ";

// The outcome of a statement: its rows and how its transaction ended, or the failure's text
// (nothing but the missing operator when the plan needs one this build lacks).
std::expected<Outcome, std::string> outcome_of(std::expected<zql::request::ExecuteResponse, std::string> executed) {
  Outcome outcome;
  if (!executed) {
    std::string& message = executed.error();
    // The refusal is recognised by its wording alone, so kNoOperator has to match the engine's
    // message exactly, trailing space included. The phrase may stand anywhere: in "plan: no
    // execution operator for plan node Foo" it is found at 6 and "Foo" is kept. The result then
    // counts as a success with no rows and no transaction, so callers must look at
    // missing_operators before rows.
    if (auto at = message.find(kNoOperator); at != std::string::npos) {
      outcome.missing_operators.push_back(message.substr(at + kNoOperator.size()));
      return outcome;
    }
    return std::unexpected(std::move(message));
  }
  for (auto& item : executed->items) outcome.rows.push_back(types::Value::object(std::move(item).into_value_object()));
  outcome.transaction = executed->transaction_outcome;
  return outcome;
}

// An empty map becomes nullopt, so a statement without arguments is sent as having none rather
// than an empty set.
std::optional<zql::engine::Engine::Arguments> arguments_of(Arguments arguments) {
  std::optional<zql::engine::Engine::Arguments> args;
  if (!arguments.empty()) args.emplace(arguments.begin(), arguments.end());
  return args;
}

}  // namespace

runtime::Task<std::expected<Outcome, std::string>> run_statement(zql::engine::Engine engine,
                                                                 std::shared_ptr<zql::access::StoreAccess> store,
                                                                 std::string text, Arguments arguments) {
  auto executed = co_await engine.execute(std::move(store), std::move(text), arguments_of(std::move(arguments)),
                                          zql::engine::kRequestTypeSdk, std::nullopt, false);
  if (!executed) co_return outcome_of(std::unexpected(executed.error().message()));
  co_return outcome_of(std::move(*executed));
}

// The session is held by reference across the co_await, so the caller must keep it alive until the
// task finishes; the text and arguments are owned by the coroutine.
runtime::Task<std::expected<Outcome, std::string>> run_statement(const core::session::Session& session,
                                                                 std::string text, Arguments arguments) {
  auto executed = co_await session.statements.execute(std::move(text), arguments_of(std::move(arguments)));
  if (!executed) co_return outcome_of(std::unexpected(executed.error().message()));
  co_return outcome_of(std::move(*executed));
}

zql::engine::Engine engine_of(service_registry::ServiceRegistry services) {
  if (auto registered = services.try_get<zql::engine::Engine>()) return *registered;
  auto params = services.get<configuration::ParameterStore>();
  auto made = services.get_or_register_with<zql::engine::Engine>(
      [&] { return zql::engine::Engine::with_config(*params, nullptr, ""); });
  return *made;
}

runtime::Task<std::shared_ptr<CoreAccess>> core_access(Store store, service_registry::ServiceRegistry services) {
  auto target = co_await CoreAccess::current_target_crdt_version(store);
  // The task's result has no place for an error, so a failed version read panics.
  if (!target) zelto::panic("the store's target CRDT version: " + target.error().message());
  CoreAccess::Options options;
  // Looked up before `services` is moved away below. Unlike session_of, this does not create an
  // engine when none is registered.
  options.engine = services.try_get<zql::engine::Engine>();
  co_return std::make_shared<CoreAccess>(std::move(store), std::move(services), *target, std::move(options));
}

runtime::Task<core::session::Session> session_of(Store store, service_registry::ServiceRegistry services) {
  auto engine = std::make_shared<const zql::engine::Engine>(engine_of(services));
  co_return core::session::Session(core::session::Parts{
      .store = std::make_shared<const shutdown::UntilShutdown<Store>>(std::move(store)),
      .registry = services,
      .engine = std::move(engine),
      .executor = utils::TaskExecutor::current(),
      // Requests under the store access's own app id, nothing after an eviction: no instance around.
      .app_id = nullptr,
      .post_evict_hook = {},
  });
}

}  // namespace zelto::zql_store
