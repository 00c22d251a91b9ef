#pragma once
// The store's declared metrics. Timing histograms: seconds, exponential buckets from 0.0005 s,
// factor 2, 22 buckets (registered with the metrics registry in metrics.cc).
#include <string_view>
#include <utility>

#include "metrics/handles.h"
#include "metrics/histogram.h"
#include "metrics/metadata.h"
#include "time/instant.h"

namespace zelto::lume_peer_store::store_metrics {

inline constexpr std::string_view kModule = "zelto_lume_peer_store::metrics";
inline constexpr zelto::metrics::HistogramConfig kStoreSecondsConfig{
    zelto::metrics::ExponentialBuckets{0.0005, 2.0, 22}, 1024};

#define ZELTO_STORE_HIST(ident, name, description)                                                          \
  inline constinit zelto::metrics::MetricInfo ident##_INFO{zelto::metrics::kStatic, name, description, kModule, \
                                                           zelto::metrics::Level::Info,                       \
                                                           zelto::metrics::MetricUnit::Seconds};              \
  inline constinit zelto::metrics::MetricsHistogram ident{ident##_INFO, kStoreSecondsConfig}

ZELTO_STORE_HIST(TXN_COMMIT_HIST, "zelto.store.transaction.commit_secs",
                 "Time spent in the backend commit/rollback call itself.");
ZELTO_STORE_HIST(TXN_LOCK_WAIT_HIST, "zelto.store.transaction.lock_wait_secs",
                 "Time spent acquiring the backend write transaction lock.");
ZELTO_STORE_HIST(TXN_MONOTONIC_WAIT_HIST, "zelto.store.transaction.monotonic_wait_secs",
                 "Time spent waiting for the MonotonicSender after the backend write lock is held.");
ZELTO_STORE_HIST(TXN_LOCK_HOLD_HIST, "zelto.store.transaction.lock_hold_secs",
                 "Time the write transaction held the lock, from MonotonicSender acquisition to commit/rollback.");
ZELTO_STORE_HIST(EVENT_DELAY_HIST, "zelto.store.database.event_delay_secs",
                 "The time spent attempting to send a database event on a full channel.");
ZELTO_STORE_HIST(DIFF_LATENCY_HIST, "zelto.store.database.diff_latency_secs",
                 "The time from creation of each received diff to being merged to the receiving peer's store");

#undef ZELTO_STORE_HIST

#define ZELTO_STORE_COUNTER(ident, name, description)                                                         \
  inline constinit zelto::metrics::MetricInfo ident##_INFO{zelto::metrics::kStatic, name, description, kModule, \
                                                           zelto::metrics::Level::Info,                       \
                                                           zelto::metrics::MetricUnit::Count};                \
  inline constinit zelto::metrics::MetricsCounter ident{ident##_INFO}

ZELTO_STORE_COUNTER(INDEX_POSTING_UPSERT_OUTCOME_COUNTER, "zelto.store.database.index_posting_upsert_outcome",
                    "Number of index posting upserts considered, labelled by whether the write was skipped because "
                    "the indexed values were unchanged");
ZELTO_STORE_COUNTER(DIFF_LATENCY_CALCULATION_OUTCOME_COUNTER, "zelto.store.database.diff_latency_calculation_outcome",
                    "Number of calculations of the diff latency metric, labelled by whether the calculation was "
                    "successful");
ZELTO_STORE_COUNTER(DIFFS_MERGED_COUNTER, "zelto.store.database.diffs_merged",
                    "Number of diffs merged, each labelled by whether it produced changes");
ZELTO_STORE_COUNTER(DIFFS_SUPPRESSED_COUNTER, "zelto.store.database.diffs_suppressed",
                    "Number of received diffs dropped because their document is over the hard size limit, labelled "
                    "by collection");

#undef ZELTO_STORE_COUNTER

// Whole seconds plus nanoseconds over 10^9.
inline double secs(time::Duration d) { return static_cast<double>(d.count()) / 1e9; }

// The label "collection" of a collection's series: its name, or while the schema is secret in the
// process (an encrypted store or instance is open: `logging::SecretSchema`) "redacted-" and 16 hex
// digits. Exporters write labels into files beside the store and send them off the device, and the
// names of a user's collections are as much the user's as the documents in them. The pseudonym is
// the same for the same name in this process, so that the series of different collections stay
// apart, and leads no way back to the name (a hash keyed with a key drawn at random for the
// process, so a guessed name cannot be hashed to find its series).
zelto::metrics::Label collection_label(std::string_view collection);

}  // namespace zelto::lume_peer_store::store_metrics
