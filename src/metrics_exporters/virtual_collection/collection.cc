#include "metrics_exporters/virtual_collection/collection.h"

#include <mutex>

#include "logging/log.h"
#include "logging/panic.h"
#include "metrics_exporters/trelix/watch_support.h"
#include "zql_shared/scalar_expr/scalar_expr.h"
#include "utils/task_executor.h"

namespace zelto::metrics_exporters::virtual_collection {
namespace {

using types::Value;
using zql::datasource::Audience;

constexpr std::string_view kCollectionTarget = "zelto_metrics_exporter_virtual_collection";
constexpr std::string_view kGcTask = "MetricsExporter VirtualCollection watch and garbage collection task";
constexpr std::string_view kDefaultQuantiles = "0,0.5,0.9,0.95,0.99,1";

std::mutex g_collection_mutex;
MetricsExporterVirtualCollection* g_collection = nullptr;  // never freed: lives as long as the process

std::string_view unit_text(metrics::MetricUnit unit) {
  switch (unit) {
    case metrics::MetricUnit::Count: return "count";
    case metrics::MetricUnit::CountPerSecond: return "count_per_second";
    case metrics::MetricUnit::Percent: return "percent";
    case metrics::MetricUnit::Seconds: return "seconds";
    case metrics::MetricUnit::Bytes: return "bytes";
    case metrics::MetricUnit::BitsPerSecond: return "bits_per_second";
  }
  return "count";
}

Value::Object base_row(const metrics::MetricInfo& info) {
  Value::Object labels;
  for (const auto& l : info.key.labels().span()) {
    labels.insert_or_assign(std::string(l.key().view()), Value::string(std::string(l.value().view())));
  }
  Value::Object row;
  row.insert_or_assign(std::string("key"), Value::string(std::string(info.key.name().view())));
  row.insert_or_assign(std::string("labels"), Value::object(std::move(labels)));
  row.insert_or_assign(std::string("level"), Value::string(std::string(metrics::level_text(info.level))));
  row.insert_or_assign(std::string("unit"), Value::string(std::string(unit_text(info.unit))));
  row.insert_or_assign(std::string("description"), Value::string(std::string(info.description.view())));
  return row;
}

Value status_row() {
  Value::Object row;
  row.insert_or_assign(std::string("status"), Value::string("disabled"));
  row.insert_or_assign(std::string("description"),
                       Value::string("set the system parameter METRICS_EXPORTER_VIRTUAL_COLLECTION_ENABLED to true at "
                                     "startup to enable the metrics virtual collection exporter"));
  return Value::object(std::move(row));
}

std::chrono::nanoseconds age_of(std::uint64_t secs) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 9'000'000'000ull)));
}

runtime::Task<void> watch_and_garbage_collect(runtime::watch::Receiver<configuration::Seconds> interval_rx,
                                              runtime::watch::Receiver<configuration::Seconds> age_rx,
                                              std::shared_ptr<metrics::MetricsRegistry> local,
                                              std::shared_ptr<metrics::MetricsRegistry> remote) {
  using trelix::WakeTag;
  enum : WakeTag { kInterval, kAge, kTimer, kIntervalClosed, kAgeClosed };
  constexpr std::string_view kTooLarge = "metrics VirtualCollection GC interval too large to schedule; disabling collection";
  std::uint64_t age = age_rx.borrow_and_update()->count;
  // A zero period would tick without pause: it stands for one second.
  auto period_of = [](std::uint64_t secs) { return secs == 0 ? 1 : secs; };
  auto timer = trelix::periodic_timer(kCollectionTarget, period_of(interval_rx.borrow_and_update()->count), true, kTooLarge);
  bool interval_open = true, age_open = true;
  for (;;) {
    std::vector<runtime::Task<WakeTag>> waits;
    if (interval_open) waits.push_back(trelix::watch_wake(interval_rx, kInterval, kIntervalClosed));
    if (age_open) waits.push_back(trelix::watch_wake(age_rx, kAge, kAgeClosed));
    if (timer) waits.push_back(trelix::timer_wake(timer->next, kTimer));
    if (waits.empty()) co_return;
    const WakeTag woke = co_await trelix::first_of(std::move(waits));
    if (woke == kIntervalClosed) interval_open = false;
    if (woke == kAgeClosed) age_open = false;
    if (interval_open && interval_rx.has_changed()) {
      timer = trelix::periodic_timer(kCollectionTarget, period_of(interval_rx.borrow_and_update()->count), true, kTooLarge);
    }
    if (age_open && age_rx.has_changed()) age = age_rx.borrow_and_update()->count;
    if (timer && time::Instant::now() >= timer->next) {
      local->garbage_collect(age_of(age));
      remote->garbage_collect(age_of(age));
      timer->advance();
    }
  }
}

class MetricsProducer final : public zql::datasource::ScanProducer {
 public:
  explicit MetricsProducer(std::vector<Value> rows) : rows_(std::move(rows)) {}
  runtime::Task<void> produce(zql::datasource::DocumentSender& sender) override {
    for (auto& row : rows_) {
      if (!co_await zql::datasource::send_document(sender, std::move(row))) co_return;
    }
  }

 private:
  std::vector<Value> rows_;
};


}  // namespace

std::unique_ptr<MetricsExporterVirtualCollection> MetricsExporterVirtualCollection::run(
    const configuration::ParameterStore& parameters) {
  std::unique_ptr<MetricsExporterVirtualCollection> e(new MetricsExporterVirtualCollection());
  const auto& recorder = metrics::global_metrics_recorder();
  auto local = recorder.register_exporter(e->local_);
  auto remote = recorder.register_exporter(e->remote_);
  if (!local || !remote) zelto::panic("Failed to register the metrics VirtualCollection exporter");
  e->local_id_ = *local;
  e->remote_id_ = *remote;
  auto interval_rx = parameters.watch<configuration::Seconds>(
      "metrics_exporter_virtual_collection_garbage_collection_interval_secs");
  auto age_rx = parameters.watch<configuration::Seconds>("metrics_exporter_virtual_collection_garbage_collection_age_secs");
  e->task_.emplace(utils::TaskExecutor::current().spawn_scoped(
      utils::TaskSpan::named(kGcTask), watch_and_garbage_collect(std::move(interval_rx), std::move(age_rx), e->local_, e->remote_)));
  return e;
}

MetricsExporterVirtualCollection::~MetricsExporterVirtualCollection() {
  const auto& recorder = metrics::global_metrics_recorder();
  recorder.unregister_exporter(local_id_);
  recorder.unregister_exporter(remote_id_);
}

void install(const configuration::ParameterStore& parameters) {
  if (!parameters.get<bool>("metrics_exporter_virtual_collection_enabled")) {
    ZLOG_INFO(kCollectionTarget, "metrics VirtualCollection exporter is not enabled");
    return;
  }
  auto exporter = MetricsExporterVirtualCollection::run(parameters);
  {
    std::lock_guard lock(g_collection_mutex);
    if (g_collection == nullptr) {
      g_collection = exporter.release();
      ZLOG_INFO(kCollectionTarget, "metrics VirtualCollection exporter initialized");
      return;
    }
  }
  ZLOG_WARN(kCollectionTarget, "metrics VirtualCollection exporter already installed; verify Zelto is initialized only once");
}

const MetricsExporterVirtualCollection* installed() noexcept {
  std::lock_guard lock(g_collection_mutex);
  return g_collection;
}

std::vector<Value> scan_rows(const MetricsExporterVirtualCollection* exporter, Audience audience, metrics::Level level,
                             const onfile::Quantiles& quantiles) {
  if (exporter == nullptr) return {status_row()};
  auto& registry = *exporter->registry(audience);
  std::vector<Value> rows;
  // Every entry is flushed, whatever its level, so that each scan's deltas
  // cover the time since the previous scan.
  for (const auto& f : registry.flush_counters()) {
    if (f.info->level < level) continue;
    auto row = base_row(*f.info);
    row.insert_or_assign(std::string("current"), Value::u64(f.value));
    row.insert_or_assign(std::string("updates"), Value::u64(f.updates));
    row.insert_or_assign(std::string("delta"), Value::u64(f.value - f.previous_value));
    rows.push_back(Value::object(std::move(row)));
  }
  for (const auto& f : registry.flush_gauges()) {
    if (f.info->level < level) continue;
    auto row = base_row(*f.info);
    row.insert_or_assign(std::string("current"), Value::f64(f.value));
    row.insert_or_assign(std::string("updates"), Value::u64(f.updates));
    row.insert_or_assign(std::string("delta"), Value::f64(f.value - f.previous_value));
    rows.push_back(Value::object(std::move(row)));
  }
  for (const auto& f : registry.flush_histograms()) {
    if (f.info->level < level) continue;
    auto row = base_row(*f.info);
    const auto& s = f.sample;
    row.insert_or_assign(std::string("count"), Value::u64(s.count));
    row.insert_or_assign(std::string("sample_rate"), Value::f64(s.sample_rate));
    row.insert_or_assign(std::string("sum"), Value::f64(s.sum));
    row.insert_or_assign(std::string("abs_max"), Value::f64(s.max));
    for (double q : quantiles.values) {
      if (auto v = s.quantile(q)) row.insert_or_assign(onfile::quantile_label(q), Value::f64(*v));
    }
    row.insert_or_assign(std::string("dcount"), Value::u64(s.count - f.previous.count));
    row.insert_or_assign(std::string("dsample_rate"), Value::f64(s.sample_rate - f.previous.sample_rate));
    row.insert_or_assign(std::string("dsum"), Value::f64(s.sum - f.previous.sum));
    row.insert_or_assign(std::string("dabs_max"), Value::f64(s.max - f.previous.max));
    rows.push_back(Value::object(std::move(row)));
  }
  return rows;
}

MetricsExporterVirtualCollectionAccess::MetricsExporterVirtualCollectionAccess(
    const configuration::ParameterStore& parameters, Audience audience)
    : audience_(audience) {
  const std::string level_text = parameters.get<std::string>("metrics_exporter_virtual_collection_level");
  if (auto level = metrics::parse_level(level_text)) {
    level_ = *level;
  } else {
    ZLOG_WARN(kCollectionTarget, "Invalid METRICS_EXPORTER_VIRTUAL_COLLECTION_LEVEL value, defaulting to info",
              logging::field("input", level_text), logging::field("error", metrics::ParseLevelError::message()));
    level_ = metrics::Level::Info;
  }
  const std::string quantiles_text = parameters.get<std::string>("metrics_exporter_virtual_collection_histogram_quantiles");
  auto quantiles = onfile::Quantiles::from_str(quantiles_text);
  if (!quantiles) {
    ZLOG_WARN(kCollectionTarget,
              "Invalid METRICS_EXPORTER_VIRTUAL_COLLECTION_HISTOGRAM_QUANTILES value, defaulting to " +
                  std::string(kDefaultQuantiles),
              logging::field("input", quantiles_text), logging::field("error", onfile::ParseQuantilesError::message()));
    quantiles = onfile::Quantiles::from_str(kDefaultQuantiles);
  }
  // g++ 12 at -O3 takes the vector of the parsed quantiles for uninitialised; from_str sets it on success.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  quantiles_ = std::move(*quantiles);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>>
MetricsExporterVirtualCollectionAccess::collection_scan(const zql::access::ScanDescriptor&) {
  // The walk runs here, before the rows are handed over, so it needs no task of its own; its span
  // shows what it logs.
  std::vector<Value> rows;
  {
    logging::Span span(logging::Level::Debug, "query_metrics_scan");
    auto entered = span.enter();
    rows = scan_rows(installed(), audience_, level_, quantiles_);
  }
  co_return zql::datasource::start_scan(std::make_unique<MetricsProducer>(std::move(rows)));
}

runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>>
MetricsExporterVirtualCollectionAccess::get_by_id(std::vector<types::Value>) {
  co_return std::vector<zql::value::ScanItem>{};
}

std::uint64_t row_count(const MetricsExporterVirtualCollection* exporter, Audience audience, metrics::Level level) {
  if (exporter == nullptr) return 1;
  // Counted from the entries' descriptions alone: nothing is flushed.
  auto& registry = *exporter->registry(audience);
  std::uint64_t n = 0;
  auto count = [&](auto& map) {
    map.for_each_shard([&](auto& shard) {
      for (const auto& [key, entry] : shard) n += entry.state.info->level >= level;
    });
  };
  count(registry.counters());
  count(registry.gauges());
  count(registry.histograms());
  return n;
}

runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> MetricsExporterVirtualCollectionAccess::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  co_return row_count(installed(), audience_, level_);
}

std::shared_ptr<zql::access::CollectionAccess> MetricsSystemCollections::access(std::string_view name) const {
  if (name != kName) return nullptr;
  return std::make_shared<MetricsExporterVirtualCollectionAccess>(parameters_, audience_);
}

}  // namespace zelto::metrics_exporters::virtual_collection
