/*
 * Defines one constant-initialized handle for each metric, together with a matching _INFO object
 * that carries its name, description, module, level and unit. Three macros, undefined again after
 * use, expand each declaration into this pair, so the metrics differ only in their arguments. Code
 * records on a handle directly, adds labels with with_labels, or calls one of the helpers at the
 * end, which fix the label names and values in one place. Histogram names and bucket layouts are
 * repeated in metrics.cc for registration, so a change to either has to be made in both files.
 */
#pragma once
// Every histogram and counter of document replication, declared once. The histograms' bucket
// configurations are registered with the metrics registry when the library loads (metrics.cc).
// Record through these handles, or through the labelled helpers below, never through a second
// declaration of the same name.
//
//   diagnostics::sync_metrics::BYTES_SENT.with_labels({Label("transport", "channel")}).record(n);
//   diagnostics::sync_metrics::update_files_created(record::UpdateFlavor::SessionSync).increment(1);
#include <cstdint>
#include <string_view>

#include "metrics/handles.h"
#include "metrics/histogram.h"
#include "sync_docs/record/writer.h"

namespace zelto::sync_docs::diagnostics::sync_metrics {

using zelto::metrics::HistogramConfig;
using zelto::metrics::Label;
using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsHistogram;

// Goes into each metric info through the macro below. It is a fixed text and does not follow the
// C++ namespace, so renaming the namespace leaves it as it is.
inline constexpr std::string_view kModule = "zelto_sync_docs::diagnostics";
// Values each histogram keeps per flush interval.
inline constexpr std::uint64_t kReservoirSize = 1024;

// Exponential buckets, factor 2: (start, count of bounds).
inline constexpr HistogramConfig kFastSecondsBuckets{zelto::metrics::ExponentialBuckets{0.0005, 2.0, 22}, kReservoirSize};
// Bounds run 0.0025, 0.005, 0.01 and so on up to 0.0025 × 2^21 = 5242.88 seconds, close to an hour
// and a half. The fast layout above starts five times lower and so ends five times lower, at
// 1048.576 seconds.
inline constexpr HistogramConfig kSecondsBuckets{zelto::metrics::ExponentialBuckets{0.0025, 2.0, 22}, kReservoirSize};
// From 64 bytes to 64 × 2^21 = 134'217'728 bytes, which is 128 MiB; larger values lie beyond the
// last bound.
inline constexpr HistogramConfig kBytesBuckets{zelto::metrics::ExponentialBuckets{64.0, 2.0, 22}, kReservoirSize};
// Starting at 0.99 instead of 1 puts each bound just under a power of two: 0.99, 1.98, 3.96, 7.92.
// Whole numbers therefore never fall on a bound, and the first buckets hold 0, then 1, then 2 to
// 3, then 4 to 7. The last of the 21 bounds is 0.99 × 2^20 = 1'038'090.24. The count layout below
// starts the same way but stops after 18 bounds, at 129'761.28.
inline constexpr HistogramConfig kOverridesBuckets{zelto::metrics::ExponentialBuckets{0.99, 2.0, 21}, kReservoirSize};
// Plain counts and the redundancy ratios.
inline constexpr HistogramConfig kCountBuckets{zelto::metrics::ExponentialBuckets{0.99, 2.0, 18}, kReservoirSize};

// Defines the info object under the handle's name with _INFO appended. constinit makes the build
// fail unless the object is initialized at compile time, so a static initializer in another source
// file can use it without depending on initialization order. inline gives the whole program one
// object although many files include this header. The unit is pasted after MetricUnit:: and must
// be a bare enumerator such as Seconds. The closing semicolon is left to the place of use.
#define ZELTO_SYNC_DOCS_METRIC_INFO(ident, name, description, unit)                                     \
  inline constinit MetricInfo ident##_INFO{zelto::metrics::kStatic, name, description, kModule,         \
                                           zelto::metrics::Level::Info, zelto::metrics::MetricUnit::unit}
// The info comes first because the handle's initializer names it. The layout given here belongs to
// the handle; the registry gets its own from the entry of the same name in metrics.cc, so a new
// histogram needs a line in both files.
#define ZELTO_SYNC_DOCS_HISTOGRAM(ident, name, description, unit, config) \
  ZELTO_SYNC_DOCS_METRIC_INFO(ident, name, description, unit);           \
  inline constinit MetricsHistogram ident{ident##_INFO, config}
// Takes no unit, as each counter is given Count, and no layout, so a new counter needs no entry in
// metrics.cc.
#define ZELTO_SYNC_DOCS_COUNTER(ident, name, description) \
  ZELTO_SYNC_DOCS_METRIC_INFO(ident, name, description, Count); \
  inline constinit MetricsCounter ident{ident##_INFO}

// ---- histograms (the registry has no ratio unit: the redundancy ratios are unitless values)

ZELTO_SYNC_DOCS_HISTOGRAM(CREATE_UPDATE_DELAY, "zelto.replication.create_update_delay",
                          "The time that a replication cycle takes to begin creating an update file", Seconds, kFastSecondsBuckets);
// The one histogram on the overrides layout, whose three extra bounds reach eight times as far as
// the count layout's.
ZELTO_SYNC_DOCS_HISTOGRAM(SYNC_SCOPE_OVERRIDES, "zelto.replication.sync_scope_overrides",
                          "Total number of sync scope overrides present during replication", Count, kOverridesBuckets);
// Normally reached through diffs_integrated_size(), which adds the "redundant" and "suppressed"
// labels. Recording on this handle directly leaves them out.
ZELTO_SYNC_DOCS_HISTOGRAM(DIFFS_INTEGRATED_SIZE, "zelto.replication.update_integration.diffs_integrated_size",
                          "Size distribution of integrated diff records", Bytes, kBytesBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(STREAM_READY_DURATION, "zelto.replication.update_creation.stream_ready_duration",
                          "Duration to prepare streams for update creation", Seconds, kSecondsBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(BYTES_SENT, "zelto.replication.bytes_sent",
                          "Distribution of bytes sent to peers during doc sync", Bytes, kBytesBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(SENT_UPDATE_REDUNDANCY, "zelto.replication.sent_update_redundancy",
                          "Redundancy ratio reported back for an update file sent by the local peer", Count, kCountBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(OUTGOING_CYCLE_DURATION, "zelto.replication.outgoing_cycle_duration",
                          "The time that a replication session spends in outgoing replication cycles", Seconds, kFastSecondsBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(CREATION_DIFF_SIZE, "zelto.replication.update_creation.diff_size",
                          "Size distribution of diff records created during update creation", Bytes, kBytesBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(RECEIVED_UPDATE_REDUNDANCY, "zelto.replication.received_update_redundancy",
                          "Redundancy ratio computed an update file received by the local peer", Count, kCountBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(BYTES_RECEIVED, "zelto.replication.bytes_received",
                          "Distribution of bytes received from peers during doc sync", Bytes, kBytesBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(STREAM_PROCESSING_DURATION, "zelto.replication.update_creation.stream_processing_duration",
                          "Duration to process streams during update creation", Seconds, kSecondsBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(CREATION_DIFF_COUNT, "zelto.replication.update_creation.diff_count",
                          "Distribution of document diffs per update file created", Count, kCountBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(CREATION_SETUP_DURATION, "zelto.replication.update_creation.setup_duration",
                          "Duration of the setup phase in update creation", Seconds, kFastSecondsBuckets);
// creation_total_duration() records into this one under the update's type; the setup duration
// above has no such helper.
ZELTO_SYNC_DOCS_HISTOGRAM(CREATION_TOTAL_DURATION, "zelto.replication.update_creation.total_duration",
                          "Duration of the entire update creation process", Seconds, kFastSecondsBuckets);
// Integration durations use the slower layout starting at 0.0025 seconds, unlike the setup and
// total durations of update creation, which start at 0.0005.
ZELTO_SYNC_DOCS_HISTOGRAM(INTEGRATION_TOTAL_DURATION, "zelto.replication.update_integration.total_duration",
                          "Duration of the entire update integration process", Seconds, kSecondsBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(INTEGRATION_METADATA_DURATION, "zelto.replication.update_integration.metadata_processing_duration",
                          "Duration of metadata processing during update integration", Seconds, kSecondsBuckets);
ZELTO_SYNC_DOCS_HISTOGRAM(INTEGRATION_DOC_STORE_DURATION, "zelto.replication.update_integration.doc_store_duration",
                          "Duration of doc store processing during update integration", Seconds, kSecondsBuckets);

// ---- counters
ZELTO_SYNC_DOCS_COUNTER(SESSION_RESETS, "zelto.replication.session_resets",
                        "Number of session resets by cause");
ZELTO_SYNC_DOCS_COUNTER(OPENED_SESSIONS, "zelto.replication.opened_sessions",
                        "Total number of opened replication sessions by protocol version");
// Shares its two labels with DIFFS_INTEGRATED_SIZE, so the number and the sizes of the diffs can
// be compared for the same pair of flags.
ZELTO_SYNC_DOCS_COUNTER(DIFFS_INTEGRATED, "zelto.replication.update_integration.diffs_integrated",
                        "Number of diff records integrated");
ZELTO_SYNC_DOCS_COUNTER(SESSIONS_STARTED, "zelto.replication.sessions_started",
                        "Number of sync sessions started with peers");
ZELTO_SYNC_DOCS_COUNTER(SESSION_DISABLES, "zelto.replication.session_disables",
                        "Number of session disables by cause");
ZELTO_SYNC_DOCS_COUNTER(UNWANTED_ID_SUBS_COUNT, "zelto.replication.unwanted_id_subs_count",
                        "Count of unwanted ID subscriptions");
// redundancy_action_count() offers two handles for this counter, one for an update that was
// delayed and one for an update that went ahead.
ZELTO_SYNC_DOCS_COUNTER(REDUNDANCY_ACTION_COUNT, "zelto.replication.redundancy_action_count",
                        "The number of times an action was taken due to update redundancy reported by a receiving peer");
ZELTO_SYNC_DOCS_COUNTER(SESSIONS_COMPLETED, "zelto.replication.sessions_completed",
                        "Number of sync sessions completed with peers");
ZELTO_SYNC_DOCS_COUNTER(SUBSCRIPTION_EMPTY, "zelto.replication.subscription_empty",
                        "Count of empty compiled replication subscriptions");
// This counter and the next carry the same description, so only the name tells them apart. They
// also differ in labels: the helper here chooses between "remote" and "local", the other's helper
// always gives "remote".
ZELTO_SYNC_DOCS_COUNTER(LOCAL_SESSION_SYNCS, "zelto.replication.local_session_syncs",
                        "The number of times that the local peer recognized that a session sync from a remote peer was initiated or needed.");
ZELTO_SYNC_DOCS_COUNTER(REMOTE_SESSION_SYNCS, "zelto.replication.remote_session_syncs",
                        "The number of times that the local peer recognized that a session sync from a remote peer was initiated or needed.");
ZELTO_SYNC_DOCS_COUNTER(UPDATE_FILES_CREATED, "zelto.replication.update_files_created",
                        "Number of update files created by type");
ZELTO_SYNC_DOCS_COUNTER(PERMISSION_CACHE_HITS, "zelto.replication.permission_cache_hits",
                        "Cache hits for the replication session permission cache");
// creation_summary_count() labels this with the name of the method at work, as
// creation_documents_processed() does for its own counter, so the two can be set side by side for
// one method.
ZELTO_SYNC_DOCS_COUNTER(CREATION_SUMMARY_COUNT, "zelto.replication.update_creation.summary_count",
                        "Number of summaries created during update creation");
ZELTO_SYNC_DOCS_COUNTER(PERMISSION_CACHE_MISSES, "zelto.replication.permission_cache_misses",
                        "Cache misses for the replication session permission cache");
ZELTO_SYNC_DOCS_COUNTER(SUBSCRIPTION_CACHE_HITS, "zelto.replication.subscription_cache_hits",
                        "Cache hits for the replication session subscription cache");
ZELTO_SYNC_DOCS_COUNTER(MESSAGES_SENT, "zelto.replication.messages_sent",
                        "Number of messages sent by type during doc");
ZELTO_SYNC_DOCS_COUNTER(SUBSCRIPTION_CACHE_MISSES, "zelto.replication.subscription_cache_misses",
                        "Cache misses for the replication session subscription cache");
ZELTO_SYNC_DOCS_COUNTER(METADATA_CORRUPT_RECOVERIES, "zelto.replication.metadata_corrupt_recoveries",
                        "Number of corrupt session-metadata databases detected on open and recovered");
// integration_outcomes() gives one of three outcomes, which keeps an empty update apart from both
// a success and an error.
ZELTO_SYNC_DOCS_COUNTER(INTEGRATION_OUTCOMES, "zelto.replication.update_integration.outcomes",
                        "Count of update integration outcomes");
ZELTO_SYNC_DOCS_COUNTER(MESSAGES_RECEIVED, "zelto.replication.messages_received",
                        "Number of messages received by type during doc");
ZELTO_SYNC_DOCS_COUNTER(SESSION_ERRORS_RECV, "zelto.replication.session_errors_recv",
                        "Number of errors encountered in replication sessions when receiving, labeled by error type");
ZELTO_SYNC_DOCS_COUNTER(SESSION_ERRORS_SEND, "zelto.replication.session_errors_send",
                        "Number of errors encountered in replication sessions when sending, labeled by error type");
ZELTO_SYNC_DOCS_COUNTER(CREATION_DOCUMENTS_PROCESSED, "zelto.replication.update_creation.documents_processed",
                        "Number of documents processed during update creation");
ZELTO_SYNC_DOCS_COUNTER(DB_NOTIFICATION_SUCCESSFUL_WAKEUPS, "zelto.replication.db_notification_successful_wakeups",
                        "Number of successful replication wakeups due to database events");
ZELTO_SYNC_DOCS_COUNTER(DB_NOTIFICATION_WAKEUPS_SUPPRESSED, "zelto.replication.db_notification_wakeups_suppressed",
                        "Number database notification wakeups that were suppressed due to permission check");
ZELTO_SYNC_DOCS_COUNTER(SENDING_SCAN_CONTINUITY_INVALIDATIONS, "zelto.replication.sending_scan_continuity_invalidations",
                        "Number of sending scan continuity invalidations by reason");

#undef ZELTO_SYNC_DOCS_COUNTER
#undef ZELTO_SYNC_DOCS_HISTOGRAM
#undef ZELTO_SYNC_DOCS_METRIC_INFO

// The number of histogram descriptions metrics.cc registers.
std::size_t registered_histogram_count() noexcept;

// ---- labels

// The "update_type" label of a created update: "session_sync", "legacy_epoch_reset",
// "summary_requests", "summary_response", "diff_sync"; "no_diffs" for an update with nothing to send.
std::string_view update_type_label(record::UpdateFlavor flavor) noexcept;

// "zelto.replication.update_files_created" under the update's "update_type".
const MetricsCounter& update_files_created(record::UpdateFlavor flavor);
// "zelto.replication.update_creation.total_duration" under the update's "update_type".
const MetricsHistogram& creation_total_duration(record::UpdateFlavor flavor);
// "zelto.replication.local_session_syncs" with "required_by" = "remote" or "local".
const MetricsCounter& local_session_syncs(bool required_by_remote);
// "zelto.replication.remote_session_syncs" with "required_by" = "remote".
const MetricsCounter& remote_session_syncs();
// "zelto.replication.update_integration.outcomes" with "outcome".
enum class IntegrationOutcome : std::uint8_t { Success, EmptyUpdate, Error };
// The outcome's numeric value is the index into the handles in metrics.cc, so enumerators may be
// added or reordered only together with that array.
const MetricsCounter& integration_outcomes(IntegrationOutcome outcome);
// "zelto.replication.update_integration.diffs_integrated" and its size histogram, labelled
// "redundant" and "suppressed" ("true" or "false").
const MetricsCounter& diffs_integrated(bool redundant, bool suppressed);
// Uses the same index as diffs_integrated(): 2 for redundant plus 1 for suppressed.
const MetricsHistogram& diffs_integrated_size(bool redundant, bool suppressed);
// "zelto.replication.redundancy_action_count" with "action" = "delay" or "proceed".
const MetricsCounter& redundancy_action_count(bool delayed);
// The creation counters under "method" (e.g. "send_summaries_and_diffs").
MetricsCounter creation_documents_processed(std::string_view method);
// Both creation helpers return a handle by value and build it anew on each call, unlike the
// functions above, which return references to handles kept for the life of the program.
MetricsCounter creation_summary_count(std::string_view method);

}  // namespace zelto::sync_docs::diagnostics::sync_metrics
