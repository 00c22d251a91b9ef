/*
 * Measures how long ago the oldest change in a diff that the prior summary lacks was made, and
 * records that age per collection. min_summary_latency yields an age or none, and
 * capture_diff_latency_metrics takes that result: an age goes into the histogram and the succeeded
 * counter, none into the failed counter alone.
 */
#include "lume_peer_store/collection/diff_latency.h"

#include <string>

#include "crdt/causal/summary.h"
#include "logging/log.h"
#include "lume_peer_store/metrics.h"
#include "time/instant.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::collection {

// Registered beside the code that records the histogram: a registration in an object file that
// nothing references is left out of the link, and exporters would not find the buckets.
ZELTO_HISTOGRAM_META(kDiffLatencyMeta, store_metrics::kStoreSecondsConfig, "zelto.store.database.diff_latency_secs");

// None when the diff is empty or prior already covers its every entry; a null prior covers
// nothing, so each entry counts.
std::optional<std::chrono::milliseconds> min_summary_latency(const crdt::Summary* prior, const crdt::Summary& diff,
                                                             std::uint64_t now_ms) {
  std::optional<std::uint64_t> oldest;
  for (const auto& [actor, timestamp] : diff) {
    if (prior != nullptr) {
      const auto seen = prior->get(actor);
      // An equal timestamp is already seen, so only strictly newer ones compete for the oldest.
      if (seen && *seen >= timestamp) continue;
    }
    if (!oldest || timestamp < *oldest) oldest = timestamp;
  }
  if (!oldest) return std::nullopt;
  // The milliseconds sit above the low 16 bits: 65536005 >> 16 is 1000, so with now_ms 1250 the
  // latency is 250 ms.
  const std::uint64_t created_ms = *oldest >> 16;
  // A timestamp ahead of the local clock gives zero; the unsigned subtraction would otherwise wrap
  // to a huge latency.
  const std::uint64_t elapsed = now_ms > created_ms ? now_ms - created_ms : 0;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(elapsed));
}

std::optional<std::chrono::milliseconds> min_summary_latency(const crdt::Summary* prior, const crdt::Summary& diff) {
  return min_summary_latency(prior, diff, time::wall_clock());
}

DiffLatencyMetrics::DiffLatencyMetrics(std::string_view collection)
    : latency(store_metrics::DIFF_LATENCY_HIST.with_labels({store_metrics::collection_label(collection)})),
      succeeded(store_metrics::DIFF_LATENCY_CALCULATION_OUTCOME_COUNTER.with_labels(
          {store_metrics::collection_label(collection), zelto::metrics::Label("outcome", "succeeded")})),
      failed(store_metrics::DIFF_LATENCY_CALCULATION_OUTCOME_COUNTER.with_labels(
          {store_metrics::collection_label(collection), zelto::metrics::Label("outcome", "failed")})) {}

// Looks up the labelled handles on each call; a caller with many documents of one collection can
// build DiffLatencyMetrics once and use the other overload.
void capture_diff_latency_metrics(std::string_view collection, const types::DocumentId& id,
                                  std::optional<std::chrono::milliseconds> latency) {
  capture_diff_latency_metrics(DiffLatencyMetrics(collection), collection, id, latency);
}

void capture_diff_latency_metrics(const DiffLatencyMetrics& handles, std::string_view collection,
                                  const types::DocumentId& id, std::optional<std::chrono::milliseconds> latency) {
  if (!latency) {
    handles.failed.increment(1);
    return;
  }
  // Fractional seconds: 250 ms is recorded as 0.25.
  const double secs = std::chrono::duration<double>(*latency).count();
  handles.latency.record(secs);
  handles.succeeded.increment(1);
  // The id is the user's value: the message keeps its place and withholds it.
  ZLOG_TRACE("zelto_lume_peer_store::collection",
             "document mutation received for document with id " + std::string(logging::kRedacted),
             logging::field("latency", secs), logging::schema_name("collection", collection));
}

}  // namespace zelto::lume_peer_store::collection
