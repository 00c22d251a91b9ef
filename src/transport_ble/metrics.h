// What the transport reports ("zelto.transport.ble.*"): how central links end, how connection
// attempts turn out and how long the established ones took, and the MTU each link negotiated.
#pragma once

#include <cstdint>
#include <string_view>

#include "metrics/handles.h"
#include "time/instant.h"

namespace zelto::transport_ble::ble_metrics {

using zelto::metrics::HistogramConfig;
using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsHistogram;

inline constexpr std::string_view kModule = "zelto_transport_ble::metrics";
inline constexpr HistogramConfig MTU_HISTOGRAM_CONFIG{zelto::metrics::ExponentialBuckets{0.99, 2.0, 18}, 1024};
inline constexpr HistogramConfig LATENCY_HISTOGRAM_CONFIG{zelto::metrics::ExponentialBuckets{0.0025, 2.0, 22}, 1024};

inline constinit MetricInfo DISCONNECTS_INFO{
    zelto::metrics::kStatic,      "zelto.transport.ble.disconnects",
    "BLE client disconnects by kind (short, normal, gatt_error_pre_establish)",
    kModule,                      zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Count};
inline constinit MetricInfo CONNECTION_ATTEMPTS_INFO{
    zelto::metrics::kStatic,      "zelto.transport.ble.connection_attempts",
    "BLE connection establishment attempts by outcome (established, failed, timed_out)",
    kModule,                      zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Count};
inline constinit MetricInfo NEGOTIATED_MTU_INFO{zelto::metrics::kStatic,
                                                "zelto.transport.ble.negotiated_mtu_bytes",
                                                "Negotiated effective MTU in bytes of established BLE connections",
                                                kModule,
                                                zelto::metrics::Level::Info,
                                                zelto::metrics::MetricUnit::Bytes};
inline constinit MetricInfo ESTABLISHMENT_LATENCY_INFO{
    zelto::metrics::kStatic,      "zelto.transport.ble.connection_establishment_latency_secs",
    "Seconds from BLE connection initiation to a ready client connection",
    kModule,                      zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Seconds};

inline constinit MetricsCounter DISCONNECTS_COUNTER{DISCONNECTS_INFO};
inline constinit MetricsCounter CONNECTION_ATTEMPTS_COUNTER{CONNECTION_ATTEMPTS_INFO};
inline constinit MetricsHistogram NEGOTIATED_MTU_HIST{NEGOTIATED_MTU_INFO, MTU_HISTOGRAM_CONFIG};
inline constinit MetricsHistogram ESTABLISHMENT_LATENCY_HIST{ESTABLISHMENT_LATENCY_INFO, LATENCY_HISTOGRAM_CONFIG};

// Label "kind": how a central link ended.
enum class DisconnectKind : std::uint8_t { Short, Normal, GattErrorPreEstablish };
std::string_view label(DisconnectKind kind) noexcept;

// Label "outcome" of one central connect.
enum class AttemptOutcome : std::uint8_t { Established, Failed, TimedOut };
std::string_view label(AttemptOutcome outcome) noexcept;

// Once per ended central link.
void record_disconnect(DisconnectKind kind);
// Once per central connect; an established one also records `elapsed` in seconds.
void record_connection_attempt(AttemptOutcome outcome, time::Duration elapsed = {});
// On each Connected state of a central link, with the MTU the host reported.
void record_negotiated_mtu(std::uint32_t mtu);

}  // namespace zelto::transport_ble::ble_metrics
