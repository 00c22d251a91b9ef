#pragma once
// The peer's histograms: the bytes its replication and attachment carriers move, labelled by the
// kind of sync ("doc" for documents, "blob" for attachments), and the three of the revocation
// service, which records them itself. Their bucket configurations are registered with the
// metrics registry when the library loads (peer_metrics.cc).
#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/handles.h"
#include "metrics/histogram.h"

namespace zelto::peer::peer_metrics {

inline constexpr std::string_view kModule = "zelto_peer::metrics";

// 512 KiB to 512 KiB x 2^21, a reservoir of 1024 values per flush interval.
inline constexpr zelto::metrics::HistogramConfig kPeerBytesBuckets{zelto::metrics::ExponentialBuckets{524288.0, 2.0, 22},
                                                                   1024};

inline constinit zelto::metrics::MetricInfo PEER_BYTES_SENT_INFO{
    zelto::metrics::kStatic,    "zelto.peer.bytes_sent",
    "Number of bytes sent by the peer, labelled by sync type (doc or blob)",
    kModule,                    zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Bytes};
inline constinit zelto::metrics::MetricsHistogram PEER_BYTES_SENT_HIST{PEER_BYTES_SENT_INFO, kPeerBytesBuckets};

inline constinit zelto::metrics::MetricInfo PEER_BYTES_RECEIVED_INFO{
    zelto::metrics::kStatic,    "zelto.peer.bytes_received",
    "Number of bytes received by the peer, labelled by sync type (doc or blob)",
    kModule,                    zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Bytes};
inline constinit zelto::metrics::MetricsHistogram PEER_BYTES_RECEIVED_HIST{PEER_BYTES_RECEIVED_INFO, kPeerBytesBuckets};

// 0.99 up to 0.99 x 2^20 entries.
inline constexpr zelto::metrics::HistogramConfig kRevocationEntriesBuckets{
    zelto::metrics::ExponentialBuckets{0.99, 2.0, 21}, 1024};
// 2.5 ms up to 2.5 ms x 2^21.
inline constexpr zelto::metrics::HistogramConfig kRevocationLatencyBuckets{
    zelto::metrics::ExponentialBuckets{0.0025, 2.0, 22}, 1024};

inline constinit zelto::metrics::MetricInfo REVOCATION_DIFF_ENTRIES_SENT_INFO{
    zelto::metrics::kStatic,    "zelto.peer.revocation_diff_entries_sent",
    "Number of revocation entries included in a Diff response stream",
    kModule,                    zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Count};
inline constinit zelto::metrics::MetricsHistogram REVOCATION_DIFF_ENTRIES_SENT_HIST{REVOCATION_DIFF_ENTRIES_SENT_INFO,
                                                                                  kRevocationEntriesBuckets};

inline constinit zelto::metrics::MetricInfo REVOCATION_APPLY_DIFF_LATENCY_INFO{
    zelto::metrics::kStatic,    "zelto.peer.revocation_apply_diff_latency",
    "End-to-end latency of applying a revocation Diff on a Lume Peer",
    kModule,                    zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Seconds};
inline constinit zelto::metrics::MetricsHistogram REVOCATION_APPLY_DIFF_LATENCY_HIST{REVOCATION_APPLY_DIFF_LATENCY_INFO,
                                                                                   kRevocationLatencyBuckets};

inline constinit zelto::metrics::MetricInfo REVOCATION_EXISTING_CONNECTION_CHECK_LATENCY_INFO{
    zelto::metrics::kStatic,    "zelto.peer.revocation_existing_connection_check_latency",
    "Latency of checking revocations against existing connections",
    kModule,                    zelto::metrics::Level::Info,
    zelto::metrics::MetricUnit::Seconds};
inline constinit zelto::metrics::MetricsHistogram REVOCATION_EXISTING_CONNECTION_CHECK_LATENCY_HIST{
    REVOCATION_EXISTING_CONNECTION_CHECK_LATENCY_INFO, kRevocationLatencyBuckets};

// One sample of `bytes` under the label "sync" = `sync_type`; nothing without a sync type.
void record_bytes_sent(std::uint64_t bytes, std::optional<std::string_view> sync_type);
void record_bytes_received(std::uint64_t bytes, std::optional<std::string_view> sync_type);

}  // namespace zelto::peer::peer_metrics
