/*
 * Hands out metric handles that already carry their label, chosen by transport type or throttle
 * reason, so callers do not build labels on each update. The handles sit in function-local
 * statics: the first call fills the whole table, C++ runs that fill once even when threads race
 * for it, and later calls just index and return a reference.
 */
#include "mesh_topology/manager/metrics.h"

#include <array>
#include <string>

namespace zelto::mesh_topology::manager::manager_metrics {

using zelto::metrics::Label;
using transports::LegacyTransport;

namespace {
// Slots 0 to 6 hold one type each and slot 7 is shared by the rest.
constexpr std::size_t kTypes = 8;

std::size_t type_index(LegacyTransport t) noexcept {
  const auto v = static_cast<std::size_t>(t);
  // Keeps the index inside the tables: 3 stays 3, while 7 and 200 both give 7.
  return v > 6 ? 7 : v;
}
std::string type_label(std::size_t index) {
  return std::string(transports::legacy_transport_label(static_cast<LegacyTransport>(index)));
}
}  // namespace

std::string_view direction_label(Direction d) noexcept { return d == Direction::Inbound ? "inbound" : "outbound"; }

const MetricsGauge& established_peers_gauge(LegacyTransport t) {
  static const auto table = [] {
    std::array<std::optional<MetricsGauge>, kTypes> out;
    for (std::size_t i = 0; i < kTypes; ++i) {
      out[i].emplace(ESTABLISHED_PEERS_GAUGE.with_labels({Label("transport_type", type_label(i))}));
    }
    return out;
  }();
  return *table[type_index(t)];
}

const MetricsCounter& peers_discovered_counter(LegacyTransport t) {
  static const auto table = [] {
    std::array<std::optional<MetricsCounter>, kTypes> out;
    for (std::size_t i = 0; i < kTypes; ++i) {
      out[i].emplace(PEERS_DISCOVERED_COUNTER.with_labels({Label("transport_type", type_label(i))}));
    }
    return out;
  }();
  return *table[type_index(t)];
}

const MetricsCounter& ble_throttled_counter(ThrottleReason r) {
  // Both handles are built on the first call, whichever reason it passes.
  static const MetricsCounter rate_limit = BLE_THROTTLED_COUNTER.with_labels({Label("reason", "rate_limit")});
  static const MetricsCounter inflight_cap = BLE_THROTTLED_COUNTER.with_labels({Label("reason", "inflight_cap")});
  return r == ThrottleReason::RateLimit ? rate_limit : inflight_cap;
}

}  // namespace zelto::mesh_topology::manager::manager_metrics
