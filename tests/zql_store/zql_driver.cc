#include "zql_store/zql_driver.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/panic.h"
#include "zql/engine/engine.h"

namespace zelto::zql_store {
namespace {

// How instantiation refuses a plan node this build has no operator for.
constexpr std::string_view kNoOperator = "no execution operator for plan node ";

}  // namespace

runtime::Task<std::expected<Outcome, std::string>> run_statement(zql::engine::Engine engine,
                                                                 std::shared_ptr<zql::access::StoreAccess> store,
                                                                 std::string text, Arguments arguments) {
  std::optional<zql::engine::Engine::Arguments> args;
  if (!arguments.empty()) args.emplace(arguments.begin(), arguments.end());
  auto executed = co_await engine.execute(std::move(store), std::move(text), std::move(args),
                                          zql::engine::kRequestTypeSdk, std::nullopt, false);
  Outcome outcome;
  if (!executed) {
    std::string message = executed.error().message();
    if (auto at = message.find(kNoOperator); at != std::string::npos) {
      outcome.missing_operators.push_back(message.substr(at + kNoOperator.size()));
      co_return outcome;
    }
    co_return std::unexpected(std::move(message));
  }
  for (auto& item : executed->items) outcome.rows.push_back(types::Value::object(std::move(item).into_value_object()));
  outcome.transaction = executed->transaction_outcome;
  co_return outcome;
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
  if (!target) zelto::panic("the store's target CRDT version: " + target.error().message());
  co_return std::make_shared<CoreAccess>(std::move(store), std::move(services), *target);
}

runtime::Task<std::expected<Outcome, std::string>> run_statement(Store store, service_registry::ServiceRegistry services,
                                                                 std::string text, Arguments arguments) {
  auto engine = engine_of(services);
  auto access = co_await core_access(std::move(store), std::move(services));
  co_return co_await run_statement(std::move(engine), std::move(access), std::move(text), std::move(arguments));
}

}  // namespace zelto::zql_store
