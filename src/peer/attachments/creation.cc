// Creating attachments from local content: bytes in memory, or a host's file copied or moved
// into the store.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "blob_storage/io.h"
#include "logging/log.h"
#include "peer/attachments/log_target.h"
#include "logging/panic.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/content_id.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/error.h"

namespace zelto::peer::attachments {

namespace {

constexpr std::size_t kCreationChunk = 8192;

using blob_storage::DynamicBlobStore;
using blob_storage::DynamicTempBlob;

// Content hashed and, for a host's file, already copied into a temporary blob of the store.
struct Staged {
  IdAndLen id_and_len;
  // Set for a file: the bytes that were hashed, waiting to be put at the internal path.
  std::optional<DynamicTempBlob> temp;
};

runtime::Task<std::expected<Staged, AttachmentPeerError>> stage_bytes(std::span<const std::uint8_t> bytes) {
  // Hashed in 8 KiB pieces, as a stream would be.
  ContentHasher hasher;
  for (std::size_t at = 0; at < bytes.size(); at += kCreationChunk) {
    hasher.update(bytes.subspan(at, std::min(kCreationChunk, bytes.size() - at)));
  }
  auto id = std::move(hasher).finish();
  if (!id) co_return std::unexpected(AttachmentPeerError(std::move(id.error())));
  co_return Staged{std::move(*id), std::nullopt};
}

// Copies the host's file into a temporary blob of the store and hashes exactly the bytes it
// writes there, so the id can only ever name the stored content, whatever happens to the host's
// file meanwhile.
runtime::Task<std::expected<Staged, AttachmentPeerError>> stage_file(const DynamicBlobStore& store,
                                                                     std::filesystem::path external) {
  auto reader = co_await store.open_external_file(external);
  if (!reader) co_return std::unexpected(AttachmentPeerError(std::move(reader.error())));
  auto temp = co_await store.new_temp_blob();
  if (!temp) co_return std::unexpected(AttachmentPeerError(std::move(temp.error())));
  ContentHasher hasher;
  std::vector<std::uint8_t> buf(kCreationChunk);
  for (;;) {
    std::span<std::uint8_t> into(buf);
    auto n = co_await (*reader)->read(into);
    if (!n) {
      if (n.error().code == std::errc::interrupted) continue;
      co_return std::unexpected(
          AttachmentPeerError(tlv::packagers::errors::HashFunctionError::io(n.error().code)));
    }
    if (*n == 0) break;
    std::span<const std::uint8_t> chunk(buf.data(), *n);
    auto written = blob_storage::write_all_to(*temp, chunk);
    if (!written) {
      co_return std::unexpected(AttachmentPeerError(blob_storage::BlobStoreError::io(std::move(written.error()))));
    }
    hasher.update(chunk);
  }
  auto flushed = temp->flush();
  if (!flushed) {
    co_return std::unexpected(AttachmentPeerError(blob_storage::BlobStoreError::io(std::move(flushed.error()))));
  }
  auto id = std::move(hasher).finish();
  if (!id) co_return std::unexpected(AttachmentPeerError(std::move(id.error())));
  co_return Staged{std::move(*id), std::move(*temp)};
}

}  // namespace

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

  std::optional<std::expected<Staged, AttachmentPeerError>> staged_or;
  if (bytes) {
    auto staging = stage_bytes(bytes->bytes);
    staged_or.emplace(co_await std::move(staging));
  } else {
    const blob_storage::DynamicBlobStore& blobs = **store;
    std::filesystem::path external = file->path;
    auto staging = stage_file(blobs, std::move(external));
    staged_or.emplace(co_await std::move(staging));
  }
  std::expected<Staged, AttachmentPeerError> staged = std::move(*staged_or);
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
