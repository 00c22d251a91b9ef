// The WebSocket client's metrics: connection attempts by outcome, failures by reason, the
// establishment latency and the watchdog's re-announcements.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "metrics/handles.h"
#include "transport_websocket/client/error.h"

namespace zelto::transport_websocket::client::ws_metrics {

using zelto::metrics::HistogramConfig;
using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsHistogram;

inline constexpr std::string_view kModule = "zelto_transport_websocket::metrics";

inline constexpr double kLatencyBounds[] = {0.0025, 0.005, 0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 1,
                                            2,      3,     4,    5,    6,    7,    8,    9,    10,   20,
                                            40,     80,    160,  320,  640,  1280, 2560, 5120};
inline constexpr HistogramConfig kLatencyConfig{zelto::metrics::ListBuckets{kLatencyBounds}, 128};

inline constinit MetricInfo CONNECTION_ATTEMPTS_INFO{zelto::metrics::kStatic,
                                                     "zelto.transport.websocket.connection_attempts",
                                                     "WebSocket connection establishment attempts by outcome",
                                                     kModule, zelto::metrics::Level::Info,
                                                     zelto::metrics::MetricUnit::Count};
inline constinit MetricInfo CONNECTION_FAILURES_INFO{zelto::metrics::kStatic,
                                                     "zelto.transport.websocket.connection_failures",
                                                     "WebSocket connection establishment failures by reason", kModule,
                                                     zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count};
inline constinit MetricInfo LATENCY_INFO{zelto::metrics::kStatic,
                                         "zelto.transport.websocket.connection_establishment_latency_secs",
                                         "Seconds from WebSocket connect initiation to a ready client connection",
                                         kModule, zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Seconds};
inline constinit MetricInfo WATCHDOG_REINJECTIONS_INFO{
    zelto::metrics::kStatic, "zelto.transport.websocket.watchdog_reinjections_count",
    "WebSocket client connections re-injected by the state-loss watchdog", kModule, zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Count};

inline constinit MetricsCounter CONNECTION_ATTEMPTS{CONNECTION_ATTEMPTS_INFO};
inline constinit MetricsCounter CONNECTION_FAILURES{CONNECTION_FAILURES_INFO};
inline constinit MetricsHistogram LATENCY{LATENCY_INFO, kLatencyConfig};
inline constinit MetricsCounter WATCHDOG_REINJECTIONS{WATCHDOG_REINJECTIONS_INFO};

// How one attempt ended; an established one with the time it took.
struct Established {
  std::chrono::nanoseconds latency;
};
struct Failed {};
struct TimedOut {};
using ConnectionOutcome = std::variant<Established, Failed, TimedOut>;

// "established", "failed", "timed_out".
std::string_view outcome_label(const ConnectionOutcome& outcome) noexcept;

// The latency of an established attempt in seconds into the histogram, then one attempt under its
// outcome.
void record_connection_attempt(const ConnectionOutcome& outcome);
void record_connection_failure(ConnectionFailureReason reason);

// Keeps the load-time registration of the histogram's buckets linked in.
std::size_t registered_histogram_count() noexcept;

}  // namespace zelto::transport_websocket::client::ws_metrics
