#pragma once
// Per-document summaries of both parties, pending summary requests and invalidated ids.
//
//   ("s", collection, document id)                          Summaries {"l": summary, "r": summary}
//   ("S", collection, document id)                          null: a summary was asked for
//   ("I", priority, invalidated_after, collection, doc id)  null: look at the document again
//
// A summary is stored and handed back as it is; nothing here interprets one. An invalidated
// id's priority component is the priority's stored form (tiers.h), so ids sort by tier (system
// first), then by the 8-byte big-endian scan sequence number after which they were invalidated.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cbor/error.h"
#include "crdt/causal/summary.h"
#include "runtime/task.h"
#include "store/doc_id_filter.h"
#include "store_backend/backend.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/record_keys.h"
#include "sync_docs/metadata/records/tiers.h"
#include "types/ids/document_id.h"

namespace zelto::sync_docs::metadata {

struct Summaries {
  std::optional<crdt::Summary> l;
  std::optional<crdt::Summary> r;

  void clear_party(Party party) { (party == Party::Local ? l : r).reset(); }
  const std::optional<crdt::Summary>& of(Party party) const { return party == Party::Local ? l : r; }
  bool is_empty() const noexcept { return !l && !r; }
  friend bool operator==(const Summaries&, const Summaries&) = default;
};

// The stored form: a map of the present parties, "l" before "r".
std::expected<std::vector<std::uint8_t>, cbor::Error> encode_summaries(const Summaries& s);
// Keys in any order; null or missing is absent; other keys skipped; a repeated key fails.
std::expected<Summaries, cbor::Error> decode_summaries(std::span<const std::uint8_t> bytes);

// One invalidated id as callers see it.
struct InvalidatedId {
  std::string collection;
  types::DocumentId doc_id;
  Priority priority;
  friend bool operator==(const InvalidatedId&, const InvalidatedId&) = default;
};

// The invalidated_after component: 8 bytes, big-endian.
std::array<std::uint8_t, 8> seq_component(std::uint64_t seq) noexcept;

// ---------------------------------------------------------------- the stored records
//
// The storage side of the operations, on the transaction's backend and its "documents_meta"
// view; the cached count and filter are the caller's. `max_batch` is the backend's largest batch.

runtime::Task<MetadataResult<Summaries>> get_summary_record(store_backend::ReadTransaction& txn, const Metadata& meta,
                                                            std::string_view collection, const types::DocumentId& id);
// The records of many documents with one read of the backend: one entry per key, in the keys'
// order (empty where nothing is stored; a key listed twice gets the same entry twice).
runtime::Task<MetadataResult<std::vector<Summaries>>> get_summary_records(store_backend::ReadTransaction& txn,
                                                                          const Metadata& meta,
                                                                          std::span<const DocKey> keys);

struct SummariesEntry {
  std::string collection;
  types::DocumentId doc_id;
  Summaries summaries;
};
// Replaces each document's record with the given one; nothing is written when any entry cannot
// be encoded. summary_rows is its rows, for write_held.
MetadataResult<HeldRows> summary_rows(std::span<const SummariesEntry> entries);
runtime::Task<MetadataResult<void>> put_summary_records(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                        std::span<const SummariesEntry> entries, std::uint64_t max_batch);

// Removes one party's summary from every record in scope; a record left with none is deleted.
// Nothing changes until the whole folder has been read, so a failed scan changes nothing.
runtime::Task<MetadataResult<void>> clear_summary_records_matching(store_backend::WriteTransaction& txn,
                                                                   const Metadata& meta,
                                                                   const std::optional<KeyInScope>& scope, Party party);

runtime::Task<MetadataResult<void>> delete_summary_request_records(store_backend::WriteTransaction& txn,
                                                                   const Metadata& meta);
runtime::Task<MetadataResult<void>> put_summary_request_records(store_backend::WriteTransaction& txn,
                                                                const Metadata& meta, std::span<const DocKey> batch,
                                                                std::uint64_t max_batch);
// Every pending request in key order.
runtime::Task<MetadataResult<std::vector<DocKey>>> get_summary_request_records(store_backend::ReadTransaction& txn,
                                                                               const Metadata& meta);
// The filter of the pending requests, made as configured at the first record; none without a
// record. A full filter logs the error and fails with the capacity error of summary requests.
runtime::Task<FilteredIdsResult<std::optional<DocIdFilter>>> load_summary_request_filter(
    store_backend::ReadTransaction& txn, const Metadata& meta, const service_registry::ServiceRegistry& registry);
// Borrowed keys of a batch, for the filter.
std::vector<DocKeyRef> doc_key_refs(std::span<const DocKey> batch);

runtime::Task<MetadataResult<std::vector<InvalidatedId>>> get_invalidated_id_records(store_backend::ReadTransaction& txn,
                                                                                     const Metadata& meta);
runtime::Task<MetadataResult<std::uint64_t>> count_invalidated_id_records(store_backend::ReadTransaction& txn,
                                                                          const Metadata& meta);
// Writes every id under ("I", priority, invalidated_after or 0, collection, id).
runtime::Task<MetadataResult<void>> put_invalidated_id_records(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                               std::span<const InvalidatedId> ids,
                                                               std::optional<std::uint64_t> invalidated_after,
                                                               std::uint64_t max_batch);
runtime::Task<MetadataResult<std::uint64_t>> delete_invalidated_id_records(store_backend::WriteTransaction& txn,
                                                                           const Metadata& meta);
// Deletes, tier by tier, every id invalidated after a sequence number below `bound`; how many.
runtime::Task<MetadataResult<std::uint64_t>> delete_invalidated_id_records_until(store_backend::WriteTransaction& txn,
                                                                                 const Metadata& meta,
                                                                                 std::uint64_t bound);

// ---------------------------------------------------------------- the session operations
//
// Inside one of the session's metadata transactions; the summary-request filter and the
// invalidated-id count are the transaction's cache view. Operations whose writes are batched
// also take the session handle, for its backend's largest batch.

runtime::Task<MetadataResult<Summaries>> get_summary(Transaction& txn, std::string_view collection,
                                                     const types::DocumentId& id);
// get_summary of every key with one read (see get_summary_records).
runtime::Task<MetadataResult<std::vector<Summaries>>> get_summaries(Transaction& txn, std::span<const DocKey> keys);
runtime::Task<MetadataResult<void>> set_summaries_batch(const SessionMetadata& session, Transaction& txn,
                                                        std::span<const SummariesEntry> entries);
// The write of rows made for the session's documents metadata (summary_rows,
// id_sub_changes_batch_rows), in the session backend's batches.
runtime::Task<MetadataResult<void>> write_held_rows(const SessionMetadata& session, Transaction& txn, HeldRows rows);
runtime::Task<MetadataResult<void>> clear_summaries_matching(Transaction& txn, const std::optional<discard_filter::Scope>& scope,
                                                             Party party);
runtime::Task<MetadataResult<void>> clear_remote_summaries_with_scope(Transaction& txn,
                                                                      const std::optional<discard_filter::Scope>& scope);
runtime::Task<MetadataResult<void>> clear_acked_local_summaries_with_scope(Transaction& txn,
                                                                           const std::optional<discard_filter::Scope>& scope);

runtime::Task<MetadataResult<void>> clear_all_summary_requests(Transaction& txn);
runtime::Task<FilteredIdsResult<void>> set_summary_requests_batch(const SessionMetadata& session, Transaction& txn,
                                                                  std::span<const DocKey> batch);
// The cached entry, or the one built from the stored requests (then cached): a filter, or none
// when no request is pending.
runtime::Task<FilteredIdsResult<std::shared_ptr<std::optional<DocIdFilter>>>> get_summary_request_filter(
    Transaction& txn);
// Every pending request, in key order: what the update builder asks the remote peer for.
runtime::Task<MetadataResult<std::vector<DocKey>>> get_unsatisfied_summary_requests(Transaction& txn);

runtime::Task<MetadataResult<std::vector<InvalidatedId>>> get_invalidated_ids(Transaction& txn);
// Whether the stored ids overflowed "replication_metadata_max_invalidated_ids": then every
// stored id is cleared, nothing of the batch is written, and the caller invalidates the scan
// continuity.
runtime::Task<MetadataResult<bool>> add_invalidated_ids_batch(const SessionMetadata& session, Transaction& txn,
                                                              std::span<const InvalidatedId> ids,
                                                              std::optional<std::uint64_t> invalidated_after);
runtime::Task<MetadataResult<void>> clear_invalidated_ids(Transaction& txn);
// Clears every id invalidated after a scan sequence number below `bound`.
runtime::Task<MetadataResult<void>> clear_invalidated_ids_until(Transaction& txn, std::uint64_t bound);

}  // namespace zelto::sync_docs::metadata
