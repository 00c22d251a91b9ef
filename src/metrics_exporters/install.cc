/*
 * Runs the exporter installers one after another on the same parameters and then connects the
 * facade to the process-wide recorder if its parameter is true. No result is checked between the
 * steps, so an exporter that fails to start does not keep the next from being tried.
 */
#include "metrics_exporters/install.h"

#include "metrics/trelix.h"
#include "metrics_exporters/onfile/exporter.h"
#include "metrics_exporters/otlp/exporter.h"
#include "metrics_exporters/trelix/prometheus.h"
#include "metrics_exporters/trelix/proxy.h"
#include "metrics_exporters/virtual_collection/collection.h"

namespace zelto::metrics_exporters {

void install_with_server_url(std::filesystem::path metrics_dir, const configuration::ParameterStore& parameters,
                             std::optional<std::string> server_url, std::optional<std::string> app_id) {
  trelix::install_prometheus(parameters);
  otlp::install(parameters, server_url, app_id);
  trelix::install_proxy(parameters);
  // The path can be moved because no later step uses it.
  onfile::install(std::move(metrics_dir), parameters);
  virtual_collection::install(parameters);
  // Last: from here on the facade's own metrics reach the registry.
  metrics::integrations::trelix::install(parameters.get<bool>("metrics_exporter_integration_trelix"));
}

}  // namespace zelto::metrics_exporters
