// The one blob-store type the rest of the system holds. It holds exactly one back end, picked
// from the configuration's storage choice when it is built, and forwards every operation to it
// unchanged: nothing is added, retried or translated.
//
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "blob_storage/blob_store.h"
#include "blob_storage/encrypted/store.h"
#include "blob_storage/fs/fs_blob_store.h"
#include "blob_storage/tiered/tiered_blob_store.h"
#include "shutdown/residue.h"

namespace zelto::blob_storage {

// The reader of `open_blob`: the held back end's reader.
class DynamicBlob {
 public:
  using Inner = std::variant<FsBlob, encrypted::EncryptedBlob, tiered::TieredBlob>;
  explicit DynamicBlob(Inner inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf);
  const Inner& inner() const noexcept { return inner_; }

 private:
  Inner inner_;
};

// The temporary blob of `new_temp_blob`: the held back end's temporary blob.
class DynamicTempBlob {
 public:
  using Inner = std::variant<FsTempBlob, encrypted::EncryptedTempBlob, tiered::TieredTempBlob>;
  explicit DynamicTempBlob(Inner inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> flush();
  Task<BlobResult<std::uint64_t>> persist_to_path(std::filesystem::path path, bool sync_data) &&;
  const Inner& inner() const noexcept { return inner_; }

 private:
  Inner inner_;
};

class DynamicBlobStore : public BlobStoreDefaults<DynamicBlobStore> {
 public:
  using Blob = DynamicBlob;
  using TempBlobType = DynamicTempBlob;
  using Inner = std::variant<FsBlobStore, encrypted::EncryptedBlobStore, tiered::TieredBlobStore>;

  // Builds the back end of the configuration's storage choice and consumes the configuration (a
  // passphrase in it is wiped). Without a choice: `InvalidConfigProvided` with the text
  // "unspecified `DynStorageChoice` for `DynamicBlobStore`". A back end's failure is returned as
  // it is.
  static Task<BlobResult<DynamicBlobStore>> create(BlobStoreConfig config);

  const Inner& inner() const noexcept { return inner_; }

  const std::filesystem::path& working_dir() const;
  Task<bool> exist(std::filesystem::path path) const;
  Task<BlobResult<void>> create_dir_all(std::filesystem::path path) const;
  Task<std::optional<std::uint64_t>> size(std::filesystem::path path) const;
  Task<BlobResult<void>> remove(std::filesystem::path path) const;
  Task<BlobResult<void>> remove_dir(std::filesystem::path path) const;
  Task<BatchRemoval> remove_each(std::vector<std::filesystem::path> paths) const;
  Task<std::vector<BlobResult<void>>> remove_dirs(std::vector<std::filesystem::path> paths) const;
  Task<BlobResult<std::vector<std::vector<std::filesystem::path>>>> get_child_files_of_each(
      std::vector<std::filesystem::path> dirs) const;
  Task<BlobResult<void>> remove_dir_all(std::filesystem::path path) const;
  Task<BlobResult<std::uint64_t>> write_all(std::filesystem::path path, BoxedAsyncReader reader, bool sync_data) const;
  // The caller keeps `input_buffer` alive until the operation completes.
  Task<BlobResult<std::uint64_t>> write_all_at(std::filesystem::path path, std::span<const std::uint8_t> input_buffer,
                                               std::uint64_t offset, bool sync_data) const;
  Task<BlobResult<std::uint64_t>> write_pieces_at(std::filesystem::path path, BytePieces bytes, std::uint64_t offset,
                                                  bool sync_data) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_exact_at_vec(std::filesystem::path path, std::uint64_t offset,
                                                                std::size_t len) const;
  // The same bytes read behind `room` free bytes (a frame's head goes there), never zero-filled.
  Task<BlobResult<base::HeadroomBytes>> read_exact_at_room(std::filesystem::path path, std::uint64_t offset,
                                                          std::size_t len, std::size_t room) const;
  Task<BlobResult<DynamicBlob>> open_blob(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_blob(std::filesystem::path path) const;
  Task<BlobResult<DynamicTempBlob>> new_temp_blob() const;
  // The tiered back end's temporary blob that keeps at most `max_memory_bytes` in memory; the
  // other back ends keep none and give their usual temporary blob.
  Task<BlobResult<DynamicTempBlob>> new_temp_blob_within(std::uint64_t max_memory_bytes) const;
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_dirs(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_files(std::filesystem::path path) const;

  // Shuts the held back end down.
  Task<shutdown::Residue> shutdown() const;

 private:
  explicit DynamicBlobStore(Inner inner) : inner_(std::move(inner)) {}
  Inner inner_;
};

static_assert(BlobStore<FsBlobStore>);
static_assert(BlobStore<encrypted::EncryptedBlobStore>);
static_assert(BlobStore<DynamicBlobStore>);

}  // namespace zelto::blob_storage
