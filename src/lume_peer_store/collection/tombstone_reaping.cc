/*
 * Scans stored rows for expired tombstones and evicts them in batches. reap_tombstones derives a
 * cutoff, walks the rows under one read transaction and gathers ids per collection; run_batch
 * checks those ids again in its own write transaction, evicts them and records the start time and
 * new total before committing. Both use expired_tombstone with the same cutoff. RunState carries
 * the figures between them: run_batch adds to the tallies after its commit, and the caller adds
 * the returned count to reaped.
 */
#include "lume_peer_store/collection/tombstone_reaping.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend_sqlite3/opening/builder.h"
#include "configuration/store.h"
#include "crdt/document/document.h"
#include "logging/log.h"
#include "lume_peer_store/collection/eviction.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "lume_peer_store/tables/store_caches.h"
#include "store_backend/metadata.h"
#include "store_write_transaction_context/write_transaction_context.h"

namespace zelto::lume_peer_store::collection {

namespace sb = store_backend;
using store::error::Error;
using store::error::Result;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

namespace {

constexpr std::string_view kTarget = "zelto_lume_peer_store::lume_peer_store";
constexpr std::string_view kDescription = "reap-tombstones";

sb::Path last_reap_path() { return sb::Path{sb::as_bytes(kLastReapTimeKey)}; }
sb::Path reaped_path() { return sb::Path{sb::as_bytes(kTombstonesReapedKey)}; }

using Batch = std::map<std::string, std::vector<types::DocumentId>>;

WriteTransactionContext reap_context() { return WriteTransactionContext(TxnOriginator::internal(), std::string(kDescription)); }

// Lives for one run. start, cutoff and previous_total are fixed before the first batch and must
// stay so, because every batch computes from them; reaped and tallies count committed batches
// only.
struct RunState {
  std::uint64_t start = 0;
  std::uint64_t cutoff = 0;
  std::uint64_t previous_total = 0;
  std::uint64_t reaped = 0;
  std::map<std::string, std::uint64_t> tallies;
};

// One batch in a write transaction of its own: the number of ids evicted, or the failure (the
// transaction is then rolled back by being dropped).
runtime::Task<Result<std::uint64_t>> run_batch(const Store& store, const Batch& batch, RunState& run) {
  auto txn = co_await store.write_transaction(reap_context());
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  const auto predicate = expired_tombstone(run.cutoff);
  std::uint64_t evicted = 0;
  std::map<std::string, std::uint64_t> counted;
  for (const auto& [name, ids] : batch) {
    auto coll = traits::collection(store, std::string_view(name));
    if (!coll) co_return std::unexpected(std::move(coll.error()));
    auto hint = txn->try_set_current_operation_hint("evict");
    // The rows as this transaction sees them: nothing can change them before the eviction below,
    // which therefore takes the batched path for the ids that are still expired tombstones.
    auto stored = co_await coll->get_multiple_with_tombstone(*txn, ids);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    std::vector<types::DocumentId> expired;
    while (auto item = co_await stored->next()) {
      if (!*item) co_return std::unexpected(std::move(item->error()));
      if (predicate(**item)) expired.push_back(std::move(**item).into_id());
    }
    auto results = co_await coll->evict_ids(*txn, expired);
    hint.reset();
    for (auto& r : results) {
      // Committing after a failure could keep index rows of rows that are gone.
      if (!r) co_return std::unexpected(std::move(r.error()));
      // A result without a value is no error but is not counted, so the total holds just the ids
      // for which eviction returned one.
      if (r->has_value()) ++counted[name];
    }
  }
  for (const auto& [name, n] : counted) evicted += n;
  // The start time and total share the batch's transaction, so they cannot be stored without its
  // evictions, nor the evictions without them.
  if (auto r = co_await update_last_reap_start_time(store, *txn, run.start); !r) co_return std::unexpected(std::move(r.error()));
  // An absolute total, not an increment: with previous_total 2 and batches of 2, 2 and 1 the
  // stored values are 4, 6 and 7. run.reaped must therefore already include the earlier batches
  // and not yet this one.
  const std::uint64_t total = run.previous_total + run.reaped + evicted;
  auto put = co_await store.metadata().put_vesk(txn->backend(), reaped_path(), total);
  if (!put) co_return std::unexpected(Error::database_from_metadata(std::move(put.error())));
  if (auto committed = co_await std::move(*txn).commit(); !committed) co_return std::unexpected(std::move(committed.error()));
  // After the commit, so a batch that is rolled back leaves no trace in the log lines built from
  // the tallies.
  for (const auto& [name, n] : counted) run.tallies[name] += n;
  co_return evicted;
}

}  // namespace

std::function<bool(const store::document::Document&)> expired_tombstone(std::uint64_t cutoff_ms) {
  return [cutoff_ms](const store::document::Document& document) {
    auto removed_at = document.crdt().tombstone_max_timestamp();
    // The first two tests guard the double dereference: the outer value and the optional inside it
    // must both be present. With a cutoff of 4000, a removal at 4000 is accepted and one at 4001
    // is not.
    return removed_at && *removed_at && **removed_at <= cutoff_ms;
  };
}

runtime::Task<Result<void>> update_last_reap_start_time(const Store& store, transaction::WriteTransaction& txn,
                                                        std::uint64_t start_ms) {
  auto put = co_await store.metadata().put_vesk(txn.backend(), last_reap_path(), start_ms);
  if (!put) co_return std::unexpected(Error::database_from_metadata(std::move(put.error())));
  co_return Result<void>{};
}

runtime::Task<Result<std::uint64_t>> reap_tombstones(const Store& store, time::Duration ttl, ReapOptions options) {
  RunState run;
  // The first failure of the run: what was found before it is still reaped, but the run fails.
  std::optional<Error> failure;
  run.start = options.start_ms.value_or(time::wall_clock());
  // A negative ttl counts as zero, since the cast to unsigned would turn it into a huge age.
  const std::uint64_t ttl_ms =
      ttl.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count());
  // Clamped at zero because the subtraction is unsigned: start 5000 and ttl 1000 give 4000, while
  // start 500 and ttl 1000 would wrap round.
  run.cutoff = run.start > ttl_ms ? run.start - ttl_ms : 0;
  const std::uint64_t batch_size =
      std::max<std::uint64_t>(backend_sqlite3::parameter_store_of(store.registry())->get<std::uint64_t>("tombstone_reap_batch_size"), 1);

  {
    // The enclosing block ends this read transaction before the bookkeeping write transaction
    // further down is begun.
    auto read = co_await store.read_transaction();
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto previous = co_await store.metadata().get_vesk<std::uint64_t>(read->backend(), reaped_path());
    if (!previous) co_return std::unexpected(Error::database_from_metadata(std::move(previous.error())));
    run.previous_total = previous->value_or(0);
    auto names = co_await collection_names_with_transaction(*read, /*include_internal=*/true);
    if (!names) co_return std::unexpected(std::move(names.error()));
    const std::set<std::string> collections(names->begin(), names->end());
    auto target = co_await target_crdt_version(store.caches(), *read);
    if (!target) co_return std::unexpected(std::move(target.error()));

    const auto predicate = expired_tombstone(run.cutoff);
    auto rows = collection_tables::document_bytes_with_tombstones(
        read->backend(), std::vector<std::string>(collections.begin(), collections.end()));
    Batch pending;
    std::uint64_t pending_count = 0;
    bool stopped = false;
    while (!stopped) {
      auto item = co_await rows.next();
      if (!item) break;
      if (!*item) {
        ZLOG_WARN(kTarget, "Tombstone reap cursor failed; will retry on next reap cycle",
                  logging::display("err", item->error().log_text()));
        failure.emplace(std::move(item->error()));
        // Leaves stopped false, so the ids gathered so far still go through the final batch below.
        break;
      }
      auto& row = **item;
      // A row the cache cannot decode has been logged and counted there; it holds no removal time
      // that could be trusted, and stopping at it would keep every later row from being reaped.
      auto document = store.caches().documents.get_doc_cached_in(*row.collection, row.id, row.bytes, *target);
      if (!document || !predicate(*document)) continue;
      pending[*row.collection].push_back(std::move(*document).into_id());
      if (++pending_count < batch_size) continue;
      if (options.before_batch) co_await options.before_batch();
      // The exchange empties pending for the rows that follow; the old map is a temporary that
      // lives until the awaited batch is done, which run_batch needs since it takes a reference.
      auto done = co_await run_batch(store, std::exchange(pending, {}), run);
      pending_count = 0;
      if (!done) {
        ZLOG_WARN(kTarget, "Tombstone reap batch failed; will retry on next reap cycle",
                  logging::display("err", done.error().log_text()));
        failure.emplace(std::move(done.error()));
        stopped = true;
      } else {
        run.reaped += *done;
      }
    }
    // With a batch size of 2 and five ids, this takes the fifth. A failed batch sets stopped,
    // which skips it.
    if (!stopped && pending_count > 0) {
      if (options.before_batch) co_await options.before_batch();
      auto done = co_await run_batch(store, pending, run);
      if (!done) {
        ZLOG_WARN(kTarget, "Tombstone reap batch failed; will retry on next reap cycle",
                  logging::display("err", done.error().log_text()));
        failure.emplace(std::move(done.error()));
      } else {
        run.reaped += *done;
      }
    }
  }

  // Logged before the failure is returned, because the tallied batches are committed even when a
  // later one failed.
  for (const auto& [name, tally] : run.tallies) {
    ZLOG_INFO(kTarget, fmt::format("Evicted ~{} tombstones from {} due to expired TTL", tally, logging::schema_text(name)));
  }

  if (failure) co_return std::unexpected(std::move(*failure));
  // Batches that evicted something have stored the start time already; this covers the run that
  // evicted nothing, and leaves the stored total as it is.
  if (run.reaped == 0) {
    auto txn = co_await store.write_transaction(reap_context());
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    if (auto r = co_await update_last_reap_start_time(store, *txn, run.start); !r) co_return std::unexpected(std::move(r.error()));
    if (auto committed = co_await std::move(*txn).commit(); !committed) co_return std::unexpected(std::move(committed.error()));
  }
  if (options.reaped_this_run != nullptr) *options.reaped_this_run = run.reaped;
  co_return run.previous_total + run.reaped;
}

}  // namespace zelto::lume_peer_store::collection
