#pragma once
// The scan replication runs for a peer's subscriptions: every stored document, tombstones
// included (deletions replicate too), of the collections the subscriptions may need, inside one
// read transaction. Which subscriptions a document matches is the evaluator's question
// (store/subscription/engine.h); the cursor only decides which rows to read.
//
// When the scan starts at a commit id, a collection whose queries are all incremental in both
// sets is read only as the rows changed from that commit on; every other collection is read
// whole. A collection is read once however many subscriptions name it.
//
//   auto cursor = co_await sync_scan::build_sync_scan_cursor(store, txn, inputs);
//   if (!cursor) ...;
//   QuerySubscriptionsStream stream(std::move(evaluator), std::move(*cursor));
//
// The cursor reads through `txn` and must be dropped before it ends.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "lume_peer_store/transaction.h"
#include "runtime/task.h"
#include "store/error.h"
#include "store/subscription/scan.h"
#include "store/subscription/types.h"

namespace zelto::store::doc_id_filter {
class DocIdFilter;
}
namespace zelto::lume_peer_store::lume_peer_store {
class LumePeerStore;
}

namespace zelto::lume_peer_store::sync_scan {

using transaction::ReadTransaction;
using store::subscription::scan::ScanStream;
using store::subscription::scan::SubscriptionScanStart;
using store::subscription::types::StoreQuerySet;

// The system parameter that selects the scan of one stream per subscription (for tests).
inline constexpr std::string_view kPerSubscriptionParameter = "test_enable_per_subscription_sync_scan";

struct SyncScanInputs {
  SubscriptionScanStart start = SubscriptionScanStart::from_start();
  // The merged subscriptions and the additional set; both outlive the cursor's construction.
  const StoreQuerySet* subscriptions = nullptr;
  const StoreQuerySet* additional = nullptr;
  // Collections never scanned (compared bytewise).
  boost::container::small_vector<std::string_view, 4> excluded;
  // The prioritised id filters and the extra one; they outlive the cursor.
  std::vector<const store::doc_id_filter::DocIdFilter*> id_filters;
  const store::doc_id_filter::DocIdFilter* extra_filter = nullptr;
};

// The per-collection cursor, or the per-subscription one when the parameter above is set.
// Fails with the store error of a backend call or of reading the target CRDT version.
runtime::Task<store::error::Result<ScanStream>> build_sync_scan_cursor(const lume_peer_store::LumePeerStore& store,
                                                                       ReadTransaction& txn,
                                                                       const SyncScanInputs& inputs);

runtime::Task<store::error::Result<ScanStream>> build_per_collection_cursor(const lume_peer_store::LumePeerStore& store,
                                                                            ReadTransaction& txn,
                                                                            const SyncScanInputs& inputs);
runtime::Task<store::error::Result<ScanStream>> build_per_subscription_cursor(
    const lume_peer_store::LumePeerStore& store, ReadTransaction& txn, const SyncScanInputs& inputs);

// The rows of the collections `include` accepts with commit id at least `since`, tombstones
// included, table by table; an undecodable row is an error item.
runtime::Task<store::error::Result<ScanStream>> changed_with_tombstones(
    const lume_peer_store::LumePeerStore& store, ReadTransaction& txn,
    std::function<bool(std::string_view collection)> include, std::uint64_t since);

// Every row of the named collections, tombstones included, counted per collection.
runtime::Task<store::error::Result<ScanStream>> documents_with_tombstones(const lume_peer_store::LumePeerStore& store,
                                                                          ReadTransaction& txn,
                                                                          std::vector<std::string> collections);

}  // namespace zelto::lume_peer_store::sync_scan
