// The plain-file back end: every blob is an ordinary file under the store's working directory,
// at the path callers name. The store holds the directory lock "__zelto_store_lock_file" on its
// working directory for its lifetime, so two stores never share one directory, and runs its
// file work on the runtime's blocking pool.
//
// Whole-blob writes (`write_all`, `write_all_owned`) write a temporary file and rename it onto
// the blob, so a failure or a crash at any point leaves the old content or the new one, never a
// mix. The temporary file is made in the temporary-files directory when that lies on the working
// directory's device, else beside the blob. Opening a store on a configured temporary-files
// directory removes the temporaries a crashed store of the same working directory left there, and
// only those: the directory may be shared.
//
// The store takes no lock around operations: callers serialise writes to one blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "blob_storage/blob_store.h"
#include "filelock/filelock.h"
#include "shutdown/residue.h"
#include "types/ids/persistence_directory.h"
#include "utils/task_executor.h"

namespace zelto::blob_storage {

inline constexpr std::string_view kStoreLockFileName = "__zelto_store_lock_file";

namespace fs_detail {
struct Inner;
struct TempFile;
}  // namespace fs_detail

// A blob opened for reading from its start.
class FsBlob {
 public:
  FsBlob(FsBlob&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FsBlob& operator=(FsBlob&& o) noexcept;
  FsBlob(const FsBlob&) = delete;
  FsBlob& operator=(const FsBlob&) = delete;
  ~FsBlob();
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf);

 private:
  friend class FsBlobStore;
  explicit FsBlob(int fd) : fd_(fd) {}
  int fd_;
};

// A temporary file of the store, named ".tmp", six random letters or digits and the tag of the
// store's working directory, in the temporary-files directory. Dropping it unpersisted deletes the
// file; one a crash left behind is deleted when a store of the same working directory opens.
class FsTempBlob {
 public:
  FsTempBlob(FsTempBlob&&) noexcept = default;
  FsTempBlob& operator=(FsTempBlob&&) noexcept = default;
  ~FsTempBlob();

  // Errors keep their kind and name the temporary file.
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> flush() { return {}; }
  // Renames the file onto the blob at `path` (replacing one there) and yields its size; with
  // `sync_data` the file is flushed before the rename and its new directory after it. A failure
  // before the rename leaves the destination untouched and deletes the temporary file.
  Task<BlobResult<std::uint64_t>> persist_to_path(std::filesystem::path path, bool sync_data) &&;

  const std::filesystem::path& path() const;

 private:
  friend class FsBlobStore;
  FsTempBlob(std::shared_ptr<const fs_detail::Inner> inner, std::shared_ptr<fs_detail::TempFile> file)
      : inner_(std::move(inner)), file_(std::move(file)) {}
  // Keeps the store's directories alive while the file exists.
  std::shared_ptr<const fs_detail::Inner> inner_;
  std::shared_ptr<fs_detail::TempFile> file_;
};

// What `file_metadata` reports of a path, symbolic links followed.
struct FileMetadata {
  bool is_dir = false;
  bool is_file = false;
  std::uint64_t len = 0;
  std::uint64_t device = 0;
};

class FsBlobStore : public BlobStoreDefaults<FsBlobStore> {
 public:
  using Blob = FsBlob;
  using TempBlobType = FsTempBlob;

  // Creates the directories (fresh temporary ones, owned by the store and deleted with it, for
  // those the configuration leaves out) and takes the directory lock. A configured directory
  // that is the empty path is refused with `EmptyWorkingDir`. Must run on the runtime: the store
  // keeps the executor current here.
  static Task<BlobResult<FsBlobStore>> create(BlobStoreConfig config);
  // The same, refused as deny_cross_volume_temp_blobs refuses it, from the look the opening takes
  // at the two directories anyway.
  static Task<BlobResult<FsBlobStore>> create_on_one_volume(BlobStoreConfig config);

  const std::filesystem::path& working_dir() const;
  const std::filesystem::path& temp_dir() const;

  Task<bool> exist(std::filesystem::path path) const;
  Task<BlobResult<void>> create_dir_all(std::filesystem::path path) const;
  Task<std::optional<std::uint64_t>> size(std::filesystem::path path) const;
  Task<BlobResult<void>> remove(std::filesystem::path path) const;
  Task<BlobResult<void>> remove_dir(std::filesystem::path path) const;
  // The batch forms of remove, remove_dir and get_child_files, each in one blocking job.
  Task<BatchRemoval> remove_each(std::vector<std::filesystem::path> paths) const;
  Task<std::vector<BlobResult<void>>> remove_dirs(std::vector<std::filesystem::path> paths) const;
  Task<BlobResult<std::vector<std::vector<std::filesystem::path>>>> get_child_files_of_each(
      std::vector<std::filesystem::path> dirs) const;
  Task<BlobResult<void>> remove_dir_all(std::filesystem::path path) const;
  Task<BlobResult<std::uint64_t>> write_all(std::filesystem::path path, BoxedAsyncReader reader, bool sync_data) const;
  // Writes at `offset`, creating the blob when missing and keeping every other byte; a gap
  // before `offset` reads as zeros. Yields the blob's size after the write. Not atomic: a failure
  // may leave part of the bytes written.
  Task<BlobResult<std::uint64_t>> write_all_at(std::filesystem::path path, std::span<const std::uint8_t> input_buffer,
                                               std::uint64_t offset, bool sync_data) const;
  // The same with the pieces written in place, in one gathered write.
  Task<BlobResult<std::uint64_t>> write_pieces_at(std::filesystem::path path, BytePieces bytes, std::uint64_t offset,
                                                  bool sync_data) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_exact_at_vec(std::filesystem::path path, std::uint64_t offset,
                                                                std::size_t len) const;
  // The same bytes read behind `room` free bytes (a frame's head goes there), never zero-filled.
  Task<BlobResult<base::HeadroomBytes>> read_exact_at_room(std::filesystem::path path, std::uint64_t offset,
                                                          std::size_t len, std::size_t room) const;
  Task<BlobResult<FsBlob>> open_blob(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_blob(std::filesystem::path path) const;
  Task<BlobResult<FsTempBlob>> new_temp_blob() const;
  // The directories directly under `path` (symbolic links not followed), as paths relative to
  // the working directory.
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_dirs(std::filesystem::path path) const;
  // The regular files directly under `path`, the lock file left out.
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_files(std::filesystem::path path) const;

  // Beyond the interface, for the tiered store.
  std::filesystem::path get_path(const std::filesystem::path& relative) const;  // unchecked join
  Task<BlobResult<std::optional<FileMetadata>>> file_metadata(std::filesystem::path path) const;
  // The same on the calling thread: one stat, which costs far less than a trip to the blocking
  // pool and back (the tiered store asks it of every path its registry does not know yet).
  BlobResult<std::optional<FileMetadata>> file_metadata_sync(const std::filesystem::path& path) const;
  BlobResult<FsTempBlob> new_temp_blob_sync() const;
  // The whole blob from bytes the caller hands over, without a flush to stable storage.
  Task<BlobResult<void>> write_all_owned(std::filesystem::path path, std::vector<std::uint8_t> bytes) const;
  // The same on the calling thread, from bytes the caller keeps, flushed with its directory when
  // `sync_data` (for writes of in-memory content that must not copy it or cannot wait).
  BlobResult<void> write_all_owned_blocking(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                            bool sync_data) const;
  // The store itself, or `Other` when the working and temporary-files directories lie on two
  // devices (persisting a temporary blob is a rename).
  static Task<BlobResult<FsBlobStore>> deny_cross_volume_temp_blobs(FsBlobStore store);
  // Flushes a directory's entries to stable storage; an error is `ExternalIo` when `external`.
  Task<BlobResult<void>> kron_fsync_dir(std::filesystem::path directory, bool external) const;

  // Releases the directory lock: the residue holds it until the caller drops it. Blobs stay.
  Task<shutdown::Residue> shutdown() const;

 private:
  explicit FsBlobStore(std::shared_ptr<const fs_detail::Inner> inner) : inner_(std::move(inner)) {}
  // The opened store, and whether its two directories lie on one device (the refusal
  // deny_cross_volume_temp_blobs gives when not).
  static Task<BlobResult<std::pair<FsBlobStore, BlobResult<void>>>> open_store(BlobStoreConfig config);
  std::shared_ptr<const fs_detail::Inner> inner_;
};

}  // namespace zelto::blob_storage
