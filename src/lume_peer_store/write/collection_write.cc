/*
 * Turns values, mutators, field lists or ready CRDT documents into stored rows, reconciling each
 * with the version already stored. Whole documents pass through merge_into_stored, while
 * insert_value_with_strategy edits a copy of the stored version or builds a new document. Both
 * paths then meet in upsert_with_strategy, which skips, merges or goes straight on to write. The
 * new_doc_from_* builders store nothing and only return a document with its author. Failures
 * travel back as StoreResult values, so each step checks the one before it.
 */
#include "lume_peer_store/write/collection_write.h"

#include <utility>

#include "configuration/store.h"
#include "logging/log.h"
#include "lume_peer_store/collection/index_upkeep.h"
#include "lume_peer_store/write/insert_helper.h"
#include "lume_peer_store/write/write_parameters.h"
#include "store_backend/metadata.h"

namespace zelto::lume_peer_store::collection {

namespace {

using store::error::Error;

}  // namespace

// The backend check reads e first; only when it finds nothing is e moved whole into the metadata
// error.
Error index_upkeep_error(store_backend::MetadataError e) {
  if (const auto* backend = e.backend_error()) return Error::database(*backend);
  return Error::metadata(std::move(e));
}

// previous is borrowed and is read again after several suspensions, for the postings and for the
// event, so the caller must keep it alive until the task finishes. Null means there is no version
// to replace.
runtime::Task<StoreResult<void>> write(WriteAccess& access, Document doc, const Document* previous) {
  auto actor = co_await access.actor_id();
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  // Marked before any check: a write that fails later leaves the mark in the transaction, which
  // its caller then rolls back.
  access.mark_collection_changed();
  // Stamping comes before serialization, so whatever it changes in doc is part of the stored
  // bytes.
  if (auto stamped = stamp_local_actor(doc, *actor, access.site_id()); !stamped) {
    co_return std::unexpected(std::move(stamped.error()));
  }

  // The stored form, made once: it is both what the size policy measures and the row's value.
  const WriteParameters& parameters = *access.write_parameters();
  // Read once, so the row's format and the usage marker below cannot disagree.
  const bool arkv = parameters.archived_format();
  auto bytes = doc.serialize_latest_version_state(arkv);
  if (!bytes) co_return std::unexpected(Error::document(std::move(bytes.error())));
  // Checked on the serialized length, before the marker, the table and the row are dealt with, so
  // a refused document never gets that far.
  if (auto size = check_size_limits(doc.id(), bytes->size(), parameters.soft_size_limit(),
                                    parameters.hard_size_limit());
      !size) {
    co_return std::unexpected(std::move(size.error()));
  }
  // The test below is for failure, not for the flag: a live document gives a result holding false
  // and passes. Row and index upkeep both get this one flag.
  auto tomb = doc.is_tombstone();
  if (!tomb) co_return std::unexpected(Error::crdt_document(doc.id(), std::move(tomb.error())));

  store_backend::WriteTransaction& backend = access.backend();
  if (arkv) {
    if (auto marked = co_await record_arkv_usage(backend); !marked) co_return std::unexpected(std::move(marked.error()));
  }
  auto table = co_await access.ensure_collection_table();
  if (!table) co_return std::unexpected(std::move(table.error()));
  const auto key = doc.id().bytes();
  if (auto put = co_await backend.put(*table, key, *bytes, *tomb); !put) {
    co_return std::unexpected(Error::database(std::move(put.error())));
  }
  // Never a row without its postings: an index that misses the row answers queries wrongly.
  auto upkeep = co_await upkeep_indexes_for_write(access.index_cache(), backend, *access.collection(), doc.id(),
                                                  doc.crdt(), *tomb, previous ? &previous->crdt() : nullptr);
  if (!upkeep) co_return std::unexpected(index_upkeep_error(std::move(upkeep.error())));

  // The document is done with: its event takes it.
  auto event = modification_event(std::move(doc), previous, access.collection(), access.transaction_id());
  // There are two layers here. An error fails the write although row and postings are already in
  // the transaction; an empty optional sends nothing and the write still succeeds.
  if (!event) co_return std::unexpected(std::move(event.error()));
  if (*event) co_await access.send_event(std::move(**event));
  co_return StoreResult<void>();
}

// stored is taken by value, so the pointer to it that write receives stays valid across that
// call's suspensions.
runtime::Task<StoreResult<void>> upsert_with_strategy(WriteAccess& access, Document doc,
                                                      std::optional<Document> stored,
                                                      std::optional<TraceRequest> trace, WriteStrategy strategy) {
  auto state = stored_state_of(stored);
  if (!state) co_return std::unexpected(std::move(state.error()));
  switch (upsert_action(strategy, *state)) {
    // Success without a write: no event is sent, the trace request is dropped, and the caller
    // cannot tell this result from a completed store.
    case UpsertAction::Skip:
      co_return StoreResult<void>();
    case UpsertAction::MergeThenWrite:
      // The stored version is merged into doc, not the reverse, because stored still serves as the
      // previous version below. It is dereferenced unchecked, so this action requires a stored
      // document.
      if (auto merged = doc.merge(*stored); !merged) {
        co_return std::unexpected(Error::crdt_document(doc.id(), std::move(merged.error())));
      }
      break;
    case UpsertAction::Write:
      break;
  }
  if (auto written = co_await write(access, std::move(doc), stored ? &*stored : nullptr); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  maybe_trace_change(access, trace);
  co_return StoreResult<void>();
}

// Reads both versions, so it must run before either is moved into the write. No request results
// when tracing is not allowed for the document or when it yields no dot against the stored
// version.
std::optional<TraceRequest> trace_request_for(WriteAccess& access, const AuthoredDocument& doc,
                                              const Document* stored) {
  if (!access.can_trace_document(doc)) return std::nullopt;
  auto dot = doc.dot_to_trace(stored);
  if (!dot) return std::nullopt;
  return TraceRequest{doc.document.id(), std::move(*dot)};
}

void maybe_trace_change(WriteAccess& access, const std::optional<TraceRequest>& request) {
  if (!request) return;
  access.try_trace(request->id, request->dot);
}

namespace {

// Finding nothing stored is not an error here: the inner optional is empty, the trace is worked
// out against null, and upsert_with_strategy decides what follows.
runtime::Task<StoreResult<void>> merge_into_stored(WriteAccess& access, Document doc) {
  auto stored = co_await access.get_with_tombstone(doc.id());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto author = doc.crdt().actor_id();
  AuthoredDocument authored{std::move(doc), author ? std::optional(*author) : std::nullopt};
  auto trace = trace_request_for(access, authored, *stored ? &**stored : nullptr);
  co_return co_await upsert_with_strategy(access, std::move(authored.document), std::move(*stored), std::move(trace),
                                          WriteStrategy::UpdateAll);
}

}  // namespace

runtime::Task<StoreResult<types::DocumentId>> insert(WriteAccess& access, Document doc) {
  // Copied first, because doc is moved away before the id is returned.
  types::DocumentId id = doc.id();
  if (auto r = co_await merge_into_stored(access, std::move(doc)); !r) co_return std::unexpected(std::move(r.error()));
  co_return id;
}

// Takes the same path as insert and drops only the id, so a missing stored version is not rejected
// at this level.
runtime::Task<StoreResult<void>> update(WriteAccess& access, Document doc) {
  co_return co_await merge_into_stored(access, std::move(doc));
}

// value is held by reference across a suspension, so it must outlive the task;
// insert_value_with_strategy awaits the call while owning the value.
runtime::Task<StoreResult<AuthoredDocument>> new_doc_from_value(WriteAccess& access, types::DocumentId id,
                                                                const types::Value& value, WriteStrategy strategy) {
  auto actor = co_await access.actor_id();
  if (!actor) co_return std::unexpected(std::move(actor.error()));
  if (strategy == WriteStrategy::InsertInitialIfAbsent) {
    auto doc = Document::new_with_default_data(id, *actor, value);
    if (!doc) co_return std::unexpected(Error::crdt_document(id, std::move(doc.error())));
    auto [doc_id, crdt] = std::move(*doc).into_id_and_crdt();
    co_return AuthoredDocument::from_default_data(std::move(doc_id), std::move(crdt));
  }
  auto doc = Document::new_with(id, *actor, value);
  if (!doc) co_return std::unexpected(Error::crdt_document(id, std::move(doc.error())));
  co_return AuthoredDocument{std::move(*doc), *actor};
}

// Initial data is built in one call from the mutators. Otherwise an empty document is created at
// the version and the mutators run on it as operations of actor; if they fail, that document is
// dropped and only the error returns.
StoreResult<AuthoredDocument> new_doc_from_mutations(const crdt::ActorId& actor, types::DocumentId id,
                                                     zql_shared::MapMutators mutators, bool initial,
                                                     crdt::CRDTVersion version) {
  if (initial) {
    auto crdt = crdt::document::Document::new_with_default_data_from_ops(actor, version, std::move(mutators));
    if (!crdt) return std::unexpected(Error::crdt_document(id, std::move(crdt.error())));
    return AuthoredDocument::from_default_data(std::move(id), std::move(*crdt));
  }
  auto crdt = crdt::document::Document::new_with_version(actor, version);
  if (!crdt) return std::unexpected(Error::crdt_document(id, std::move(crdt.error())));
  if (auto m = crdt->mutate(std::move(mutators)); !m) return std::unexpected(Error::crdt_document(id, std::move(m.error())));
  return AuthoredDocument{Document(std::move(id), std::move(*crdt)), actor};
}

// Tries up to three ways in order: from the object's bytes, from borrowed fields, then by mutating
// an empty document. The first two need row, so a null row always leads to the last.
StoreResult<AuthoredDocument> new_doc_from_fields(const crdt::ActorId& actor, types::DocumentId id,
                                                  zql_shared::InsertFields fields, crdt::CRDTVersion version,
                                                  std::vector<std::uint8_t>* row) {
  if (const types::CheckedObject* bytes = fields.bytes(); bytes != nullptr && row != nullptr) {
    // The record is written from the object's bytes: its value tree is never built.
    row->clear();
    // A result without a document is no failure of the insert: control falls through to the next
    // way. That works because fields has only been read so far and is still whole.
    if (auto fresh = crdt::document::Document::fresh_from_cbor(actor, version, *bytes, fields.objects_as_maps(), *row)) {
      return AuthoredDocument{Document(std::move(id), std::move(*fresh)), actor};
    }
  }
  if (const auto* borrowed = fields.borrowed(); borrowed != nullptr && row != nullptr) {
    // Held as the record its row is made of: the map of entries would be built only to be
    // dropped once the batch is written, and the empty document only to be written over.
    row->clear();
    if (auto fresh =
            crdt::document::Document::fresh_from_fields(actor, version, *borrowed, fields.objects_as_maps(), *row)) {
      return AuthoredDocument{Document(std::move(id), std::move(*fresh)), actor};
    }
  }
  auto crdt = crdt::document::Document::new_with_version(actor, version);
  if (!crdt) return std::unexpected(Error::crdt_document(id, std::move(crdt.error())));
  // The only place where fields is moved from, and the only way of the three whose failure is
  // reported to the caller.
  if (auto m = crdt->mutate(std::move(fields)); !m) return std::unexpected(Error::crdt_document(id, std::move(m.error())));
  return AuthoredDocument{Document(std::move(id), std::move(*crdt)), actor};
}

runtime::Task<StoreResult<types::DocumentId>> insert_value_with_strategy(WriteAccess& access, types::DocumentId id,
                                                                         types::Value value, WriteStrategy strategy) {
  auto stored = co_await access.get_with_tombstone(id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  std::optional<AuthoredDocument> built;
  // A stored tombstone counts as stored, since the read includes them. With any other strategy a
  // new document is built even when a version exists, and upsert_with_strategy then decides
  // whether it is written.
  if (*stored && (strategy == WriteStrategy::UpdateAll || strategy == WriteStrategy::UpdateDifferent)) {
    // Built on a copy of the stored state, which stays the previous version of the write.
    crdt::document::Document copy = (*stored)->crdt();
    // A starting value that both branches overwrite, so does_not_exist itself never reaches the
    // caller.
    std::expected<crdt::document::Document, crdt::Error> changed = std::unexpected(crdt::Error::does_not_exist());
    if (strategy == WriteStrategy::UpdateAll) {
      // update changes copy in place and its result serves only as success or error, so the
      // document is taken from copy afterwards.
      auto u = copy.update(std::move(value));
      changed = u ? std::expected<crdt::document::Document, crdt::Error>(std::move(copy))
                  : std::unexpected(std::move(u.error()));
    } else {
      changed = insert_helper::update_different_values(value, std::move(copy));
    }
    if (!changed) co_return std::unexpected(Error::crdt_document(id, std::move(changed.error())));
    auto author = changed->actor_id();
    built = AuthoredDocument{Document(id, std::move(*changed)),
                             author ? std::optional(*author) : std::nullopt};
  } else {
    auto made = co_await new_doc_from_value(access, id, value, strategy);
    if (!made) co_return std::unexpected(std::move(made.error()));
    built = std::move(*made);
  }

  std::optional<TraceRequest> trace;
  // Without an author there is no trace request. This must precede the call below, which moves
  // both the document and the stored version away.
  if (built->author) trace = trace_request_for(access, *built, *stored ? &**stored : nullptr);
  auto r = co_await upsert_with_strategy(access, std::move(built->document), std::move(*stored), std::move(trace),
                                         strategy);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return id;
}

}  // namespace zelto::lume_peer_store::collection
