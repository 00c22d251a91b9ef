// The memory-first back end. A blob written without `sync_data` lives in process memory while it
// stays under the per-blob and the process-wide byte limits (limits.h); otherwise, or as soon as a
// write would pass a limit, it moves to a file of the plain-file store that this store owns over
// the same working directory. Directories always exist on disk; reads find a blob in either tier.
//
// Which tier a path is in is recorded in the working directory's registry (registry.h), behind
// an asynchronous fair read-write lock: queries share it, every operation that changes the
// registry or the disk holds it exclusively across the file work it awaits, so a query never sees
// a half-moved blob. Temporary blobs and reads from an opened blob take no lock.
//
// In-memory blobs are not durable while the store runs, but they are not lost at an orderly end:
// shutting the store down writes every in-memory blob of its directory to disk and flushes it
// (as does dropping a store that was never shut down), and a write with `sync_data` moves its blob
// to disk before it completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "blob_storage/blob_store.h"
#include "blob_storage/fs/fs_blob_store.h"
#include "blob_storage/tiered/limits.h"
#include "blob_storage/tiered/mem_data.h"
#include "blob_storage/tiered/registry.h"
#include "shutdown/residue.h"

namespace zelto::blob_storage::tiered {

namespace detail {
struct Inner;
}  // namespace detail

// A blob opened for reading: in-memory content as it was when opened (a later write goes to a
// copy), or the file.
class TieredBlob {
 public:
  struct Memory {
    SharedMemoryData data;
    std::uint64_t position = 0;
  };
  using Inner = std::variant<Memory, FsBlob>;
  explicit TieredBlob(Inner inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf);
  bool in_memory() const noexcept { return std::holds_alternative<Memory>(inner_); }

 private:
  Inner inner_;
};

// A temporary blob: bytes in memory while they fit the limits read when it was made, else in a
// temporary file of the plain-file store; it never goes back to memory. Dropped unpersisted, it
// releases its bytes or deletes its file.
class TieredTempBlob {
 public:
  struct Memory {
    TrackedMemoryData data;
    BlobMemoryLimits limits;
  };
  using Data = std::variant<Memory, FsTempBlob>;

  TieredTempBlob(TieredTempBlob&&) noexcept = default;
  TieredTempBlob& operator=(TieredTempBlob&&) noexcept = default;

  // At a limit the bytes so far move to a temporary file, made on the calling thread.
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> flush();
  Task<BlobResult<std::uint64_t>> persist_to_path(std::filesystem::path path, bool sync_data) &&;
  bool in_memory() const noexcept { return std::holds_alternative<Memory>(data_); }

 private:
  friend class TieredBlobStore;
  TieredTempBlob(Data data, std::shared_ptr<detail::Inner> inner) : data_(std::move(data)), inner_(std::move(inner)) {}
  Data data_;
  std::shared_ptr<detail::Inner> inner_;
};

class TieredBlobStore : public BlobStoreDefaults<TieredBlobStore> {
 public:
  using Blob = TieredBlob;
  using TempBlobType = TieredTempBlob;

  // Builds the plain-file store from the same configuration (its failures are returned), refuses
  // working and temporary-files directories on two devices, and joins the working directory's
  // registry: `NotARegistry` when an open tiered store works inside this directory, `NotADirectory`
  // naming the open store's directory when this one lies inside it. The registry of the
  // configuration must hold the parameter store.
  static Task<BlobResult<TieredBlobStore>> create(BlobStoreConfig config);

  const std::filesystem::path& working_dir() const;
  Task<bool> exist(std::filesystem::path path) const;
  Task<BlobResult<void>> create_dir_all(std::filesystem::path path) const;
  Task<std::optional<std::uint64_t>> size(std::filesystem::path path) const;
  Task<BlobResult<void>> remove(std::filesystem::path path) const;
  Task<BlobResult<void>> remove_dir(std::filesystem::path path) const;
  Task<BlobResult<void>> remove_dir_all(std::filesystem::path path) const;
  Task<BlobResult<std::uint64_t>> write_all(std::filesystem::path path, BoxedAsyncReader reader, bool sync_data) const;
  // The caller keeps `input_buffer` alive until the operation completes.
  Task<BlobResult<std::uint64_t>> write_all_at(std::filesystem::path path, std::span<const std::uint8_t> input_buffer,
                                               std::uint64_t offset, bool sync_data) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_exact_at_vec(std::filesystem::path path, std::uint64_t offset,
                                                                std::size_t len) const;
  // The same bytes read behind `room` free bytes (a frame's head goes there), never zero-filled.
  Task<BlobResult<base::HeadroomBytes>> read_exact_at_room(std::filesystem::path path, std::uint64_t offset,
                                                          std::size_t len, std::size_t room) const;
  Task<BlobResult<TieredBlob>> open_blob(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_blob(std::filesystem::path path) const;
  Task<BlobResult<TieredTempBlob>> new_temp_blob() const;
  // A temporary blob that keeps at most `max_memory_bytes` in memory (and never more than the
  // store's own limits allow): a writer of a file that is usually large, and read back from disk
  // anyway, moves it to its temporary file early rather than holding it in memory up to the
  // per-blob limit.
  Task<BlobResult<TieredTempBlob>> new_temp_blob_within(std::uint64_t max_memory_bytes) const;
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_dirs(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_files(std::filesystem::path path) const;

  // Writes every in-memory blob of the directory to disk and flushes it, lets the registry go
  // (the last store on the directory makes the root forget it), then shuts the plain-file store
  // down, whose residue holds the directory lock. The parameter store is shared and left running
  // for its owner to shut down.
  Task<shutdown::Residue> shutdown() const;

 private:
  explicit TieredBlobStore(std::shared_ptr<detail::Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::Inner> inner_;
};

static_assert(BlobStore<TieredBlobStore>);

}  // namespace zelto::blob_storage::tiered
