/*
 * Turns INSERT, UPDATE and DELETE requests into new CRDT versions of documents and stores them,
 * singly or through one batched write. For an INSERT the stored version, tombstones included, is
 * read first, and resolve_mutation or resolve_fields decides whether a new document, a changed one
 * or nothing comes of it; an UPDATE starts from the documents its caller passes in. The batch
 * operations share one sequence: get the local actor, prepare, accumulate document by document
 * into one BatchedWriteState, finish, then record the traces. The previous version stays unchanged
 * beside the new one, because both the write and the trace take it. The Collection methods wrap a
 * transaction in a StoreWriteAccess and run the free functions over it.
 */
#include "lume_peer_store/write/collection_mutations.h"

#include <map>
#include <set>

#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/collection_access.h"
#include "lume_peer_store/write/collection_write.h"
#include "lume_peer_store/write/collection_write_access.h"
#include "lume_peer_store/write/insert_helper.h"
#include "zql_shared/eval_error.h"

namespace zelto::lume_peer_store::collection {

namespace {

using store::error::Error;

Error crdt_error_of(const types::DocumentId& id, crdt::Error e) { return Error::crdt_document(id, std::move(e)); }

// A new document for `id` under the local actor; an initial document for InsertInitialIfAbsent.
StoreResult<AuthoredDocument> new_document(const crdt::ActorId& actor, const types::DocumentId& id,
                                           zql_shared::MapMutators mutators, ConflictStrategy strategy,
                                           crdt::CRDTVersion target) {
  return new_doc_from_mutations(actor, id, std::move(mutators), strategy == ConflictStrategy::InsertInitialIfAbsent,
                                target);
}

// The trace entries of one batch operation, recorded once the batch has finished.
class TraceEntries {
 public:
  // Whether the collection can be traced is asked once here, so that for an untraced one add()
  // returns before it looks at a document.
  TraceEntries(WriteAccess& access) : access_(access), collection_traced_(access.can_trace_collection()) {}

  // Must run before the document is moved into its AccumulatePass, since it reads the author, the
  // id and the causal state. A document without an author gives no entry, nor does one for which
  // dot_to_trace finds nothing to trace against `previous`.
  void add(const AuthoredDocument& doc, const Document* previous) {
    if (!collection_traced_ || !doc.author || !access_.can_trace_document(doc)) return;
    if (auto dot = doc.dot_to_trace(previous)) entries_.push_back(TraceRequest{doc.document.id(), *dot});
  }
  // Moves the entries out, so it is meant for one call, after finish_batched_write has succeeded.
  // An operation that returns early with an error drops its entries with this object.
  void record() {
    for (auto& entry : entries_) maybe_trace_change(access_, std::optional<TraceRequest>(std::move(entry)));
  }

 private:
  WriteAccess& access_;
  bool collection_traced_;
  std::vector<TraceRequest> entries_;
};

}  // namespace

// Reads the ids one after another and returns the stored versions in order of first occurrence.
// Ids with no stored version are left out, so results can't be matched to `ids` by position: [x,
// x, zz] with only x stored gives [x]. The first failing read fails the whole call. `ids` is a
// view, so its storage must outlive the task.
runtime::Task<WriteAccess::Result<std::vector<Document>>> WriteAccess::get_multiple_with_tombstone(
    std::span<const types::DocumentId> ids) {
  std::vector<Document> found;
  std::set<types::DocumentId> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    auto doc = co_await get_with_tombstone(id);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    // Two layers: the outer result was checked above, the inner optional is empty when the id has
    // no stored version.
    if (*doc) found.push_back(std::move(**doc));
  }
  co_return found;
}

// Filters the result of get_multiple_with_tombstone, so the same order and the same treatment of
// duplicates hold. A document whose tombstone state can't be read fails the call; it is not passed
// over as if it were live or deleted.
runtime::Task<WriteAccess::Result<std::vector<Document>>> WriteAccess::get_multiple(
    std::span<const types::DocumentId> ids) {
  auto stored = co_await get_multiple_with_tombstone(ids);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::vector<Document> live;
  for (auto& doc : *stored) {
    auto tombstone = doc.is_tombstone();
    if (!tombstone) co_return std::unexpected(crdt_error_of(doc.id(), std::move(tombstone.error())));
    if (!*tombstone) live.push_back(std::move(doc));
  }
  co_return live;
}

namespace {

// Bit i: no top-level field the mutators name is read by index i (at most the first 64).
std::uint64_t indexes_left_alone(const zql_shared::MapMutators& mutators,
                                 std::span<const zql_shared::IndexDescriptor> indexes) {
  // For example, with index 0 on `a`, index 1 on `b` and mutators that name `a`, the result is
  // binary 10: index 1 alone is left as it was.
  std::uint64_t out = 0;
  // The bound of 64 also keeps the shift below defined. An index past it gets no bit and so counts
  // as touched, which is the cautious answer.
  for (std::size_t i = 0; i < indexes.size() && i < 64; ++i) {
    bool untouched = true;
    for (const auto& key : indexes[i].keys) {
      const auto components = key.key.components();
      // Comparing the first path component is enough: a mutator on `a` may change what an index on
      // `a.b` reads. A key without components can't be ruled out, so it counts as touched.
      if (components.empty() || mutators.find(components.front()) != mutators.end()) {
        untouched = false;
        break;
      }
    }
    if (untouched) out |= std::uint64_t{1} << i;
  }
  return out;
}

// apply_mutation; `before`, when asked, is given the state of `doc` as passed in, read where the
// mutation decodes it anyway, and left empty when `doc` is migrated first or that state cannot be
// read. `in_part`: a change of a record read as it was stored may be made in part (the document
// is then written as a slim record), and with `before` it tells, from `indexes`, which indexes
// that change leaves as they were.
StoreResult<AuthoredDocument> mutate_reading_before(Document doc, crdt::CRDTVersion target, zql_shared::MapMutators mutators,
                                      std::optional<PreviousState>* before, bool in_part = false,
                                      std::span<const zql_shared::IndexDescriptor> indexes = {}) {
  // Taken before migrate() raises the version, as both ways of filling `before` further down
  // depend on it. A document newer than `target` is not migrated and keeps its version.
  const bool migrated = doc.crdt().version() < target;
  if (migrated) {
    if (!doc.as_crdt_mut().migrate(target)) zelto::panic("Migrating a CRDT forwards is always supported");
  }
  // A record read as it was stored is changed in part: the entries the mutators do not set stay
  // undecoded and are carried into the new record as their bytes.
  if (in_part && !migrated) {
    // Taken only for values set at the top: each touches the entries of its own name alone.
    const std::uint64_t left_alone = before != nullptr ? indexes_left_alone(mutators, indexes) : 0;
    // Two layers again: an empty optional means the change can't be made in part and control falls
    // through to the full decode below, while an error inside it is final. The mutators are passed
    // without a move here, so they are still whole for that second path.
    if (auto changed = doc.crdt().mutated_in_part(mutators)) {
      if (!*changed) return std::unexpected(crdt_error_of(doc.id(), std::move(changed->error())));
      if (before != nullptr) {
        before->emplace(PreviousState{(*changed)->was_tombstone, std::move((*changed)->previous_summary), left_alone});
      }
      // A new holder: the one shared with the caller's version would be copied only to be replaced.
      Document written(std::move(doc).into_id(), std::move((*changed)->document));
      // The author is read from the changed document. If the actor can't be read, the author stays
      // empty and the change is written but not traced.
      std::optional<crdt::ActorId> author;
      if (auto actor = written.crdt().actor_id()) author = std::move(*actor);
      return AuthoredDocument{std::move(written), std::move(author)};
    }
  }
  // Decoded once it is this copy's own: the caller's version, which shared it, stays as it is.
  auto& crdt = doc.as_crdt_mut();
  // Has to come before mutate(), which changes this very state. After a migration the decoded
  // state is no longer the one passed in, so `before` is left empty. No index mask is given on
  // this path.
  if (before != nullptr && !migrated) {
    if (auto decoded = crdt.inner()) before->emplace(PreviousState{(*decoded)->is_tombstone(), (*decoded)->summary});
  }
  if (auto mutated = crdt.mutate(std::move(mutators)); !mutated) {
    return std::unexpected(crdt_error_of(doc.id(), std::move(mutated.error())));
  }
  // `crdt` refers into `doc`, so the actor must be read before `doc` is moved into the result.
  std::optional<crdt::ActorId> author;
  if (auto actor = crdt.actor_id()) author = std::move(*actor);
  return AuthoredDocument{std::move(doc), std::move(author)};
}

}  // namespace

// Passes no `before` and leaves `in_part` false, so the mutation goes through the full decode and
// not through mutated_in_part.
StoreResult<AuthoredDocument> apply_mutation(Document doc, crdt::CRDTVersion target, zql_shared::MapMutators mutators) {
  return mutate_reading_before(std::move(doc), target, std::move(mutators), nullptr);
}

// Decides without writing anything: first by whether a version is stored, then by whether it is a
// tombstone, and by the strategy's own rule only for a live document. An empty optional is a
// success that writes nothing, which callers must tell apart from an error. `stored` is copied
// before it is changed, so the caller can still use it as the previous version.
StoreResult<std::optional<AuthoredDocument>> resolve_mutation(const crdt::ActorId& local_actor,
                                                              crdt::CRDTVersion target, const types::DocumentId& id,
                                                              zql_shared::MapMutators mutators,
                                                              ConflictStrategy strategy,
                                                              const std::optional<Document>& stored) {
  using Resolved = StoreResult<std::optional<AuthoredDocument>>;
  // Lifts a plain result into the optional one, for the branches that do write a document.
  auto written = [](StoreResult<AuthoredDocument> doc) -> Resolved {
    if (!doc) return std::unexpected(std::move(doc.error()));
    return std::optional<AuthoredDocument>(std::move(*doc));
  };
  if (!stored) return written(new_document(local_actor, id, std::move(mutators), strategy, target));

  auto tombstone = stored->is_tombstone();
  if (!tombstone) return std::unexpected(crdt_error_of(id, std::move(tombstone.error())));

  // Tested before the strategy switch, because a deleted document is no conflict: Fail after a
  // DELETE inserts again.
  if (*tombstone) {
    // The mutators go in unreduced even for UpdateDifferent, since the old values are gone. After
    // deleting {a: 1, b: 1}, setting b = 1 must give {b: 1}; comparing with the former value would
    // write nothing.
    if (strategy != ConflictStrategy::InsertInitialIfAbsent) return written(apply_mutation(*stored, target, std::move(mutators)));
    auto fresh = new_document(local_actor, id, std::move(mutators), strategy, target);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    // Merging the stored tombstone in makes the new version include the deletion's state, so
    // merging that tombstone again changes nothing.
    if (auto merged = fresh->document.merge(*stored); !merged) {
      return std::unexpected(crdt_error_of(id, std::move(merged.error())));
    }
    return std::optional<AuthoredDocument>(std::move(*fresh));
  }

  switch (strategy) {
    case ConflictStrategy::Fail:
      return std::unexpected(crdt_error_of(
          id, crdt::Error::from_eval_error(zql_shared::EvalError::insert_conflict(id, "using FAIL conflict policy"))));
    case ConflictStrategy::UpdateAll:
      return written(apply_mutation(*stored, target, std::move(mutators)));
    // With {a: 1, b: 1} stored, the mutators a = 2 and b = 1 are reduced to a = 2, while b = 1
    // alone reduces to nothing and the document is not written.
    case ConflictStrategy::UpdateDifferent: {
      auto reduced = insert_helper::filter_equal_paths_from_mutator(stored->crdt(), std::move(mutators));
      if (!reduced) return std::optional<AuthoredDocument>();
      return written(apply_mutation(*stored, target, std::move(*reduced)));
    }
    case ConflictStrategy::InsertIfAbsent:
    case ConflictStrategy::InsertInitialIfAbsent:
      return std::optional<AuthoredDocument>();
  }
  // The enumerators handled above all return, so control gets here only with a value outside the
  // enum.
  zelto::panic("conflict strategy out of range");
}

namespace {

// What resolve_mutation makes of an INSERT's fields: a new document built from them directly
// where no version is stored and the document is not initial data, their mutators otherwise.
StoreResult<std::optional<AuthoredDocument>> resolve_fields(const crdt::ActorId& local_actor, crdt::CRDTVersion target,
                                                            const types::DocumentId& id, zql_shared::InsertFields fields,
                                                            ConflictStrategy strategy,
                                                            const std::optional<Document>& stored, std::vector<std::uint8_t>* row) {
  // With nothing stored, the strategies other than InsertInitialIfAbsent all mean a plain new
  // document, so the strategy need not be passed on below. `row` can be filled by that direct
  // build alone; on this branch it stays as the caller made it.
  if (stored || strategy == ConflictStrategy::InsertInitialIfAbsent) {
    return resolve_mutation(local_actor, target, id, std::move(fields).into_mutators(), strategy, stored);
  }
  auto doc = new_doc_from_fields(local_actor, id, std::move(fields), target, row);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::optional<AuthoredDocument>(std::move(*doc));
}

// Gives mutators the same call shape as fields, so that exec_insert_documents can be one template
// for both maps. The row is left empty.
StoreResult<std::optional<AuthoredDocument>> resolve_fields(const crdt::ActorId& local_actor, crdt::CRDTVersion target,
                                                            const types::DocumentId& id, zql_shared::MapMutators mutators,
                                                            ConflictStrategy strategy,
                                                            const std::optional<Document>& stored, std::vector<std::uint8_t>* /*row*/) {
  return resolve_mutation(local_actor, target, id, std::move(mutators), strategy, stored);
}

// Works in two phases: all stored versions are read before the first document is accumulated, then
// the map is walked in id order. A failure partway returns at once, without finishing the batch or
// recording traces. The result can be shorter than `mutations`, because ids the strategy leaves
// alone are not reported.
template <class ById>
runtime::Task<StoreResult<std::vector<Document>>> exec_insert_documents(WriteAccess& access, ById mutations,
                                                                        ConflictStrategy strategy,
                                                                        crdt::CRDTVersion target) {
  std::vector<Document> written;
  // Returns before the actor is asked for or a batch is prepared, so an empty statement leaves the
  // collection's table uncreated.
  if (mutations.empty()) co_return written;

  // Takes the actor without suspending when it is at hand and awaits it otherwise. Both ways yield
  // a result that may hold an error, checked once after they join.
  auto known_actor = access.actor_id_now();
  if (!known_actor) known_actor.emplace(co_await access.actor_id());
  auto& actor = *known_actor;
  if (!actor) co_return std::unexpected(std::move(actor.error()));

  std::map<types::DocumentId, Document> stored_by_id;
  {
    std::vector<types::DocumentId> ids;
    ids.reserve(mutations.size());
    for (const auto& [id, _] : mutations) ids.push_back(id);
    auto stored = co_await access.get_multiple_with_tombstone(ids);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    for (auto& doc : *stored) {
      // Copied out first: the document is moved in the same call that needs its id as the key.
      types::DocumentId id = doc.id();
      stored_by_id.emplace(std::move(id), std::move(doc));
    }
  }

  auto preparing = prepare_batched_write_now(access);
  if (!preparing) preparing.emplace(co_await prepare_batched_write(access));
  if (!*preparing) co_return std::unexpected(std::move(preparing->error()));
  // Points into `preparing`, which therefore has to stay in place until finish_batched_write is
  // done.
  const PreparedBatchedWrite* prepared = &**preparing;
  BatchedWriteState state;
  TraceEntries traces(access);

  for (auto& [id, mutators] : mutations) {
    // Taken out of the map into a local that lives for the whole iteration, suspensions included,
    // since `prev` and the pass point at it. It stays empty for an id with no stored version.
    std::optional<Document> previous;
    if (auto it = stored_by_id.find(id); it != stored_by_id.end()) {
      previous = std::move(it->second);
      stored_by_id.erase(it);
    }
    // A row without an archive is made as a new document is built from borrowed fields.
    std::vector<std::uint8_t> row;
    auto resolved = resolve_fields(*actor, target, id, std::move(mutators), strategy, previous,
                                   prepared->archived_format ? nullptr : &row);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // The strategy writes nothing for this id, so it gets no trace, no write and no place in the
    // result.
    if (!*resolved) continue;
    const Document* prev = previous ? &*previous : nullptr;
    // Comes before the pass is built, because the pass takes the document away from `resolved`.
    traces.add(**resolved, prev);
    AccumulatePass pass(*actor, std::move((*resolved)->document), prev);
    pass.bytes = std::move(row);
    // The first attempt borrows the pass and runs without suspending. An empty return means work
    // remains, and the same pass is then handed over to accumulate_rest, which can suspend.
    auto doc = try_accumulate_now(pass, access, *prepared, state);
    if (!doc) doc = co_await accumulate_rest(std::move(pass), access, *prepared, state);
    if (!*doc) co_return std::unexpected(std::move(doc->error()));
    written.push_back(std::move(**doc));
  }

  // Runs even when the strategy skipped every id; the flag tells it whether any document was
  // written.
  if (auto finished = co_await finish_batched_write(*prepared, state, access, !written.empty()); !finished) {
    co_return std::unexpected(std::move(finished.error()));
  }
  traces.record();
  co_return written;
}

}  // namespace

// Not a coroutine itself: the map is moved into the inner coroutine's own parameter and lives in
// its frame. `access` is held by reference and must outlive the returned task.
runtime::Task<StoreResult<std::vector<Document>>> exec_mutations(WriteAccess& access, MutationsById mutations,
                                                                 ConflictStrategy strategy, crdt::CRDTVersion target) {
  return exec_insert_documents(access, std::move(mutations), strategy, target);
}

runtime::Task<StoreResult<std::vector<Document>>> exec_insert_fields(WriteAccess& access, FieldsById fields,
                                                                     ConflictStrategy strategy, crdt::CRDTVersion target) {
  return exec_insert_documents(access, std::move(fields), strategy, target);
}

// Makes no read: the document in each pair is taken as the stored version and serves as the
// previous one. `updates` lives in the coroutine frame, so pointers to its documents hold across
// suspensions. On success there is one result per pair, even where the mutators changed no value.
runtime::Task<StoreResult<std::vector<Document>>> update_docs_with_mutations_batch(
    WriteAccess& access, std::vector<std::pair<Document, zql_shared::MapMutators>> updates, crdt::CRDTVersion target) {
  std::vector<Document> written;
  if (updates.empty()) co_return written;

  auto known_actor = access.actor_id_now();
  if (!known_actor) known_actor.emplace(co_await access.actor_id());
  auto& actor = *known_actor;
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  auto preparing = prepare_batched_write_now(access);
  if (!preparing) preparing.emplace(co_await prepare_batched_write(access));
  if (!*preparing) co_return std::unexpected(std::move(preparing->error()));
  const PreparedBatchedWrite* prepared = &**preparing;
  BatchedWriteState state;
  written.reserve(updates.size());
  TraceEntries traces(access);

  for (auto& [doc, mutators] : updates) {
    // The copy the mutation decodes tells the stored version's state as well: the version
    // itself stays undecoded, and would otherwise be walked for it.
    std::optional<PreviousState> before;
    // `doc` is passed as a copy, so the pair keeps the previous version for the trace and the
    // pass. A change in part is allowed only when the batch has no archived format; the indexes
    // let `before` carry the mask of those left alone.
    auto changed =
        mutate_reading_before(doc, target, std::move(mutators), &before, !prepared->archived_format, prepared->indexes);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    traces.add(*changed, &doc);
    // A null fourth argument means the previous state was not learned on the way, as after a
    // migration; the previous document itself is still passed.
    AccumulatePass pass(*actor, std::move(changed->document), &doc, before ? &*before : nullptr);
    auto stored = try_accumulate_now(pass, access, *prepared, state);
    if (!stored) stored = co_await accumulate_rest(std::move(pass), access, *prepared, state);
    if (!*stored) co_return std::unexpected(std::move(stored->error()));
    written.push_back(std::move(**stored));
  }

  if (auto finished = co_await finish_batched_write(*prepared, state, access, !written.empty()); !finished) {
    co_return std::unexpected(std::move(finished.error()));
  }
  traces.record();
  co_return written;
}

// Needs neither the local actor nor a prepared batch. `doc` is copied into the mutation and then
// serves as the previous version for both the trace and the write.
runtime::Task<StoreResult<Document>> update_doc_with_mutations(WriteAccess& access, Document doc,
                                                               zql_shared::MapMutators mutators,
                                                               crdt::CRDTVersion target) {
  auto changed = apply_mutation(doc, target, std::move(mutators));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // Built before the write but recorded after it, so a failed write leaves no trace.
  auto trace = trace_request_for(access, *changed, &doc);
  if (auto stored = co_await write(access, changed->document, &doc); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  maybe_trace_change(access, trace);
  co_return std::move(changed->document);
}

// Reads the stored version itself, tombstones included, then resolves and writes. An empty
// optional means the strategy wrote nothing; the return then comes before any write or trace.
runtime::Task<StoreResult<std::optional<Document>>> exec_mutation(WriteAccess& access, types::DocumentId id,
                                                                  zql_shared::MapMutators mutators,
                                                                  ConflictStrategy strategy, crdt::CRDTVersion target) {
  auto stored = co_await access.get_with_tombstone(id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto known_actor = access.actor_id_now();
  if (!known_actor) known_actor.emplace(co_await access.actor_id());
  auto& actor = *known_actor;
  if (!actor) co_return std::unexpected(std::move(actor.error()));

  auto resolved = resolve_mutation(*actor, target, id, std::move(mutators), strategy, *stored);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (!*resolved) co_return std::optional<Document>();

  // Points into `stored`, which stays in the coroutine frame until the end. A stored tombstone
  // counts as a previous version too.
  const Document* previous = *stored ? &**stored : nullptr;
  auto trace = trace_request_for(access, **resolved, previous);
  if (auto written = co_await write(access, (*resolved)->document, previous); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  maybe_trace_change(access, trace);
  co_return std::optional<Document>(std::move((*resolved)->document));
}

// For [x, x, tomb, zz], with x live, tomb already deleted and zz unknown, it returns [x] but
// clears the marks of x, tomb and zz. With no live document among the ids the batch is still
// prepared and finished, and the marks are still cleared. `ids` is a view whose storage must
// outlive the task.
runtime::Task<StoreResult<std::vector<types::DocumentId>>> remove_docs_batch(WriteAccess& access,
                                                                            std::span<const types::DocumentId> ids) {
  std::vector<types::DocumentId> removed;
  std::vector<types::DocumentId> requested;
  {
    std::set<types::DocumentId> seen;
    for (const auto& id : ids) {
      // The set only detects repeats; `requested` keeps the order of first occurrence.
      if (seen.insert(id).second) requested.push_back(id);
    }
  }
  if (requested.empty()) co_return removed;

  auto known_actor = access.actor_id_now();
  if (!known_actor) known_actor.emplace(co_await access.actor_id());
  auto& actor = *known_actor;
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  // Only live documents are removed: the read leaves stored tombstones out, as they are.
  auto stored = co_await access.get_multiple(requested);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::vector<Document> found = std::move(*stored);

  auto preparing = prepare_batched_write_now(access);
  if (!preparing) preparing.emplace(co_await prepare_batched_write(access));
  if (!*preparing) co_return std::unexpected(std::move(preparing->error()));
  const PreparedBatchedWrite* prepared = &**preparing;
  BatchedWriteState state;
  removed.reserve(found.size());
  TraceEntries traces(access);

  for (const Document& live : found) {
    // Deletion is done on a copy, so `live` remains the previous version, and its id can still be
    // read after the copy has been moved into the pass.
    Document tombstone = live;
    auto& crdt = tombstone.as_crdt_mut();
    if (auto deleted = crdt.delete_document(); !deleted) {
      co_return std::unexpected(crdt_error_of(live.id(), std::move(deleted.error())));
    }
    std::optional<crdt::ActorId> author;
    if (auto a = crdt.actor_id()) author = std::move(*a);
    AuthoredDocument authored{std::move(tombstone), std::move(author)};
    traces.add(authored, &live);
    AccumulatePass pass(*actor, std::move(authored.document), &live);
    auto stored = try_accumulate_now(pass, access, *prepared, state);
    if (!stored) stored = co_await accumulate_rest(std::move(pass), access, *prepared, state);
    if (!*stored) co_return std::unexpected(std::move(stored->error()));
    removed.push_back(live.id());
  }

  if (auto finished = co_await finish_batched_write(*prepared, state, access, !removed.empty()); !finished) {
    co_return std::unexpected(std::move(finished.error()));
  }
  // Goes over `requested` and not `found`, so that ids without a live document are cleared as
  // well. It follows the finished batch, and a failure here returns before the traces are
  // recorded.
  for (const auto& id : requested) {
    if (auto cleared = co_await access.clear_suppressed_doc_flag(id); !cleared) {
      co_return std::unexpected(std::move(cleared.error()));
    }
  }
  traces.record();
  co_return removed;
}

// ---- Collection's mutation operations over the store

runtime::Task<StoreResult<std::vector<Document>>> Collection::exec_mutations(transaction::WriteTransaction& txn,
                                                                             MutationsById mutations,
                                                                             ConflictStrategy strategy,
                                                                             crdt::CRDTVersion target) const {
  // `access` lives in this coroutine's frame, which is why the task is awaited here and not simply
  // returned: returning it would end `access` while the inner coroutine still refers to it. The
  // methods below follow the same pattern.
  StoreWriteAccess access(*this, txn);
  // The lambda captures by reference, which holds because this frame stays suspended until the
  // operation ends. The `collection::` qualifier is needed, as the bare name would find this
  // member function.
  co_return co_await detail::in_operation_span(detail::operation_span("exec_mutations"), [&] { return collection::exec_mutations(access, std::move(mutations), strategy, target); });
}

runtime::Task<StoreResult<std::vector<Document>>> Collection::exec_insert_fields(transaction::WriteTransaction& txn,
                                                                                 FieldsById fields,
                                                                                 ConflictStrategy strategy,
                                                                                 crdt::CRDTVersion target) const {
  StoreWriteAccess access(*this, txn);
  // Runs under the span name of exec_mutations, so both forms of INSERT appear as one operation.
  co_return co_await detail::in_operation_span(detail::operation_span("exec_mutations"), [&] { return collection::exec_insert_fields(access, std::move(fields), strategy, target); });
}

runtime::Task<StoreResult<std::vector<Document>>> Collection::update_docs_with_mutations_batch(
    transaction::WriteTransaction& txn, std::vector<std::pair<Document, zql_shared::MapMutators>> updates,
    crdt::CRDTVersion target) const {
  StoreWriteAccess access(*this, txn);
  // Awaited directly, with no operation span of its own around it; the same goes for
  // update_doc_with_mutations.
  co_return co_await collection::update_docs_with_mutations_batch(access, std::move(updates), target);
}

runtime::Task<StoreResult<Document>> Collection::update_doc_with_mutations(transaction::WriteTransaction& txn,
                                                                           Document doc,
                                                                           zql_shared::MapMutators mutators,
                                                                           crdt::CRDTVersion target) const {
  StoreWriteAccess access(*this, txn);
  co_return co_await collection::update_doc_with_mutations(access, std::move(doc), std::move(mutators), target);
}

runtime::Task<StoreResult<std::optional<Document>>> Collection::exec_mutation(transaction::WriteTransaction& txn,
                                                                              types::DocumentId id,
                                                                              zql_shared::MapMutators mutators,
                                                                              ConflictStrategy strategy,
                                                                              crdt::CRDTVersion target) const {
  StoreWriteAccess access(*this, txn);
  co_return co_await detail::in_operation_span(detail::operation_span("exec_mutation"), [&] { return collection::exec_mutation(access, std::move(id), std::move(mutators), strategy, target); });
}

runtime::Task<StoreResult<std::vector<types::DocumentId>>> Collection::remove_docs_batch(
    transaction::WriteTransaction& txn, std::span<const types::DocumentId> ids) const {
  StoreWriteAccess access(*this, txn);
  // `ids` is passed on as a view and not copied, so the caller keeps the ids alive until this task
  // completes.
  co_return co_await detail::in_operation_span(detail::operation_span("remove_docs_batch"), [&] { return collection::remove_docs_batch(access, ids); });
}

}  // namespace zelto::lume_peer_store::collection
