// How long replicated changes took to arrive: from the hybrid-logical-clock time at which the
// authoring peer made the oldest change a diff brings, to this store's wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/handles.h"

namespace zelto::crdt {
class Summary;
}
namespace zelto::types {
class DocumentId;
}

namespace zelto::lume_peer_store::collection {

// The latency of the oldest entry of `diff` that `prior` (the stored document's summary, none
// for an absent document) has not seen: `now_ms` minus that timestamp's milliseconds (its upper
// 48 bits), zero when the sender's clock is ahead of ours. None when the diff brings no new
// entry.
std::optional<std::chrono::milliseconds> min_summary_latency(const crdt::Summary* prior, const crdt::Summary& diff,
                                                             std::uint64_t now_ms);
// The same against the wall clock of the clock abstraction.
std::optional<std::chrono::milliseconds> min_summary_latency(const crdt::Summary* prior, const crdt::Summary& diff);

// The latency metrics of one collection, labelled once for a batch of diffs instead of once per
// diff.
struct DiffLatencyMetrics {
  explicit DiffLatencyMetrics(std::string_view collection);
  zelto::metrics::MetricsHistogram latency;
  zelto::metrics::MetricsCounter succeeded;
  zelto::metrics::MetricsCounter failed;
};

// Records one calculation: its outcome ("succeeded" / "failed") and, when there is a latency,
// the latency in seconds, both labelled with the collection.
void capture_diff_latency_metrics(std::string_view collection, const types::DocumentId& id,
                                  std::optional<std::chrono::milliseconds> latency);
// The same with the collection's handles made already.
void capture_diff_latency_metrics(const DiffLatencyMetrics& handles, std::string_view collection,
                                  const types::DocumentId& id, std::optional<std::chrono::milliseconds> latency);

}  // namespace zelto::lume_peer_store::collection
