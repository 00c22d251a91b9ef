#pragma once
// The bridge from the metrics registry's exporter interface to a recorder of
// the metrics facade: every registry update becomes an update of a facade
// handle that the bridge obtained from its recorder once per metric key and
// kind. Only metrics whose level reaches the bridge's level are registered
// with the recorder and forwarded; every update, forwarded or not, refreshes
// its cache entry's age so that the owner can drop stale handles.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/exporter.h"
#include "metrics/facade.h"
#include "metrics/handles.h"
#include "metrics/key.h"
#include "metrics/metadata.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"
#include "metrics/sharded_map.h"

namespace zelto::metrics_exporters::trelix {

// One cached facade handle. Written only under its shard's exclusive lock;
// `last_update` is refreshed under the shared one.
template <class Handle>
struct CacheEntry {
  explicit CacheEntry(bool is_collectable) : collectable(is_collectable) {}
  CacheEntry(CacheEntry&& o) noexcept
      : handle(std::move(o.handle)), collectable(o.collectable), registered(o.registered) {}
  Handle handle;  // default (discarding) while not registered
  metrics::AtomicAge last_update;
  bool collectable;
  bool registered = false;
};

using CounterCache = metrics::detail::ShardedMap<metrics::Key, CacheEntry<metrics::facade::Counter>, metrics::KeyHasher>;
using GaugeCache = metrics::detail::ShardedMap<metrics::Key, CacheEntry<metrics::facade::Gauge>, metrics::KeyHasher>;
using HistogramCache =
    metrics::detail::ShardedMap<metrics::Key, CacheEntry<metrics::facade::Histogram>, metrics::KeyHasher>;

struct HandleCaches {
  CounterCache counters;
  GaugeCache gauges;
  HistogramCache histograms;

  // Drops every collectable entry not updated for at least `age`, in each
  // cache shard by shard; the facade handles go with the entries.
  void garbage_collect(std::chrono::nanoseconds age);
};

// What the facade is told of a metric.
struct FacadeKeyMetadata {
  std::string name;
  std::optional<metrics::facade::Unit> unit;
  std::string description;
  metrics::facade::Key key;
  std::string_view target;
  std::optional<std::string_view> module_path;
  metrics::facade::Level level;
};

// The key itself when no label has an empty value, else a new key without
// those labels (label keys are not looked at).
metrics::Key strip_empty_labels(const metrics::Key& key);
metrics::facade::Unit facade_unit(metrics::MetricUnit unit) noexcept;
// The metric's key `key` (already stripped) as the facade names it.
FacadeKeyMetadata key_metadata(const metrics::Key& key, const metrics::MetricInfo& metric);

// The state the recorder calls into and the owner's tasks hold.
class MetricsExporterTrelixInner final : public metrics::MetricsExporter {
 public:
  explicit MetricsExporterTrelixInner(std::shared_ptr<metrics::facade::Recorder> recorder)
      : recorder_(std::move(recorder)) {}

  void counter_increment(const metrics::MetricsCounter& counter, std::uint64_t amount) override;
  void counter_absolute(const metrics::MetricsCounter& counter, std::uint64_t value) override;
  void gauge_increment(const metrics::MetricsGauge& gauge, double amount) override;
  void gauge_decrement(const metrics::MetricsGauge& gauge, double amount) override;
  void gauge_set(const metrics::MetricsGauge& gauge, double value) override;
  void histogram_record(const metrics::MetricsHistogram& histogram, double value) override;

  const std::shared_ptr<metrics::AtomicLevel>& level() const noexcept { return level_; }
  const std::shared_ptr<HandleCaches>& caches() const noexcept { return caches_; }
  metrics::facade::Recorder& recorder() const noexcept { return *recorder_; }

 private:
  std::shared_ptr<metrics::facade::Recorder> recorder_;
  std::shared_ptr<metrics::AtomicLevel> level_ = std::make_shared<metrics::AtomicLevel>(metrics::Level::Info);
  std::shared_ptr<HandleCaches> caches_ = std::make_shared<HandleCaches>();
};

// Owns the registration of the inner state with a metrics recorder: created
// registered, unregistered when destroyed.
class MetricsExporterTrelix {
 public:
  // Registers with the process-wide metrics recorder.
  explicit MetricsExporterTrelix(std::shared_ptr<metrics::facade::Recorder> recorder);
  // Registers with `metrics_recorder` (tests keep theirs apart).
  MetricsExporterTrelix(std::shared_ptr<metrics::facade::Recorder> recorder,
                        metrics::MetricsRecorder metrics_recorder);
  ~MetricsExporterTrelix();
  MetricsExporterTrelix(const MetricsExporterTrelix&) = delete;
  MetricsExporterTrelix& operator=(const MetricsExporterTrelix&) = delete;

  const std::shared_ptr<MetricsExporterTrelixInner>& inner() const noexcept { return inner_; }
  const metrics::ExporterRegistration& id() const noexcept { return id_; }

 private:
  std::shared_ptr<MetricsExporterTrelixInner> inner_;
  metrics::MetricsRecorder metrics_recorder_;
  metrics::ExporterRegistration id_{};
};

}  // namespace zelto::metrics_exporters::trelix
