/*
 * Carries metrics made through the facade into this system's recorder state. Registration looks a
 * handle up by facade key and, for a new key, builds its MetricInfo from the key, the metadata and
 * any description stored earlier under the name. Updates then go from the wrapper through the
 * state's dispatch to the exporters. Descriptions and handles live in the state's bridge tables,
 * one of each per metric kind, so a description has to come before the first registration of a key
 * to show in it.
 */
#include "metrics/trelix.h"

#include "logging/log.h"
#include "metrics/bridge_tables.h"

namespace zelto::metrics::integrations::trelix {
namespace {

constexpr std::string_view kTarget = "zelto_metrics::integrations::trelix";

template <class Map>
void describe(Map& table, std::string_view name, std::optional<facade::Unit> unit, std::string_view description) {
  // The factory supplies the entry for a new name; the last callback does nothing, which leaves an
  // existing description as it is.
  table.with_inserted(
      std::string(name), [&] { return detail::FacadeDescription{unit, std::string(description)}; }, [](auto&) {});
}

template <class Map>
MetricInfo build_info(Map& descriptions, const facade::Key& key, const facade::Metadata& metadata) {
  std::vector<Label> labels;
  labels.reserve(key.labels.size());
  // Labels keep the order of the facade key, so {b=2, a=1} is not rewritten as {a=1, b=2}.
  for (const auto& l : key.labels) labels.emplace_back(convert_string(l.key), convert_string(l.value));
  Key k(convert_string(key.name), labels.empty() ? KeyLabels() : KeyLabels(std::move(labels)));

  // These defaults stand when nobody has described the name; the callback below replaces them if
  // it finds an entry.
  ArcStr description = convert_string("Missing description");
  MetricUnit unit = MetricUnit::Count;
  descriptions.with_shared(key.name, [&](const detail::FacadeDescription& d) {
    description = convert_string(d.description);
    // A description given without a unit counts as Count, the same as no description.
    unit = d.unit ? unit_from_facade(*d.unit) : MetricUnit::Count;
  });
  ArcStr module = convert_string(metadata.module_path ? *metadata.module_path : "Missing module path");
  // The literal 1 sets the info's collectable field, which lets a registry drop facade metrics in
  // garbage collection.
  return MetricInfo(std::move(k), std::move(description), std::move(module), 1, level_from_facade(metadata.level),
                    unit);
}

// Known keys take only the shard's shared lock; a new one is built under the
// exclusive lock, re-checked there.
template <class Map, class Make>
auto find_or_register(Map& handles, const facade::Key& key, Make&& make) {
  // The handle is copied out inside the callback, so the caller's copy stays valid after the
  // shard's lock is released.
  std::remove_cvref_t<decltype(make())> found;
  if (handles.with_shared(key, [&](const auto& w) { found = w; })) return found;
  // The last callback copies whichever entry the table ends up with: two threads registering the
  // same new key both return the one stored wrapper.
  handles.with_inserted(key, make, [&](const auto& w) { found = w; });
  return found;
}

}  // namespace

const HistogramConfig kFacadeHistogramConfig{ExponentialBuckets{0.0005, 2.0, 22}, 128};

// Maps the unit's kind alone. No value is scaled here or in the wrappers, so 12.5 recorded under
// Milliseconds reaches the exporters as 12.5 with the unit Seconds.
MetricUnit unit_from_facade(facade::Unit unit) noexcept {
  using U = facade::Unit;
  switch (unit) {
    case U::Count: return MetricUnit::Count;
    case U::Percent: return MetricUnit::Percent;
    case U::Seconds:
    case U::Milliseconds:
    case U::Microseconds:
    case U::Nanoseconds: return MetricUnit::Seconds;
    case U::Tebibytes:
    case U::Gibibytes:
    case U::Mebibytes:
    case U::Kibibytes:
    case U::Bytes: return MetricUnit::Bytes;
    case U::TerabitsPerSecond:
    case U::GigabitsPerSecond:
    case U::MegabitsPerSecond:
    case U::KilobitsPerSecond:
    case U::BitsPerSecond: return MetricUnit::BitsPerSecond;
    case U::CountPerSecond: return MetricUnit::CountPerSecond;
  }
  // Reached only by a value outside the enumerators; leaving out a default lets compilers warn
  // when a new unit has no case.
  return MetricUnit::Count;
}

Level level_from_facade(facade::Level level) noexcept {
  switch (level) {
    case facade::Level::Trace: return Level::Trace;
    case facade::Level::Debug: return Level::Debug;
    // Warn and Error end up here too and are reported as Info.
    default: return Level::Info;
  }
}

ArcStr convert_string(std::string_view text) { return ArcStr::shared(text); }

void MetricsCounterWrapper::increment(std::uint64_t amount) {
  state_->dispatch([&](MetricsExporter& e) { e.counter_increment(handle_, amount); });
}
void MetricsCounterWrapper::absolute(std::uint64_t value) {
  state_->dispatch([&](MetricsExporter& e) { e.counter_absolute(handle_, value); });
}
void MetricsGaugeWrapper::increment(double amount) {
  state_->dispatch([&](MetricsExporter& e) { e.gauge_increment(handle_, amount); });
}
void MetricsGaugeWrapper::decrement(double amount) {
  state_->dispatch([&](MetricsExporter& e) { e.gauge_decrement(handle_, amount); });
}
void MetricsGaugeWrapper::set(double value) {
  state_->dispatch([&](MetricsExporter& e) { e.gauge_set(handle_, value); });
}
void MetricsHistogramWrapper::record(double value) {
  state_->dispatch([&](MetricsExporter& e) { e.histogram_record(handle_, value); });
}

void MetricsRecorderStateWrapper::describe_counter(std::string_view name, std::optional<facade::Unit> unit,
                                                   std::string_view description) {
  describe(state_->bridge().counter_descriptions, name, unit, description);
}
void MetricsRecorderStateWrapper::describe_gauge(std::string_view name, std::optional<facade::Unit> unit,
                                                 std::string_view description) {
  describe(state_->bridge().gauge_descriptions, name, unit, description);
}
void MetricsRecorderStateWrapper::describe_histogram(std::string_view name, std::optional<facade::Unit> unit,
                                                     std::string_view description) {
  describe(state_->bridge().histogram_descriptions, name, unit, description);
}

facade::Counter MetricsRecorderStateWrapper::register_counter(const facade::Key& key,
                                                              const facade::Metadata& metadata) {
  auto& tables = state_->bridge();
  // Runs only for a new key, while the handle table's shard is locked exclusively, and reads the
  // description table from there. The describe functions touch the description table alone, so the
  // two paths cannot wait for each other in a circle.
  return facade::Counter(find_or_register(tables.counters, key, [&] {
    auto info = ArcPtr<MetricInfo>::make_shared(build_info(tables.counter_descriptions, key, metadata));
    return std::make_shared<MetricsCounterWrapper>(MetricsCounter(std::move(info)), *state_);
  }));
}

facade::Gauge MetricsRecorderStateWrapper::register_gauge(const facade::Key& key, const facade::Metadata& metadata) {
  auto& tables = state_->bridge();
  return facade::Gauge(find_or_register(tables.gauges, key, [&] {
    auto info = ArcPtr<MetricInfo>::make_shared(build_info(tables.gauge_descriptions, key, metadata));
    return std::make_shared<MetricsGaugeWrapper>(MetricsGauge(std::move(info)), *state_);
  }));
}

facade::Histogram MetricsRecorderStateWrapper::register_histogram(const facade::Key& key,
                                                                  const facade::Metadata& metadata) {
  auto& tables = state_->bridge();
  return facade::Histogram(find_or_register(tables.histograms, key, [&] {
    auto info = ArcPtr<MetricInfo>::make_shared(build_info(tables.histogram_descriptions, key, metadata));
    // Facade histograms all share this one constant configuration, which has static lifetime.
    return std::make_shared<MetricsHistogramWrapper>(
        MetricsHistogram(std::move(info), ArcPtr<HistogramConfig>(kStatic, kFacadeHistogramConfig)), *state_);
  }));
}

InstallOutcome install(bool metrics_exporter_integration_trelix) {
  if (!metrics_exporter_integration_trelix) {
    ZLOG_INFO(kTarget, "metrics trelix integration is not enabled");
    return InstallOutcome::NotEnabled;
  }
  auto wrapper = std::make_unique<MetricsRecorderStateWrapper>(global_metrics_recorder().shared_state());
  // Ownership moves to the facade. When a recorder is already set, the call fails and the earlier
  // one keeps serving.
  auto installed = facade::set_global_recorder(std::move(wrapper));
  if (!installed) {
    ZLOG_WARN(kTarget, "unable to initialize metrics trelix integration",
              logging::field("error", installed.error().message()));
    return InstallOutcome::AlreadyInstalled;
  }
  ZLOG_INFO(kTarget, "metrics trelix integration initialized");
  return InstallOutcome::Installed;
}

}  // namespace zelto::metrics::integrations::trelix
