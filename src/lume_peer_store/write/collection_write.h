#pragma once
// The write path of one collection: every single-document local change ends in `write`, which
// stamps the local actor, stores the row (with the size policy and the archived-format marker),
// keeps the ZQL index postings in step, marks the collection changed and sends the document's
// modification event. The entry points above it (insert, update, insert_value_with_strategy,
// upsert_with_strategy) read the stored version and apply a write strategy (write_policy.h).
//
// Everything runs inside the caller's write transaction; nothing here commits or rolls back, and
// nothing already put into the transaction is undone when a later step fails. A failed write
// sends no event: the event leaves only after the row and its postings are stored.
#include <cstdint>
#include <optional>
#include <vector>

#include "crdt/document/version.h"
#include "lume_peer_store/write/write_policy.h"
#include "lume_peer_store/write/write_seams.h"
#include "runtime/task.h"
#include "types/value/value.h"
#include "zql_shared/insert_fields.h"
#include "zql_shared/mutators.h"

namespace zelto::lume_peer_store::collection {

// Collection::write: stores `doc` with `previous` (the stored version it replaces, if any).
runtime::Task<StoreResult<void>> write(WriteAccess& access, Document doc, const Document* previous);

// Collection::upsert_with_strategy: applies the strategy to a prepared document and its stored
// version; after a successful write the trace request, if any, is handed on.
runtime::Task<StoreResult<void>> upsert_with_strategy(WriteAccess& access, Document doc,
                                                      std::optional<Document> stored,
                                                      std::optional<TraceRequest> trace, WriteStrategy strategy);

// Collection::insert / Collection::update: merge a whole store document with the stored
// version, tombstone or live (strategy UpdateAll).
runtime::Task<StoreResult<types::DocumentId>> insert(WriteAccess& access, Document doc);
runtime::Task<StoreResult<void>> update(WriteAccess& access, Document doc);

// Collection::insert_value_with_strategy: writes a document value under `id`.
runtime::Task<StoreResult<types::DocumentId>> insert_value_with_strategy(WriteAccess& access, types::DocumentId id,
                                                                         types::Value value, WriteStrategy strategy);

// Collection::new_doc_from_value: a new document under the local actor (an initial document for
// InsertInitialIfAbsent).
runtime::Task<StoreResult<AuthoredDocument>> new_doc_from_value(WriteAccess& access, types::DocumentId id,
                                                                const types::Value& value, WriteStrategy strategy);

// Collection::new_doc_from_mutations: a new document built from ZQL mutators, as initial data
// or as local operations of `actor`, at `version`.
StoreResult<AuthoredDocument> new_doc_from_mutations(const crdt::ActorId& actor, types::DocumentId id,
                                                     zql_shared::MapMutators mutators, bool initial,
                                                     crdt::CRDTVersion version);
// The same as local operations for an INSERT's fields, which a new document is built from
// directly where they are borrowed. With `row`, the document's row without an archive is made
// there (the bytes serialize_latest_version_state(false) gives), where the build can write it,
// and the document is then held as that row's record, undecoded; `row` is left empty otherwise.
StoreResult<AuthoredDocument> new_doc_from_fields(const crdt::ActorId& actor, types::DocumentId id,
                                                  zql_shared::InsertFields fields, crdt::CRDTVersion version,
                                                  std::vector<std::uint8_t>* row = nullptr);

// Collection::maybe_trace_change.
void maybe_trace_change(WriteAccess& access, const std::optional<TraceRequest>& request);

// The trace request of a local write: asked only when the transaction lets the document be
// traced.
std::optional<TraceRequest> trace_request_for(WriteAccess& access, const AuthoredDocument& doc,
                                              const Document* stored);

// Collection::remove: turns the live document into a tombstone that replicates, then clears the
// document's suppressed mark (whether or not a document was removed). The id when a live
// document was removed; none when there was none.
runtime::Task<StoreResult<std::optional<types::DocumentId>>> remove(WriteAccess& access, types::DocumentId id);

// Collection::remove_ids: remove for each id in order; one result per id; a failure does not
// stop the others.
runtime::Task<std::vector<StoreResult<std::optional<types::DocumentId>>>> remove_ids(WriteAccess& access,
                                                                                   std::vector<types::DocumentId> ids);

// The store error of an index-upkeep failure: a storage failure is a database error.
store::error::Error index_upkeep_error(store_backend::MetadataError e);

}  // namespace zelto::lume_peer_store::collection
