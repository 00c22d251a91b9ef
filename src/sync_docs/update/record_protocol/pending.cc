/*
 * Keeps the document summaries that an update touches in memory, so that a later record for the
 * same document builds on what an earlier one queued. A lookup tries the queued entries first,
 * then the values read ahead, and only current_summaries goes on to the transaction. take hands
 * the queued entries out and copies them over matching read-ahead values, so lookups stay current
 * once the queue is empty.
 */
#include "logging/log.h"
#include "sync_docs/update/record_protocol/common.h"
#include "sync_docs/update/record_protocol/hooks.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::sync_docs::update {

// The pointer leads into entries_ or stored_. A later put or take can move or replace what it
// points to, so use it up before either.
const metadata::Summaries* PendingSummaries::find(std::string_view collection, const types::DocumentId& id) const {
  const metadata::DocKeyRef key{collection, id.bytes()};
  if (auto it = index_.find(key); it != index_.end()) return &entries_[it->second].summaries;
  return find_stored(key);
}

void PendingSummaries::remember_stored(metadata::DocKey key, metadata::Summaries summaries) {
  stored_.insert_or_assign(std::move(key), std::move(summaries));
}

const metadata::Summaries* PendingSummaries::find_stored(const metadata::DocKeyRef& key) const {
  auto it = stored_.find(key);
  return it == stored_.end() ? nullptr : &it->second;
}

void PendingSummaries::put(std::string collection, types::DocumentId id, metadata::Summaries summaries) {
  // A second put for a document overwrites its entry in place, which keeps one entry per document
  // and leaves the positions in index_ valid.
  if (auto it = index_.find(metadata::DocKeyRef{collection, id.bytes()}); it != index_.end()) {
    entries_[it->second].summaries = std::move(summaries);
    return;
  }
  // Must precede the push_back: size() is the position the new entry is about to get, and
  // collection and id are moved away below.
  index_.emplace(metadata::DocKey{collection, id}, entries_.size());
  entries_.push_back(metadata::SummariesEntry{std::move(collection), std::move(id), std::move(summaries)});
}

std::vector<metadata::SummariesEntry> PendingSummaries::take() {
  index_.clear();
  // With index_ cleared, find falls back to stored_, which would still give the value from before
  // this batch. Keys that stored_ and expected_ don't hold are not added.
  if (!stored_.empty() || !expected_.empty()) {
    for (const auto& e : entries_) {
      const metadata::DocKeyRef key{e.collection, e.doc_id.bytes()};
      if (auto it = stored_.find(key); it != stored_.end()) it->second = e.summaries;
      if (auto it = expected_.find(key); it != expected_.end()) it->second = e.summaries;
    }
  }
  return std::exchange(entries_, {});
}

void PendingSummaries::expect_stored(std::span<const metadata::DocKey> keys) {
  expected_.clear();
  // Empty means that no take has handed out this document since the read was announced.
  for (const auto& key : keys) expected_.emplace(key, std::nullopt);
}

void PendingSummaries::remember_expected(std::vector<metadata::DocKey> keys, std::vector<metadata::Summaries> read) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto taken = expected_.find(keys[i]);
    // A value taken after expect_stored is newer than the one read. If the read brought S1 and
    // take handed out S2 meanwhile, stored_ gets S2.
    if (taken != expected_.end() && taken->second) read[i] = *taken->second;
    stored_.insert_or_assign(std::move(keys[i]), std::move(read[i]));
  }
  expected_.clear();
}

runtime::Task<error::Result<void>> read_ahead_stored(metadata::Transaction& txn, PendingSummaries& pending,
                                                     std::vector<metadata::DocKey> keys) {
  if (keys.empty()) co_return error::Result<void>();
  auto stored = co_await metadata::get_summaries(txn, keys);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  // Results are matched to keys by position, so both must keep the same order.
  for (std::size_t i = 0; i < keys.size(); ++i) pending.remember_stored(std::move(keys[i]), std::move((*stored)[i]));
  co_return error::Result<void>();
}

runtime::Task<error::Result<metadata::Summaries>> current_summaries(metadata::Transaction& txn,
                                                                    const PendingSummaries& pending,
                                                                    std::string_view collection,
                                                                    const types::DocumentId& id) {
  // Returns a copy, so the caller may hold it across later puts.
  if (const auto* queued = pending.find(collection, id)) co_return *queued;
  auto stored = co_await metadata::get_summary(txn, collection, id);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  co_return std::move(*stored);
}

void on_integrate_to_store(const record::PropagationTraceRecord& trace) {
  ZLOG_INFO(record_protocol_detail::kRecordProtocolTarget, "received a propagation trace",
            logging::schema_name("trace", zql_parser::without_literals(trace.info.debug())));
}

}  // namespace zelto::sync_docs::update
