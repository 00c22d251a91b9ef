// Creating attachments from local content: bytes in memory, or a host's file copied or moved
// into the store.
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "blob_storage/blob_store.h"
#include "blob_storage/io.h"
#include "logging/log.h"
#include "peer/attachments/log_target.h"
#include "logging/panic.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/content_id.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/error.h"
#include "utils/task_executor.h"

namespace zelto::peer::attachments {

namespace creation_cc {

// A host's file is read, written and hashed a piece at a time, each piece large enough that
// BLAKE3 hashes many of its chunks side by side and costs one read and one write.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;
// What one blocking job copies before it hands the copy back: few hops, and a creation that is
// given up stops soon.
constexpr std::uint64_t kJobBytes = std::uint64_t{16} << 20;

using blob_storage::DynamicBlobStore;
using blob_storage::DynamicTempBlob;

// Content hashed and, for a host's file, already copied into a temporary blob of the store.
struct Staged {
  IdAndLen id_and_len;
  // Set for a file: the bytes that were hashed, waiting to be put at the internal path.
  std::optional<DynamicTempBlob> temp;
};

runtime::Task<std::expected<Staged, AttachmentPeerError>> stage_bytes(std::span<const std::uint8_t> bytes) {
  auto id = id_and_len_of(bytes);
  if (!id) co_return std::unexpected(AttachmentPeerError(std::move(id.error())));
  co_return Staged{std::move(*id), std::nullopt};
}

// A copy in progress; it moves into each blocking job and back, so that whoever holds it owns
// the file, the temporary blob and the buffer (a job left behind by its creation drops them).
struct FileCopy {
  blob_storage::ExternalFile file;
  DynamicTempBlob temp;
  ContentHasher hasher;
  std::vector<std::uint8_t> piece;
  bool ended = false;
};
using CopyStep = std::expected<std::unique_ptr<FileCopy>, AttachmentPeerError>;

std::unique_ptr<FileCopy> start_copy(blob_storage::ExternalFile file, DynamicTempBlob temp) {
  return std::unique_ptr<FileCopy>(new FileCopy{std::move(file), std::move(temp), ContentHasher{}, {}, false});
}

// Copies up to kJobBytes; at the end of the file flushes the temporary blob. A piece is hashed
// from the buffer it was written from.
CopyStep copy_some(std::unique_ptr<FileCopy> copy) {
  if (copy->piece.empty()) copy->piece.resize(kCopyPiece);
  auto write = [&temp = copy->temp](std::span<const std::uint8_t> chunk) -> std::expected<void, AttachmentPeerError> {
    auto written = blob_storage::write_all_to(temp, chunk);
    if (!written) return std::unexpected(AttachmentPeerError(blob_storage::BlobStoreError::io(std::move(written.error()))));
    return {};
  };
  auto ended = hash_file_pieces(copy->file, copy->hasher, copy->piece, kJobBytes, write);
  if (!ended) return std::unexpected(std::move(ended.error()));
  copy->ended = *ended;
  if (copy->ended) {
    auto flushed = copy->temp.flush();
    if (!flushed) return std::unexpected(AttachmentPeerError(blob_storage::BlobStoreError::io(std::move(flushed.error()))));
  }
  return copy;
}

// Copies the host's file into a temporary blob of the store and hashes exactly the bytes it
// writes there, so the id can only ever name the stored content, whatever happens to the host's
// file meanwhile.
runtime::Task<std::expected<Staged, AttachmentPeerError>> stage_file(const DynamicBlobStore& store,
                                                                     std::filesystem::path external) {
  auto file = co_await blob_storage::open_external_file_blocking(std::move(external));
  if (!file) co_return std::unexpected(AttachmentPeerError(std::move(file.error())));
  auto temp = co_await store.new_temp_blob();
  if (!temp) co_return std::unexpected(AttachmentPeerError(std::move(temp.error())));
  auto copy = start_copy(std::move(*file), std::move(*temp));
  const auto executor = utils::TaskExecutor::current();
  while (!copy->ended) {
    auto job = [copy = std::move(copy)]() mutable -> CopyStep { return copy_some(std::move(copy)); };
    auto handle = executor.spawn_blocking("attachment copy from file", std::move(job));
    auto joined = co_await handle.join();
    if (!joined) co_return std::unexpected(AttachmentPeerError(blob_storage::BlobStoreError::spawn(std::move(joined.error()))));
    if (!*joined) co_return std::unexpected(std::move(joined->error()));
    copy = std::move(**joined);
  }
  auto id = std::move(copy->hasher).finish();
  if (!id) co_return std::unexpected(AttachmentPeerError(std::move(id.error())));
  co_return Staged{std::move(*id), std::move(copy->temp)};
}

}  // namespace creation_cc

runtime::Task<std::expected<AttachmentHandle, AttachmentPeerError>>
Attachments::new_attachment_from_source(AttachmentSource source) const {
  const auto* bytes = std::get_if<BytesSource>(&source);
  const auto* file = std::get_if<FileSource>(&source);
  if (bytes) {
    ZLOG_DEBUG(kAttachmentsTarget,
               "Attempting to create new attachment based on bytes (length: " + std::to_string(bytes->bytes.size()) + ")");
  } else {
    ZLOG_DEBUG(kAttachmentsTarget, "Attempting to create new attachment based on file at path: " + file->path.string());
  }
  auto store = blob_store_.try_borrow_to("create an attachment");
  if (!store) co_return std::unexpected(AttachmentPeerError::other(store.error().message()));

  std::optional<std::expected<creation_cc::Staged, AttachmentPeerError>> staged_or;
  if (bytes) {
    auto staging = creation_cc::stage_bytes(bytes->bytes);
    staged_or.emplace(co_await std::move(staging));
  } else {
    const blob_storage::DynamicBlobStore& blobs = **store;
    std::filesystem::path external = file->path;
    auto staging = creation_cc::stage_file(blobs, std::move(external));
    staged_or.emplace(co_await std::move(staging));
  }
  std::expected<creation_cc::Staged, AttachmentPeerError> staged = std::move(*staged_or);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  const types::AttachmentId id = staged->id_and_len.id;
  const std::uint64_t len = staged->id_and_len.len;

  std::optional<AttachmentHandleMut> handle;
  {
    auto txn = co_await metadata_->read_transaction();
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    auto maybe = co_await entries_->get_incomplete_attachment_handle(*metadata_, **txn, id);
    if (!maybe) co_return std::unexpected(std::move(maybe.error()));
    // Held completely already: nothing is written, and a Move leaves its source in place.
    if (auto* complete = maybe->complete()) co_return std::move(*complete);
    handle.emplace(std::move(*maybe->incomplete()));
  }

  const bool existed = handle->attachment().has_value();
  const bool had_valid_bytes = existed && handle->attachment()->valid_len() > 0;
  handle->mark_changed();
  // The id commits to the length, so the hashed length is the attachment's: a record made from
  // a document link that named another length is corrected, never completed past its length.
  if (!existed || handle->attachment()->len() != len) {
    if (existed) {
      ZLOG_DEBUG(kAttachmentsTarget, "Attachment " + id.to_string() + " was recorded with length " +
                              std::to_string(handle->attachment()->len()) + ", its content has " +
                              std::to_string(len));
    }
    handle->entry_mut().attachment = Attachment(len);
  }

  const auto internal = internal_attachment_path(id);
  // A failure here shows again, with its real cause, in the write that follows.
  std::filesystem::path shard_dir = internal.parent_path();
  (void)co_await (*store)->create_dir_all(std::move(shard_dir));

  if (bytes) {
    auto reader = std::make_unique<blob_storage::SliceReader>(bytes->bytes);
    auto written = co_await (*store)->write_all(internal, std::move(reader), true);
    if (!written) {
      co_return std::unexpected(AttachmentPeerError(std::move(written.error()))
                                    .context("Failed to write attachment bytes to (" + internal.string() + ")"));
    }
    if (*written != len) {
      co_return std::unexpected(AttachmentPeerError::other("Wrote " + std::to_string(*written) +
                                                           " bytes of attachment " + id.to_string() + " of length " +
                                                           std::to_string(len)));
    }
    ZLOG_DEBUG(kAttachmentsTarget, "Attachment bytes saved to file at path " + internal.string());
  } else {
    auto persisted = co_await (*store)->persist_temp_blob(std::move(*staged->temp), internal, true);
    if (!persisted) co_return std::unexpected(AttachmentPeerError(std::move(persisted.error())));
    if (*persisted != len) {
      co_return std::unexpected(AttachmentPeerError::other("Stored " + std::to_string(*persisted) +
                                                           " bytes of attachment " + id.to_string() + " of length " +
                                                           std::to_string(len)));
    }
    if (file->operation == FileOperation::Move) {
      auto removed = co_await blob_storage::remove_external_file(file->path);
      if (!removed) co_return std::unexpected(AttachmentPeerError(std::move(removed.error())));
      ZLOG_DEBUG(kAttachmentsTarget, "Attachment file moved from " + file->path.string() + " to " + internal.string());
    } else {
      ZLOG_DEBUG(kAttachmentsTarget, "Attachment file copied from " + file->path.string() + " to " + internal.string());
    }
  }

  auto added = handle->entry_mut().attachment->add_range(0, len);
  // [0, len) of a record of length len always fits.
  if (!added) zelto::panic("the whole content's range to fit its record");
  handle->clear_dirty();
  auto shared = std::move(*handle).downgrade();
  handle.reset();
  if (!shared) zelto::panic("attachment inserted");

  {
    auto txn = co_await metadata_->write_transaction();
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    auto saved = co_await metadata_->save_attachment(**txn, id, shared->attachment());
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (existed) {
      auto deleted = co_await metadata_->del_inflight(**txn, id);
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
    auto committed = co_await (*txn)->commit();
    if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
  }

  if (!had_valid_bytes) {
    std::optional<types::AttachmentId> added_id = id;
    co_await on_availability_changed(std::move(added_id));
  }
  co_await resolve_callbacks_->notify_callbacks_progress(*shared);
  co_return std::move(*shared);
}

}  // namespace zelto::peer::attachments
