#pragma once
// The tasks behind an observer's scans. The collection scan task reads the whole collection, or,
// given the previous result (a diff-scan state), only the documents changed since it, merged
// with the previous documents in document id order; a plan run as plain calls reads the same
// through `collection_scan_into`, on its own task. The index scan task forwards the entries of one
// index scan. Both tasks read inside the request's read transaction and end by closing their
// exchange.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "lume_peer_store/live_query/diff_scan_state.h"
#include "lume_peer_store/query/error.h"
#include "lume_peer_store/transaction.h"
#include "lume_peer_store/zql_access_common.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "store_backend/backend.h"
#include "zql/access/collection_access.h"
#include "zql/access/scan_descriptor.h"
#include "zql/value/item.h"
#include "zql_shared/index.h"

namespace zelto::lume_peer_store::live_query {

using zql_access_common::EntrySenderPtr;
using zql_access_common::ScanSenderPtr;

struct CollectionScanInput {
  // A full scan reads every matching document (no offset, no end).
  zql_access_common::DocumentScan scan;
  std::shared_ptr<transaction::ReadTransaction> transaction;
  // Present only when the previous result may be used, with the scan's condition.
  std::shared_ptr<const DiffScanState> diff_state;
  ::zelto::zql::access::DiffScanCondition condition = ::zelto::zql::access::DiffScanCondition::Never;
  // Where a scan of the changes alone (`diff_state->changes_only`) reports the changed ids.
  std::shared_ptr<ChangedIds> changed_ids;
};

runtime::Task<void> collection_scan_task(CollectionScanInput input, ScanSenderPtr sender);
// The same documents handed to `sink` on the caller's task, as they are read (the changes once all
// of them are read); a failure ends the scan after the documents handed over before it.
runtime::Task<std::expected<void, query::Error>> collection_scan_into(CollectionScanInput input,
                                                                      ::zelto::zql::access::ScanSink& sink);

using IndexScanStarted = runtime::oneshot::Sender<std::expected<void, store::error::Error>>;

runtime::Task<void> index_scan_task(lume_peer_store::LumePeerStore store, std::shared_ptr<const zql_shared::IndexDescriptor> index,
                                    std::shared_ptr<transaction::ReadTransaction> transaction,
                                    store_backend::IndexKeySpan spans, EntrySenderPtr sender,
                                    IndexScanStarted started);

}  // namespace zelto::lume_peer_store::live_query
