// The discard filters a session sync carries: what the remote is to forget of this session's
// per-document metadata (stored summaries and id subscriptions) because the local store no
// longer holds what the remote acknowledged of those documents.
//
// A session sync writes at most two DiscardDocMetadataRecords, after its epoch and subscriptions
// records: the filter of this update (scope everything, a Bloom filter of the evicted documents,
// or a filter left from an earlier offline cleanup) and such a left-over filter that this update
// did not take up. Each record makes the update one that can no longer be nacked.
#pragma once

#include <cstdint>
#include <optional>

#include "lume_peer_store/sync/sync_store.h"
#include "runtime/task.h"
#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/error/error.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/subscription/query_set.h"
#include "sync_docs/update/create/options.h"

namespace zelto::sync_docs::update {

// The documents of the session's stored summaries and id subscriptions that the store no longer
// has, or whose current summary does not descend the acknowledged local summary, as a Bloom
// filter; none when there is no such document. Keys that `existing` may contain are skipped.
// The store is asked in batches of the policy's ids per query; the filter's first capacity is
// the first evicted batch's size, at least the policy's floor.
runtime::Task<error::Result<std::optional<discard_filter::DocFilter>>> create_from_evicted_documents(
    const discard_filter::DocFilter* existing, const EvictionFilterPolicy& policy,
    const lume_peer_store::sync::SyncStoreInterface& store, lume_peer_store::transaction::ReadTransaction& store_txn,
    const metadata::SessionMetadata& session, metadata::Transaction& txn);

// What a session sync needs to choose its discard filters.
struct DiscardFilterInputs {
  protocol::ProtocolVersion version = protocol::kNewestProtocolVersion;
  // The stored offline cleanup the session sync carries out, if any.
  std::optional<metadata::OfflineCleanupMeta> offline_cleanup;
  // How the local epoch changed since the remote acknowledged one; only Updated builds a filter
  // of evicted documents (with nothing acknowledged, the remote holds nothing of ours).
  subscription::ItemChangeAnalysis epoch_part = subscription::ItemChangeAnalysis::Unchanged;
  // The store's current epoch.
  std::uint64_t current_epoch = 0;
  // Absent: eviction filters are off, a filter of evicted documents becomes scope everything.
  std::optional<EvictionFilterPolicy> policy;
};

struct DiscardFiltersWritten {
  std::uint32_t records = 0;
  // False once any DiscardDocMetadataRecord was written.
  bool can_be_nacked = true;
};

// Chooses and writes the discard filters of a session sync (nothing below the protocol that has
// them). Stores the offline cleanup back without its pending filter once that is taken out.
runtime::Task<error::Result<DiscardFiltersWritten>> send_discard_filters(
    record::RecordWriter& writer, DiscardFilterInputs inputs, const lume_peer_store::sync::SyncStoreInterface& store,
    lume_peer_store::transaction::ReadTransaction& store_txn, const metadata::SessionMetadata& session,
    metadata::Transaction& txn);

}  // namespace zelto::sync_docs::update
