/*
 * Deletes documents from a collection inside the caller's write transaction, either one id at a
 * time, with an optional test of the stored document, or as a list in chunks. Both ways clear the
 * suppressed mark, delete the row, bump the store epoch if the transaction has not yet done so,
 * and announce the removal; an id for which neither mark nor row was found stops short of the
 * bump. The batched way deletes index rows itself, while the single-id step leaves them to its
 * callers, which can gather several ids first. The Collection methods at the end run the free
 * functions inside an operation span.
 */
#include "lume_peer_store/collection/eviction.h"

#include <algorithm>
#include <utility>

#include "backend_sqlite3/opening/builder.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "lume_peer_store/collection/index_upkeep.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/collection/collection_access.h"

namespace zelto::lume_peer_store::collection {

namespace {

using store::error::Error;
using WriteTxn = transaction::WriteTransaction;
template <class T>
using Result = std::expected<T, Error>;

constexpr std::string_view kTarget = "zelto_lume_peer_store::collection";

// The same bytes that address the row in the collection table, so a key the backend reports as
// deleted can be looked up by converting the id again.
store_backend::Bytes key_of(const types::DocumentId& id) {
  return store_backend::Bytes(id.bytes().begin(), id.bytes().end());
}

// A batch-size parameter; 0 acts as 1.
std::size_t batch_size(const Collection& coll, std::string_view name) {
  // Read anew on each call, so a changed setting counts from the next eviction. The floor of 1
  // matters to the loops that advance by this value: with a step of 0 they would never end.
  std::uint64_t value = backend_sqlite3::parameter_store_of(coll.services())->get<std::uint64_t>(name);
  return static_cast<std::size_t>(std::max<std::uint64_t>(value, 1));
}

// The names of the collection's indexes, read once per call.
runtime::Task<Result<std::vector<std::string>>> index_names(const Collection& coll, WriteTxn& txn) {
  auto indexes = co_await coll.get_indexes(txn);
  if (!indexes) co_return std::unexpected(std::move(indexes.error()));
  co_return index_name_list(*indexes);
}

// The first eviction of a transaction bumps the store epoch. The flag is set only once the new
// epoch is in the transaction: after a failed bump a later eviction of the same transaction
// tries again, so a committed eviction never leaves the old actor id in use.
runtime::Task<Result<void>> bump_epoch_once(const Collection& coll, WriteTxn& txn) {
  if (txn.epoch_bumped()) co_return Result<void>{};
  if (auto bumped = co_await coll.store().bump_epoch(txn); !bumped) co_return std::unexpected(std::move(bumped.error()));
  txn.set_epoch_bumped(true);
  co_return Result<void>{};
}

runtime::Task<void> send_eviction_event(const Collection& coll, WriteTxn& txn, const types::DocumentId& id) {
  // The null last field is the document: a receiver gets the id alone, even where a predicate had
  // the document decoded.
  store::event::ModificationEvent event{store::event::ModificationEvent::Kind::Remove, txn.id(), coll.shared_name(),
                                        id, nullptr};
  // An event the channel hands back (it is closed) does not undo the eviction.
  (void)co_await txn.monotonic_sender().send(store::event::DatabaseEvent(std::move(event)));
}

}  // namespace

runtime::Task<Result<void>> delete_from_doc_indexes(const Collection& coll, WriteTxn& txn,
                                                    std::span<const std::string> index_names,
                                                    std::span<const types::DocumentId> ids) {
  // The ids need not have been evicted: the batched path passes its whole list. Callers skip the
  // call when the collection has no index.
  std::vector<store_backend::Bytes> keys;
  keys.reserve(ids.size());
  for (const auto& id : ids) keys.push_back(key_of(id));
  auto deleted = co_await txn.backend().delete_postings_batch(coll.name(), index_names, keys);
  if (!deleted) {
    ZLOG_ERROR(kTarget, "failed to delete ZQL index entries during eviction", logging::schema_name("collection", coll.name()),
               logging::display("error", deleted.error().message()));
    co_return std::unexpected(Error(std::move(deleted.error())));
  }
  co_return Result<void>{};
}

runtime::Task<EvictResult> evict_inner(const Collection& coll, WriteTxn& txn, types::DocumentId id,
                                       const EvictPredicate& predicate) {
  auto& backend = txn.backend();
  auto& store = coll.store();
  // A missing table is not an error: `*table` is then empty, and without a predicate the id can
  // still be evicted by its mark.
  auto table = co_await detail::open_table(store, backend, coll.name());
  if (!table) co_return std::unexpected(std::move(table.error()));

  // The test runs before the first write, so a refused document, a missing row or a failed read
  // leaves row, mark and epoch as they were.
  if (predicate) {
    if (!*table) co_return std::optional<types::DocumentId>();
    auto row = co_await backend.get(**table, id.bytes());
    if (!row) co_return std::unexpected(Error(std::move(row.error())));
    if (!*row) co_return std::optional<types::DocumentId>();
    auto target = co_await detail::target_version(store, txn);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // A row that does not decode is returned as an error and stays. Without a predicate the same
    // row is deleted, since nothing decodes it.
    auto document = store::document::Document::from_raw_data(id, **row, *target);
    if (!document) co_return std::unexpected(Error(std::move(document.error())));
    if (!predicate(*document)) {
      ZLOG_TRACE(kTarget, "document failed filter, skipping eviction", logging::schema_name("collection", coll.name()),
                 logging::redacted("id", id));
      co_return std::optional<types::DocumentId>();
    }
  }

  // The answer tells whether a mark was there; it is kept because it decides, together with the
  // row's deletion, whether the id counts as evicted.
  auto cleared = co_await store.clear_suppressed_doc_flag(txn, coll.name(), id);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  if (*table) {
    auto deleted = co_await backend.del_key(**table, id.bytes());
    if (!deleted) co_return std::unexpected(Error(std::move(deleted.error())));
    // Either one is enough. A mark without a row gives deleted false and cleared true, and goes
    // on; an unknown id gives false twice and returns none, before the epoch is touched.
    if (!*deleted && !*cleared) co_return std::optional<types::DocumentId>();
  } else if (!*cleared) {
    co_return std::optional<types::DocumentId>();
  }

  // The bump precedes the event, so an eviction whose bump fails is not announced.
  if (auto bumped = co_await bump_epoch_once(coll, txn); !bumped) co_return std::unexpected(std::move(bumped.error()));
  co_await send_eviction_event(coll, txn, id);
  co_return std::optional<types::DocumentId>(std::move(id));
}

runtime::Task<EvictResult> evict(const Collection& coll, WriteTxn& txn, types::DocumentId id,
                                 EvictPredicate predicate) {
  // Read before anything is deleted, so unreadable index definitions fail the call with the
  // transaction untouched.
  auto names = co_await index_names(coll, txn);
  if (!names) co_return std::unexpected(std::move(names.error()));
  // evict_inner takes the predicate by reference; it lives in this coroutine's frame, which
  // outlasts the awaited task.
  auto evicted = co_await detail::in_operation_span(detail::operation_span("evict_inner"),
                                                    [&] { return evict_inner(coll, txn, std::move(id), predicate); });
  if (evicted && *evicted && !names->empty()) {
    if (auto gone = co_await delete_from_doc_indexes(coll, txn, *names, std::span(&**evicted, 1)); !gone) {
      co_return std::unexpected(std::move(gone.error()));
    }
  }
  co_return evicted;
}

runtime::Task<std::vector<EvictResult>> evict_ids(const Collection& coll, WriteTxn& txn,
                                                  std::span<const types::DocumentId> ids, EvictPredicate predicate) {
  if (!predicate) co_return co_await evict_ids_batch(coll, txn, ids);

  std::vector<EvictResult> results;
  auto names = co_await index_names(coll, txn);
  // The list then holds one entry whatever the number of ids, so a caller must look for an error
  // before matching results to ids by position.
  if (!names) {
    results.emplace_back(std::unexpect, std::move(names.error()));
    co_return results;
  }
  results.reserve(ids.size());
  // The 0 is never used as a batch size: the loop tests for index names before it compares.
  const std::size_t index_batch = names->empty() ? 0 : batch_size(coll, "evict_index_batch_size");
  std::vector<types::DocumentId> pending;
  for (const auto& id : ids) {
    auto evicted = co_await detail::in_operation_span(detail::operation_span("evict_inner"),
                                                      [&] { return evict_inner(coll, txn, id, predicate); });
    // Only evicted ids are gathered here, unlike in the batched path. With a batch size of 2 and
    // only the second of three ids accepted, `pending` ends with one id and is flushed after the
    // loop.
    if (!names->empty() && evicted && *evicted) {
      pending.push_back(**evicted);
      if (pending.size() >= index_batch) {
        auto gone = co_await delete_from_doc_indexes(coll, txn, *names, pending);
        if (!gone) co_return std::vector<EvictResult>{EvictResult(std::unexpect, std::move(gone.error()))};
        pending.clear();
      }
    }
    // A failed id becomes its own entry and the loop goes on to the next. The move comes last
    // because `pending` copies the id out of the result above.
    results.push_back(std::move(evicted));
  }
  if (!pending.empty()) {
    auto gone = co_await delete_from_doc_indexes(coll, txn, *names, pending);
    if (!gone) co_return std::vector<EvictResult>{EvictResult(std::unexpect, std::move(gone.error()))};
  }
  co_return results;
}

runtime::Task<std::vector<EvictResult>> evict_ids_batch(const Collection& coll, WriteTxn& txn,
                                                        std::span<const types::DocumentId> ids) {
  std::vector<EvictResult> results;
  if (ids.empty()) co_return results;
  auto evicted = co_await evict_ids_batch_inner(coll, txn, ids);
  if (!evicted) {
    results.emplace_back(std::unexpect, std::move(evicted.error()));
    co_return results;
  }
  results.reserve(ids.size());
  // Looking up each given id, rather than walking the set, restores the caller's order and answers
  // a repeated id each time.
  for (const auto& id : ids) {
    if (evicted->contains(key_of(id))) {
      results.emplace_back(id);
    } else {
      results.emplace_back(std::nullopt);
    }
  }
  co_return results;
}

runtime::Task<Result<store_backend::ByteSet>> evict_ids_batch_inner(const Collection& coll, WriteTxn& txn,
                                                                    std::span<const types::DocumentId> ids) {
  auto& backend = txn.backend();
  auto& store = coll.store();
  auto table = co_await detail::open_table(store, backend, coll.name());
  if (!table) co_return std::unexpected(std::move(table.error()));
  auto names = co_await index_names(coll, txn);
  if (!names) co_return std::unexpected(std::move(names.error()));
  const std::size_t row_batch = batch_size(coll, "sqlite_batch_size");

  store_backend::ByteSet evicted;
  // Marks are cleared for every id, with or without a row, so an id known only by its mark enters
  // the set here.
  for (const auto& id : ids) {
    auto cleared = co_await store.clear_suppressed_doc_flag(txn, coll.name(), id);
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    if (*cleared) evicted.insert(key_of(id));
  }

  if (*table) {
    // The backend reports the keys it deleted without decoding a row (the engine has no
    // RETURNING: it selects each chunk's keys, then deletes them, in this transaction).
    std::vector<store_backend::Bytes> chunk;
    // Five ids with a row batch of 2 give the ranges 0-1, 2-3 and 4; std::min ends the last one at
    // the list's end.
    for (std::size_t first = 0; first < ids.size(); first += row_batch) {
      chunk.clear();
      for (std::size_t i = first; i < std::min(ids.size(), first + row_batch); ++i) chunk.push_back(key_of(ids[i]));
      auto deleted = co_await backend.del_key_batch_hashed(**table, chunk);
      if (!deleted) co_return std::unexpected(Error(std::move(deleted.error())));
      // A key already present from its mark stays in the set once.
      evicted.merge(*deleted);
    }
  }
  if (evicted.empty()) co_return evicted;

  if (auto bumped = co_await bump_epoch_once(coll, txn); !bumped) co_return std::unexpected(std::move(bumped.error()));

  if (!names->empty()) {
    const std::size_t index_batch = batch_size(coll, "evict_index_batch_size");
    for (std::size_t first = 0; first < ids.size(); first += index_batch) {
      // subspan requires the count to fit in what is left, hence the std::min. The chunk is a view
      // of the caller's ids, not a copy.
      auto chunk = ids.subspan(first, std::min(index_batch, ids.size() - first));
      if (auto gone = co_await delete_from_doc_indexes(coll, txn, *names, chunk); !gone) {
        co_return std::unexpected(std::move(gone.error()));
      }
    }
  }

  // Walks the list, not the set, so events follow the given order and a repeated id is announced
  // each time.
  for (const auto& id : ids) {
    if (evicted.contains(key_of(id))) co_await send_eviction_event(coll, txn, id);
  }
  co_return evicted;
}

// The qualified call picks the free function; a plain `evict` would find this member. The lambda
// moves the arguments out of this frame, so it can serve one run only.
runtime::Task<EvictResult> Collection::evict(WriteTxn& txn, types::DocumentId id, EvictPredicate predicate) const {
  co_return co_await detail::in_operation_span(detail::operation_span("evict"), [&] {
    return collection::evict(*this, txn, std::move(id), std::move(predicate));
  });
}

// The span is passed down without copying the ids, so the caller must keep them alive until the
// task completes.
runtime::Task<std::vector<EvictResult>> Collection::evict_ids(WriteTxn& txn, std::span<const types::DocumentId> ids,
                                                              EvictPredicate predicate) const {
  co_return co_await detail::in_operation_span(detail::operation_span("evict_ids"), [&] {
    return collection::evict_ids(*this, txn, ids, std::move(predicate));
  });
}

}  // namespace zelto::lume_peer_store::collection
