#include "lume_peer_store/live_query/observer_scans.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "lume_peer_store/live_query/observer_collection.h"

namespace zelto::lume_peer_store::live_query {

namespace {

namespace exchange = ::zelto::zql::exchange;
using ::zelto::zql::access::DiffScanCondition;
using ::zelto::zql::value::ScanItem;

constexpr std::string_view kTarget = "zelto_lume_peer_store::live_query";

ScanItem to_item(store::document::Document doc, const CollectionScanInput& in) {
  // Id and state taken out straight into the part: each move of a CRDT document on the way costs
  // a copy of its holder, and a refresh after a bulk makes a part of every changed document. The
  // two leave different members, so their order does not matter.
  return ScanItem(std::in_place_type<ScanItem::Document>, std::move(doc).into_id(), std::move(doc).into_crdt(),
                  in.scan.def, in.scan.rule);
}

ScanItem to_item(const DocumentEntry& entry, const CollectionScanInput& in) {
  return ScanItem::document(*entry.id, *entry.document, in.scan.def, in.scan.rule);
}

// A filter that fails to evaluate on the document fails the scan, as the full scan's filtered read
// reports it.
std::expected<bool, query::Error> matches(const CollectionScanInput& in, const store::document::Document& doc) {
  if (!in.scan.filter) return true;
  auto m = in.scan.filter->matches(doc.id(), doc.crdt());
  if (!m) return std::unexpected(query::Error::store(store::error::Error::crdt_document(doc.id(), std::move(m.error()))));
  return *m;
}

// A changed document: its new version when it matches, only its id when it leaves (or never was).
struct Change {
  types::DocumentId id;
  std::optional<store::document::Document> upsert;
};

// What reading the changes decided: the changes in id order, or a full scan after all.
using Changes = std::optional<std::vector<Change>>;

runtime::Task<std::expected<Changes, query::Error>> read_changes(const CollectionScanInput& in) {
  auto& txn = *in.transaction;
  auto stream = co_await in.scan.collection.changed_with_tombstones(txn, in.diff_state->commit_id + 1, false);
  if (!stream) co_return std::unexpected(query::Error::store(std::move(stream.error())));
  std::vector<Change> changes;
  std::optional<query::Error> failure;
  bool abandon = false;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      failure = query::Error::store(std::move(item->error()));
      break;
    }
    auto& doc = **item;
    // The result's element hash takes the document's summary next: the pass that tells the
    // deletion reads it as well.
    auto tombstone = doc.crdt().is_tombstone_keeping_summary();
    if (!tombstone) {
      failure = query::Error::store(store::error::Error::crdt_document(doc.id(), std::move(tombstone.error())));
      break;
    }
    bool matching = false;
    if (!*tombstone) {
      auto m = matches(in, doc);
      if (!m) {
        failure = std::move(m.error());
        break;
      }
      matching = *m;
    }
    if (in.condition == DiffScanCondition::WithoutRemoval && !in.diff_state->changes_only) {
      // The plan relies on a result that only grows: a document that leaves it (deleted, or no
      // longer matching) would let one outside the previous result in, so read everything. A
      // scan without a condition of its own leaves the test to the filter above it and cannot
      // tell whether a changed document of the previous result still matches.
      const bool may_leave = *tombstone || ((!matching || !in.scan.filter) && in.diff_state->contains(doc.id()));
      if (may_leave) {
        abandon = true;
        break;
      }
    }
    if (matching) {
      auto id = doc.id();
      changes.push_back(Change{std::move(id), std::move(doc)});
      continue;
    }
    changes.push_back(Change{doc.id(), std::nullopt});
  }
  // The stream reads through the transaction and must end while the transaction is held.
  stream = std::unexpected(store::error::Error::database_message("change scan ended"));
  if (failure) co_return std::unexpected(std::move(*failure));
  if (abandon) co_return Changes{};
  // Changes come in commit order; the merge needs id order, with the latest change of an id kept.
  // The positions are sorted, not the changes: each change then moves once, into its place.
  std::vector<std::size_t> order(changes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&changes](std::size_t a, std::size_t b) {
    return document_id_less(changes[a].id, changes[b].id);
  });
  std::vector<Change> latest;
  latest.reserve(changes.size());
  for (std::size_t i : order) {
    auto& c = changes[i];
    if (!latest.empty() && latest.back().id == c.id) {
      latest.back() = std::move(c);
    } else {
      latest.push_back(std::move(c));
    }
  }
  co_return Changes(std::move(latest));
}

// Items go to the reader in batches, as a full scan sends them: one hand-over a batch rather than
// one an item.
class Batches {
 public:
  explicit Batches(exchange::Sender<ScanItem, ::zelto::zql::errors::Error>& sender) : sender_(sender) {
    batch_.reserve(::zelto::zql::access::kScanBatch);
  }
  // False when the reader left.
  runtime::Task<bool> add(ScanItem item) {
    batch_.push_back(std::move(item));
    if (batch_.size() < ::zelto::zql::access::kScanBatch) co_return true;
    co_return co_await flush();
  }
  runtime::Task<bool> flush() {
    if (batch_.empty()) co_return true;
    auto full = std::exchange(batch_, {});
    batch_.reserve(::zelto::zql::access::kScanBatch);
    co_return co_await sender_.send_batch(std::move(full)) != exchange::SendOutcome::Stopped;
  }

 private:
  exchange::Sender<ScanItem, ::zelto::zql::errors::Error>& sender_;
  std::vector<ScanItem> batch_;
};

// The previous documents and the changes merged in id order, one item at a time.
class MergedChanges {
 public:
  MergedChanges(const CollectionScanInput& in, std::vector<Change> changes) : in_(in), changes_(std::move(changes)) {}

  std::optional<ScanItem> next() {
    const auto& previous = in_.diff_state->documents;
    while (p_ < previous.size() || c_ < changes_.size()) {
      if (c_ == changes_.size() || (p_ < previous.size() && document_id_less(*previous[p_].id, changes_[c_].id))) {
        return to_item(previous[p_++], in_);
      }
      const bool same = p_ < previous.size() && !document_id_less(changes_[c_].id, *previous[p_].id);
      if (same) ++p_;
      auto& change = changes_[c_++];
      if (change.upsert) return to_item(std::move(*change.upsert), in_);
    }
    return std::nullopt;
  }

 private:
  const CollectionScanInput& in_;
  std::vector<Change> changes_;
  std::size_t p_ = 0;
  std::size_t c_ = 0;
};

// Sends the previous documents and the changes merged in id order; false when the reader left.
runtime::Task<bool> send_merged(const CollectionScanInput& in, std::vector<Change> changes,
                                exchange::Sender<ScanItem, ::zelto::zql::errors::Error>& sender) {
  MergedChanges merged(in, std::move(changes));
  Batches batches(sender);
  while (auto item = merged.next()) {
    if (!co_await batches.add(std::move(*item))) co_return false;
  }
  co_return co_await batches.flush();
}

// Every changed id, for the live query that merges the changes into the result it keeps.
void report_changed_ids(const CollectionScanInput& in, const std::vector<Change>& changes) {
  std::vector<types::DocumentId> ids;
  ids.reserve(changes.size());
  for (const auto& change : changes) ids.push_back(change.id);
  std::lock_guard lock(in.changed_ids->mutex);
  in.changed_ids->ids = std::move(ids);
}

// Sends the changed documents that are alive, in id order, after reporting every changed id;
// false when the reader left.
runtime::Task<bool> send_changes(const CollectionScanInput& in, std::vector<Change> changes,
                                 exchange::Sender<ScanItem, ::zelto::zql::errors::Error>& sender) {
  report_changed_ids(in, changes);
  Batches batches(sender);
  for (auto& change : changes) {
    if (!change.upsert) continue;
    if (!co_await batches.add(to_item(std::move(*change.upsert), in))) co_return false;
  }
  co_return co_await batches.flush();
}

runtime::Task<std::expected<void, query::Error>> run_scan(const CollectionScanInput& in,
                                                          exchange::Sender<ScanItem, ::zelto::zql::errors::Error>& sender) {
  if (in.diff_state) {
    auto changes = co_await read_changes(in);
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    if (*changes) {
      if (in.diff_state->changes_only && in.changed_ids) {
        (void)co_await send_changes(in, std::move(**changes), sender);
        co_return std::expected<void, query::Error>{};
      }
      (void)co_await send_merged(in, std::move(**changes), sender);
      co_return std::expected<void, query::Error>{};
    }
    // Nothing has been sent yet, so the scan can start over in full.
  }
  co_return zql_access_common::with_error<query::Error>(
      co_await zql_access_common::send_documents(*in.transaction, in.scan, sender));
}

runtime::Task<std::expected<void, query::Error>> run_scan_into(const CollectionScanInput& in,
                                                               ::zelto::zql::access::ScanSink& sink) {
  if (in.diff_state) {
    auto changes = co_await read_changes(in);
    if (!changes) co_return std::unexpected(std::move(changes.error()));
    if (*changes) {
      if (in.diff_state->changes_only && in.changed_ids) {
        report_changed_ids(in, **changes);
        for (auto& change : **changes) {
          if (!change.upsert) continue;
          if (!sink.accept(to_item(std::move(*change.upsert), in))) break;
        }
        co_return std::expected<void, query::Error>{};
      }
      MergedChanges merged(in, std::move(**changes));
      while (auto item = merged.next()) {
        if (!sink.accept(std::move(*item))) break;
      }
      co_return std::expected<void, query::Error>{};
    }
    // Nothing has been handed over yet, so the scan can start over in full.
  }
  co_return zql_access_common::with_error<query::Error>(
      co_await zql_access_common::documents_into(*in.transaction, in.scan, sink));
}

}  // namespace

runtime::Task<void> collection_scan_task(CollectionScanInput input, ScanSenderPtr sender) {
  auto scanned = co_await run_scan(input, *sender);
  if (!scanned) {
    auto error = to_engine_error(scanned.error());
    (void)co_await sender->error(std::move(error));
  }
  sender->close();
}

runtime::Task<std::expected<void, query::Error>> collection_scan_into(CollectionScanInput input,
                                                                      ::zelto::zql::access::ScanSink& sink) {
  co_return co_await run_scan_into(input, sink);
}

runtime::Task<void> index_scan_task(lume_peer_store::LumePeerStore store,
                                    std::shared_ptr<const zql_shared::IndexDescriptor> index,
                                    std::shared_ptr<transaction::ReadTransaction> transaction,
                                    store_backend::IndexKeySpan spans, EntrySenderPtr sender,
                                    IndexScanStarted started) {
  auto stream = co_await collection::zql_index_scan(store, *transaction, *index, spans);
  if (!stream) {
    // A caller that went away has nobody to tell.
    (void)std::move(started).send(std::unexpected(std::move(stream.error())));
    sender->close();
    co_return;
  }
  (void)std::move(started).send(std::expected<void, store::error::Error>{});
  if (auto failure = co_await zql_access_common::send_index_entries(*stream, *sender)) {
    // The reader sees a normally ended scan; the failure is only logged. The span's bounds are
    // the statement's literals, so the line carries only how many columns they bound.
    ZLOG_ERROR(kTarget, "Error while performing the ZQL index scan: " + failure->message(),
               logging::schema_name("idx_descriptor", index->collection + "." + index->index_name),
               logging::field("span_list", spans.columns.size()));
  }
  stream = std::unexpected(store::error::Error::database_message("scan ended"));
  sender->close();
}

}  // namespace zelto::lume_peer_store::live_query
