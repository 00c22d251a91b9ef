// The encrypted blob store: every blob is one encrypted block file (format.h) under a random name,
// and the names live in the encrypted registry (filename_store.h). One AES-256-GCM key, the store
// key, protects both; it comes from the configured passphrase and the 16 random bytes of
// "__zelto_blob_store_salt" in the working directory.
//
// A blob's plain path, character for character, is bound into every block of its file, so a blob
// reads back only under the text it was written with.
//
// Whole-blob writes (write_all, persisted temporary blobs) go to a file in the staging directory
// "__zelto_blob_store_staging" and are renamed into place, so a failure or a crash keeps the old
// content. Reads and tests of a path never register a name. All file and registry work runs on the
// runtime's blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "blob_storage/blob_store.h"
#include "blob_storage/encrypted/cipher.h"
#include "blob_storage/encrypted/encrypted_file.h"
#include "blob_storage/encrypted/error.h"
#include "blob_storage/encrypted/filename_store.h"
#include "filelock/filelock.h"
#include "shutdown/residue.h"
#include "utils/task_executor.h"

namespace zelto::blob_storage::encrypted {

inline constexpr std::string_view kSaltFileName = "__zelto_blob_store_salt";
inline constexpr std::string_view kStoreLockFileName = "__zelto_store_lock_file";
inline constexpr std::string_view kStagingDirName = "__zelto_blob_store_staging";
inline constexpr std::string_view kBlockSizeParameter = "encrypted_blob_store_default_block_size";

// An EncryptedBlobStoreError inside BlobStoreError::Other.
class EncryptedDynError final : public DynError {
 public:
  explicit EncryptedDynError(EncryptedBlobStoreError error) : error_(std::move(error)) {}
  std::string message() const override { return error_.message(); }
  const EncryptedBlobStoreError& error() const noexcept { return error_; }

 private:
  EncryptedBlobStoreError error_;
};

// What the encrypted store in `working_dir` says of `passphrase`, read without making or changing
// anything there: NoStore without a salt (no encrypted store was made there), Unsealed while its
// name registry holds nothing sealed (any passphrase would do), Opens when the registry opens
// under the key the passphrase makes with that salt, Refused when it does not.
enum class PassphraseVerdict : std::uint8_t { NoStore, Opens, Refused, Unsealed };
FileResult<PassphraseVerdict> check_passphrase(const std::filesystem::path& working_dir, std::string_view passphrase);

BlobStoreError to_blob_error(FileError error);
// The encrypted back end's own error inside `error`, or nullptr.
const EncryptedBlobStoreError* encrypted_error(const BlobStoreError& error);

// A directory made for the store or a temporary blob, removed with its contents when released.
class OwnedTempDir {
 public:
  // A fresh directory under `parent` (the system's temporary-files directory when empty).
  static FileResult<OwnedTempDir> create(const std::filesystem::path& parent = {});
  OwnedTempDir(OwnedTempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  OwnedTempDir& operator=(OwnedTempDir&& o) noexcept;
  ~OwnedTempDir();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit OwnedTempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Reads a stored blob from its start. Failures read as I/O errors of kind other.
class EncryptedBlob {
 public:
  explicit EncryptedBlob(EncryptedFile file) : file_(std::make_unique<EncryptedFile>(std::move(file))) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf);
  std::uint64_t position() const noexcept { return position_; }

 private:
  std::unique_ptr<EncryptedFile> file_;
  std::uint64_t position_ = 0;
};

// A blob written front to back in a directory of its own outside the store, sealed under a random
// name; persisting re-seals it under its destination path.
class EncryptedTempBlob {
 public:
  struct Parts {
    Cipher cipher;
    std::uint32_t block_size;
    std::shared_ptr<const EncryptedFileNameStore> names;
    std::filesystem::path temp_parent;  // empty: the system's temporary-files directory
    std::filesystem::path staging_dir;
    utils::TaskExecutor executor;
    unsigned file_mode = 0666;  // of the blob a persist makes
  };
  // Blocking: makes the directory and the file.
  static BlobResult<EncryptedTempBlob> create(Parts parts);

  EncryptedTempBlob(EncryptedTempBlob&&) noexcept = default;
  EncryptedTempBlob& operator=(EncryptedTempBlob&&) noexcept = default;

  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, IoError> flush() { return {}; }
  Task<BlobResult<std::uint64_t>> persist_to_path(std::filesystem::path path, bool sync_data) &&;
  const std::filesystem::path& directory() const noexcept;

 private:
  struct State;
  explicit EncryptedTempBlob(std::unique_ptr<State> state);
  struct StateDeleter {
    void operator()(State* s) const;
  };
  std::unique_ptr<State, StateDeleter> state_;
};

class EncryptedBlobStore : public BlobStoreDefaults<EncryptedBlobStore> {
 public:
  using Blob = EncryptedBlob;
  using TempBlobType = EncryptedTempBlob;

  static Task<BlobResult<EncryptedBlobStore>> create(BlobStoreConfig config);

  const std::filesystem::path& working_dir() const noexcept;
  std::uint32_t block_size() const noexcept;

  Task<bool> exist(std::filesystem::path path) const;
  Task<std::optional<std::uint64_t>> size(std::filesystem::path path) const;
  Task<BlobResult<EncryptedBlob>> open_blob(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_blob(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_exact_at_vec(std::filesystem::path path, std::uint64_t offset,
                                                                std::size_t len) const;
  // The same bytes read behind `room` free bytes (a frame's head goes there), never zero-filled.
  Task<BlobResult<base::HeadroomBytes>> read_exact_at_room(std::filesystem::path path, std::uint64_t offset,
                                                          std::size_t len, std::size_t room) const;
  Task<BlobResult<std::uint64_t>> write_all(std::filesystem::path path, BoxedAsyncReader source,
                                            bool sync_data) const;
  Task<BlobResult<std::uint64_t>> write_all_at(std::filesystem::path path, std::span<const std::uint8_t> input_buffer,
                                               std::uint64_t position, bool sync_data) const;
  // The same for bytes in pieces: one blocking job encrypts them all in order, from where they lie.
  Task<BlobResult<std::uint64_t>> write_pieces_at(std::filesystem::path path, BytePieces bytes, std::uint64_t position,
                                                  bool sync_data) const;
  Task<BlobResult<EncryptedTempBlob>> new_temp_blob() const;
  Task<BlobResult<void>> create_dir_all(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_dirs(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_files(std::filesystem::path path) const;
  Task<BlobResult<void>> remove(std::filesystem::path path) const;
  Task<BlobResult<void>> remove_dir(std::filesystem::path path) const;
  Task<BlobResult<void>> remove_dir_all(std::filesystem::path path) const;

  // Releases the directory lock through the residue.
  Task<shutdown::Residue> shutdown() const;

  struct Inner;

 private:
  // The operations' bodies, each run inside the operation's span.
  Task<bool> exist_in_span(std::filesystem::path path) const;
  Task<std::optional<std::uint64_t>> size_in_span(std::filesystem::path path) const;
  Task<BlobResult<EncryptedBlob>> open_blob_in_span(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_blob_in_span(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::uint8_t>>> read_exact_at_vec_in_span(std::filesystem::path path,
                                                                        std::uint64_t offset, std::size_t len) const;
  Task<BlobResult<std::uint64_t>> write_all_in_span(std::filesystem::path path, BoxedAsyncReader source,
                                                    bool sync_data) const;
  Task<BlobResult<std::uint64_t>> write_all_at_in_span(std::filesystem::path path,
                                                       std::span<const std::uint8_t> input_buffer,
                                                       std::uint64_t position, bool sync_data) const;
  Task<BlobResult<EncryptedTempBlob>> new_temp_blob_in_span() const;
  Task<BlobResult<void>> create_dir_all_in_span(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_dirs_in_span(std::filesystem::path path) const;
  Task<BlobResult<std::vector<std::filesystem::path>>> get_child_files_in_span(std::filesystem::path path) const;
  Task<BlobResult<void>> remove_in_span(std::filesystem::path path) const;
  Task<BlobResult<void>> remove_dir_in_span(std::filesystem::path path) const;
  Task<BlobResult<void>> remove_dir_all_in_span(std::filesystem::path path) const;
  explicit EncryptedBlobStore(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  Task<BlobResult<std::vector<std::filesystem::path>>> list(std::filesystem::path path, bool directories) const;
  // Fills `dst` from `offset`; `keep` owns `dst` for the blocking jobs, which outlive an abandoned
  // caller.
  Task<BlobResult<void>> read_exact_into(std::filesystem::path path, std::uint64_t offset, std::span<std::uint8_t> dst,
                                         std::shared_ptr<void> keep) const;
  std::shared_ptr<const Inner> inner_;
};

}  // namespace zelto::blob_storage::encrypted
