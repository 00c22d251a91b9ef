// Summaries that move one document at a time: a peer asks its partner for the summaries of
// documents it has no summary of from that partner, and the partner answers with exactly those.
//
//   send_summary_requests:     the body of a SummaryRequests update, one SummaryRequestRecord per
//                              document the remote subscribes to and may read, and whose summary
//                              the session does not hold from the remote yet;
//   send_requested_summaries:  the requested summaries of a SummaryResponse update, after which
//                              the stored requests are forgotten.
//
// `version` is the session's negotiated protocol, handed to the records' writing hooks.
//
// Both stream: documents and summaries are written as they arrive; only the set of requested ids
// is collected, bounded by the number of stored requests.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "auth/permissions/compiled_permission.h"
#include "lume_peer_store/sync/sync_store.h"
#include "runtime/task.h"
#include "sync_docs/compiler/partitioned.h"
#include "sync_docs/error/error.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/writer.h"
#include "time/instant.h"

namespace zelto::sync_docs::update {

// Scans the remote's compiled subscriptions (leaving out `excluded_collections`) from the scan
// marker's lowest commit id, or the whole commit log when it has none, and writes a request for
// each matched document that `remote_permission` lets the remote read and of which the session
// holds no summary of the remote's. `setup_done` is when update creation finished its setup; the
// stream durations are measured from it.
runtime::Task<error::Result<void>> send_summary_requests(
    record::RecordWriter& writer, const lume_peer_store::sync::SyncStoreInterface& store,
    lume_peer_store::transaction::ReadTransaction& store_txn, const metadata::ScanMarker& scan_marker,
    const compiler::StoreQuerySet& remote_subscriptions, std::span<const std::string_view> excluded_collections,
    const auth::CompiledPermission& remote_permission, const metadata::SessionMetadata& session,
    metadata::Transaction& txn, time::Instant setup_done,
    protocol::ProtocolVersion version = protocol::kNewestProtocolVersion);

// Writes the store's summary of every requested document the remote has not acknowledged a
// summary of yet (documents the store no longer has give nothing), then removes every stored
// request, answered or not.
runtime::Task<error::Result<void>> send_requested_summaries(record::RecordWriter& writer,
                                                            const lume_peer_store::sync::SyncStoreInterface& store,
                                                            lume_peer_store::transaction::ReadTransaction& store_txn,
                                                            const metadata::SessionMetadata& session,
                                                            metadata::Transaction& txn, time::Instant setup_done,
    protocol::ProtocolVersion version = protocol::kNewestProtocolVersion);

}  // namespace zelto::sync_docs::update
