#pragma once
// The changes that ZQL statements make to a collection: INSERT under its ON ID CONFLICT strategy,
// UPDATE of the documents a statement matched, DELETE into tombstones.
//
// Conflict policy of an INSERT (what resolve_mutation makes of the stored version of an id):
//
//   strategy               no stored doc     stored tombstone                 stored live doc
//   Fail                   new doc           mutators applied to it           error (identifier conflict)
//   UpdateAll              new doc           mutators applied to it           mutators applied
//   UpdateDifferent        new doc           all mutators applied to it       only mutators that change it;
//                                                                             nothing written when none
//   InsertIfAbsent         new doc           mutators applied to it           nothing written
//   InsertInitialIfAbsent  new initial doc   new initial doc merged with it   nothing written
//
// UpdateDifferent drops setters whose value is already stored; counter increments always stay.
// UPDATE has no policy: every matched document is mutated and written, changed or not.
//
// The batch operations write through one batched write (prepare once, accumulate each document,
// finish once) and stop at the first failure; what they accumulated before stays in the caller's
// transaction. Propagation traces are recorded only after the batch finished without error.
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "crdt/document/version.h"
#include "lume_peer_store/write/write_policy.h"
#include "lume_peer_store/write/write_seams.h"
#include "runtime/task.h"
#include "types/ids/document_id.h"
#include "zql/resolver/records/modification.h"
#include "zql_shared/insert_fields.h"
#include "zql_shared/mutators.h"

namespace zelto::lume_peer_store::collection {

using zql::resolver::modification::ConflictStrategy;

// The mutators of an INSERT, one entry per id, in ascending id order.
using MutationsById = std::map<types::DocumentId, zql_shared::MapMutators>;
// The same as fields that a new document may be built from directly (zql_shared::InsertFields).
using FieldsById = std::map<types::DocumentId, zql_shared::InsertFields>;

// Collection::apply_mutation: `doc` migrated forwards to `target` when it is older, then
// mutated as local operations on its own copy of the CRDT state; the author is the document's
// actor after the change.
StoreResult<AuthoredDocument> apply_mutation(Document doc, crdt::CRDTVersion target, zql_shared::MapMutators mutators);

// Collection::resolve_mutation: what `strategy` makes of the stored version of `id` (see the
// table above); none when nothing is to be written.
StoreResult<std::optional<AuthoredDocument>> resolve_mutation(const crdt::ActorId& local_actor,
                                                              crdt::CRDTVersion target, const types::DocumentId& id,
                                                              zql_shared::MapMutators mutators,
                                                              ConflictStrategy strategy,
                                                              const std::optional<Document>& stored);

// Collection::exec_mutations (INSERT): the documents written, in ascending id order.
runtime::Task<StoreResult<std::vector<Document>>> exec_mutations(WriteAccess& access, MutationsById mutations,
                                                                 ConflictStrategy strategy, crdt::CRDTVersion target);
// The same for fields: a new document of an id with no stored version, other than an initial
// one, is built from them without their mutators; every other case takes their mutators.
runtime::Task<StoreResult<std::vector<Document>>> exec_insert_fields(WriteAccess& access, FieldsById fields,
                                                                     ConflictStrategy strategy, crdt::CRDTVersion target);

// Collection::update_docs_with_mutations_batch (UPDATE): the documents written, in list order.
runtime::Task<StoreResult<std::vector<Document>>> update_docs_with_mutations_batch(
    WriteAccess& access, std::vector<std::pair<Document, zql_shared::MapMutators>> updates, crdt::CRDTVersion target);

// Collection::update_doc_with_mutations: one document through the single-document write path.
runtime::Task<StoreResult<Document>> update_doc_with_mutations(WriteAccess& access, Document doc,
                                                               zql_shared::MapMutators mutators,
                                                               crdt::CRDTVersion target);

// Collection::exec_mutation: one INSERT document through the single-document write path; none
// when the strategy writes nothing.
runtime::Task<StoreResult<std::optional<Document>>> exec_mutation(WriteAccess& access, types::DocumentId id,
                                                                  zql_shared::MapMutators mutators,
                                                                  ConflictStrategy strategy, crdt::CRDTVersion target);

// Collection::remove_docs_batch (DELETE): the live documents among `ids` become tombstones; the
// suppressed marks of all requested ids are cleared. The ids removed, in no particular order.
runtime::Task<StoreResult<std::vector<types::DocumentId>>> remove_docs_batch(WriteAccess& access,
                                                                            std::span<const types::DocumentId> ids);

}  // namespace zelto::lume_peer_store::collection
