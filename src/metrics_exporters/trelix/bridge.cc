/*
 * Turns each registry update into a call on a cached facade handle. The six exporter methods all
 * go through `update`, which strips labels with empty values from the key, finds or creates the
 * cache entry, brings its registration in line with the current level and then applies the
 * operation. `reconcile` obtains handles by way of `Kind`, which describes a metric before
 * registering it. The level and the caches are shared state: a level change takes effect on a
 * metric's registration at its next update, and `garbage_collect` removes entries that have had
 * none for long enough.
 */
#include "metrics_exporters/trelix/bridge.h"

#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::metrics_exporters::trelix {
namespace {

using metrics::facade::Counter;
using metrics::facade::Gauge;
using metrics::facade::Histogram;

// Info is also the result for a value outside the enumeration, as both leave the switch and reach
// the final return.
metrics::facade::Level facade_level(metrics::Level level) noexcept {
  switch (level) {
    case metrics::Level::Trace: return metrics::facade::Level::Trace;
    case metrics::Level::Debug: return metrics::facade::Level::Debug;
    case metrics::Level::Info: break;
  }
  return metrics::facade::Level::Info;
}

bool has_empty_label(const metrics::Key& key) noexcept {
  for (const auto& l : key.labels().span()) {
    if (l.value().view().empty()) return true;
  }
  return false;
}

// Left without a definition, so that a handle type with no specialization below fails to compile.
template <class Handle>
struct Kind;
template <>
struct Kind<Counter> {
  static Counter make(metrics::facade::Recorder& r, const FacadeKeyMetadata& m) {
    // Describing comes first, so the recorder already has unit and description when it is asked
    // for the handle.
    r.describe_counter(m.name, m.unit, m.description);
    return r.register_counter(m.key, {m.target, m.level, m.module_path});
  }
};
template <>
struct Kind<Gauge> {
  static Gauge make(metrics::facade::Recorder& r, const FacadeKeyMetadata& m) {
    r.describe_gauge(m.name, m.unit, m.description);
    return r.register_gauge(m.key, {m.target, m.level, m.module_path});
  }
};
template <>
struct Kind<Histogram> {
  static Histogram make(metrics::facade::Recorder& r, const FacadeKeyMetadata& m) {
    r.describe_histogram(m.name, m.unit, m.description);
    return r.register_histogram(m.key, {m.target, m.level, m.module_path});
  }
};

// Brings the entry's registration in line with `enabled`, under the
// shard's exclusive lock.
template <class Handle>
void reconcile(CacheEntry<Handle>& entry, bool enabled, const metrics::Key& key, const metrics::MetricInfo& info,
               metrics::facade::Recorder& recorder) {
  // The state is tested again here because another thread may have registered or released the
  // entry between the shared lookup and this exclusive lock. This is what makes concurrent first
  // updates register once.
  if (enabled && !entry.registered) {
    entry.handle = Kind<Handle>::make(recorder, key_metadata(key, info));
    entry.registered = true;
  } else if (!enabled && entry.registered) {
    // The default handle discards updates. The entry itself stays, and a later update at a
    // sufficient level registers it anew.
    entry.handle = Handle();
    entry.registered = false;
  }
}

// Finds or creates the metric's entry, registered as the current level asks,
// refreshes its age and, when the metric's level reaches the exporter's,
// applies `op` to its handle.
template <class Handle, class Cache, class Op>
void update(Cache& cache, const metrics::AtomicLevel& level, metrics::facade::Recorder& recorder,
            const metrics::MetricInfo& info, Op&& op) {
  // Levels rise from Trace through Debug to Info, so a Debug metric is not enabled while the
  // exporter's level is Info.
  const bool enabled = info.level >= level.load(std::memory_order_relaxed);
  // Runs with the shard's lock held, shared or exclusive, so `op` must not update the same cache
  // from inside a handle. If the level has risen since `enabled` was computed, a registered entry
  // is refreshed but not forwarded to; if it has fallen, an unregistered entry waits for the next
  // update.
  auto apply = [&](CacheEntry<Handle>& entry) {
    entry.last_update.refresh();
    // The forwarding decision loads the level afresh, as a level stored
    // meanwhile may already be in force.
    if (entry.registered && info.level >= level.load(std::memory_order_relaxed)) op(entry.handle);
  };
  auto run = [&](const metrics::Key& key) {
    bool done = false;
    // The usual path: an entry whose registration already fits needs no more than the shared lock.
    // A missing or mismatched entry leaves `done` false and falls through to the exclusive path.
    cache.with_shared(key, [&](CacheEntry<Handle>& entry) {
      if (entry.registered != enabled) return;
      apply(entry);
      done = true;
    });
    if (done) return;
    // `collectable` is fixed when the entry is created; later updates of the same key do not
    // change it.
    cache.with_inserted(
        key, [&] { return CacheEntry<Handle>(info.collectable != 0); },
        [&](CacheEntry<Handle>& entry) {
          reconcile(entry, enabled, key, info, recorder);
          apply(entry);
        });
  };
  // A key without empty values is used in place, which spares the common case a copy.
  if (has_empty_label(info.key)) {
    run(strip_empty_labels(info.key));
  } else {
    run(info.key);
  }
}

}  // namespace

metrics::Key strip_empty_labels(const metrics::Key& key) {
  if (!has_empty_label(key)) return key;
  std::vector<metrics::Label> kept;
  // The remaining labels keep their order: `peer=""`, `kind="tcp"`, `app=""` becomes `kind="tcp"`.
  for (const auto& l : key.labels().span()) {
    if (!l.value().view().empty()) kept.push_back(l);
  }
  return metrics::Key(key.name(), kept.empty() ? metrics::KeyLabels() : metrics::KeyLabels(std::move(kept)));
}

metrics::facade::Unit facade_unit(metrics::MetricUnit unit) noexcept {
  using U = metrics::facade::Unit;
  switch (unit) {
    case metrics::MetricUnit::Count: return U::Count;
    case metrics::MetricUnit::CountPerSecond: return U::CountPerSecond;
    case metrics::MetricUnit::Percent: return U::Percent;
    case metrics::MetricUnit::Seconds: return U::Seconds;
    case metrics::MetricUnit::Bytes: return U::Bytes;
    case metrics::MetricUnit::BitsPerSecond: return U::BitsPerSecond;
  }
  // Reached just for a value outside the enumeration, which is then treated as a plain count.
  return U::Count;
}

// Labels come from `key`, not from `metric.key`, which may still hold empty values. Name,
// description and labels are copied, whereas `target` and `module_path` are views, hence the
// static check below.
FacadeKeyMetadata key_metadata(const metrics::Key& key, const metrics::MetricInfo& metric) {
  FacadeKeyMetadata m;
  m.name = std::string(key.name().view());
  m.key.name = m.name;
  for (const auto& l : key.labels().span()) {
    m.key.labels.push_back({std::string(l.key().view()), std::string(l.value().view())});
  }
  m.unit = facade_unit(metric.unit);
  m.description = std::string(metric.description.view());
  // A module path built at run time may not outlive the call: only a static
  // one is passed on.
  if (metric.module_path.is_static()) {
    m.target = metric.module_path.view();
    m.module_path = metric.module_path.view();
  } else {
    m.target = "unknown";
  }
  m.level = facade_level(metric.level);
  return m;
}

void HandleCaches::garbage_collect(std::chrono::nanoseconds age) {
  auto sweep = [age](auto& map) {
    // An age of zero removes every collectable entry, since any age is at least zero. Entries that
    // are not collectable stay whatever their age.
    std::erase_if(map, [age](const auto& kv) { return kv.second.collectable && kv.second.last_update.load() >= age; });
  };
  counters.for_each_shard(sweep);
  gauges.for_each_shard(sweep);
  histograms.for_each_shard(sweep);
}

// The operation captures `amount` by reference, which holds because `update` runs it before
// returning and does not store it.
void MetricsExporterTrelixInner::counter_increment(const metrics::MetricsCounter& counter, std::uint64_t amount) {
  update<Counter>(caches_->counters, *level_, *recorder_, counter.info(), [&](const Counter& c) { c.increment(amount); });
}
// The value is passed on as it is; working out growth from it is left to the handle.
void MetricsExporterTrelixInner::counter_absolute(const metrics::MetricsCounter& counter, std::uint64_t value) {
  update<Counter>(caches_->counters, *level_, *recorder_, counter.info(), [&](const Counter& c) { c.absolute(value); });
}
// A change that is not forwarded is lost: nothing replays it once the level admits the metric.
void MetricsExporterTrelixInner::gauge_increment(const metrics::MetricsGauge& gauge, double amount) {
  update<Gauge>(caches_->gauges, *level_, *recorder_, gauge.info(), [&](const Gauge& g) { g.increment(amount); });
}
void MetricsExporterTrelixInner::gauge_decrement(const metrics::MetricsGauge& gauge, double amount) {
  update<Gauge>(caches_->gauges, *level_, *recorder_, gauge.info(), [&](const Gauge& g) { g.decrement(amount); });
}
void MetricsExporterTrelixInner::gauge_set(const metrics::MetricsGauge& gauge, double value) {
  update<Gauge>(caches_->gauges, *level_, *recorder_, gauge.info(), [&](const Gauge& g) { g.set(value); });
}
void MetricsExporterTrelixInner::histogram_record(const metrics::MetricsHistogram& histogram, double value) {
  update<Histogram>(caches_->histograms, *level_, *recorder_, histogram.info(),
                    [&](const Histogram& h) { h.record(value); });
}

MetricsExporterTrelix::MetricsExporterTrelix(std::shared_ptr<metrics::facade::Recorder> recorder)
    : MetricsExporterTrelix(std::move(recorder), metrics::global_metrics_recorder()) {}

MetricsExporterTrelix::MetricsExporterTrelix(std::shared_ptr<metrics::facade::Recorder> recorder,
                                             metrics::MetricsRecorder metrics_recorder)
    : inner_(std::make_shared<MetricsExporterTrelixInner>(std::move(recorder))),
      metrics_recorder_(std::move(metrics_recorder)) {
  // `inner_` and `metrics_recorder_` are complete by now, so updates may arrive as soon as this
  // call registers the exporter.
  auto id = metrics_recorder_.register_exporter(inner_);
  if (!id) zelto::panic(std::string("registering the metrics bridge exporter failed: ") + std::string(id.error().message()));
  id_ = *id;
}

// Ends the registration, not necessarily the inner state: whoever holds a copy of `inner()` keeps
// the level and caches alive.
MetricsExporterTrelix::~MetricsExporterTrelix() {
  // Unregistering an id the recorder no longer knows is no failure, and the
  // recorder has no other.
  metrics_recorder_.unregister_exporter(id_);
}

}  // namespace zelto::metrics_exporters::trelix
