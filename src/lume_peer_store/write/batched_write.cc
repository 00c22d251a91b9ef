#include "lume_peer_store/write/batched_write.h"

#include <utility>

#include "configuration/store.h"
#include "logging/panic.h"
#include "lume_peer_store/collection/index_upkeep.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/write/collection_write.h"

namespace zelto::lume_peer_store::collection {

namespace {

using store::error::Error;

// Deletes the postings of the gathered tombstones from every index of the collection.
runtime::Task<StoreResult<void>> flush_index_deletes(const PreparedBatchedWrite& prepared, BatchedWriteState& state,
                                                     WriteAccess& access) {
  if (state.index_deletes.empty()) co_return StoreResult<void>();
  std::vector<store_backend::Bytes> ids = std::exchange(state.index_deletes, {});
  const auto names = index_name_list(prepared.indexes);
  auto r = co_await access.backend().delete_postings_batch(*access.collection(), names, ids);
  if (!r) co_return std::unexpected(Error::database(std::move(r.error())));
  co_return StoreResult<void>();
}

runtime::Task<StoreResult<void>> flush_rows(const PreparedBatchedWrite& prepared, BatchedWriteState& state,
                                            WriteAccess& access) {
  std::vector<store_backend::PutEntry> rows = std::exchange(state.rows, {});
  auto r = co_await access.backend().put_batch(prepared.table, rows);
  if (!r) co_return std::unexpected(Error::database(std::move(r.error())));
  state.row_bytes = 0;
  co_return StoreResult<void>();
}

// Awaits `task` and leaves its outcome in `into`; true when it succeeded. A coroutine's frame gives
// the outcome of every wait a slot of its own, each with an error's room: a caller that waits
// several times through this keeps one outcome, `into`, and its frame within the size the
// thread's recycling cache takes, so that it is not a fresh heap block on every write. Its own
// frame is small and comes from that cache.
runtime::Task<bool> outcome_into(StoreResult<void>& into, runtime::Task<StoreResult<void>> task) {
  into = co_await std::move(task);
  co_return into.has_value();
}

}  // namespace

runtime::Task<StoreResult<void>> flush_pending_upserts(store_backend::WriteTransaction& txn, std::string_view collection,
                                                       IndexUpserts& upserts) {
  IndexUpserts taken = std::exchange(upserts, {});
  StoreResult<void> result;
  for (auto& [index, entries] : taken) {
    auto r = co_await txn.upsert_postings_batch(collection, index, entries);
    if (!r) {
      result = std::unexpected(Error::database(std::move(r.error())));
      break;
    }
  }
  // Handed back empty, so that its nodes' storage is not kept around holding postings.
  taken.clear();
  upserts = std::move(taken);
  co_return result;
}

namespace {

PreparedBatchedWrite prepared_of(std::vector<zql_shared::IndexDescriptor> indexes, store_backend::Table table,
                                 WriteAccess& access) {
  PreparedBatchedWrite prepared{std::move(indexes), std::move(table)};
  prepared.has_index_table = !prepared.indexes.empty();
  prepared.parameters = access.write_parameters();
  const WriteParameters& parameters = *prepared.parameters;
  prepared.memory_limit = parameters.batch_memory_limit();
  prepared.index_flush_bytes = parameters.index_flush_bytes();
  prepared.max_batch_size = access.max_batch_size();
  prepared.archived_format = parameters.archived_format();
  return prepared;
}

}  // namespace

runtime::Task<StoreResult<PreparedBatchedWrite>> prepare_batched_write(WriteAccess& access) {
  store_backend::WriteTransaction& backend = access.backend();
  auto indexes = co_await get_zql_indexes_for_collection(access.index_cache(), backend, *access.collection());
  if (!indexes) co_return std::unexpected(index_upkeep_error(std::move(indexes.error())));
  auto table = co_await access.ensure_collection_table();
  if (!table) co_return std::unexpected(std::move(table.error()));
  co_return prepared_of(std::move(*indexes), std::move(*table), access);
}

std::optional<StoreResult<PreparedBatchedWrite>> prepare_batched_write_now(WriteAccess& access) {
  // The table first: it is the one that may not be known, and the index lookup logs.
  auto table = access.collection_table_now();
  if (!table) return std::nullopt;
  auto indexes = zql_indexes_now(access.index_cache(), *access.collection());
  if (!indexes) return std::nullopt;
  return prepared_of(std::move(*indexes), std::move(*table), access);
}

namespace {

// accumulate_write's steps that never wait, as plain calls: a coroutine's frame gives every
// local and temporary a slot of its own, and kept here they would lift the frame past the size
// the thread's recycling cache takes, so every write would make a fresh heap block for it.

// Stamps `doc` and serialises it within the size limits into `row`; a `row` given (the
// document's row made as it was built) stands when stamping leaves the document's actor as it was.
StoreResult<void> stamped_row(const crdt::ActorId& local_actor, Document& doc, WriteAccess& access,
                              const PreparedBatchedWrite& prepared, std::vector<std::uint8_t>& row) {
  std::optional<crdt::ActorId> built_by;
  if (!row.empty()) {
    if (auto a = doc.crdt().actor_id()) built_by = std::move(*a);
  }
  if (auto stamped = stamp_local_actor(doc, local_actor, access.site_id()); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  if (!built_by || doc.crdt().actor_id() != *built_by) {
    auto bytes = doc.serialize_latest_version_state(prepared.archived_format);
    if (!bytes) return std::unexpected(Error::document(std::move(bytes.error())));
    row = std::move(*bytes);
  }
  // prepare_batched_write gives the store's handles; a batch prepared otherwise is a fault of ours.
  if (!prepared.parameters) zelto::panic("batched write without its size limits");
  auto size = check_size_limits(doc.id(), row.size(), prepared.parameters->soft_size_limit(),
                                prepared.parameters->hard_size_limit());
  if (!size) return std::unexpected(std::move(size.error()));
  return {};
}

// Whether the previous version is a tombstone; none without one, or when that cannot be read
// (each step that asks then reads it again and handles the failure as before). A live one's
// summary is asked next, by the event, to tell whether the write changed it: one pass reads both.
std::optional<bool> tombstone_state(const Document* previous) {
  if (previous == nullptr) return std::nullopt;
  auto tomb = previous->crdt().is_tombstone_keeping_summary();
  if (!tomb) return std::nullopt;
  return *tomb;
}

// Gathers the row and the index work of `doc`; `index_due` when the pending index work is due a
// flush.
StoreResult<void> gather_row(const Document& doc, std::vector<std::uint8_t> bytes, const Document* previous,
                             std::optional<bool> previous_tombstone, const PreviousState* known,
                             const PreparedBatchedWrite& prepared, BatchedWriteState& state, bool& index_due) {
  auto tomb = doc.is_tombstone();
  if (!tomb) return std::unexpected(Error::crdt_document(doc.id(), std::move(tomb.error())));

  const auto id_span = doc.id().bytes();
  store_backend::Bytes id_bytes(id_span.begin(), id_span.end());
  state.row_bytes += bytes.size();
  // Without index work only the row reads the id: it takes it.
  state.rows.push_back(store_backend::PutEntry{prepared.has_index_table ? id_bytes : std::move(id_bytes),
                                               std::move(bytes), *tomb, previous != nullptr});
  if (!prepared.has_index_table) return {};
  if (*tomb) {
    state.index_bytes += id_bytes.size();
    state.index_deletes.push_back(id_bytes);
  } else {
    const types::Value id_value = doc.id().view().to_value();
    // A live previous version is the stored one, and its postings hold its key values; a
    // posting whose values are the same is left as it is rather than rewritten with the same
    // bytes. A document already given a posting in this batch writes again, as what is
    // pending for it may differ from what is stored.
    const bool previous_live = previous != nullptr &&
                               !(previous_tombstone ? *previous_tombstone : previous->is_tombstone().value_or(true)) &&
                               !state.posted_over_previous.contains(id_bytes);
    bool posted = false;
    for (std::size_t i = 0; i < prepared.indexes.size(); ++i) {
      const auto& index = prepared.indexes[i];
      // Fields the write left as they were give the previous version's key values.
      if (previous_live && known != nullptr && i < 64 && (known->unchanged_indexes >> i & 1) != 0) continue;
      // Read in place where the document is held as its record (a change made in part).
      auto keys = stored_key_values(doc.crdt(), index.key_paths(), id_value);
      if (previous_live &&
          key_values_equal(keys, stored_key_values(previous->crdt(), index.key_paths(), id_value))) {
        continue;
      }
      posted = true;
      state.index_bytes += index.index_name.size() + id_bytes.size() + kPostingEstimateBytes * keys.size();
      auto it = state.index_upserts.find(index.index_name);
      if (it == state.index_upserts.end()) it = state.index_upserts.emplace(index.index_name, std::vector<store_backend::IndexPostingBatchEntry>{}).first;
      it->second.push_back(store_backend::IndexPostingBatchEntry{id_bytes, std::move(keys)});
    }
    if (posted && previous != nullptr) state.posted_over_previous.insert(id_bytes);
  }
  index_due = state.index_bytes >= prepared.index_flush_bytes;
  return {};
}

// Writes the pending index work: the gathered upserts, then the postings of the tombstones.
runtime::Task<StoreResult<void>> flush_index_work(const PreparedBatchedWrite& prepared, BatchedWriteState& state,
                                                  WriteAccess& access) {
  StoreResult<void> step;  // see outcome_into
  if (!state.index_upserts.empty() &&
      !co_await outcome_into(step, flush_pending_upserts(access.backend(), *access.collection(), state.index_upserts))) {
    co_return step;
  }
  if (!co_await outcome_into(step, flush_index_deletes(prepared, state, access))) co_return step;
  state.index_bytes = 0;
  co_return step;
}

// Holds back the modification event of `doc`, if it makes one.
StoreResult<void> gather_event(const Document& doc, const Document* previous, std::optional<bool> previous_tombstone,
                               const crdt::Summary* previous_summary, WriteAccess& access, BatchedWriteState& state) {
  auto event = modification_event(doc, previous, previous_tombstone, previous_summary, access.collection(),
                                  access.transaction_id());
  if (!event) return std::unexpected(std::move(event.error()));
  if (*event) state.events.push_back(std::move(**event));
  return {};
}

}  // namespace

std::optional<StoreResult<Document>> try_accumulate_now(AccumulatePass& pass, WriteAccess& access,
                                                        const PreparedBatchedWrite& prepared, BatchedWriteState& state) {
  using At = AccumulatePass::At;
  StoreResult<void> step;
  // Each case falls through to the steps after it: a pass that waited goes on where it stood.
  switch (pass.at) {
    case At::start: {
      step = stamped_row(*pass.local_actor, pass.doc, access, prepared, pass.bytes);
      if (!step) return std::unexpected(std::move(step.error()));
      if (prepared.archived_format && !state.archived_usage_recorded) {
        pass.at = At::arkv_usage;
        return std::nullopt;
      }
    }
      [[fallthrough]];
    case At::arkv_usage: {
      // Asked by the row's index work and by its event; read once.
      pass.previous_tombstone = pass.known ? std::optional(pass.known->tombstone) : tombstone_state(pass.previous);
      bool index_due = false;
      step = gather_row(pass.doc, std::move(pass.bytes), pass.previous, pass.previous_tombstone, pass.known, prepared,
                        state, index_due);
      if (!step) return std::unexpected(std::move(step.error()));
      if (index_due) {
        pass.at = At::index_flush;
        return std::nullopt;
      }
    }
      [[fallthrough]];
    case At::index_flush:
      step = gather_event(pass.doc, pass.previous, pass.previous_tombstone,
                          pass.known ? &pass.known->summary : nullptr, access, state);
      if (!step) return std::unexpected(std::move(step.error()));
      if (!state.rows.empty() &&
          (state.row_bytes >= prepared.memory_limit || state.rows.size() >= prepared.max_batch_size)) {
        pass.at = At::row_flush;
        return std::nullopt;
      }
      [[fallthrough]];
    case At::row_flush:
      break;
  }
  return std::move(pass.doc);
}

runtime::Task<StoreResult<Document>> accumulate_rest(AccumulatePass pass, WriteAccess& access,
                                                     const PreparedBatchedWrite& prepared, BatchedWriteState& state) {
  using At = AccumulatePass::At;
  // One outcome for every wait (see outcome_into).
  StoreResult<void> step;
  for (;;) {
    switch (pass.at) {
      case At::start:
        break;
      case At::arkv_usage:
        if (!co_await outcome_into(step, record_arkv_usage(access.backend()))) {
          co_return std::unexpected(std::move(step.error()));
        }
        state.archived_usage_recorded = true;
        break;
      case At::index_flush:
        if (!co_await outcome_into(step, flush_index_work(prepared, state, access))) {
          co_return std::unexpected(std::move(step.error()));
        }
        break;
      case At::row_flush:
        if (!co_await outcome_into(step, flush_rows(prepared, state, access))) {
          co_return std::unexpected(std::move(step.error()));
        }
        co_return std::move(pass.doc);
    }
    if (auto done = try_accumulate_now(pass, access, prepared, state)) co_return std::move(*done);
  }
}

runtime::Task<StoreResult<Document>> accumulate_write(const crdt::ActorId& local_actor, Document doc,
                                                      const Document* previous, WriteAccess& access,
                                                      const PreparedBatchedWrite& prepared, BatchedWriteState& state,
                                                      const PreviousState* known, std::vector<std::uint8_t> row) {
  AccumulatePass pass(local_actor, std::move(doc), previous, known);
  pass.bytes = std::move(row);
  if (auto done = try_accumulate_now(pass, access, prepared, state)) co_return std::move(*done);
  co_return co_await accumulate_rest(std::move(pass), access, prepared, state);
}

runtime::Task<StoreResult<void>> finish_batched_write(const PreparedBatchedWrite& prepared, BatchedWriteState& state,
                                                      WriteAccess& access, bool mark_changed) {
  StoreResult<void> step;  // see outcome_into
  if (!state.rows.empty() && !co_await outcome_into(step, flush_rows(prepared, state, access))) {
    co_return std::unexpected(std::move(step.error()));
  }
  if (prepared.has_index_table) {
    // Nothing pending has nothing to write: no wait for it.
    if (state.index_upserts.empty() && state.index_deletes.empty()) {
      state.index_bytes = 0;
    } else if (!co_await outcome_into(step, flush_index_work(prepared, state, access))) {
      co_return std::unexpected(std::move(step.error()));
    }
  }
  if (mark_changed) access.mark_collection_changed();
  if (auto rest = access.send_events_now(state.events)) co_await std::move(*rest);
  state.events.clear();
  co_return StoreResult<void>();
}

}  // namespace zelto::lume_peer_store::collection
