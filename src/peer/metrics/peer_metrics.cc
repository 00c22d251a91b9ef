/*
 * Defines the bucket registrations of the peer's five histograms and the two functions that record
 * byte counts. Both go through one helper, which picks the labelled series by sync type and adds a
 * sample.
 */
#include "peer/metrics/peer_metrics.h"

#include <string>

namespace zelto::peer::peer_metrics {

// The name repeats the one in the header's metric info; the two must stay equal for the buckets to
// be found for that histogram.
ZELTO_HISTOGRAM_META(kPeerBytesSentMeta, kPeerBytesBuckets, "zelto.peer.bytes_sent");
ZELTO_HISTOGRAM_META(kPeerBytesReceivedMeta, kPeerBytesBuckets, "zelto.peer.bytes_received");
ZELTO_HISTOGRAM_META(kRevocationDiffEntriesSentMeta, kRevocationEntriesBuckets, "zelto.peer.revocation_diff_entries_sent");
ZELTO_HISTOGRAM_META(kRevocationApplyDiffLatencyMeta, kRevocationLatencyBuckets,
                     "zelto.peer.revocation_apply_diff_latency");
ZELTO_HISTOGRAM_META(kRevocationExistingConnectionCheckLatencyMeta, kRevocationLatencyBuckets,
                     "zelto.peer.revocation_existing_connection_check_latency");

namespace {

void record(const zelto::metrics::MetricsHistogram& histogram, std::uint64_t bytes,
            std::optional<std::string_view> sync_type) {
  // Traffic without a sync type leaves no sample, not even an unlabelled one.
  if (!sync_type) return;
  histogram.with_labels({zelto::metrics::Label("sync", std::string(*sync_type))}).record(static_cast<double>(bytes));
}

}  // namespace

void record_bytes_sent(std::uint64_t bytes, std::optional<std::string_view> sync_type) {
  record(PEER_BYTES_SENT_HIST, bytes, sync_type);
}

void record_bytes_received(std::uint64_t bytes, std::optional<std::string_view> sync_type) {
  record(PEER_BYTES_RECEIVED_HIST, bytes, sync_type);
}

}  // namespace zelto::peer::peer_metrics
