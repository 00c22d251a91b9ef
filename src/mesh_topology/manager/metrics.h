// The connection managers' metric family. Handles of a fixed label set are built once per
// process and reused; the per-direction gauges are keyed at the moment of each update.
#pragma once

#include <string_view>

#include "metrics/handles.h"
#include "transports/model/ids.h"

namespace zelto::mesh_topology::manager::manager_metrics {

using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsGauge;

// The module given to each MetricInfo that the macro below defines.
inline constexpr std::string_view kModule = "zelto_mesh_topology::connection_manager::metrics";

// Defines one MetricInfo with the module, level and unit the family shares, so an entry gives just
// its name and description. With inline, all files that include this header share one object; with
// constinit, the compiler rejects an initialiser that would have to run at start-up, so static
// constructors elsewhere never see a half-built info. A MetricInfo does not say whether it belongs
// to a gauge or a counter: the handle declared from it further down decides that.
#define ZELTO_CM_METRIC_INFO(ident, name, description)                                         \
  inline constinit MetricInfo ident{zelto::metrics::kStatic, name, description, kModule,       \
                                    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count}

// This info and the next three back gauges. They describe a present level, so whoever raises one
// must lower it again when the state ends.
ZELTO_CM_METRIC_INFO(CONNECTING_CONNECTIONS_INFO, "zelto.network.connections.connecting",
                     "The number of connections currently being established by the Transport Connection Manager");
ZELTO_CM_METRIC_INFO(DISCONNECTING_CONNECTIONS_INFO, "zelto.network.connections.disconnecting",
                     "The number of connections currently being disconnected by the Transport Connection Manager");
ZELTO_CM_METRIC_INFO(ESTABLISHED_CONNECTIONS_INFO, "zelto.network.connections.established",
                     "The number of established connections currently managed by the Transport Connection Manager");
ZELTO_CM_METRIC_INFO(ESTABLISHED_PEERS_INFO, "zelto.network.peers.established",
                     "The number of unique authenticated peers with at least one established connection");
// Counts events, not peers: one peer announced three times adds three.
ZELTO_CM_METRIC_INFO(PEERS_DISCOVERED_INFO, "zelto.network.peers.discovered_count",
                     "Total peer-discovered events delivered by transport discovery, including re-announcements "
                     "and re-resolutions");
// Easily confused with the gauge info whose name ends in "connecting". An attempt that starts and
// then finishes leaves that gauge where it was, but this total one higher.
ZELTO_CM_METRIC_INFO(CONNECTING_COUNT_INFO, "zelto.network.connections.connecting_count",
                     "The total number of connection attempts that have been initiated");
ZELTO_CM_METRIC_INFO(BLE_THROTTLED_INFO, "zelto.network.ble.outbound_connect_throttled_count",
                     "Total outbound BLE connect attempts deferred by the in-flight cap or the start rate-limit");
ZELTO_CM_METRIC_INFO(ESTABLISHED_COUNT_INFO, "zelto.network.connections.established_count",
                     "The total number of connections that have been established");
ZELTO_CM_METRIC_INFO(REJECTED_COUNT_INFO, "zelto.network.connections.rejected_count",
                     "Total connections refused because of the per-transport connection limit");
ZELTO_CM_METRIC_INFO(EVICTED_COUNT_INFO, "zelto.network.connections.evicted_count",
                     "Total connections evicted to honour the per-transport connection limit");
ZELTO_CM_METRIC_INFO(ADMITTED_OVER_CAPACITY_INFO, "zelto.network.connections.admitted_over_capacity_count",
                     "Total inbound connections admitted past the per-transport connection limit");
ZELTO_CM_METRIC_INFO(DISCONNECTING_COUNT_INFO, "zelto.network.connections.disconnecting_count",
                     "The total number of connections that have been disconnected");

#undef ZELTO_CM_METRIC_INFO

// The handles are initialised from the infos above, so an info must be declared before its handle.
// The pairing is by hand and the compiler cannot catch a swap, since gauges and counters take the
// same info type.
inline constinit MetricsGauge CONNECTING_CONNECTIONS_GAUGE{CONNECTING_CONNECTIONS_INFO};
inline constinit MetricsGauge DISCONNECTING_CONNECTIONS_GAUGE{DISCONNECTING_CONNECTIONS_INFO};
inline constinit MetricsGauge ESTABLISHED_CONNECTIONS_GAUGE{ESTABLISHED_CONNECTIONS_INFO};
inline constinit MetricsGauge ESTABLISHED_PEERS_GAUGE{ESTABLISHED_PEERS_INFO};
inline constinit MetricsCounter PEERS_DISCOVERED_COUNTER{PEERS_DISCOVERED_INFO};
inline constinit MetricsCounter CONNECTING_COUNTER{CONNECTING_COUNT_INFO};
inline constinit MetricsCounter BLE_THROTTLED_COUNTER{BLE_THROTTLED_INFO};
inline constinit MetricsCounter ESTABLISHED_COUNTER{ESTABLISHED_COUNT_INFO};
inline constinit MetricsCounter REJECTED_COUNTER{REJECTED_COUNT_INFO};
inline constinit MetricsCounter EVICTED_COUNTER{EVICTED_COUNT_INFO};
inline constinit MetricsCounter ADMITTED_OVER_CAPACITY_COUNTER{ADMITTED_OVER_CAPACITY_INFO};
// Pairs with DISCONNECTING_COUNT_INFO, although its name is closer to
// DISCONNECTING_CONNECTIONS_INFO, which belongs to the gauge.
inline constinit MetricsCounter DISCONNECTING_CONNECTIONS_COUNTER{DISCONNECTING_COUNT_INFO};

enum class Direction : std::uint8_t { Inbound, Outbound };
// "inbound", "outbound"
std::string_view direction_label(Direction d) noexcept;

// The per-type handles, built on first use and the same object afterwards; a type byte above 6
// counts as "unit_test".
const MetricsGauge& established_peers_gauge(transports::LegacyTransport t);
// Uses the same slot rule as the gauge, so types 7 and 200 add to the same counter.
const MetricsCounter& peers_discovered_counter(transports::LegacyTransport t);
enum class ThrottleReason : std::uint8_t { RateLimit, InflightCap };
// A reason other than RateLimit is counted under "inflight_cap", so a new enumerator needs its own
// branch there.
const MetricsCounter& ble_throttled_counter(ThrottleReason r);

}  // namespace zelto::mesh_topology::manager::manager_metrics
