/*
 * Lets a fixed set of metric series through to the OTLP meter and drops the rest. Descriptions are
 * stored by name; registering a key checks it against the allow list, then creates or reuses one
 * handle per name and label set, backed by a meter instrument that takes the stored description.
 * Counter and gauge handles keep a running value in an atomic, so absolute and relative updates
 * both become what the instrument expects. One mutex guards the description and handle maps.
 */
#include "metrics_exporters/otlp/recorder.h"

#include <algorithm>
#include <array>
#include <bit>

#include "metrics/histogram.h"

namespace zelto::metrics_exporters::otlp {
namespace {

namespace facade = metrics::facade;

struct Approved {
  std::string_view name;
  std::string_view label;
  std::initializer_list<std::string_view> values;
};

// A closed list bounds what can leave the process: one label per name and 15 name and value pairs
// in total, 1 + 3 + 3 + 8.
const std::array<Approved, 4> kAllowList{{
    {"zelto.network.peers.established", "transport_type", {"websocket"}},
    {"zelto.replication.update_integration.outcomes", "outcome", {"success", "empty_update", "error"}},
    {"zelto.transport.websocket.connection_attempts", "outcome", {"established", "failed", "timed_out"}},
    {"zelto.transport.websocket.connection_failures",
     "reason",
     {"io", "tls", "http", "other", "no_jwt", "config", "protocol", "handshake"}},
}};

bool approved_name(std::string_view name) {
  return std::any_of(kAllowList.begin(), kAllowList.end(), [&](const Approved& a) { return a.name == name; });
}


}  // namespace

// Exactly one label is required, so a listed name with no label or with an extra one is refused.
// For connection_failures, reason=tls passes and reason=unknown does not.
bool is_approved_metric_series(const facade::Key& key) {
  if (key.labels.size() != 1) return false;
  const auto& label = key.labels.front();
  for (const auto& a : kAllowList) {
    if (a.name != key.name) continue;
    return label.key == a.label && std::find(a.values.begin(), a.values.end(), label.value) != a.values.end();
  }
  return false;
}

Attributes attributes_for(const facade::Key& key) {
  Attributes out;
  out.reserve(key.labels.size());
  for (const auto& l : key.labels) out.emplace_back(l.key, l.value);
  return out;
}

std::optional<std::string> unit_label(facade::Unit unit) {
  using U = facade::Unit;
  switch (unit) {
    case U::Count: return std::nullopt;
    case U::Percent: return "%";
    case U::Seconds: return "s";
    case U::Milliseconds: return "ms";
    case U::Microseconds: return "\xce\xbcs";
    case U::Nanoseconds: return "ns";
    case U::Tebibytes: return "TiB";
    case U::Gibibytes: return "GiB";
    case U::Mebibytes: return "MiB";
    case U::Kibibytes: return "KiB";
    case U::Bytes: return "B";
    case U::TerabitsPerSecond: return "Tbps";
    case U::GigabitsPerSecond: return "Gbps";
    case U::MegabitsPerSecond: return "Mbps";
    case U::KilobitsPerSecond: return "kbps";
    case U::BitsPerSecond: return "bps";
    case U::CountPerSecond: return "/s";
  }
  return std::nullopt;
}

void OtlpCounter::increment(std::uint64_t n) {
  total_.fetch_add(n, std::memory_order_relaxed);
  instrument_->add(n, attributes_);
}

// Raises the total to n and passes on only the difference, because the instrument sums. With a
// total of 5, absolute(8) adds 3, and a later absolute(6) adds nothing. A failed exchange reloads
// prev and a successful one leaves the old value in it, so racing calls do not count the same
// share twice.
void OtlpCounter::absolute(std::uint64_t n) {
  std::uint64_t prev = total_.load(std::memory_order_relaxed);
  while (prev < n && !total_.compare_exchange_weak(prev, n, std::memory_order_relaxed)) {
  }
  if (n > prev) instrument_->add(n - prev, attributes_);
}

// The atomic holds the double's bit pattern. The instrument keeps only a last value, so the new
// absolute value is recorded, not the change: from 2, increment(3) records 5.
void OtlpGauge::add(double d) {
  std::uint64_t cur = value_.load(std::memory_order_relaxed);
  double next;
  do {
    next = std::bit_cast<double>(cur) + d;
  } while (!value_.compare_exchange_weak(cur, std::bit_cast<std::uint64_t>(next), std::memory_order_relaxed));
  instrument_->record(next, attributes_);
}
void OtlpGauge::increment(double d) { add(d); }
void OtlpGauge::decrement(double d) { add(-d); }
void OtlpGauge::set(double v) {
  value_.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed);
  instrument_->record(v, attributes_);
}

// The gauge reads 1 at each collection, so a request carries at least one metric even when no
// series was measured.
OtlpRecorder::OtlpRecorder(std::shared_ptr<Meter> meter) : meter_(std::move(meter)) {
  meter_->u64_observable_gauge({"zelto.sdk.telemetry.report", "Presence marker emitted with every scheduled SDK telemetry report",
                                "{process}"},
                               [] { return std::uint64_t{1}; });
}

// Needed before registration: text and unit are copied into the instrument when it is created, and
// describing again changes only the map.
void OtlpRecorder::describe_counter(std::string_view name, std::optional<facade::Unit> unit,
                                    std::string_view description) {
  if (!approved_name(name)) return;
  std::lock_guard lock(mutex_);
  counter_descriptions_.insert_or_assign(std::string(name), Description{std::string(description), unit});
}
void OtlpRecorder::describe_gauge(std::string_view name, std::optional<facade::Unit> unit,
                                  std::string_view description) {
  if (!approved_name(name)) return;
  std::lock_guard lock(mutex_);
  gauge_descriptions_.insert_or_assign(std::string(name), Description{std::string(description), unit});
}
void OtlpRecorder::describe_histogram(std::string_view name, std::optional<facade::Unit> unit,
                                      std::string_view description) {
  if (!approved_name(name)) return;
  std::lock_guard lock(mutex_);
  histogram_descriptions_.insert_or_assign(std::string(name), Description{std::string(description), unit});
}

// Reads maps that mutex_ guards, so the caller must hold it, as the register functions do.
InstrumentInfo OtlpRecorder::info_for(const Descriptions& descriptions, const std::string& name) {
  InstrumentInfo info{name, std::nullopt, std::nullopt};
  if (auto it = descriptions.find(name); it != descriptions.end()) {
    if (!it->second.text.empty()) info.description = it->second.text;
    if (it->second.unit) info.unit = unit_label(*it->second.unit);
  }
  return info;
}

// An unlisted key gets an empty handle. Equal keys share one slot, so their handles add to the
// same total.
facade::Counter OtlpRecorder::register_counter(const facade::Key& key, const facade::Metadata&) {
  if (!is_approved_metric_series(key)) return facade::Counter();
  auto attributes = attributes_for(key);
  std::lock_guard lock(mutex_);
  auto& slot = counters_[{key.name, attributes}];
  if (!slot) slot = std::make_shared<OtlpCounter>(attributes, meter_->u64_counter(info_for(counter_descriptions_, key.name)));
  return facade::Counter(slot);
}

facade::Gauge OtlpRecorder::register_gauge(const facade::Key& key, const facade::Metadata&) {
  if (!is_approved_metric_series(key)) return facade::Gauge();
  auto attributes = attributes_for(key);
  std::lock_guard lock(mutex_);
  auto& slot = gauges_[{key.name, attributes}];
  if (!slot) slot = std::make_shared<OtlpGauge>(attributes, meter_->f64_gauge(info_for(gauge_descriptions_, key.name)));
  return facade::Gauge(slot);
}

facade::Histogram OtlpRecorder::register_histogram(const facade::Key& key, const facade::Metadata&) {
  if (!is_approved_metric_series(key)) return facade::Histogram();
  auto attributes = attributes_for(key);
  std::lock_guard lock(mutex_);
  auto& slot = histograms_[{key.name, attributes}];
  if (!slot) {
    // The bounds are looked up by metric name and fixed when the slot is first filled; later
    // registrations of the same key reuse them.
    auto bounds = metrics::histogram_buckets_for(key.name);
    slot = std::make_shared<OtlpHistogram>(attributes,
                                           meter_->f64_histogram(info_for(histogram_descriptions_, key.name), bounds));
  }
  return facade::Histogram(slot);
}

}  // namespace zelto::metrics_exporters::otlp
