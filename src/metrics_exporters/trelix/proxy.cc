/*
 * Feeds the registry's metrics to whatever recorder the metrics facade currently has.
 * install_proxy checks the enabled parameter, lets MetricsExporterProxy::run build the exporter
 * and keeps the first one in g_proxy. From then on the bridge calls ProxyRecorder, whose methods
 * look up the target afresh through forward_target. Beside it, level_watch runs as a task and
 * writes changes of the level parameter into the atomic level it shares with the bridge.
 */
#include "metrics_exporters/trelix/proxy.h"

#include <mutex>

#include "logging/log.h"
#include "metrics/trelix.h"
#include "metrics_exporters/trelix/watch_support.h"
#include "utils/task_executor.h"

namespace zelto::metrics_exporters::trelix {
namespace {

namespace facade = metrics::facade;

constexpr std::string_view kProxyTarget = "zelto_metrics_exporter_trelix::proxy";
constexpr std::string_view kLevelTask = "MetricsExporter Proxy level watch task";

// Null means there is nowhere to forward to. With no recorder at all the cast also sees null and
// yields null, so the second return covers that case.
facade::Recorder* forward_target() noexcept {
  facade::Recorder* r = facade::current_recorder();
  if (dynamic_cast<metrics::integrations::trelix::MetricsRecorderStateWrapper*>(r) != nullptr) return nullptr;
  return r;
}

// Receiver and level are taken by value so that they live in the coroutine, which goes on after
// run() has returned.
runtime::Task<void> level_watch(runtime::watch::Receiver<std::string> rx,
                                std::shared_ptr<metrics::AtomicLevel> level) {
  for (;;) {
    auto changed = co_await rx.changed();
    if (!changed) {
      ZLOG_WARN(kProxyTarget, "unable to watch SystemParameter runtime changes");
      co_return;
    }
    // Copied out and marked as seen, so the next changed() waits for a newer value.
    std::string text = *rx.borrow_and_update();
    apply_level_text(kProxyTarget, text, *level, "error parsing Proxy metrics level");
  }
}

std::mutex g_proxy_mutex;
MetricsExporterProxy* g_proxy = nullptr;  // never freed: lives as long as the process

}  // namespace

void ProxyRecorder::describe_counter(std::string_view name, std::optional<facade::Unit> unit,
                                     std::string_view description) {
  if (auto* r = forward_target()) r->describe_counter(name, unit, description);
}
void ProxyRecorder::describe_gauge(std::string_view name, std::optional<facade::Unit> unit,
                                   std::string_view description) {
  if (auto* r = forward_target()) r->describe_gauge(name, unit, description);
}
void ProxyRecorder::describe_histogram(std::string_view name, std::optional<facade::Unit> unit,
                                       std::string_view description) {
  if (auto* r = forward_target()) r->describe_histogram(name, unit, description);
}
facade::Counter ProxyRecorder::register_counter(const facade::Key& key, const facade::Metadata& metadata) {
  auto* r = forward_target();
  // The handle comes from the recorder current at this moment and stays bound to it, even if the
  // facade's recorder changes later.
  return r ? r->register_counter(key, metadata) : facade::Counter();
}
facade::Gauge ProxyRecorder::register_gauge(const facade::Key& key, const facade::Metadata& metadata) {
  auto* r = forward_target();
  return r ? r->register_gauge(key, metadata) : facade::Gauge();
}
facade::Histogram ProxyRecorder::register_histogram(const facade::Key& key, const facade::Metadata& metadata) {
  auto* r = forward_target();
  return r ? r->register_histogram(key, metadata) : facade::Histogram();
}

std::expected<std::unique_ptr<MetricsExporterProxy>, std::string> MetricsExporterProxy::run(
    const configuration::ParameterStore& parameters) {
  auto rx = parameters.watch<std::string>("metrics_exporter_trelix_proxy_level");
  // Marks the starting value as seen; the watch task gets this same receiver, so it still notices
  // a change made before it starts.
  auto parsed = metrics::parse_level(*rx.borrow_and_update());
  if (!parsed) return std::unexpected(std::string(metrics::ParseLevelError::message()));
  std::unique_ptr<MetricsExporterProxy> exporter(new MetricsExporterProxy());
  exporter->bridge_.inner()->level()->store(*parsed);
  exporter->level_task_.emplace(utils::TaskExecutor::current().spawn_unscoped(
      utils::TaskSpan::named(kLevelTask), level_watch(std::move(rx), exporter->bridge_.inner()->level())));
  return exporter;
}

// Stops the watch task, which would otherwise go on after the exporter is gone, as when a second
// install drops its own.
MetricsExporterProxy::~MetricsExporterProxy() {
  if (level_task_) level_task_->abort();
}

void install_proxy(const configuration::ParameterStore& parameters) {
  if (!parameters.get<bool>("metrics_exporter_trelix_proxy_enabled")) {
    ZLOG_INFO(kProxyTarget, "metrics Proxy exporter is not enabled");
    return;
  }
  auto exporter = MetricsExporterProxy::run(parameters);
  if (!exporter) {
    ZLOG_WARN(kProxyTarget, "unable to initialize metrics Proxy exporter", logging::field("error", exporter.error()));
    return;
  }
  {
    std::lock_guard lock(g_proxy_mutex);
    if (g_proxy == nullptr) {
      // Ownership passes to the global. When one is already there, the new exporter stays with the
      // local variable and is destroyed on return.
      g_proxy = exporter->release();
      ZLOG_INFO(kProxyTarget, "metrics Proxy exporter initialized");
      return;
    }
  }
  ZLOG_WARN(kProxyTarget, "metrics Proxy exporter already installed; verify Zelto is initialized only once");
}

const MetricsExporterProxy* installed_proxy() noexcept {
  std::lock_guard lock(g_proxy_mutex);
  return g_proxy;
}

}  // namespace zelto::metrics_exporters::trelix
