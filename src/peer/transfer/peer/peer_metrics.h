/*
 * Defines the two counters for blob transfer errors, one for each direction, as inline variables
 * shared by every source that includes them.
 */
#pragma once

#include <string_view>

#include "metrics/handles.h"

namespace zelto::peer::transfer::peer_metrics {

inline constexpr std::string_view kModule = "zelto_peer::transfer";

// constinit forces initialisation at compile time, so no start-up order matters. Each description
// precedes the counter built from it.
inline constinit metrics::MetricInfo BLOB_ERRORS_RECV_INFO{
    metrics::kStatic, "zelto.lume_peer_info.blob_replication_errors_recv",
    "Number of errors when receiving blobs, labeled by error type", kModule, metrics::Level::Info,
    metrics::MetricUnit::Count};
inline constinit metrics::MetricsCounter BLOB_ERRORS_RECV{BLOB_ERRORS_RECV_INFO};

inline constinit metrics::MetricInfo BLOB_ERRORS_SEND_INFO{
    metrics::kStatic, "zelto.lume_peer_info.blob_replication_errors_send",
    "Number of errors when sending blobs, labeled by error type", kModule, metrics::Level::Info,
    metrics::MetricUnit::Count};
inline constinit metrics::MetricsCounter BLOB_ERRORS_SEND{BLOB_ERRORS_SEND_INFO};

}  // namespace zelto::peer::transfer::peer_metrics
