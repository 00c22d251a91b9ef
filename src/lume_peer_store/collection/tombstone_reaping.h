// Tombstone reaping: removed documents stay as tombstones so that their removal reaches other
// peers; once a removal is older than a time-to-live, the tombstone is evicted for good.
//
// One run scans every collection (internal ones too) under one read transaction and evicts the
// expired tombstones in batches of "tombstone_reap_batch_size" ids, each batch in a write
// transaction of its own (originator Internal, "reap-tombstones"), which also records
//   "last_successful_reap_time"  the run's start, ms since the Unix epoch
//   "num_tombstones_reaped"      the number of tombstones reaping ever evicted
// in the store metadata (CBOR unsigned integers). A run that evicts nothing still records its
// start time. A batch (or the scan) that fails fails the run, once the batches found before the
// failure are done; what it did not reap waits for the next run.
//
// The scan's snapshot is older than each batch: a document may have been revived (written again,
// or a replicated change merged) since it was read as an expired tombstone. Each batch therefore
// reads its rows again inside its write transaction and evicts only those that are still
// tombstones whose latest removal is at or before the cutoff; no other writer can change them
// before the transaction ends. The ids evicted are the ones counted.
#pragma once

#include <cstdint>
#include <functional>

#include "lume_peer_store/collection/collection.h"
#include "runtime/task.h"
#include "store/error.h"
#include "time/instant.h"

namespace zelto::lume_peer_store::collection {

inline constexpr std::string_view kLastReapTimeKey = "last_successful_reap_time";
inline constexpr std::string_view kTombstonesReapedKey = "num_tombstones_reaped";

// The eviction predicate of reaping: a tombstone whose latest removal (milliseconds) is at or
// before `cutoff_ms`. Live documents, also those with removed fields, are never accepted.
std::function<bool(const store::document::Document&)> expired_tombstone(std::uint64_t cutoff_ms);

struct ReapOptions {
  // The run's start in ms since the Unix epoch; the wall clock when absent.
  std::optional<std::uint64_t> start_ms;
  // Awaited before each batch's write transaction begins (tests interleave writers there).
  std::function<runtime::Task<void>()> before_batch;
  // Set to the number of tombstones this run reaped, when it succeeds.
  std::uint64_t* reaped_this_run = nullptr;
};

// LumePeerStore::reap_tombstones: the new cumulative total of tombstones reaped.
runtime::Task<store::error::Result<std::uint64_t>> reap_tombstones(const Store& store, time::Duration ttl,
                                                                   ReapOptions options = {});

// Writes "last_successful_reap_time" in the transaction.
runtime::Task<store::error::Result<void>> update_last_reap_start_time(const Store& store,
                                                                      transaction::WriteTransaction& txn,
                                                                      std::uint64_t start_ms);

}  // namespace zelto::lume_peer_store::collection
