/*
 * Registers the bucket layout of each replication histogram by name and builds the labelled
 * handles that callers record through. Helpers whose labels come from a fixed set build their
 * handles on the first call, keep them in function-local statics and return references that stay
 * valid until the program ends. The flavor, outcome and two-flag helpers choose a handle by array
 * index, so the order of those arrays must agree with the enumerators or flags. The helpers that
 * take a free method name build a new handle for each call.
 */
#include "sync_docs/diagnostics/metrics.h"

#include <array>
#include <string>

namespace zelto::sync_docs::diagnostics::sync_metrics {

// Each entry refers to a bucket layout and a name, not to the handle in metrics.h, so the name and
// the layout are written in both places and have to be changed together.
ZELTO_HISTOGRAM_META(kCreateUpdateDelayMeta, kFastSecondsBuckets, "zelto.replication.create_update_delay");
ZELTO_HISTOGRAM_META(kSyncScopeOverridesMeta, kOverridesBuckets, "zelto.replication.sync_scope_overrides");
ZELTO_HISTOGRAM_META(kDiffsIntegratedSizeMeta, kBytesBuckets, "zelto.replication.update_integration.diffs_integrated_size");
ZELTO_HISTOGRAM_META(kStreamReadyDurationMeta, kSecondsBuckets, "zelto.replication.update_creation.stream_ready_duration");
ZELTO_HISTOGRAM_META(kBytesSentMeta, kBytesBuckets, "zelto.replication.bytes_sent");
ZELTO_HISTOGRAM_META(kSentUpdateRedundancyMeta, kCountBuckets, "zelto.replication.sent_update_redundancy");
ZELTO_HISTOGRAM_META(kOutgoingCycleDurationMeta, kFastSecondsBuckets, "zelto.replication.outgoing_cycle_duration");
ZELTO_HISTOGRAM_META(kCreationDiffSizeMeta, kBytesBuckets, "zelto.replication.update_creation.diff_size");
ZELTO_HISTOGRAM_META(kReceivedUpdateRedundancyMeta, kCountBuckets, "zelto.replication.received_update_redundancy");
ZELTO_HISTOGRAM_META(kBytesReceivedMeta, kBytesBuckets, "zelto.replication.bytes_received");
ZELTO_HISTOGRAM_META(kStreamProcessingDurationMeta, kSecondsBuckets, "zelto.replication.update_creation.stream_processing_duration");
ZELTO_HISTOGRAM_META(kCreationDiffCountMeta, kCountBuckets, "zelto.replication.update_creation.diff_count");
ZELTO_HISTOGRAM_META(kCreationSetupDurationMeta, kFastSecondsBuckets, "zelto.replication.update_creation.setup_duration");
ZELTO_HISTOGRAM_META(kCreationTotalDurationMeta, kFastSecondsBuckets, "zelto.replication.update_creation.total_duration");
ZELTO_HISTOGRAM_META(kIntegrationTotalDurationMeta, kSecondsBuckets, "zelto.replication.update_integration.total_duration");
ZELTO_HISTOGRAM_META(kIntegrationMetadataDurationMeta, kSecondsBuckets, "zelto.replication.update_integration.metadata_processing_duration");
ZELTO_HISTOGRAM_META(kIntegrationDocStoreDurationMeta, kSecondsBuckets, "zelto.replication.update_integration.doc_store_duration");

// Kept by hand: it must equal the number of ZELTO_HISTOGRAM_META lines above. The metrics test
// compares it with the names found in the registry, so a new histogram needs its entry and this
// number raised.
std::size_t registered_histogram_count() noexcept { return 17; }

// The views point at string literals and so never dangle. With no default case, a compiler can
// warn about an enumerator that has no label; the return after the switch serves values outside
// the enumeration.
std::string_view update_type_label(record::UpdateFlavor flavor) noexcept {
  switch (flavor) {
    case record::UpdateFlavor::SessionSync: return "session_sync";
    case record::UpdateFlavor::LegacyEpochReset: return "legacy_epoch_reset";
    case record::UpdateFlavor::SummaryRequests: return "summary_requests";
    case record::UpdateFlavor::SummaryResponse: return "summary_response";
    case record::UpdateFlavor::DiffSync: return "diff_sync";
    case record::UpdateFlavor::NoDiffs: return "no_diffs";
  }
  return "diff_sync";
}

namespace {

// One labelled handle per flavor, in the enumeration's order, built once by each caller: a key is
// not built again for every update.
template <class Handle>
std::array<Handle, 6> per_flavor(const Handle& base) {
  auto make = [&base](record::UpdateFlavor f) {
    return base.with_labels({Label("update_type", std::string(update_type_label(f)))});
  };
  // The position in this list is the numeric value of the flavor, since callers index with a cast:
  // DiffSync must be 0 and NoDiffs 5. The switch above lists the flavors in another order and is
  // no guide. A new flavor needs a label, a place here and a larger array, because operator[]
  // checks no bounds.
  return {make(record::UpdateFlavor::DiffSync),        make(record::UpdateFlavor::LegacyEpochReset),
          make(record::UpdateFlavor::SessionSync),     make(record::UpdateFlavor::SummaryRequests),
          make(record::UpdateFlavor::SummaryResponse), make(record::UpdateFlavor::NoDiffs)};
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// The static is initialized once even when several threads make the first call together; later
// calls only index the array.
const MetricsCounter& update_files_created(record::UpdateFlavor flavor) {
  static const auto handles = per_flavor(UPDATE_FILES_CREATED);
  return handles[static_cast<std::size_t>(flavor)];
}

const MetricsHistogram& creation_total_duration(record::UpdateFlavor flavor) {
  static const auto handles = per_flavor(CREATION_TOTAL_DURATION);
  return handles[static_cast<std::size_t>(flavor)];
}

const MetricsCounter& local_session_syncs(bool required_by_remote) {
  static const MetricsCounter remote = LOCAL_SESSION_SYNCS.with_labels({Label("required_by", "remote")});
  // Both handles are built on the first call, whichever one is asked for.
  static const MetricsCounter local = LOCAL_SESSION_SYNCS.with_labels({Label("required_by", "local")});
  return required_by_remote ? remote : local;
}

const MetricsCounter& remote_session_syncs() {
  static const MetricsCounter handle = REMOTE_SESSION_SYNCS.with_labels({Label("required_by", "remote")});
  return handle;
}

const MetricsCounter& integration_outcomes(IntegrationOutcome outcome) {
  // In the order of IntegrationOutcome: Success is 0, EmptyUpdate 1 and Error 2.
  static const std::array<MetricsCounter, 3> handles{
      INTEGRATION_OUTCOMES.with_labels({Label("outcome", "success")}),
      INTEGRATION_OUTCOMES.with_labels({Label("outcome", "empty_update")}),
      INTEGRATION_OUTCOMES.with_labels({Label("outcome", "error")})};
  return handles[static_cast<std::size_t>(outcome)];
}

namespace {
template <class Handle>
std::array<Handle, 4> per_redundant_suppressed(const Handle& base) {
  auto make = [&base](bool r, bool s) {
    return base.with_labels({Label("redundant", bool_text(r)), Label("suppressed", bool_text(s))});
  };
  // Counts upward in binary with redundant as the high bit. The two functions below compute the
  // same index: redundant but not suppressed is 2 + 0 = 2, the third entry.
  return {make(false, false), make(false, true), make(true, false), make(true, true)};
}
}  // namespace

const MetricsCounter& diffs_integrated(bool redundant, bool suppressed) {
  static const auto handles = per_redundant_suppressed(DIFFS_INTEGRATED);
  return handles[(redundant ? 2 : 0) + (suppressed ? 1 : 0)];
}

const MetricsHistogram& diffs_integrated_size(bool redundant, bool suppressed) {
  static const auto handles = per_redundant_suppressed(DIFFS_INTEGRATED_SIZE);
  return handles[(redundant ? 2 : 0) + (suppressed ? 1 : 0)];
}

const MetricsCounter& redundancy_action_count(bool delayed) {
  static const MetricsCounter delay = REDUNDANCY_ACTION_COUNT.with_labels({Label("action", "delay")});
  static const MetricsCounter proceed = REDUNDANCY_ACTION_COUNT.with_labels({Label("action", "proceed")});
  return delayed ? delay : proceed;
}

// Any method name is accepted, so nothing is cached and the handle is returned by value. The name
// is copied into the label and need not outlive the call; code that counts in a loop can keep the
// handle.
MetricsCounter creation_documents_processed(std::string_view method) {
  return CREATION_DOCUMENTS_PROCESSED.with_labels({Label("method", std::string(method))});
}

MetricsCounter creation_summary_count(std::string_view method) {
  return CREATION_SUMMARY_COUNT.with_labels({Label("method", std::string(method))});
}

}  // namespace zelto::sync_docs::diagnostics::sync_metrics
