#pragma once
// The bytes the peer's replication and attachment carriers move, as two histograms labelled by
// the kind of sync ("doc" for documents, "blob" for attachments). Their bucket configurations are
// registered with the metrics registry when the library loads (peer_metrics.cc).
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

// One sample of `bytes` under the label "sync" = `sync_type`; nothing without a sync type.
void record_bytes_sent(std::uint64_t bytes, std::optional<std::string_view> sync_type);
void record_bytes_received(std::uint64_t bytes, std::optional<std::string_view> sync_type);

}  // namespace zelto::peer::peer_metrics
