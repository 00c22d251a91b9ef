/*
 * Deletes stale document links, then unreferenced attachments and their files, in two phases that
 * each pair an unlocked search with a second check under a write transaction. The link phase runs
 * first, because an attachment that still has a stale link counts as linked in the second phase.
 * That second phase is driven by the files on disk rather than by records: FileListing yields ids,
 * the candidates pass the link, in-use and grace tests, and their files are removed after the
 * metadata commit. GcState carries the first sightings from one call to the next. An error ends
 * the collection at once, but batches already committed stay committed.
 */
#include "peer/attachments/gc/garbage_collect.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "peer/attachments/log_target.h"

namespace zelto::peer::attachments::gc {

namespace garbage_collect_cc {

constexpr std::string_view kLogTarget = "zelto::peer::attachments::gc";

// Gives the search and the clean-up the same error when the document store cannot answer.
AttachmentPeerError doc_check_error(store::error::Error e) {
  return AttachmentPeerError::other(dyn_of(std::move(e))).context("Failed to check document links");
}

// The two types order their fields differently: AttachmentLink starts with the attachment id,
// DocLink ends with it.
std::vector<links::DocLink> as_doc_links(const std::vector<AttachmentLink>& batch) {
  std::vector<links::DocLink> out;
  out.reserve(batch.size());
  for (const auto& l : batch) out.push_back(links::DocLink{l.collection, l.document_id, l.id});
  return out;
}

// Phase 1, the search: the next links after the cursor whose document no longer references
// their attachment, checked chunk by chunk against the store.
runtime::Task<MetaResult<std::vector<AttachmentLink>>> next_invalid_link_batch(
    const GcTarget& target, const links::CheckDocHasAttachment& docs, const std::optional<AttachmentLink>& cursor) {
  // With a size of 0 no link would ever be read, the first chunk would be empty and phase 1 would
  // end without checking anything; hence the minimum of 1.
  const auto chunk_size =
      std::max<std::uint64_t>(1, target.params->get<std::uint64_t>("attachments_garbage_collect_validate_links_max_batch_size"));
  // A threshold, not a cap, because it is tested after whole chunks: with a delete size of 10 and
  // chunks of 4, 9 stale links can grow to 13 before the search stops. 0 behaves like 1, since the
  // test below also asks for a non-empty batch.
  const auto delete_size = target.params->get<std::uint64_t>("attachments_garbage_collect_delete_links_max_batch_size");
  std::vector<AttachmentLink> invalid;
  auto txn = co_await target.metadata->read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto stream = co_await target.metadata->get_all_links(**txn, cursor);
  // Compares just the scan's first link with the cursor. If the clean-up deleted the cursor's
  // link, the scan starts on a link that was not handed out before, which must be checked and not
  // skipped.
  bool first = true;
  bool ended = false;
  while (!ended) {
    std::vector<AttachmentLink> chunk;
    while (chunk.size() < chunk_size) {
      auto item = co_await stream.next();
      // No item means the links are exhausted, and an error arrives inside an item. At the end,
      // the partly filled chunk is still checked before the outer loop stops.
      if (!item) {
        ended = true;
        break;
      }
      if (!*item) co_return std::unexpected(std::move(item->error()));
      // The cursor is the last link of the previous batch, and the scan starts on it.
      if (first && cursor && (*item)->id == cursor->id && *(*item)->collection == *cursor->collection &&
          (*item)->document_id == cursor->document_id) {
        first = false;
        continue;
      }
      first = false;
      chunk.push_back(std::move(**item));
    }
    if (chunk.empty()) break;
    auto answers = co_await docs.has_batched(as_doc_links(chunk));
    if (!answers) co_return std::unexpected(doc_check_error(std::move(answers.error())));
    for (auto& answer : *answers) {
      // The links are rebuilt from the answers, and the caller takes the last one as its next
      // cursor. The answers therefore have to keep the order of the scan, or the next search would
      // start at the wrong place.
      if (!answer.has) invalid.push_back(AttachmentLink{answer.link.id, answer.link.collection, answer.link.doc_id});
    }
    if (invalid.size() >= delete_size && !invalid.empty()) break;
  }
  // Empty only when the scan has reached its end, which is what the caller's loop stops on.
  co_return invalid;
}

// Phase 1, the clean-up: asks again with the write transaction held, and deletes what is still
// unreferenced. The number deleted.
runtime::Task<MetaResult<std::uint64_t>> clean_links(const GcTarget& target, const links::CheckDocHasAttachment& docs,
                                                     const std::vector<AttachmentLink>& batch) {
  // Opened before the documents are asked, so that no gap without the transaction lies between an
  // answer and the deletion based on it.
  auto txn = co_await target.metadata->write_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto answers = co_await docs.has_batched(as_doc_links(batch));
  if (!answers) co_return std::unexpected(doc_check_error(std::move(answers.error())));
  std::uint64_t deleted = 0;
  for (const auto& answer : *answers) {
    const auto& link = answer.link;
    if (answer.has) {
      ZLOG_DEBUG(kLogTarget, "Attachment link became valid again (optimistic read incorrect)",
                 logging::field("id", link.id.to_string()));
      continue;
    }
    auto removed = co_await target.metadata->del_link(**txn, link.id, *link.collection, link.doc_id);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    ZLOG_DEBUG(kLogTarget, "Removed attachment link for blob", logging::field("blob_id", link.id.to_string()),
               logging::schema_name("link.collection_name", *link.collection),
               logging::redacted("link.doc_id", link.doc_id));
    ++deleted;
  }
  // The count is returned only after the commit succeeds, so it never includes deletions that were
  // not stored.
  auto committed = co_await (*txn)->commit();
  if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
  co_return deleted;
}

// Shard directories listed in one blocking job: most hold one file, and a job per directory
// cost more than the listing.
constexpr std::size_t kDirsPerListing = 64;
// Shard directories tried for removal in one blocking job.
constexpr std::size_t kDirsPerRemoval = 1024;

// The attachment files, a group of shard directories at a time, as ids; names that are no id are
// skipped.
class FileListing {
 public:
  // Keeps a reference, so the blob store has to outlive the listing.
  explicit FileListing(const blob_storage::DynamicBlobStore& blobs) : blobs_(blobs) {}

  // Resumes where the previous call stopped: it first uses up the files already listed, then lists
  // the next group of directories. An empty optional marks the end, and further calls return it
  // again.
  runtime::Task<MetaResult<std::optional<types::AttachmentId>>> next() {
    for (;;) {
      // The root is listed once, on the first call. Shard directories created after that are left
      // to a later collection.
      if (!dirs_) {
        auto root = std::filesystem::path();
        auto dirs = co_await blobs_.get_child_dirs(root);
        if (!dirs) co_return std::unexpected(AttachmentPeerError(std::move(dirs.error())));
        dirs_.emplace(std::move(*dirs));
      }
      while (group_at_ < listed_.size()) {
        auto& files = listed_[group_at_];
        if (file_at_ >= files.size()) {
          ++group_at_;
          file_at_ = 0;
          continue;
        }
        const auto& path = files[file_at_++];
        const auto name = path.filename().string();
        auto id = types::AttachmentId::from_text(name);
        if (!id) {
          ZLOG_DEBUG(kLogTarget, "Bad attachment id on disk", logging::field("at_file_path", path.string()),
                     logging::field("error", id.error().message()));
          continue;
        }
        co_return std::optional<types::AttachmentId>(std::move(*id));
      }
      if (dir_at_ >= dirs_->size()) co_return std::optional<types::AttachmentId>();
      // 150 directories are listed as groups of 64, 64 and 22.
      const std::size_t end = std::min(dirs_->size(), dir_at_ + kDirsPerListing);
      std::vector<std::filesystem::path> group(dirs_->begin() + static_cast<std::ptrdiff_t>(dir_at_),
                                               dirs_->begin() + static_cast<std::ptrdiff_t>(end));
      dir_at_ = end;
      auto listed = co_await blobs_.get_child_files_of_each(std::move(group));
      if (!listed) co_return std::unexpected(AttachmentPeerError(std::move(listed.error())));
      listed_ = std::move(*listed);
      // Both positions ran to the end of the previous group and have to restart with the new one,
      // or its files would be passed over.
      group_at_ = 0;
      file_at_ = 0;
    }
  }

 private:
  const blob_storage::DynamicBlobStore& blobs_;
  // Unset until the first call of next().
  std::optional<std::vector<std::filesystem::path>> dirs_;
  // Index of the first shard directory not listed yet.
  std::size_t dir_at_ = 0;
  // The files of the directories listed last, directory by directory.
  std::vector<std::vector<std::filesystem::path>> listed_;
  // Position of the next file: the directory within listed_, then the file within that directory.
  std::size_t group_at_ = 0;
  std::size_t file_at_ = 0;
};

// Removes the shard directories that are empty; one that is gone or still holds files is no
// failure, and no failure stops the others.
runtime::Task<void> remove_shard_dirs_if_empty(const blob_storage::DynamicBlobStore& blobs,
                                               const std::set<std::filesystem::path>& shard_dirs) {
  auto at = shard_dirs.begin();
  while (at != shard_dirs.end()) {
    std::vector<std::filesystem::path> group;
    while (at != shard_dirs.end() && group.size() < kDirsPerRemoval) group.push_back(*at++);
    // The group is moved into the call, and the names are still needed to log failures; results
    // and names match by index.
    const auto names = group;
    auto results = co_await blobs.remove_dirs(std::move(group));
    for (std::size_t i = 0; i < results.size() && i < names.size(); ++i) {
      const auto& removed = results[i];
      if (removed) continue;
      if (const auto* io = removed.error().io_error()) {
        // The failed removal is itself the test for emptiness, so no directory is inspected
        // beforehand and a file added in the meantime simply keeps its directory.
        if (io->code == std::errc::no_such_file_or_directory || io->code == std::errc::directory_not_empty) continue;
      }
      ZLOG_DEBUG(kAttachmentsTarget, "Failed to remove shard directory", logging::field("shard_dir", names[i].string()),
                 logging::display("error", removed.error().message()));
    }
  }
}

// Holds the entry from the write transaction until the file is removed and the waiters are told,
// so that nobody else can take the attachment in between.
struct Deletion {
  types::AttachmentId id;
  AttachmentHandleMut handle;
};

// Whether the unreferenced attachment has been seen so for the grace period; the first sighting
// starts it.
bool grace_passed(GcState& state, const types::AttachmentId& id, time::Instant now, time::Duration grace) {
  // try_emplace leaves an existing time untouched, so repeated sightings do not restart the
  // period. With a grace of 300 s, an id first seen at 1000 s is spared at 1299 s and passes at
  // 1300 s.
  auto [it, first] = state.unlinked_since.try_emplace(id, now);
  // No time has passed at a first sighting, so only a grace of zero lets the attachment go at
  // once.
  if (first) return grace <= time::Duration::zero();
  return now.saturating_duration_since(it->second) >= grace;
}

}  // namespace garbage_collect_cc

using namespace garbage_collect_cc;

runtime::Task<MetaResult<GcCounts>> garbage_collect(const GcTarget& target, const links::CheckDocHasAttachment& docs,
                                                    GcState& state) {
  GcCounts counts;
  // ---- phase 1: links whose document no longer references the attachment
  std::optional<AttachmentLink> cursor;
  for (;;) {
    auto batch = co_await next_invalid_link_batch(target, docs, cursor);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (batch->empty()) break;
    // Moves on even if the clean-up keeps every link of the batch; otherwise the same links could
    // be found again and again.
    cursor = batch->back();
    auto cleaned = co_await clean_links(target, docs, *batch);
    if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
    counts.links_deleted += *cleaned;
  }

  // ---- phase 2: unreferenced attachments and orphan files
  const auto batch_size =
      std::max<std::uint64_t>(1, target.params->get<std::uint64_t>("attachments_garbage_collect_delete_attachments_max_batch_size"));
  // 3,153,600,000 s. The parameter is capped before the conversion, which could overflow for huge
  // values when Duration counts in finer units.
  constexpr std::uint64_t kMaxGraceSecs = 100ull * 365 * 24 * 3600;
  const auto grace = std::chrono::duration_cast<time::Duration>(std::chrono::seconds(
      std::min(target.params->get<std::uint64_t>("attachments_garbage_collect_unlinked_grace_secs"), kMaxGraceSecs)));
  FileListing listing(*target.blobs);
  // A set, since several attachments may share one shard directory.
  std::set<std::filesystem::path> shard_dirs;
  std::set<types::AttachmentId> seen_unlinked;
  bool listing_ended = false;
  while (!listing_ended) {
    std::vector<types::AttachmentId> candidates;
    {
      auto txn = co_await target.metadata->read_transaction();
      if (!txn) co_return std::unexpected(std::move(txn.error()));
      const auto now = time::Instant::now();
      // The batch size is at least 1. With 0 the listing would never be asked, never end, and the
      // outer loop would spin forever.
      while (candidates.size() < batch_size) {
        auto next = co_await listing.next();
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!*next) {
          listing_ended = true;
          break;
        }
        auto& id = **next;
        auto linked = co_await target.metadata->get_attachment_links(**txn, id);
        if (!linked) co_return std::unexpected(std::move(linked.error()));
        const bool has_links = !linked->empty();
        {
          auto entry = target.entries->get_attachment_entry(id);
          auto handle = AttachmentHandleMut::try_new_non_blocking(id, entry);
          // In use: skipped now, looked at again by a later collection.
          if (!handle) continue;
        }
        if (has_links) {
          state.unlinked_since.erase(id);
          continue;
        }
        // Recorded before the grace test, so that an attachment still waiting keeps its first
        // sighting when the state is pruned at the end.
        seen_unlinked.insert(id);
        if (!grace_passed(state, id, now, grace)) continue;
        candidates.push_back(std::move(id));
      }
    }
    // With a batch size of at least 1 this happens only once the listing has ended, so it leaves
    // the loop without opening a write transaction.
    if (candidates.empty()) continue;

    std::vector<Deletion> deletions;
    {
      auto txn = co_await target.metadata->write_transaction();
      if (!txn) co_return std::unexpected(std::move(txn.error()));
      for (auto& id : candidates) {
        auto linked = co_await target.metadata->get_attachment_links(**txn, id);
        if (!linked) co_return std::unexpected(std::move(linked.error()));
        if (!linked->empty()) {
          ZLOG_DEBUG(kLogTarget, "Attachment to delete has links again", logging::field("id", id.to_string()));
          // A link was added between the two transactions. If the attachment loses it again, the
          // grace period starts afresh.
          state.unlinked_since.erase(id);
          continue;
        }
        auto entry = target.entries->get_attachment_entry(id);
        auto handle = AttachmentHandleMut::try_new_non_blocking(id, entry);
        if (!handle) {
          ZLOG_DEBUG(kLogTarget, "Attachment to delete is still in use", logging::field("id", id.to_string()));
          // The first sighting is kept here, so a later collection need not wait out the grace
          // period again.
          continue;
        }
        // The record as this transaction sees it, whatever the entry had cached.
        auto stored = co_await target.metadata->get_attachment(**txn, id);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        if (*stored) {
          handle->mark_changed();
          handle->entry_mut().attachment.reset();
          auto removed = co_await target.metadata->del_attachment(**txn, id);
          if (!removed) co_return std::unexpected(std::move(removed.error()));
        } else {
          ZLOG_DEBUG(kLogTarget, "Attachment to delete is an orphan file", logging::field("id", id.to_string()));
          handle->mark_changed();
          handle->entry_mut().attachment.reset();
        }
        deletions.push_back(Deletion{id, std::move(*handle)});
      }
      // Orphan files count too: four records and one orphan file give 5.
      counts.atts_deleted += deletions.size();
      // Committed before any file is removed. If a removal then fails, what remains is a file
      // without a record, which a later collection can find on disk; the other order could leave a
      // record whose file is gone.
      auto committed = co_await (*txn)->commit();
      if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
    }

    // Every file of the batch in one go; the attachments whose files went are then told apart
    // in order, and a failure leaves the rest of the batch as the collection found it.
    std::vector<std::filesystem::path> paths;
    paths.reserve(deletions.size());
    for (auto& deletion : deletions) {
      // The record is gone from the store and from the entry alike.
      deletion.handle.clear_dirty();
      paths.push_back(target.path_of(deletion.id));
    }
    auto removal = co_await target.blobs->remove_each(paths);
    // Paths and deletions share their indexes, and the first `removed` of them succeeded: if the
    // second of three fails, only index 0 is announced.
    for (std::size_t i = 0; i < removal.removed && i < deletions.size(); ++i) {
      const auto& deletion = deletions[i];
      shard_dirs.insert(paths[i].parent_path());
      auto deleted_id = deletion.id;
      auto notify = target.notify_deleted(std::move(deleted_id));
      co_await std::move(notify);
      ZLOG_DEBUG(kLogTarget, "Finished deleting attachment " + deletion.id.to_string(),
                 logging::field("id", deletion.id.to_string()));
      state.unlinked_since.erase(deletion.id);
    }
    // Examined only after the loop, so that the attachments whose files did go are announced even
    // when a later removal failed.
    if (!removal.result) co_return std::unexpected(AttachmentPeerError(std::move(removal.result.error())));
    deletions.clear();
  }
  // What was not seen unreferenced this time is referenced again, or gone.
  std::erase_if(state.unlinked_since, [&](const auto& kv) { return !seen_unlinked.contains(kv.first); });

  // Left until all batches are done, so that a directory shared by attachments of different
  // batches is tried once, after its last file went.
  auto removing = remove_shard_dirs_if_empty(*target.blobs, shard_dirs);
  co_await std::move(removing);
  ZLOG_DEBUG(kLogTarget, "Garbage collection complete", logging::field("atts_deleted", counts.atts_deleted),
             logging::field("links_deleted", counts.links_deleted));
  co_return counts;
}

}  // namespace zelto::peer::attachments::gc
