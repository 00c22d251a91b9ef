// Runs a statement text against the local store and answers with the result items as one JSON
// array, or a message. The peer registers one per instance; the diagnostic bundle finds it in the
// registry. Statements take the road of statements from other peers, with its checks and limits.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "peer/app/application.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "zql/engine/engine.h"

namespace zelto::peer::remote_files {

class DiagnosticQueryService {
 public:
  static constexpr std::string_view kServiceName = "zelto_peer::remote_file_request::diagnostic_query::DiagnosticQueryService";
  using Result = std::expected<boost::json::value, std::string>;
  using Function = std::function<runtime::Task<Result>(std::string statement)>;

  explicit DiagnosticQueryService(Function f) : f_(std::make_shared<const Function>(std::move(f))) {}

  // Statements over the application's store, held weakly: once it has gone every query answers
  // "default application is unavailable". `registry` gives the statements their settings.
  static DiagnosticQueryService for_application(std::shared_ptr<const zql::engine::Engine> engine,
                                                const std::shared_ptr<app::Application>& application,
                                                const service_registry::ServiceRegistry& registry);

  // The text is copied before the first wait.
  runtime::Task<Result> query(std::string_view statement) const;

  // Queries in flight finish or go with their callers.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  std::shared_ptr<const Function> f_;
};

inline constexpr std::string_view kRequestHistoryStatement =
    "SELECT * FROM system:request_history ORDER BY times.start DESC LIMIT 1000";

// The engine's recent requests, newest first, through the registered service; "diagnostic query
// service is unavailable" when none is registered.
runtime::Task<DiagnosticQueryService::Result> query_request_history(service_registry::ServiceRegistry registry);

// Registers the instance's one service; a second registration is a broken invariant.
void register_diagnostic_query_service(const service_registry::ServiceRegistry& registry,
                                       DiagnosticQueryService service);

}  // namespace zelto::peer::remote_files
