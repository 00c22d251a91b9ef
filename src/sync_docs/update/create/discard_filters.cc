#include "sync_docs/update/create/discard_filters.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/discard_filter/merge_stream.h"
#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/records/record_keys.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/protocol/gates.h"
#include "sync_docs/update/record_protocol/hooks.h"

namespace zelto::sync_docs::update {
namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::create::discard_filters";

using discard_filter::DocKey;
using logging::field;

// The (collection, document id) keys of one per-document metadata folder, in key order. The
// stream ends at the first failure, which it leaves in `error` for the caller to report: a key
// that is not a UTF-8 name and a valid document id was never written by this system and reads
// as corrupt metadata.
class FolderKeys {
 public:
  FolderKeys(store_backend::FolderStream<metadata::RawValue> stream, std::shared_ptr<std::optional<metadata::MetadataError>> error,
             char letter)
      : stream_(std::make_unique<store_backend::FolderStream<metadata::RawValue>>(std::move(stream))),
        error_(std::move(error)),
        letter_(letter) {}

  runtime::Task<std::optional<DocKey>> next() {
    if (*error_) co_return std::nullopt;
    auto item = co_await stream_->next();
    if (!item) co_return std::nullopt;
    if (!*item) {
      *error_ = std::move(item->error());
      co_return std::nullopt;
    }
    const auto& path = (*item)->path;
    if (path.size() != 2 || !metadata::is_utf8(path[0]) || !metadata::document_id_of_segment(path[1])) {
      *error_ = metadata::corrupt(fmt::format("a stored key of folder '{}' is not a collection and a document id", letter_));
      co_return std::nullopt;
    }
    co_return DocKey{std::string(metadata::as_text(path[0])), std::vector<std::uint8_t>(path[1].begin(), path[1].end())};
  }

 private:
  // Owned through a pointer: the merge moves its sources, the stream's buffer stays put.
  std::unique_ptr<store_backend::FolderStream<metadata::RawValue>> stream_;
  std::shared_ptr<std::optional<metadata::MetadataError>> error_;
  char letter_;
};

// The keys of `batch` that are evicted: those the store does not return, and those whose current
// summary does not descend the acknowledged local summary. A key without an acknowledged local
// summary is not evicted as far as the remote is concerned: it holds nothing of ours to forget.
runtime::Task<error::Result<std::vector<DocKey>>> evicted_of_batch(
    std::map<DocKey, std::shared_ptr<const std::string>>& batch,
    const lume_peer_store::sync::SyncStoreInterface& store, lume_peer_store::transaction::ReadTransaction& store_txn,
    metadata::Transaction& txn) {
  std::vector<store::sync_store::DocumentKey> keys;
  keys.reserve(batch.size());
  for (const auto& [key, collection] : batch) {
    keys.push_back({collection, types::DocumentId::from_tlv_unchecked(key.id_bytes())});
  }
  auto summaries = co_await store.query_summaries_by_id(store_txn, std::move(keys));
  if (!summaries) co_return std::unexpected(error::Error::from(std::move(summaries.error())));
  while (auto item = co_await summaries->stream->next()) {
    if (!*item) co_return std::unexpected(error::Error::from(std::move(item->error())));
    const auto& [doc, current] = **item;
    DocKey key{*doc.collection, std::vector<std::uint8_t>(doc.id.bytes().begin(), doc.id.bytes().end())};
    auto it = batch.find(key);
    if (it == batch.end()) continue;
    auto stored = co_await metadata::get_summary(txn, *doc.collection, doc.id);
    if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
    if (!stored->l || current.descends(*stored->l)) {
      batch.erase(it);
      continue;
    }
    ZLOG_DEBUG(kTarget, "summary in document does not descend acked local summary", logging::redacted("key", key));
  }
  std::vector<DocKey> evicted;
  evicted.reserve(batch.size());
  for (auto& [key, collection] : batch) evicted.push_back(key);
  batch.clear();
  co_return evicted;
}

discard_filter::MetadataDiscardFilter with_every_flag(discard_filter::Scope scope) {
  return discard_filter::MetadataDiscardFilter{
      std::move(scope), discard_filter::MetadataDiscardFlags{true, true, true}};
}

bool every_flag(const discard_filter::MetadataDiscardFlags& f) {
  return f.receiver_discards_remote_summaries && f.receiver_discards_remote_id_subs &&
         f.sender_discards_remote_summaries;
}

// Writes the record through its writing hook and counts it in `written`.
runtime::Task<error::Result<void>> write_discard_record(record::RecordWriter& writer,
                                                        discard_filter::MetadataDiscardFilter filter,
                                                        protocol::ProtocolVersion version, metadata::Transaction& txn,
                                                        DiscardFiltersWritten& written) {
  // Named, not temporaries of the awaited call: g++ 12 may destroy such temporaries twice.
  record::Record rec(record::DiscardDocMetadataRecord{std::move(filter)});
  WriteHookContext ctx{writer, txn, version, std::nullopt};
  auto report = co_await on_update_tx(std::move(rec), ctx);
  if (!report) co_return std::unexpected(std::move(report.error()));
  ++written.records;
  written.can_be_nacked = written.can_be_nacked && *report != NackReport::NotNackable;
  co_return error::Result<void>{};
}

}  // namespace

runtime::Task<error::Result<std::optional<discard_filter::DocFilter>>> create_from_evicted_documents(
    const discard_filter::DocFilter* existing, const EvictionFilterPolicy& policy,
    const lume_peer_store::sync::SyncStoreInterface& store, lume_peer_store::transaction::ReadTransaction& store_txn,
    const metadata::SessionMetadata& session, metadata::Transaction& txn) {
  auto error = std::make_shared<std::optional<metadata::MetadataError>>();
  FolderKeys summaries(co_await session.stream_values_under_key(txn, metadata::paths::kSummaries), error,
                       metadata::paths::kSummaries);
  FolderKeys id_subs(co_await session.stream_values_under_key(txn, metadata::paths::kIdSubscriptions), error,
                     metadata::paths::kIdSubscriptions);
  discard_filter::MergeStream<FolderKeys, FolderKeys, DocKey, DocKey> keys(
      std::move(summaries), [](DocKey k) { return k; }, std::move(id_subs),
      [](DocKey k) -> std::optional<DocKey> { return k; });

  // A zero from the parameter would never fill a batch; one id per query still makes progress.
  const std::uint64_t per_query = std::max<std::uint64_t>(policy.ids_per_query, 1);
  std::optional<discard_filter::DocFilter> filter;
  // Ordered, so that a document with both a summary and an id subscription is asked about once;
  // the shared name is what the store's keys carry.
  std::map<DocKey, std::shared_ptr<const std::string>> batch;
  std::shared_ptr<const std::string> last_collection;
  std::optional<DocKey> last_key;

  auto check_batch = [&]() -> runtime::Task<error::Result<void>> {
    auto evicted = co_await evicted_of_batch(batch, store, store_txn, txn);
    if (!evicted) co_return std::unexpected(std::move(evicted.error()));
    if (evicted->empty()) co_return error::Result<void>{};
    if (!filter) {
      filter.emplace(std::max<std::uint64_t>(evicted->size(), policy.min_capacity), policy.false_positive_probability);
    }
    for (const auto& key : *evicted) {
      ZLOG_TRACE(kTarget, "document was evicted", logging::schema_name("coll", key.collection),
                 logging::redacted("doc_id", key));
      filter->insert(key.collection, key.id_bytes());
    }
    co_return error::Result<void>{};
  };

  for (;;) {
    auto key = co_await keys.next();
    if (*error) co_return std::unexpected(error::Error::from(std::move(**error)));
    if (!key) break;
    if (existing && existing->may_contain(key->collection, key->id_bytes())) {
      ZLOG_TRACE(kTarget, "document matched existing eviction filter", logging::schema_name("coll", key->collection),
                 logging::redacted("doc_id", *key));
      continue;
    }
    // Both folders can name a document; the merge hands the two keys over one after the other,
    // and a batch that filled between them must not ask the store about it again.
    if (last_key && *last_key == *key) continue;
    last_key = *key;
    if (!last_collection || *last_collection != key->collection) {
      last_collection = std::make_shared<const std::string>(key->collection);
    }
    batch.emplace(std::move(*key), last_collection);
    if (batch.size() >= per_query) {
      auto checked = co_await check_batch();
      if (!checked) co_return std::unexpected(std::move(checked.error()));
    }
  }
  if (!batch.empty()) {
    auto checked = co_await check_batch();
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  co_return filter;
}

runtime::Task<error::Result<DiscardFiltersWritten>> send_discard_filters(
    record::RecordWriter& writer, DiscardFilterInputs inputs, const lume_peer_store::sync::SyncStoreInterface& store,
    lume_peer_store::transaction::ReadTransaction& store_txn, const metadata::SessionMetadata& session,
    metadata::Transaction& txn) {
  DiscardFiltersWritten written;
  if (!protocol::gates::kSessionSyncDiscardFilters.allows(inputs.version)) co_return written;

  const bool epoch_changed = inputs.epoch_part == subscription::ItemChangeAnalysis::Updated;
  std::optional<discard_filter::MetadataDiscardFilter> pending;
  bool build = epoch_changed;
  if (inputs.offline_cleanup) {
    pending = std::move(inputs.offline_cleanup->pending_filter);
    if (inputs.offline_cleanup->current_as_of_epoch == inputs.current_epoch) build = false;
  }
  if (pending) {
    auto stored = co_await metadata::set_offline_cleanup_meta(
        txn, metadata::OfflineCleanupMeta{std::nullopt, inputs.current_epoch});
    if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  }

  auto write = [&](discard_filter::MetadataDiscardFilter& filter) {
    return write_discard_record(writer, std::move(filter), inputs.version, txn, written);
  };

  if (build) {
    std::optional<discard_filter::MetadataDiscardFilter> consumed;
    if (pending && every_flag(pending->flags)) {
      consumed = std::move(pending);
      pending.reset();
    }
    std::optional<discard_filter::MetadataDiscardFilter> record;
    // Set when the new filter left out documents because the consumed one already covers them;
    // the consumed filter must then travel too, or the remote would keep what it names.
    bool send_consumed_too = false;
    if ((consumed && consumed->scope.is_everything()) || !inputs.policy) {
      record = with_every_flag(discard_filter::Everything{});
    } else {
      auto evicted = co_await create_from_evicted_documents(consumed ? consumed->scope.filter() : nullptr,
                                                            *inputs.policy, store, store_txn, session, txn);
      if (!evicted) co_return std::unexpected(std::move(evicted.error()));
      if (*evicted) {
        record = with_every_flag(std::move(**evicted));
        send_consumed_too = consumed.has_value();
      } else {
        record = std::move(consumed);
      }
    }
    if (record) {
      auto done = co_await write(*record);
      if (!done) co_return std::unexpected(std::move(done.error()));
    }
    if (send_consumed_too) {
      auto done = co_await write(*consumed);
      if (!done) co_return std::unexpected(std::move(done.error()));
    }
  }
  if (pending) {
    auto done = co_await write(*pending);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return written;
}

}  // namespace zelto::sync_docs::update
