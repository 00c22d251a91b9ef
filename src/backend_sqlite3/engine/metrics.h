// Every metric of the SQLite backend: names, kinds, labels, buckets and descriptions, and the
// recording helpers the backend's parts call. Histograms use exponential buckets (factor 2);
// their bucket configurations are registered with the metrics registry when the library loads.
#pragma once

#include <cstdint>
#include <string_view>

#include "backend_sqlite3/opening/db_role.h"
#include "metrics/handles.h"

namespace zelto::backend_sqlite3::sqlite_metrics {

using zelto::metrics::HistogramConfig;
using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsHistogram;

// Stored in each MetricInfo below as plain text; it is not derived from the C++ namespace.
inline constexpr std::string_view kModule = "zelto_backend_sqlite3::metrics";
// Kept values per flush interval of each histogram.
inline constexpr std::uint64_t kReservoirSize = 128;

// Bounds double from 0.5 seconds: 0.5, 1, 2 and so on, the 22nd being 0.5 * 2^21 = 1048576
// seconds. Anything shorter than half a second shares the lowest bucket.
inline constexpr HistogramConfig kSecondsHalfConfig{zelto::metrics::ExponentialBuckets{0.5, 2.0, 22}, kReservoirSize};
// The same shape starting a thousand times lower, for file flushes and checkpoints: 0.5 ms, 1 ms,
// 2 ms, up to 0.0005 * 2^21, about 1049 seconds.
inline constexpr HistogramConfig kFastSecondsConfig{zelto::metrics::ExponentialBuckets{0.0005, 2.0, 22},
                                                    kReservoirSize};
// Starting at 0.99 keeps every bound off a whole number, so a page count never equals a bound. A
// log of 1000 pages, the hook's checkpoint threshold, falls between 0.99 * 512 = 506.88 and 0.99 *
// 1024 = 1013.76.
inline constexpr HistogramConfig kWalPagesConfig{zelto::metrics::ExponentialBuckets{0.99, 2.0, 18}, kReservoirSize};

// The unit argument is pasted after MetricUnit::, so it must be a bare enumerator such as Seconds.
// Because of constinit, a definition that would need run-time initialisation does not compile, and
// inline gives all including files the same object. The macro is undefined after its last use so
// that it does not leak into them.
#define ZELTO_SQLITE3_METRIC_INFO(ident, name, description, unit)                                          \
  inline constinit MetricInfo ident{zelto::metrics::kStatic, name, description, kModule,                   \
                                    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::unit}

// The histogram names here are the keys under which metrics.cc registers the bucket
// configurations, so the strings must match character for character.
ZELTO_SQLITE3_METRIC_INFO(TXN_DURATION_SECS_INFO, "zelto.backend.sqlite3.txn_duration_secs",
                          "The time spent executing the background transaction loop for a given transaction", Seconds);
ZELTO_SQLITE3_METRIC_INFO(FSYNC_DURATION_SECS_INFO, "zelto.backend.sqlite3.fsync_duration_secs",
                          "Duration of SQLite xSync (fsync) operations.", Seconds);
ZELTO_SQLITE3_METRIC_INFO(WAL_SIZE_PAGES_INFO, "zelto.backend.sqlite3.wal_size_pages",
                          "SQLite WAL file size, in pages, at WAL-hook-fire time.", Count);
ZELTO_SQLITE3_METRIC_INFO(TXN_PERMIT_LATENCY_SECS_INFO, "zelto.backend.sqlite3.txn_permit_latency_secs",
                          "The time spent attempting to acquire a transaction permit", Seconds);
ZELTO_SQLITE3_METRIC_INFO(CHECKPOINT_DURATION_SECS_INFO, "zelto.backend.sqlite3.checkpoint_duration_secs",
                          "Duration of WAL checkpoints triggered by the WAL hook.", Seconds);
ZELTO_SQLITE3_METRIC_INFO(GET_MULTIPLE_TOTAL_WALL_SECS_INFO, "zelto.backend.sqlite3.get_multiple_total_wall_secs",
                          "Wall time of a complete get_multiple producer run (all chunks, all rows sent)", Seconds);
ZELTO_SQLITE3_METRIC_INFO(GET_MULTIPLE_SQLITE_STEP_SECS_INFO, "zelto.backend.sqlite3.get_multiple_sqlite_step_secs",
                          "Per-row sqlite3_step duration inside get_multiple", Seconds);
ZELTO_SQLITE3_METRIC_INFO(GET_MULTIPLE_SEND_BLOCKED_SECS_INFO, "zelto.backend.sqlite3.get_multiple_send_blocked_secs",
                          "Time blocked in mpsc send per batch inside get_multiple (H1 signal)", Seconds);
ZELTO_SQLITE3_METRIC_INFO(GET_MULTIPLE_CHUNK_OVERHEAD_SECS_INFO,
                          "zelto.backend.sqlite3.get_multiple_chunk_overhead_secs",
                          "Per-chunk time from prepare_cached to first rows.next() in get_multiple", Seconds);
ZELTO_SQLITE3_METRIC_INFO(TXN_PERMITS_INFO, "zelto.backend.sqlite3.txn_permits",
                          "Number of times a transaction permit was granted by the connection pool", Count);
// record_fsync increments this together with the duration histogram, under the same db label.
ZELTO_SQLITE3_METRIC_INFO(FSYNC_TOTAL_INFO, "zelto.backend.sqlite3.fsync_total",
                          "Number of SQLite xSync (fsync) operations intercepted by the VFS wrapper.", Count);
ZELTO_SQLITE3_METRIC_INFO(TXN_ATTEMPTS_INFO, "zelto.backend.sqlite3.txn_attempts",
                          "Number of transaction requests that timed out in the connection pool", Count);
ZELTO_SQLITE3_METRIC_INFO(GET_MULTIPLE_ROWS_TOTAL_INFO, "zelto.backend.sqlite3.get_multiple_rows_total",
                          "Number of rows streamed out of get_multiple", Count);

#undef ZELTO_SQLITE3_METRIC_INFO

// These handles are constant-initialised from the infos above, so they are ready before any
// dynamic initialiser runs and the labelled tables in metrics.cc can be built from them at any
// time. For the transaction, flush, log size and checkpoint metrics they are only the bases:
// recording on one directly would bypass its mode, outcome or db label, so go through the helpers
// below.
inline constinit MetricsHistogram TXN_DURATION_SECS{TXN_DURATION_SECS_INFO, kSecondsHalfConfig};
inline constinit MetricsHistogram FSYNC_DURATION_SECS{FSYNC_DURATION_SECS_INFO, kFastSecondsConfig};
inline constinit MetricsHistogram WAL_SIZE_PAGES{WAL_SIZE_PAGES_INFO, kWalPagesConfig};
inline constinit MetricsHistogram TXN_PERMIT_LATENCY_SECS{TXN_PERMIT_LATENCY_SECS_INFO, kSecondsHalfConfig};
inline constinit MetricsHistogram CHECKPOINT_DURATION_SECS{CHECKPOINT_DURATION_SECS_INFO, kFastSecondsConfig};
// The get_multiple metrics have no helper below and no labelled variants, so recording goes
// through the handle itself.
inline constinit MetricsHistogram GET_MULTIPLE_TOTAL_WALL_SECS{GET_MULTIPLE_TOTAL_WALL_SECS_INFO, kSecondsHalfConfig};
inline constinit MetricsHistogram GET_MULTIPLE_SQLITE_STEP_SECS{GET_MULTIPLE_SQLITE_STEP_SECS_INFO,
                                                                kSecondsHalfConfig};
inline constinit MetricsHistogram GET_MULTIPLE_SEND_BLOCKED_SECS{GET_MULTIPLE_SEND_BLOCKED_SECS_INFO,
                                                                 kSecondsHalfConfig};
inline constinit MetricsHistogram GET_MULTIPLE_CHUNK_OVERHEAD_SECS{GET_MULTIPLE_CHUNK_OVERHEAD_SECS_INFO,
                                                                   kSecondsHalfConfig};
inline constinit MetricsCounter TXN_PERMITS{TXN_PERMITS_INFO};
inline constinit MetricsCounter FSYNC_TOTAL{FSYNC_TOTAL_INFO};
// One counter for all three attempt outcomes; the outcome label separates them, so a sum over the
// labels mixes started attempts with timed-out and failed ones.
inline constinit MetricsCounter TXN_ATTEMPTS{TXN_ATTEMPTS_INFO};
inline constinit MetricsCounter GET_MULTIPLE_ROWS_TOTAL{GET_MULTIPLE_ROWS_TOTAL_INFO};

// Label values of `mode` and of the two `outcome` labels.
enum class TxnMode : std::uint8_t { read, write };
// The values of these enums serve as array indices in metrics.cc: a new or moved enumerator needs
// the same change in the outcome list passed there, and in the label function.
enum class PermitOutcome : std::uint8_t { immediate, deferred };
enum class AttemptOutcome : std::uint8_t { started, timed_out, failed };
// The label functions return views of string literals, which stay valid for the whole program.
std::string_view mode_label(TxnMode mode) noexcept;
std::string_view permit_outcome_label(PermitOutcome outcome) noexcept;
std::string_view attempt_outcome_label(AttemptOutcome outcome) noexcept;

// One flush of a file of the given role: a duration sample and one more in the count.
void record_fsync(DbRole role, double seconds);
// The WAL's size in pages after a commit.
void record_wal_size(DbRole role, double pages);
// Run once per checkpoint run, not per attempt: the seconds include the pauses between retries,
// and failed runs are recorded too.
void record_checkpoint_duration(DbRole role, double seconds);

// Durations are in seconds, as the bucket bounds are; a caller holding milliseconds must convert
// first, or 250 ms would be recorded as 250 seconds.
void record_txn_duration(TxnMode mode, double seconds);
void record_txn_permit_latency(TxnMode mode, double seconds);
// Each call adds exactly one to the series chosen by both arguments.
void count_txn_permit(TxnMode mode, PermitOutcome outcome);
void count_txn_attempt(TxnMode mode, AttemptOutcome outcome);

// The load-time registrations of the nine histograms' bucket configurations; calling it keeps
// them linked into any binary that records a backend metric.
std::size_t registered_histogram_count() noexcept;

}  // namespace zelto::backend_sqlite3::sqlite_metrics
