#include "peer/remote_files/diagnostic_query.h"

#include "logging/panic.h"
#include "peer/remote_query/access.h"
#include "types/value/value_json.h"

namespace zelto::peer::remote_files {

runtime::Task<DiagnosticQueryService::Result> DiagnosticQueryService::query(std::string_view statement) const {
  auto running = (*f_)(std::string(statement));
  co_return co_await std::move(running);
}

namespace {

runtime::Task<DiagnosticQueryService::Result> query_application(std::string statement,
                                                                std::shared_ptr<const zql::engine::Engine> engine,
                                                                std::weak_ptr<app::Application> weak_app,
                                                                service_registry::ServiceRegistry::Weak weak_registry) {
  auto app = weak_app.lock();
  auto registry = weak_registry.lock();
  if (!app || !registry) co_return std::unexpected(std::string("default application is unavailable"));
  auto running = remote_query::run_local_statement(std::move(statement), std::move(app), std::move(*registry),
                                                   std::move(engine));
  auto objects = co_await std::move(running);
  if (!objects) co_return std::unexpected(std::move(objects.error()));
  boost::json::array rows;
  rows.reserve(objects->size());
  for (auto& object : *objects) rows.push_back(types::to_json_value(types::Value::object(std::move(object))));
  co_return boost::json::value(std::move(rows));
}

}  // namespace

DiagnosticQueryService DiagnosticQueryService::for_application(std::shared_ptr<const zql::engine::Engine> engine,
                                                               const std::shared_ptr<app::Application>& application,
                                                               const service_registry::ServiceRegistry& registry) {
  std::weak_ptr<app::Application> weak_app = application;
  // The service is filed in the registry it reads its settings from: a strong handle would keep
  // the registry, and every service in it, alive for ever.
  return DiagnosticQueryService([engine = std::move(engine), weak_app = std::move(weak_app),
                                 weak_registry = registry.downgrade()](std::string statement) {
    return query_application(std::move(statement), engine, weak_app, weak_registry);
  });
}

runtime::Task<shutdown::Residue> DiagnosticQueryService::shutdown() const { co_return shutdown::Residue{}; }

runtime::Task<DiagnosticQueryService::Result> query_request_history(service_registry::ServiceRegistry registry) {
  const auto service = registry.try_get<DiagnosticQueryService>();
  if (!service) co_return std::unexpected(std::string("diagnostic query service is unavailable"));
  auto running = service->query(kRequestHistoryStatement);
  co_return co_await std::move(running);
}

void register_diagnostic_query_service(const service_registry::ServiceRegistry& registry,
                                       DiagnosticQueryService service) {
  service_registry::ServiceRegistry r = registry;
  if (!r.register_service(std::move(service))) zelto::panic("no diagnostic query service should have been registered");
}

}  // namespace zelto::peer::remote_files
