// Where one session storage lives and what it holds on disk: the metadata database of the local
// peer towards one remote peer, in `root / local id / remote id`, and the directory of that
// session's update files, `local id / remote id` inside the doc-sync blob store (whose working
// directory is the persistence directory's "zelto_replication" entry, the same root, so with plain
// files both share one directory).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "runtime/task.h"
#include "sync_docs/message/values.h"
#include "store_backend/error.h"
#include "sync_docs/storage/error.h"
#include "text_utils/passphrase.h"

namespace zelto::sync_docs::storage {

inline constexpr std::string_view kInboundPrefix = "inbound_";
inline constexpr std::string_view kOutboundPrefix = "outbound_";
// Appended to a sent file's name for its acknowledgement companion, which lives and goes with it.
inline constexpr std::string_view kAckCompanionSuffix = ".ack";
// Single update files of older releases; never written, only removed when a storage is cleared.
inline constexpr std::string_view kLegacyReceivingUpdate = "receiving_update";
inline constexpr std::string_view kLegacySendingUpdate = "sending_update";

// The prefix followed by the index modulo 100000 in exactly five digits: indices that differ by a
// multiple of 100000 share a name (inbound_23456 for 23456 and for 123456).
std::string update_file_name(std::string_view prefix, message::UpdateFileIndex index);

// The location of one session storage. Immutable; shared.
class SessionStorageConfig {
 public:
  // `passphrase`: the key of the metadata database when the instance encrypts its data at rest.
  static std::shared_ptr<const SessionStorageConfig> make(std::string local_text, std::string remote_text,
                                                          const std::filesystem::path& root,
                                                          blob_storage::DynamicBlobStore blob_store,
                                                          std::optional<text_utils::Passphrase> passphrase = std::nullopt);

  const blob_storage::DynamicBlobStore& blob_store() const noexcept { return blob_store_; }
  const std::string& remote_peer_text() const noexcept { return remote_peer_text_; }
  const std::filesystem::path& metadata_dir() const noexcept { return metadata_dir_; }
  const std::filesystem::path& blob_dir() const noexcept { return blob_dir_; }
  const std::shared_ptr<const text_utils::Passphrase>& passphrase() const noexcept { return passphrase_; }

  // Whether the metadata database exists in `metadata_dir`.
  runtime::Task<store_backend::Result<bool>> metadata_db_exists() const;

  // Deletes the metadata database, then the update-file directory; both are tried even when the
  // first fails. Each failure is logged; together they make the one error returned.
  runtime::Task<std::expected<void, StorageError>> do_delete_all() const;

  SessionStorageConfig(std::string remote_text, std::filesystem::path metadata_dir, std::filesystem::path blob_dir,
                       blob_storage::DynamicBlobStore blob_store, std::shared_ptr<const text_utils::Passphrase> passphrase)
      : blob_store_(std::move(blob_store)),
        remote_peer_text_(std::move(remote_text)),
        metadata_dir_(std::move(metadata_dir)),
        blob_dir_(std::move(blob_dir)),
        passphrase_(std::move(passphrase)) {}

 private:
  blob_storage::DynamicBlobStore blob_store_;
  std::string remote_peer_text_;
  std::filesystem::path metadata_dir_;
  std::filesystem::path blob_dir_;
  std::shared_ptr<const text_utils::Passphrase> passphrase_;
};

// One update file of a session: the blob store and the file's path in it.
class UpdateFile {
 public:
  UpdateFile(blob_storage::DynamicBlobStore store, std::filesystem::path path)
      : store_(std::move(store)), path_(std::move(path)) {}

  const blob_storage::DynamicBlobStore& store() const noexcept { return store_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Makes the file empty. A file left under the same name (by an index 100000 apart, or by a
  // transfer that never finished) is replaced, so that what is written next never ends in its
  // stale tail.
  runtime::Task<blob_storage::BlobResult<void>> create() const;
  // Writes `bytes` at `offset` of the file (created when missing); yields the file's length.
  runtime::Task<blob_storage::BlobResult<std::uint64_t>> write_at(std::span<const std::uint8_t> bytes,
                                                                  std::uint64_t offset, bool sync_data) const;
  // Makes a finished temporary blob this file, replacing whatever was there.
  runtime::Task<blob_storage::BlobResult<std::uint64_t>> persist(blob_storage::DynamicTempBlob temp,
                                                                 bool sync_data) const;
  runtime::Task<blob_storage::BlobResult<blob_storage::DynamicBlob>> open() const;
  runtime::Task<std::optional<std::uint64_t>> size() const;

  // The file's acknowledgement companion: beside it, under its name and kAckCompanionSuffix.
  std::filesystem::path companion_path() const;
  // Replaces the companion in one step (a staged file renamed over it).
  runtime::Task<blob_storage::BlobResult<void>> write_companion(std::span<const std::uint8_t> bytes,
                                                                bool sync_data) const;
  // Makes a finished temporary blob the companion, replacing whatever was there.
  runtime::Task<blob_storage::BlobResult<std::uint64_t>> persist_companion(blob_storage::DynamicTempBlob temp,
                                                                           bool sync_data) const;
  runtime::Task<blob_storage::BlobResult<std::vector<std::uint8_t>>> read_companion() const;
  runtime::Task<blob_storage::BlobResult<blob_storage::DynamicBlob>> open_companion() const;
  // Removes the companion; one that is not there counts as removed.
  runtime::Task<blob_storage::BlobResult<void>> remove_companion() const;

 private:
  blob_storage::DynamicBlobStore store_;
  std::filesystem::path path_;
};

}  // namespace zelto::sync_docs::storage
