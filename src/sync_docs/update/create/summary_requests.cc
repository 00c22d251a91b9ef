/*
 * Fills an update with the two record kinds by which peers catch up on summaries: requests for
 * summaries this peer lacks, and answers to the requests it has stored. The first coroutine scans
 * the store for documents the remote subscriptions match; the second starts from the requests held
 * in the metadata transaction and looks their documents up by id. Both hand each record to one
 * shared helper, which runs the writing hook against the caller's writer and transaction. The
 * first error ends either coroutine, leaving earlier records in the writer, and neither finalizes
 * it.
 */
#include "sync_docs/update/create/summary_requests.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/record/record.h"
#include "sync_docs/update/record_protocol/hooks.h"

namespace zelto::sync_docs::update {
namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::create::summary_requests";

using logging::field;

// Fractional seconds, so 1500 ms gives 1.5 and nothing is cut to whole units before it reaches a
// histogram.
double seconds_since(time::Instant start) {
  return std::chrono::duration<double>(start.elapsed()).count();
}

// Fixed at six decimals for the trace logs: 1.5 seconds reads "1.500000s".
std::string elapsed_text(time::Instant start) { return fmt::format("{:.6f}s", seconds_since(start)); }

// Callers pass the same setup_done for the ready and the processing histogram, so a processing
// time includes the ready time: ready after 0.2 s and done after 0.9 s records 0.2 and 0.9, not
// 0.7.
void record_stream(const zelto::metrics::MetricsHistogram& histogram, std::string_view stream_type,
                   time::Instant setup_done) {
  histogram.with_labels({zelto::metrics::Label("stream_type", stream_type)}).record(seconds_since(setup_done));
}

// The records go out through their writing hooks.
runtime::Task<error::Result<void>> write_record(record::RecordWriter& writer, record::Record record,
                                                metadata::Transaction& txn, protocol::ProtocolVersion version) {
  // The context holds no acknowledged local epoch. It lives in this coroutine's frame, so it
  // outlasts the awaited hook that uses it; of the hook's report only a failure is passed on.
  WriteHookContext ctx{writer, txn, version, std::nullopt};
  auto report = co_await on_update_tx(std::move(record), ctx);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return error::Result<void>{};
}

}  // namespace

runtime::Task<error::Result<void>> send_summary_requests(
    record::RecordWriter& writer, const lume_peer_store::sync::SyncStoreInterface& store,
    lume_peer_store::transaction::ReadTransaction& store_txn, const metadata::ScanMarker& scan_marker,
    const compiler::StoreQuerySet& remote_subscriptions, std::span<const std::string_view> excluded_collections,
    const auth::CompiledPermission& remote_permission, const metadata::SessionMetadata& session,
    metadata::Transaction& txn, time::Instant setup_done, protocol::ProtocolVersion version) {
  // Without a commit to start after, the scan covers the whole log.
  const std::optional<std::uint64_t> from = scan_marker.min_commit_id();
  ZLOG_TRACE(kTarget, "summary request stream start", field("from_optimization_is_valid", from.has_value()));

  namespace subs = store::subscription;
  store::sync_store::SubscriptionScanInputs inputs;
  inputs.start = subs::scan::SubscriptionScanStart(from);
  // No local sets: every match is the remote's.
  inputs.additional = &remote_subscriptions;
  inputs.excluded.assign(excluded_collections.begin(), excluded_collections.end());
  auto scan = co_await store.query_subscriptions(store_txn, std::move(inputs));
  if (!scan) co_return std::unexpected(error::Error::from(std::move(scan.error())));
  subs::engine::QuerySubscriptionsStream stream(std::move(scan->evaluator), std::move(scan->stream));

  ZLOG_TRACE(kTarget, "summary request stream ready", field("elapsed", elapsed_text(setup_done)));
  // Taken before the first document is pulled, so it covers opening the scan and not reading it.
  record_stream(diagnostics::sync_metrics::STREAM_READY_DURATION, "subscription", setup_done);

  const auto processed = diagnostics::sync_metrics::creation_documents_processed("send_summary_requests");
  // The loop condition only detects the end of the stream. A failed item still enters the body,
  // where it ends the whole call.
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(error::Error::from(std::move(item->error())));
    const auto& collection = *(*item)->collection;
    // Both references point into the item, which stays alive for the whole iteration; the request
    // below borrows them across the awaited write.
    const auto& id = (*item)->document.id();
    // Counts scanned documents, not requests: with 10 scanned, 3 unreadable for the remote and 2
    // summaries already held, this adds 10 while 5 requests are written.
    processed.increment(1);
    // Checked before anything is written, so a request never names a document the remote may not
    // read; it also spares the metadata read.
    if (!remote_permission.read_allowed(collection, id.view())) continue;
    auto stored = co_await metadata::get_summary(txn, collection, id);
    if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
    // The request asks for the remote's summary; one already held needs no asking.
    if (stored->r) continue;
    // Named, not a temporary of the awaited call: g++ 12 may destroy such temporaries twice.
    record::Record request(record::SummaryRequestRecord{std::string_view(collection), record::DocIdRef::borrowed(id)});
    auto written = co_await write_record(writer, std::move(request), txn, version);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }

  ZLOG_TRACE(kTarget, "summary request stream processed", field("elapsed", elapsed_text(setup_done)));
  record_stream(diagnostics::sync_metrics::STREAM_PROCESSING_DURATION, "subscription", setup_done);
  co_return error::Result<void>{};
}

runtime::Task<error::Result<void>> send_requested_summaries(record::RecordWriter& writer,
                                                            const lume_peer_store::sync::SyncStoreInterface& store,
                                                            lume_peer_store::transaction::ReadTransaction& store_txn,
                                                            const metadata::SessionMetadata& session,
                                                            metadata::Transaction& txn, time::Instant setup_done, protocol::ProtocolVersion version) {
  auto requests = co_await metadata::get_unsatisfied_summary_requests(txn);
  if (!requests) co_return std::unexpected(error::Error::from(std::move(requests.error())));

  std::vector<store::sync_store::DocumentKey> wanted;
  std::shared_ptr<const std::string> last_collection;
  for (auto& [collection, id] : *requests) {
    auto stored = co_await metadata::get_summary(txn, collection, id);
    if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
    // The remote acknowledged a summary of ours already: it holds what it asked for.
    if (stored->l) continue;
    // Neighbouring requests of one collection share a single string. Order affects only the number
    // of allocations: a, a, b makes two strings, a, b, a makes three.
    if (!last_collection || *last_collection != collection) {
      last_collection = std::make_shared<const std::string>(collection);
    }
    // The id is moved out of the request list, so this has to follow the summary lookup that reads
    // it.
    wanted.push_back({last_collection, std::move(id)});
  }

  // Documents the store no longer has give nothing.
  auto summaries = co_await store.query_summaries_by_id(store_txn, std::move(wanted));
  // An empty list takes the same path: no answers are written, and the stored requests are still
  // cleared below.
  if (!summaries) co_return std::unexpected(error::Error::from(std::move(summaries.error())));
  ZLOG_TRACE(kTarget, "summary stream ready", field("elapsed", elapsed_text(setup_done)));
  record_stream(diagnostics::sync_metrics::STREAM_READY_DURATION, "summary", setup_done);
  const auto summary_count = diagnostics::sync_metrics::creation_summary_count("send_requested_summaries");
  while (auto item = co_await summaries->stream->next()) {
    if (!*item) co_return std::unexpected(error::Error::from(std::move(item->error())));
    // Key and summary are borrowed by the answer, so the item must outlive the awaited write.
    const auto& [key, summary] = **item;
    record::Record answer(record::SummaryRecord{std::string_view(*key.collection), record::DocIdRef::borrowed(key.id),
                                                record::Held<crdt::Summary>::borrowed(summary)});
    auto written = co_await write_record(writer, std::move(answer), txn, version);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Counted only after a successful write.
    summary_count.increment(1);
  }
  ZLOG_TRACE(kTarget, "summary records processed", field("elapsed", elapsed_text(setup_done)));
  record_stream(diagnostics::sync_metrics::STREAM_PROCESSING_DURATION, "summary", setup_done);

  // Comes last because any earlier failure returns first and leaves the requests uncleared. It
  // also drops requests that got no answer: of 5, with 2 already acknowledged and 1 document gone,
  // 2 are answered and all 5 cleared.
  auto cleared = co_await metadata::clear_all_summary_requests(txn);
  if (!cleared) co_return std::unexpected(error::Error::from(std::move(cleared.error())));
  co_return error::Result<void>{};
}

}  // namespace zelto::sync_docs::update
