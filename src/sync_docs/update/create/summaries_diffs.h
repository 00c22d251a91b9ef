#pragma once
// The body of a diff sync: the documents of the local commit log that either side subscribes to,
// each written as at most one diff (the remote lacks changes this peer may pass on) or one
// summary (the document just entered the local subscriptions, so the remote learns what this
// peer has), with the local id-subscription changes of each document and, at the end, the
// removal of local id subscriptions whose documents the scan no longer selected.
//
// A scan from a commit reads what changed and nothing else: a document held by id that did not
// change keeps what was decided when it last changed, so the cost of an update follows the
// change, not the number of documents the remote sends by id. Only a scan of the whole log asks
// which of the local id subscriptions lost their document altogether.
//
// A document the remote may not read never appears in the file. The store is read as a stream:
// one document is in hand at a time.
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/permissions/compiled_permission.h"
#include "crdt/causal/summary.h"
#include "logging/log.h"
#include "lume_peer_store/sync/sync_store.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/propagation.h"
#include "sync_docs/compiler/partitioned.h"
#include "sync_docs/error/error.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/update/create/id_sub_records.h"
#include "sync_docs/update/create/options.h"
#include "time/instant.h"

namespace zelto::sync_docs::update {

// The match bits of a subscription-scan item that decide a document's fate here.
namespace scan_bits {
inline constexpr std::uint8_t kLocalQuery = 0x01;
inline constexpr std::uint8_t kLocalIdFilter = 0x02;
inline constexpr std::uint8_t kRemoteQuery = 0x10;
inline constexpr std::uint8_t kRemoteIdFilter = 0x20;
inline constexpr std::uint8_t kRemoteEverything = 0x40;
}  // namespace scan_bits

// The one priority tier the diff scan works on.
inline constexpr types::Priority kDiffScanTier{types::Priority::kNormal};

// One propagation trace to send with a diff: what travels, and the trace's own span, inside which
// the sending is logged.
struct OutgoingTrace {
  logging::Span span;
  store::propagation::PropagationTraceInfo info;
};

// The propagation traces that travel with the diff of a document (current summary, the summary
// the remote is known to have); none when tracing is off.
using TraceSource = std::function<std::vector<OutgoingTrace>(std::string_view collection, const types::DocumentId& id,
                                                             const crdt::Summary& current, const crdt::Summary& remote)>;

struct SummariesAndDiffsInputs {
  // Taken over: finalized at the end.
  record::RecordWriter* writer = nullptr;
  time::Instant started;
  record::UpdateFlavor flavor = record::UpdateFlavor::DiffSync;
  const UpdateCreationOptions* options = nullptr;
  metadata::Transaction* txn = nullptr;
  const metadata::ScanMarker* scan_marker = nullptr;
  const lume_peer_store::sync::SyncStoreInterface* store = nullptr;
  lume_peer_store::transaction::ReadTransaction* store_txn = nullptr;
  // The local subscriptions flattened into one set, and the remote's.
  const compiler::StoreQuerySet* local_subscriptions = nullptr;
  const compiler::StoreQuerySet* remote_subscriptions = nullptr;
  std::span<const std::string_view> excluded_collections;
  const auth::PermissionsCheck* local_permission = nullptr;
  const auth::PermissionsCheck* remote_permission = nullptr;
  // The collections the local subscriptions name, without the excluded ones.
  std::span<const std::string_view> local_collections;
  // The acknowledged local epoch, for the hooks.
  std::optional<std::uint64_t> acked_local_epoch;
  TraceSource traces;  // may be empty
  // The remote peer's id in its display form, for the trace logs.
  std::string remote_peer_id;
  // The window of local id-subscription keys walked after a scan of the whole log.
  std::uint32_t id_sub_window = kIdSubWindow;
};

struct SummariesAndDiffs {
  // The commit the scan started after (0 for a scan of the whole log).
  std::uint64_t from_commit_id = 0;
  std::uint32_t num_docs = 0;
  // Documents of the scan that the remote's permission does not let it read: counted in
  // num_docs, written as nothing.
  std::uint32_t skipped_documents = 0;
  std::uint32_t num_diffs = 0;
  // Bytes in the finalized file (0 when nothing was written).
  std::uint64_t file_size = 0;
  PerformedScans scans;
  // The most local id-subscription keys held at once (0 when none were walked).
  std::size_t id_subs_held = 0;
};

// Runs the scan and writes its records; the writer is finalized on success and left unfinished
// on failure (the caller rolls the metadata back and sends nothing).
runtime::Task<error::Result<SummariesAndDiffs>> send_summaries_and_diffs(SummariesAndDiffsInputs in);

// The CRDT version of a diff for the session: 6 when either side requires "no_v3", 5 when one
// requires "no_v2", else the version the session requires.
crdt::CRDTVersion diff_crdt_version(const protocol::CombinedFlags& flags, crdt::CRDTVersion required) noexcept;

}  // namespace zelto::sync_docs::update
