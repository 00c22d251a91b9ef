// The metrics of the TCP transport, shared by the listener and the outbound connect.
#pragma once

#include <cstdint>
#include <string_view>

#include "metrics/handles.h"

namespace zelto::transport_tcp::tcp_metrics {

using zelto::metrics::HistogramConfig;
using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsHistogram;

inline constexpr std::string_view kModule = "zelto_transport_tcp::metrics";

inline constexpr double kDurationBounds[] = {0.0025, 0.005, 0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 1,
                                             2,      3,     4,    5,    6,    7,    8,    9,    10,   20,
                                             40,     80,    160,  320,  640,  1280, 2560, 5120};
inline constexpr HistogramConfig kDurationConfig{zelto::metrics::ListBuckets{kDurationBounds}, 128};

#define ZELTO_TCP_METRIC_INFO(ident, name, description, unit)                                   \
  inline constinit MetricInfo ident{zelto::metrics::kStatic, name, description, kModule,        \
                                    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::unit}

ZELTO_TCP_METRIC_INFO(ACCEPT_CONNECTIONS_INFO, "zelto.transport.tcp.accept.connections",
                      "Inbound TCP connections accepted by the listener", Count);
ZELTO_TCP_METRIC_INFO(ACCEPT_FAILURES_INFO, "zelto.transport.tcp.accept.failures",
                      "Errors returned by the TCP listener's accept loop", Count);
ZELTO_TCP_METRIC_INFO(CONNECT_ATTEMPTS_INFO, "zelto.transport.tcp.connect.attempts",
                      "Outbound TCP connection attempts started", Count);
ZELTO_TCP_METRIC_INFO(CONNECT_SUCCESSES_INFO, "zelto.transport.tcp.connect.successes",
                      "Outbound TCP connections successfully established before TLS", Count);
ZELTO_TCP_METRIC_INFO(CONNECT_FAILURES_INFO, "zelto.transport.tcp.connect.failures",
                      "Outbound TCP connection attempts that failed", Count);
ZELTO_TCP_METRIC_INFO(DNS_DURATION_SECS_INFO, "zelto.transport.tcp.dns.duration_secs",
                      "Time taken by a successful DNS resolution for a URL-based TCP peer", Seconds);
ZELTO_TCP_METRIC_INFO(CONNECT_DURATION_SECS_INFO, "zelto.transport.tcp.connect.duration_secs",
                      "End-to-end outbound TCP dial duration, including DNS and before TLS", Seconds);

#undef ZELTO_TCP_METRIC_INFO

inline constinit MetricsCounter ACCEPT_CONNECTIONS{ACCEPT_CONNECTIONS_INFO};
inline constinit MetricsCounter ACCEPT_FAILURES{ACCEPT_FAILURES_INFO};
inline constinit MetricsCounter CONNECT_ATTEMPTS{CONNECT_ATTEMPTS_INFO};
inline constinit MetricsCounter CONNECT_SUCCESSES{CONNECT_SUCCESSES_INFO};
inline constinit MetricsCounter CONNECT_FAILURES{CONNECT_FAILURES_INFO};
inline constinit MetricsHistogram DNS_DURATION_SECS{DNS_DURATION_SECS_INFO, kDurationConfig};
inline constinit MetricsHistogram CONNECT_DURATION_SECS{CONNECT_DURATION_SECS_INFO, kDurationConfig};

// Where an outbound peer was found, from the source text of its discovery info.
enum class Origin : std::uint8_t { User, Mdns, Awdl, WifiAware, Unknown };
// Why an outbound connect failed.
enum class FailureReason : std::uint8_t { MissingHost, MissingPort, Dns, Timeout, Io };

// "user", "mdns", "awdl", "wifi_aware"; any other source is "unknown".
Origin origin_of_source(std::string_view source) noexcept;
std::string_view origin_label(Origin o) noexcept;
std::string_view reason_label(FailureReason r) noexcept;

// Exports the five unlabelled counters with value 0 before anything happened; the work is done
// once per process.
void init_once();

// One failed connect: the child of (origin, reason), and through it the total.
void count_connect_failure(Origin origin, FailureReason reason);

// Keeps the load-time registrations of the two histograms' buckets linked in.
std::size_t registered_histogram_count() noexcept;

}  // namespace zelto::transport_tcp::tcp_metrics
