#include "sync_docs/update/create/subscribed_summaries.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "store/doc_id_filter.h"
#include "store/subscription/engine.h"
#include "sync_docs/cause/dyn.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/metadata/database/cache_types.h"
#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/metadata/records/tiers.h"
#include "sync_docs/record/record.h"
#include "sync_docs/update/create/id_sub_records.h"

namespace zelto::sync_docs::update {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::create::subscribed_summaries";

using store::doc_id_filter::DocIdFilter;
using store::subscription::types::StoreQuerySet;
using SummaryRequestFilter = metadata::SummaryRequestFilter;

double seconds(time::Duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::string_view kMethod = "send_subscribed_summaries";

// How many scanned documents have their stored summaries and id-subscription words read together.
constexpr std::size_t kSubscribedSummaryWindow = 128;

namespace dm = diagnostics::sync_metrics;

void record_subscription_stream(const dm::MetricsHistogram& histogram, double seconds) {
  histogram.with_labels({dm::Label("stream_type", "subscription")}).record(seconds);
}

store_backend::OwnedPath summary_request_path(std::string_view collection, const types::DocumentId& id) {
  auto doc = id.bytes();
  return store_backend::OwnedPath{store_backend::Bytes{static_cast<std::uint8_t>(metadata::paths::kSummaryRequests)},
                                  store_backend::Bytes(collection.begin(), collection.end()),
                                  store_backend::Bytes(doc.begin(), doc.end())};
}

// The transaction's cached summary-request filter: null when not cached; an empty optional when
// cached with no request pending.
const SummaryRequestFilter* cached_request_filter(metadata::Transaction& txn) {
  const auto& v = txn.cache().summary_request_filter.get();
  return v ? v.get() : nullptr;
}

bool filter_empty(const SummaryRequestFilter& f) { return !f.has_value() || f->is_empty(); }

// Whether the remote may have asked for the document's summary: false where the cached filter
// rules it out, so that most documents of a scan await no read or deletion of a request.
bool request_may_be_pending(metadata::Transaction& txn, std::string_view collection, const types::DocumentId& id) {
  const auto* f = cached_request_filter(txn);
  return !f || (f->has_value() && (*f)->contains(collection, id.bytes()));
}

// Whether the remote asked for the document's summary. The cached filter answers "no" without a
// read; a hit (possibly false) is confirmed by the stored request.
runtime::Task<error::Result<bool>> summary_requested(metadata::Transaction& txn, std::string_view collection,
                                                     const types::DocumentId& id) {
  if (const auto* f = cached_request_filter(txn); f && (filter_empty(*f) || !(*f)->contains(collection, id.bytes())))
    co_return false;
  const auto& meta = txn.documents_meta();
  if (!meta) co_return false;
  auto path = summary_request_path(collection, id);
  auto stored = co_await meta->get_raw(txn.backend(), store_backend::Path(path));
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  co_return stored->has_value();
}

// The remote's request for the document, if any, is answered by this update.
runtime::Task<error::Result<void>> consume_summary_request(metadata::Transaction& txn, std::string_view collection,
                                                           const types::DocumentId& id) {
  const auto* f = cached_request_filter(txn);
  if (f && !(f->has_value() && (*f)->contains(collection, id.bytes()))) co_return error::Result<void>();
  auto path = summary_request_path(collection, id);
  auto deleted = co_await txn.documents_meta_mut().del_single(txn.write_backend(), store_backend::Path(path));
  if (!deleted) co_return std::unexpected(error::Error::from(std::move(deleted.error())));
  f = cached_request_filter(txn);
  if (*deleted && f && !filter_empty(*f)) {
    if (auto* mine = txn.cache().summary_request_filter.claim_mut(); mine && mine->has_value())
      (*mine)->remove(collection, id.bytes());
  }
  co_return error::Result<void>();
}

// The invalidated ids as keys appended to the scan, each once.
std::vector<store::sync_store::DocumentKey> appended_keys(std::vector<metadata::InvalidatedId> ids) {
  std::set<std::pair<std::string, types::DocumentId>> seen;
  std::vector<store::sync_store::DocumentKey> out;
  for (auto& id : ids) {
    if (!seen.emplace(id.collection, id.doc_id).second) continue;
    out.push_back({std::make_shared<const std::string>(std::move(id.collection)), std::move(id.doc_id)});
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> subscribed_scan_start(const metadata::ScanMarker& marker) noexcept {
  auto mark = marker.summaries_mark();
  if (!mark) return std::nullopt;
  return *mark == UINT64_MAX ? *mark : *mark + 1;
}

runtime::Task<error::Result<std::optional<PerformedScans>>> send_subscribed_summaries_and_id_subs(
    time::Instant start, ScanFlavor flavor, WriteHookContext tx, const metadata::ScanMarker& scan_marker,
    const lume_peer_store::sync::SyncStoreInterface& store, lume_peer_store::transaction::ReadTransaction& store_txn,
    std::span<const std::string_view> collections, const StoreQuerySet& local, const StoreQuerySet* remote, std::span<const std::string_view> excluded,
    const auth::PermissionsCheck& remote_permission, std::uint32_t id_sub_window) {
  using Out = error::Result<std::optional<PerformedScans>>;
  metadata::Transaction& txn = tx.txn;

  auto invalidated = co_await metadata::get_invalidated_ids(txn);
  if (!invalidated) co_return std::unexpected(error::Error::from(std::move(invalidated.error())));

  const auto from = subscribed_scan_start(scan_marker);
  ZLOG_TRACE(kTarget, "subscribed summaries scan", logging::field("from_optimization_is_valid", from.has_value()));

  auto request_filter = co_await metadata::get_summary_request_filter(txn);
  if (!request_filter) co_return std::unexpected(to_error(std::move(request_filter.error())));

  auto id_filters = co_await metadata::get_id_sub_filters(txn);
  if (!id_filters) co_return std::unexpected(to_error(std::move(id_filters.error())));
  // Held for the scan: the evaluator reads the filters it is lent.
  std::shared_ptr<const metadata::DocIdFilters> filters = std::move(*id_filters);

  // A flavor that only removes id subscriptions scans only when there is one to remove.
  bool any_id_sub = false;
  if (writes_id_sub_removals(flavor)) {
    auto found = co_await any_local_id_sub(txn, collections);
    if (!found) co_return std::unexpected(std::move(found.error()));
    any_id_sub = *found;
  }
  if (!any_id_sub && !writes_id_sub_additions(flavor)) co_return Out(std::nullopt);

  const bool everything = local.everything() != nullptr;
  const auto nothing = StoreQuerySet::new_nothing();
  store::sync_store::SubscriptionScanInputs inputs;
  inputs.start = store::subscription::scan::SubscriptionScanStart(from);
  inputs.subscriptions.emplace_back(kDefaultIdSubPriority, &local);
  // The store's evaluator marks documents by the remote's everything set only. When the local
  // peer subscribes to everything, every document is wanted here whatever the remote subscribes
  // to (its bits are not read), so the local set stands in for the remote's.
  inputs.additional = everything ? &local : (remote ? remote : &nothing);
  inputs.excluded.assign(excluded.begin(), excluded.end());
  // A scan from a commit meets only changed documents, and a document held by id that did not
  // change keeps its id subscription: it is not read again.
  inputs.appended = appended_keys(std::move(*invalidated));
  store::sync_store::IdSubscriptionInput ids;
  for (auto tier : metadata::kTiers) ids.filters.emplace_back(tier, &filters->tier(metadata::Party::Local, tier));
  ids.extra_filter = &filters->tier(metadata::Party::Remote, kDefaultIdSubPriority);
  inputs.id_subscriptions = std::move(ids);

  auto scan = co_await store.query_subscriptions(store_txn, std::move(inputs));
  if (!scan) co_return std::unexpected(error::Error::from(std::move(scan.error())));

  const auto t1 = time::Instant::now();
  ZLOG_TRACE(kTarget, "subscription stream ready", logging::field("elapsed", seconds(t1 - start)));
  record_subscription_stream(dm::STREAM_READY_DURATION, seconds(t1 - start));

  const std::uint64_t expected = scan_marker.min_expected_commit_id();
  if (scan->commit_id < expected) {
    std::string message = "Document database and metadata are out of sync, expected commit_id >= " +
                          std::to_string(expected) + ", got " + std::to_string(scan->commit_id);
    ZLOG_ERROR(kTarget, message);
    co_return std::unexpected(error::Error(error::ResetRequired::transactional_inconsistency(error::dyn_error(message))));
  }
  const std::uint64_t scanned_to = scan->commit_id;

  const auto processed = dm::creation_documents_processed(kMethod);
  const auto summary_count = dm::creation_summary_count(kMethod);
  store::subscription::engine::QuerySubscriptionsStream stream(std::move(scan->evaluator), std::move(scan->stream));
  // The documents are taken a window at a time, and the window's stored summaries and
  // id-subscription words read with one read each instead of one a document: the records written
  // below change neither. A failed item of the scan ends it after the documents before it.
  std::vector<store::subscription::engine::QuerySubscriptionsStream::Item> window;
  std::vector<metadata::DocKey> window_keys;
  std::vector<std::optional<metadata::IdSubs>> window_words;
  std::optional<store::error::Error> failed;
  bool ended = false;
  // Bounded by the store: the scan yields each document once and then ends.
  while (!ended && !failed) {
    window.clear();
    while (window.size() < kSubscribedSummaryWindow) {
      auto next = co_await stream.next();
      if (!next) {
        ended = true;
        break;
      }
      processed.increment(1);
      if (!*next) {
        failed.emplace(std::move(next->error()));
        break;
      }
      window.push_back(std::move(**next));
    }
    if (window.empty()) break;
    window_keys.clear();
    for (const auto& item : window) window_keys.emplace_back(*item.collection, item.document.id());
    auto window_summaries = co_await metadata::get_summaries(txn, window_keys);
    if (!window_summaries) co_return std::unexpected(error::Error::from(std::move(window_summaries.error())));
    window_words.assign(window.size(), std::nullopt);
    if (!everything && txn.documents_meta()) {
      std::vector<metadata::DocKeyRef> asked;
      std::vector<std::size_t> asked_at;
      for (std::size_t pos = 0; pos < window.size(); ++pos) {
        const auto& item = window[pos];
        if ((item.match_bits & scan_match::kLocalIdSubFilterHit) == 0) continue;
        if (!remote_permission.read_allowed(*item.collection, item.document.id().view())) continue;
        asked.push_back(metadata::DocKeyRef{*item.collection, item.document.id().bytes()});
        asked_at.push_back(pos);
      }
      if (!asked.empty()) {
        auto words = co_await metadata::get_id_sub_words(txn.backend(), *txn.documents_meta(), asked);
        if (!words) co_return std::unexpected(error::Error::from(std::move(words.error())));
        for (std::size_t i = 0; i < asked_at.size(); ++i) window_words[asked_at[i]] = (*words)[i];
      }
    }
    for (std::size_t pos = 0; pos < window.size(); ++pos) {
      auto& item = window[pos];
      const std::string_view collection = *item.collection;
      const types::DocumentId& id = item.document.id();

      if (!remote_permission.read_allowed(collection, id.view())) continue;

      auto entered = write_id_sub_change_records_known(flavor, tx, local, collection, id, item.match_bits,
                                                       window_words[pos]);
      if (!entered) entered = co_await write_id_sub_change_records(flavor, tx, local, collection, id, item.match_bits);
      if (!*entered) co_return std::unexpected(std::move(entered->error()));

      bool wanted = everything || **entered;
      if (!wanted && request_may_be_pending(txn, collection, id)) {
        auto requested = co_await summary_requested(txn, collection, id);
        if (!requested) co_return std::unexpected(std::move(requested.error()));
        wanted = *requested;
      }
      if (!wanted) continue;

      const auto& acked = (*window_summaries)[pos];
      auto current = item.document.crdt().summary();
      if (!current) co_return std::unexpected(error::Error::unexpected_failure(error::dyn_error(current.error().message())));
      if (*current != acked.l.value_or(crdt::Summary{})) {
        summary_count.increment(1);
        auto w = on_plain_update_tx(record::SummaryRecord{record::CollName(collection), record::DocIdRef::borrowed(id),
                                                          record::Held<crdt::Summary>::borrowed(*current)},
                                    tx);
        if (!w) co_return std::unexpected(std::move(w.error()));
      }
      if (request_may_be_pending(txn, collection, id)) {
        auto consumed = co_await consume_summary_request(txn, collection, id);
        if (!consumed) co_return std::unexpected(std::move(consumed.error()));
      }
    }
  }
  if (failed) co_return std::unexpected(error::Error::from(std::move(*failed)));

  if (!from && any_id_sub) {
    auto removed = co_await remove_id_subs_of_vanished_documents(tx, collections, store, store_txn, id_sub_window);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }

  const auto elapsed = seconds(t1.elapsed());
  ZLOG_TRACE(kTarget, "subscription stream processed", logging::field("elapsed", elapsed));
  record_subscription_stream(dm::STREAM_PROCESSING_DURATION, elapsed);
  co_return Out(PerformedScans::for_flavor(flavor, CommitRange{from.value_or(0), scanned_to}));
}

}  // namespace zelto::sync_docs::update
