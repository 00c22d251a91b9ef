/*
 * Turns the session storages of remote peers into the read-only documents of one system
 * collection, and answers scans, id lookups and counts over it. The collection lookup upgrades a
 * weak repository pointer and hands the result to a new access object, which treats a null
 * repository as an empty collection. A scan runs in its own task: the task walks the session
 * stream, derives a document per readable status and sends it through a bounded exchange, whose
 * receiving end also owns the task. Lookups and counts walk a session stream inline in the
 * caller's coroutine. Scans and lookups share one derivation function, so both give the same
 * document for the same status.
 */
#include "sync_docs/engine/status.h"

#include <limits>
#include <utility>

#include "logging/log.h"
#include "utils/task_executor.h"
#include "zql/exchange/async_exchange.h"

namespace zelto::sync_docs::engine::status {

namespace status_local {

constexpr std::string_view kTarget = "zelto_sync_docs::engine::status";
// Serves both as the name of the tracing span and as the task name in collection_scan.
constexpr std::string_view kScanTask = "sync_status_scan";
// Room in the exchange between the scan task and its reader; a slow reader makes the task wait
// instead of letting documents pile up in memory.
constexpr std::size_t kScanSlots = 256;
// No listing holds more sessions than this; a stream past it is cut short.
constexpr std::uint64_t kMaxListed = std::uint64_t{1} << 32;

// The range check is done on the unsigned value, before the cast: 9223372036854775807 is kept,
// while 9223372036854775808 gives -1 instead of wrapping to a negative number. An absent value
// gives the same -1, so a reader cannot tell the two cases apart.
types::Value signed_or_minus_one(const std::optional<std::uint64_t>& v) {
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return types::Value::i64(-1);
  return types::Value::i64(static_cast<std::int64_t>(*v));
}

using DocumentSender = zql::datasource::DocumentSender;

// Ends the stream however the task ends, also when it is aborted.
struct CloseOnExit {
  DocumentSender& sender;
  ~CloseOnExit() { sender.close(); }
};

runtime::Task<void> scan_sessions(std::shared_ptr<const storage::SessionStorageRepo> repo,
                                  std::unique_ptr<DocumentSender> sender) {
  // Refers to the object owned by the `sender` parameter. Coroutine parameters are destroyed after
  // the body's locals, so the sender still exists when this closes it.
  CloseOnExit close{*sender};
  auto stream = repo->session_stream();
  for (std::uint64_t listed = 0; listed < kMaxListed; ++listed) {
    auto item = co_await stream.next();
    if (!item) co_return;
    // One unreadable session does not end the scan: it is logged at debug level and left out, and
    // the listing goes on with the next one.
    if (!item->status) {
      ZLOG_DEBUG(kTarget, "failed to get session status info", logging::field("error", item->status.error().chain_text()),
                 logging::field("remote.peer_id", types::FullPeerId{item->remote}.to_string()));
      continue;
    }
    // A named document: g++ 12 may destroy a temporary argument of an awaited call twice.
    types::Value document = derive_session_status_doc(item->remote, *item->status);
    if (!co_await zql::datasource::send_document(*sender, std::move(document))) co_return;
  }
}

// The receiving end of a scan, owning the scan's task: dropping it aborts the task, so no scan
// outlives the request that reads it.
class ScopedScanReceiver final : public zql::access::ScanReceiver {
 public:
  using Inner = zql::access::ScanReceiverPtr;
  // `task` must be the one that sends into `inner`'s exchange, since dropping this object aborts
  // it.
  ScopedScanReceiver(Inner inner, utils::KronTaskHandle<void> task)
      : inner_(std::move(inner)), task_(std::move(task)) {}
  // The task first, then the channel it sends into.
  ~ScopedScanReceiver() override { task_.abort(); }

  // The calls below go straight to the inner receiver; this class adds only the task's lifetime.
  runtime::Task<zql::exchange::ReceiveResult<zql::value::ScanItem, zql::errors::Error>> receive() override {
    return inner_->receive();
  }
  bool is_closed() const override { return inner_->is_closed(); }
  void stop() override { inner_->stop(); }
  bool is_stopped() const override { return inner_->is_stopped(); }
  std::unique_ptr<zql::exchange::Controller> controller() const override { return inner_->controller(); }
  std::size_t yields() const override { return inner_->yields(); }
  void reset() override { inner_->reset(); }
  bool is_reset() const override { return inner_->is_reset(); }
  runtime::Task<zql::exchange::ReceiveManyResult<zql::errors::Error>> receive_many(std::vector<zql::value::ScanItem>& out,
                                                                                   std::size_t max) override {
    return inner_->receive_many(out, max);
  }

 private:
  Inner inner_;
  // Declared after `inner_`, so the handle is also destroyed before the receiver.
  utils::KronTaskHandle<void> task_;
};

}  // namespace status_local
using namespace status_local;

types::Value derive_session_status_doc(const types::PeerId& remote, const storage::SessionStatusInfo& info) {
  types::Value::Object doc;
  doc.insert_or_assign(std::string("_id"), types::Value::string(types::FullPeerId{remote}.to_string()));
  // Tests whether the flag is known, not whether it is true: a known false still writes the field,
  // and only an unknown flag leaves it out.
  if (info.remote_is_wildcard) doc.insert_or_assign(std::string("is_zelto_server"), types::Value(*info.remote_is_wildcard));
  types::Value::Object documents;
  documents.insert_or_assign(std::string("sync_session_status"),
                             types::Value::string(std::string(storage::sync_session_status_text(info.sync_session_status))));
  documents.insert_or_assign(std::string("synced_up_to_local_commit_id"), signed_or_minus_one(info.synced_up_to_local_commit_id));
  documents.insert_or_assign(std::string("last_update_received_time"), signed_or_minus_one(info.last_update_received_time));
  doc.insert_or_assign(std::string("documents"), types::Value::object(std::move(documents)));
  return types::Value::object(std::move(doc));
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> DocSyncStatusCollectionAccess::collection_scan(
    const zql::access::ScanDescriptor&) {
  // The engine's operators use the default heartbeat; this producer only ever parks for room.
  auto ends = zql::exchange::make_async_exchange<zql::value::ScanItem, zql::errors::Error>(kScanSlots, SIZE_MAX);
  // The sender is closed before the receiver is handed out, so the reader sees an empty stream
  // that has ended rather than waiting for a task that was not started.
  if (!repo_) {
    ends.sender->close();
    co_return std::move(ends.receiver);
  }
  utils::TaskSpan span{logging::Span(logging::Level::Debug, kScanTask), kScanTask};
  std::unique_ptr<DocumentSender> sender = std::move(ends.sender);
  // The task gets its own shared pointer to the repository, so a running scan does not depend on
  // this access object staying alive.
  auto task = utils::TaskExecutor::current().spawn_scoped(std::move(span), scan_sessions(repo_, std::move(sender)));
  co_return std::make_unique<ScopedScanReceiver>(std::move(ends.receiver), std::move(task));
}

runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> DocSyncStatusCollectionAccess::get_by_id(
    std::vector<types::Value> ids) {
  // The planner answers "_id = ..." with a lookup: the documents are found by listing them, so
  // that such a filter finds what a scan shows.
  std::vector<types::Value> found;
  if (!repo_ || ids.empty()) co_return zql::datasource::scan_items(std::move(found));
  // One slot per asked id keeps the asked order whatever order the sessions are listed in. Asked
  // for B, X, A with A and B listed: slot 2 is filled first, then slot 0, slot 1 stays empty, and
  // the result is B, A.
  std::vector<std::optional<types::Value>> by_asked(ids.size());
  auto stream = repo_->session_stream();
  for (std::uint64_t listed = 0; listed < kMaxListed; ++listed) {
    auto item = co_await stream.next();
    if (!item) break;
    // Skipped as in a scan, but without a log entry, so the id counts as not found.
    if (!item->status) continue;
    const types::Value id = types::Value::string(types::FullPeerId{item->remote}.to_string());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!by_asked[i] && ids[i] == id) by_asked[i] = derive_session_status_doc(item->remote, *item->status);
    }
  }
  for (auto& doc : by_asked) {
    if (doc) found.push_back(std::move(*doc));
  }
  co_return zql::datasource::scan_items(std::move(found));
}

runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> DocSyncStatusCollectionAccess::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  if (!repo_) co_return std::uint64_t{0};
  auto stream = repo_->session_stream();
  std::uint64_t count = 0;
  while (count < kMaxListed) {
    // Counts the item without looking at its status: three sessions, one of them unreadable, count
    // as 3 while a scan shows 2 documents.
    if (!co_await stream.next()) break;
    ++count;
  }
  co_return count;
}

std::shared_ptr<zql::access::CollectionAccess> DocSyncSystemCollections::access(std::string_view name) const {
  if (name != kCollectionName) return nullptr;
  // The access object holds a strong pointer, so it keeps the repository alive while it exists.
  // When the repository is already gone, lock() gives null and the collection is still found, but
  // empty.
  return std::make_shared<DocSyncStatusCollectionAccess>(repo_.lock());
}

}  // namespace zelto::sync_docs::engine::status
