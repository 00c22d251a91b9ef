/*
 * Turns each recording call into an update of a prebuilt, labelled metric handle. The unlabelled
 * base handles come from the header; the first call of a helper expands its base into one handle
 * per label value, held in a function-local static array, and later calls only index that array.
 * The index is the enum argument cast to an integer, so each array must list its handles in the
 * order of the enum's values. The bucket configurations are registered separately, by metric name,
 * through the block of macros at the top.
 */
#include "backend_sqlite3/engine/metrics.h"

#include <array>
#include <utility>
#include <vector>

#include "metrics/histogram.h"

namespace zelto::backend_sqlite3::sqlite_metrics {

using zelto::metrics::Label;

// Name and configuration are repeated from the handle definitions in metrics.h and nothing ties
// the two together at compile time, so a renamed histogram or a changed bucket range has to be
// edited in both places.
ZELTO_HISTOGRAM_META(kTxnDurationMeta, kSecondsHalfConfig, "zelto.backend.sqlite3.txn_duration_secs");
ZELTO_HISTOGRAM_META(kFsyncDurationMeta, kFastSecondsConfig, "zelto.backend.sqlite3.fsync_duration_secs");
ZELTO_HISTOGRAM_META(kWalSizeMeta, kWalPagesConfig, "zelto.backend.sqlite3.wal_size_pages");
ZELTO_HISTOGRAM_META(kPermitLatencyMeta, kSecondsHalfConfig, "zelto.backend.sqlite3.txn_permit_latency_secs");
ZELTO_HISTOGRAM_META(kCheckpointDurationMeta, kFastSecondsConfig, "zelto.backend.sqlite3.checkpoint_duration_secs");
ZELTO_HISTOGRAM_META(kGetMultipleWallMeta, kSecondsHalfConfig, "zelto.backend.sqlite3.get_multiple_total_wall_secs");
ZELTO_HISTOGRAM_META(kGetMultipleStepMeta, kSecondsHalfConfig, "zelto.backend.sqlite3.get_multiple_sqlite_step_secs");
ZELTO_HISTOGRAM_META(kGetMultipleSendMeta, kSecondsHalfConfig, "zelto.backend.sqlite3.get_multiple_send_blocked_secs");
ZELTO_HISTOGRAM_META(kGetMultipleChunkMeta, kSecondsHalfConfig,
                     "zelto.backend.sqlite3.get_multiple_chunk_overhead_secs");

// A literal, not computed: it has to change whenever a registration above is added or removed.
std::size_t registered_histogram_count() noexcept { return 9; }

std::string_view mode_label(TxnMode mode) noexcept { return mode == TxnMode::read ? "read" : "write"; }

std::string_view permit_outcome_label(PermitOutcome outcome) noexcept {
  return outcome == PermitOutcome::immediate ? "immediate" : "deferred";
}

std::string_view attempt_outcome_label(AttemptOutcome outcome) noexcept {
  switch (outcome) {
    case AttemptOutcome::started: return "started";
    case AttemptOutcome::timed_out: return "timed_out";
    case AttemptOutcome::failed: return "failed";
  }
  // The switch has no default, so a compiler can warn when a new enumerator is left out; this
  // return covers a value outside the enumerators.
  return "failed";
}

namespace {

// The `db`-labelled handles of one metric, one per role, built once: a flush must not build a
// key each time.
template <class Handle>
std::array<Handle, kDbRoleCount> per_role(const Handle& base) {
  auto make = [&base](DbRole r) { return base.with_labels({Label("db", std::string(db_role_label(r)))}); };
  // The order must be that of DbRole's values, because the accessors below index with the cast
  // role; a swapped pair would file one role's samples under another's label. A new role needs its
  // entry here.
  return {make(DbRole::main), make(DbRole::replication_metadata), make(DbRole::attachment),
          make(DbRole::system_info), make(DbRole::unrecognized)};
}

// The static is built on the first call, and the language makes that initialisation thread-safe,
// so concurrent first callers get the same finished array. The returned reference points into it
// and needs no lifetime care from the caller.
const MetricsHistogram& fsync_duration(DbRole role) {
  static const auto handles = per_role(FSYNC_DURATION_SECS);
  return handles[static_cast<std::size_t>(role)];
}

const MetricsCounter& fsync_total(DbRole role) {
  static const auto handles = per_role(FSYNC_TOTAL);
  return handles[static_cast<std::size_t>(role)];
}

const MetricsHistogram& wal_size(DbRole role) {
  static const auto handles = per_role(WAL_SIZE_PAGES);
  return handles[static_cast<std::size_t>(role)];
}

const MetricsHistogram& checkpoint_duration(DbRole role) {
  static const auto handles = per_role(CHECKPOINT_DURATION_SECS);
  return handles[static_cast<std::size_t>(role)];
}

}  // namespace

// The sample and the count are two separate updates, so a flush of the metrics between them may
// see one without the other.
void record_fsync(DbRole role, double seconds) {
  fsync_duration(role).record(seconds);
  fsync_total(role).increment(1);
}

void record_wal_size(DbRole role, double pages) { wal_size(role).record(pages); }

void record_checkpoint_duration(DbRole role, double seconds) { checkpoint_duration(role).record(seconds); }

namespace {

// The `mode`-labelled handles of the transaction metrics, and those labelled by mode and outcome,
// built once: every transaction records them, and a labelled key costs allocations to build.
template <class Handle>
std::array<Handle, 2> per_mode(const Handle& base) {
  auto make = [&base](TxnMode m) { return base.with_labels({Label("mode", std::string(mode_label(m)))}); };
  return {make(TxnMode::read), make(TxnMode::write)};
}

// N comes from the outcomes array, so the table is exactly as wide as the list passed in. That
// list must hold every value of the outcome enum in order, since callers index with the cast value
// and operator[] checks no bounds. The noexcept is part of the pointer type, so a label function
// without it does not match.
template <class Handle, class Outcome, std::size_t N>
std::array<std::array<Handle, N>, 2> per_mode_and_outcome(const Handle& base, const std::array<Outcome, N>& outcomes,
                                                          std::string_view (*outcome_label)(Outcome) noexcept) {
  auto make = [&](TxnMode m) {
    // The index sequence expands into N handles in one initialiser, which spares Handle a default
    // constructor. With the three attempt outcomes, the row for read holds started, timed_out and
    // failed, in that order.
    return [&]<std::size_t... O>(std::index_sequence<O...>) {
      return std::array<Handle, N>{base.with_labels({Label("mode", std::string(mode_label(m))),
                                                     Label("outcome", std::string(outcome_label(outcomes[O])))})...};
    }(std::make_index_sequence<N>{});
  };
  return {make(TxnMode::read), make(TxnMode::write)};
}

}  // namespace

void record_txn_duration(TxnMode mode, double seconds) {
  static const auto handles = per_mode(TXN_DURATION_SECS);
  handles[static_cast<std::size_t>(mode)].record(seconds);
}

void record_txn_permit_latency(TxnMode mode, double seconds) {
  static const auto handles = per_mode(TXN_PERMIT_LATENCY_SECS);
  handles[static_cast<std::size_t>(mode)].record(seconds);
}

void count_txn_permit(TxnMode mode, PermitOutcome outcome) {
  // Rows are modes and columns are outcomes: write with deferred is handles[1][1].
  static const auto handles = per_mode_and_outcome(
      TXN_PERMITS, std::array{PermitOutcome::immediate, PermitOutcome::deferred}, &permit_outcome_label);
  handles[static_cast<std::size_t>(mode)][static_cast<std::size_t>(outcome)].increment(1);
}

void count_txn_attempt(TxnMode mode, AttemptOutcome outcome) {
  static const auto handles = per_mode_and_outcome(
      TXN_ATTEMPTS, std::array{AttemptOutcome::started, AttemptOutcome::timed_out, AttemptOutcome::failed},
      &attempt_outcome_label);
  handles[static_cast<std::size_t>(mode)][static_cast<std::size_t>(outcome)].increment(1);
}

}  // namespace zelto::backend_sqlite3::sqlite_metrics
