// The counters of the revocation checks, shared by the checker that answers them and the
// physical connection's handshake that asks.
#pragma once

#include <string_view>

#include "metrics/handles.h"
#include "metrics/metadata.h"

namespace zelto::auth::revocation {

inline constexpr std::string_view kRevocationMetricsModule = "zelto_peer::metrics";

// constinit guarantees that the description and its counter are initialised without run-time code,
// so no static-initialisation order applies to them. Being inline, each is one object shared by
// all files that include this header.
inline constinit metrics::MetricInfo kHandshakeChecksInfo{
    metrics::kStatic, "zelto.peer.revocation_handshake_checks", "Number of revocations checked during peer handshakes",
    kRevocationMetricsModule, metrics::Level::Info, metrics::MetricUnit::Count};
inline constinit metrics::MetricsCounter kHandshakeChecks{kHandshakeChecksInfo};

inline constinit metrics::MetricInfo kFailOpenInfo{metrics::kStatic, "zelto.peer.revocation_fail_open",
                                                   "Number of revocation fail-open events", kRevocationMetricsModule,
                                                   metrics::Level::Info, metrics::MetricUnit::Count};
// The checker raises this for a storage that is gone, a failed query and a filter that cannot be
// evaluated. The last is counted per entry, so one handshake can add more than 1.
inline constinit metrics::MetricsCounter kFailOpen{kFailOpenInfo};

inline constinit metrics::MetricInfo kConnectionRejectsInfo{
    metrics::kStatic, "zelto.peer.revocation_connection_rejects",
    "Number of new peer connections rejected due to certificate revocation", kRevocationMetricsModule,
    metrics::Level::Info, metrics::MetricUnit::Count};
// Raised by the checker just before it returns Revoked.
inline constinit metrics::MetricsCounter kConnectionRejects{kConnectionRejectsInfo};

}  // namespace zelto::auth::revocation
