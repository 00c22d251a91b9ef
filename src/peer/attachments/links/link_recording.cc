#include "peer/attachments/links/link_recording.h"

#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "store/document.h"
#include "lume_peer_store/background_read.h"

namespace zelto::peer::attachments::links {

namespace link_recording_cc {

constexpr std::string_view kLogTarget = "zelto::peer::attachments::links";

// One try of a batch: done, or it met an entry somebody held (the batch was dropped).
struct Busy {
  SharedEntry entry;
  types::AttachmentId id;
};
using Attempt = std::variant<std::monostate, Busy>;

std::uint64_t batch_size(const LinkTarget& target) {
  // The catalogue refuses 0; a store without the validator still gets batches of one.
  return std::max<std::uint64_t>(1, target.params->get<std::uint64_t>("attachments_doc_link_max_batch_size"));
}

runtime::Task<MetaResult<Attempt>> try_add_doc_links(const LinkTarget& target, std::span<const Link> batch) {
  const std::uint64_t max_len = target.params->get<std::uint64_t>("attachments_doc_link_max_len_bytes");
  auto txn = co_await target.metadata->write_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  // Held from the moment a record is created until after the commit.
  std::vector<AttachmentHandleMut> held;
  std::set<types::AttachmentId> created;
  for (const Link& link : batch) {
    ZLOG_TRACE(kLogTarget, "Add doc links " + logging::schema_text(*link.collection) + " " + std::string(logging::kRedacted) +
                               ": " + link.id.to_string() + " " + std::to_string(link.len) + "bytes");
    auto added = co_await target.metadata->add_link(**txn, link.id, *link.collection, link.doc_id);
    if (!added) co_return std::unexpected(std::move(added.error()));
    if (created.contains(link.id)) continue;
    // Asked inside the write transaction, the store itself answers: no entry lock is needed to
    // know that a record exists.
    auto stored = co_await target.metadata->get_attachment(**txn, link.id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (*stored) {
      // A file that kept failing its hash is not fetched again on its own; a document that
      // links it anew makes it wanted once more.
      if ((*stored)->is_complete()) continue;
      auto corrupt = co_await target.metadata->get_corrupt_count(**txn, link.id);
      if (!corrupt) co_return std::unexpected(std::move(corrupt.error()));
      if (*corrupt < kCorruptCompletionsBeforeGivingUp) continue;
      auto cleared = co_await target.metadata->del_corrupt_count(**txn, link.id);
      if (!cleared) co_return std::unexpected(std::move(cleared.error()));
      auto requeued = co_await target.metadata->enqueue(**txn, link.id);
      if (!requeued) co_return std::unexpected(std::move(requeued.error()));
      created.insert(link.id);
      continue;
    }
    if (link.len > max_len) {
      ZLOG_WARN(kLogTarget, "Attachment length stated by a document is beyond the limit, not fetching it",
                logging::field("id", link.id.to_string()), logging::field("len", link.len),
                logging::field("limit", max_len), logging::redacted("doc_id", link.doc_id));
      continue;
    }
    auto entry = target.entries->get_attachment_entry(link.id);
    auto handle = AttachmentHandleMut::try_new_non_blocking(link.id, entry);
    if (!handle) {
      // Waiting for the holder here, with the metadata write transaction open, could wait for
      // ever on a holder that waits for this transaction: drop the batch and wait outside it.
      co_return Attempt{Busy{std::move(entry), link.id}};
    }
    handle->mark_changed();
    handle->entry_mut().attachment = Attachment(link.len);
    auto saved = co_await target.metadata->save_attachment(**txn, link.id, *handle->attachment());
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    auto queued = co_await target.metadata->enqueue(**txn, link.id);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    created.insert(link.id);
    held.push_back(std::move(*handle));
  }
  auto committed = co_await (*txn)->commit();
  if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
  for (auto& handle : held) handle.clear_dirty();
  held.clear();
  if (!created.empty() && target.on_queue_changed) target.on_queue_changed();
  co_return Attempt{};
}

template <class Next>
runtime::Task<MetaResult<void>> record_in_batches(const LinkTarget& target, std::uint64_t size, Next& next) {
  std::vector<Link> batch;
  for (;;) {
    batch.clear();
    bool ended = false;
    while (batch.size() < size) {
      auto link = co_await next();
      if (!link) co_return std::unexpected(std::move(link.error()));
      if (!*link) {
        ended = true;
        break;
      }
      batch.push_back(std::move(**link));
    }
    if (!batch.empty()) {
      auto recorded = co_await add_doc_links(target, batch);
      if (!recorded) co_return recorded;
    }
    if (ended) co_return MetaResult<void>{};
  }
}

// The links of the documents changed from `bound` on, collection by collection, produced as the
// batches take them.
class ChangedLinks {
 public:
  using Store = lume_peer_store::lume_peer_store::LumePeerStore;
  using ReadTxn = lume_peer_store::transaction::ReadTransaction;

  ChangedLinks(Store store, ReadTxn& txn, std::vector<std::string> names, std::uint64_t bound)
      : store_(std::move(store)), txn_(txn), names_(std::move(names)), bound_(bound) {}

  runtime::Task<MetaResult<std::optional<Link>>> operator()() {
    for (;;) {
      if (!ready_.empty()) {
        Link link = std::move(ready_.back());
        ready_.pop_back();
        co_return std::optional<Link>(std::move(link));
      }
      if (stream_) {
        auto item = co_await stream_->next();
        if (!item) {
          stream_.reset();
          continue;
        }
        if (!*item) co_return std::unexpected(AttachmentPeerError::other(dyn_of(std::move(item->error()))));
        const auto& document = **item;
        auto found = document_attachments(document, "Failed to parse Attachment ID");
        // Taken from the back: reversed, so that a document's links leave in id order.
        for (auto it = found.rbegin(); it != found.rend(); ++it) {
          ready_.push_back(Link{name_, document.id(), it->first, it->second});
        }
        continue;
      }
      if (next_name_ >= names_.size()) co_return std::optional<Link>();
      auto name = std::make_shared<const std::string>(names_[next_name_++]);
      auto collection = lume_peer_store::traits::collection(store_, name);
      if (!collection) {
        // A table name the collection rule refuses (a time series) holds no documents of ours.
        ZLOG_DEBUG(kLogTarget, "Skipping a collection the changes scan cannot open",
                   logging::schema_name("collection", *name), logging::field("error", collection.error().message()));
        continue;
      }
      // In commit order, which the commit-id index serves: in key order the database would walk
      // every row of the collection to find the few changed since the bound.
      auto stream = co_await collection->changed(txn_, bound_, /*order_by_key=*/false);
      if (!stream) co_return std::unexpected(AttachmentPeerError::other(dyn_of(std::move(stream.error()))));
      name_ = std::move(name);
      stream_.emplace(std::move(*stream));
    }
  }

 private:
  Store store_;
  ReadTxn& txn_;
  std::vector<std::string> names_;
  std::uint64_t bound_;
  std::size_t next_name_ = 0;
  std::shared_ptr<const std::string> name_;
  std::optional<lume_peer_store::DocumentStream> stream_;
  std::vector<Link> ready_;
};

}  // namespace link_recording_cc

using namespace link_recording_cc;

runtime::Task<MetaResult<void>> add_doc_links(const LinkTarget& target, std::span<const Link> batch) {
  for (int attempt = 0;; ++attempt) {
    auto tried = co_await try_add_doc_links(target, batch);
    if (!tried) co_return std::unexpected(std::move(tried.error()));
    auto* busy = std::get_if<Busy>(&*tried);
    if (!busy) co_return MetaResult<void>{};
    if (attempt >= kMaxBusyEntryRetries) {
      co_return std::unexpected(
          AttachmentPeerError::other("Attachment " + busy->id.to_string() + " stayed in use while linking documents"));
    }
    // The holder is waited for with no transaction open; the handle is let go at once, and the
    // batch starts again from its first link.
    auto entry = std::move(busy->entry);
    auto id = std::move(busy->id);
    auto waited = co_await AttachmentHandleMut::try_new_incomplete(std::move(entry), std::move(id));
    (void)waited;
  }
}

runtime::Task<MetaResult<std::optional<std::uint64_t>>> get_last_doc_link_commit_id(const LinkTarget& target) {
  auto txn = co_await target.metadata->read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  co_return co_await target.metadata->get_last_doc_link_commit_id(**txn);
}

runtime::Task<MetaResult<void>> update_last_doc_link_commit_id(const LinkTarget& target, std::uint64_t commit_id) {
  auto txn = co_await target.metadata->write_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto stored = co_await target.metadata->get_last_doc_link_commit_id(**txn);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const std::uint64_t current = stored->value_or(0);
  if (commit_id < current) {
    co_return std::unexpected(AttachmentPeerError::non_monotonic_last_doc_link_commit_id(current, commit_id));
  }
  // Equal: nothing to write, and the transaction is dropped uncommitted.
  if (commit_id == current) co_return MetaResult<void>{};
  auto written = co_await target.metadata->set_last_doc_link_commit_id(**txn, commit_id);
  if (!written) co_return written;
  auto committed = co_await (*txn)->commit();
  if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
  co_return MetaResult<void>{};
}

runtime::Task<MetaResult<std::uint64_t>> process_link_job(LinkTarget target, std::shared_ptr<const LinkJob> job) {
  const std::uint64_t size = batch_size(target);
  auto links = job->to_links();
  // A burst of commits that linked nothing is not stored here: most commits link nothing, and
  // each would cost a write transaction. The maintainer saves the id once it has nothing left to
  // run (`save_linked_commit_id`), so a restart's changes scan does not read their documents.
  if (links.empty()) co_return job->commit_id;
  std::size_t at = 0;
  auto next = [&links, &at]() -> runtime::Task<MetaResult<std::optional<Link>>> {
    if (at >= links.size()) co_return std::optional<Link>();
    co_return std::optional<Link>(std::move(links[at++]));
  };
  auto recorded = co_await record_in_batches(target, size, next);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_await save_linked_commit_id(target, job->commit_id);
  co_return job->commit_id;
}

runtime::Task<void> save_linked_commit_id(const LinkTarget& target, std::uint64_t commit_id) {
  auto persisted = co_await update_last_doc_link_commit_id(target, commit_id);
  if (!persisted) {
    ZLOG_ERROR(kLogTarget, "Failed to update latest linked commit ID", logging::field("max_processed_commit_id", commit_id),
               logging::field("error", persisted.error().message()));
  }
}

runtime::Task<MetaResult<std::uint64_t>> process_changes(lume_peer_store::lume_peer_store::LumePeerStore store,
                                                         LinkTarget target) {
  auto stored = co_await get_last_doc_link_commit_id(target);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // A background read: the scan's own reads and writes of the attachment metadata are not.
  auto txn = co_await lume_peer_store::background_read_transaction(store);
  if (!txn) co_return std::unexpected(AttachmentPeerError::other(dyn_of(std::move(txn.error()))));
  const std::uint64_t processed = txn->id();
  // Nothing committed since the stored id: no document to read, and the id stays as it is.
  if (*stored && **stored == processed) co_return processed;
  const std::uint64_t bound = *stored ? **stored + 1 : 0;
  const std::uint64_t size = batch_size(target);
  auto names = co_await lume_peer_store::collection_tables::collection_names_with_transaction_backend(
      txn->backend(), /*include_internal=*/true);
  if (!names) co_return std::unexpected(AttachmentPeerError::other(dyn_of(std::move(names.error()))));
  {
    // The store's read transaction stays open until the scan ends.
    ChangedLinks next(store, *txn, std::move(*names), bound);
    auto recorded = co_await record_in_batches(target, size, next);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  }
  auto persisted = co_await update_last_doc_link_commit_id(target, processed);
  if (!persisted) {
    ZLOG_ERROR(kLogTarget, "Failed to update latest linked transaction ID", logging::field("processed_commit_id", processed),
               logging::field("error", persisted.error().message()));
  }
  co_return processed;
}

}  // namespace zelto::peer::attachments::links
