#include "peer/remote_files/diagnostic_query.h"

#include "logging/panic.h"

namespace zelto::peer::remote_files {

runtime::Task<DiagnosticQueryService::Result> DiagnosticQueryService::query(std::string_view statement) const {
  auto running = (*f_)(std::string(statement));
  co_return co_await std::move(running);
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
