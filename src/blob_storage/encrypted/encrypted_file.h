// One open encrypted blob file with a cursor holding one decrypted block: plaintext-offset reads
// and writes, whole-file reads, extension with zeros, re-encrypted copies under another associated
// path, and flushes to stable storage. Whole blocks of large reads and writes move in runs, one
// system call per run; a block covered in part goes through the cursor. Synchronous: callers run
// it on blocking threads. One object belongs to one task at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob_storage/encrypted/cipher.h"
#include "blob_storage/encrypted/error.h"
#include "blob_storage/encrypted/format.h"

namespace zelto::blob_storage::encrypted {

// An owned file descriptor, closed when released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// open(2) retried on EINTR, close-on-exec.
FileResult<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);
// The platform's full flush of an open file or directory.
FileResult<void> full_flush(int fd);
// Flushes the directory that holds `path` (nothing when `path` has no parent).
FileResult<void> flush_parent_directory(const std::filesystem::path& path);

// The on-disk path of an encrypted file.
class EncryptedPath {
 public:
  EncryptedPath() = default;
  explicit EncryptedPath(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const noexcept { return path_; }
  // Flushes the file to stable storage, then its parent directory when `parent` is set.
  FileResult<void> fsync(bool parent) const;

 private:
  std::filesystem::path path_;
};

class EncryptedFile {
 public:
  // Creates or truncates the file and writes the header; the cursor is on block 0, empty.
  // `mode`: the mode bits of a file that did not exist.
  static FileResult<EncryptedFile> create(std::string associated_path, std::filesystem::path path, Cipher cipher,
                                          std::uint32_t block_size, unsigned mode = 0666);
  // Opens for reading with the cursor on the block holding `position`; InvalidOffset past the end.
  static FileResult<EncryptedFile> open_read_only(std::string associated_path, std::filesystem::path path,
                                                  Cipher cipher, std::uint64_t position);
  // Opens for reading and writing, creating the file with `block_size` when missing or empty, and
  // prepares a write at `position`: a gap between the end of the data and `position` is filled
  // with zero bytes. It must be followed by write_all_at at `position`.
  static FileResult<EncryptedFile> open_or_create_at(std::string associated_path, std::filesystem::path path,
                                                     Cipher cipher, std::uint32_t block_size, std::uint64_t position,
                                                     unsigned mode = 0666);

  EncryptedFile(EncryptedFile&&) noexcept = default;
  EncryptedFile& operator=(EncryptedFile&&) noexcept = default;

  // Writes all of `data` at `position` and returns its length.
  FileResult<std::uint64_t> write_all_at(std::span<const std::uint8_t> data, std::uint64_t position);
  // Copies up to `out.size()` bytes from `position`; 0 at or past the end.
  FileResult<std::size_t> read(std::span<std::uint8_t> out, std::uint64_t position);
  // Fills all of `out` from `position`, or fails with FailedToFillBuffer.
  FileResult<void> read_exact_at(std::span<std::uint8_t> out, std::uint64_t position);
  // The whole plaintext.
  FileResult<std::vector<std::uint8_t>> read_all() &&;
  // Writes a copy re-sealed under `destination_associated_path` at `destination` and returns the
  // copy's plaintext size.
  FileResult<std::uint64_t> copy_file(const std::filesystem::path& destination,
                                      std::string_view destination_associated_path, bool sync_data,
                                      unsigned mode = 0666) &&;
  // Flushes the file and its parent directory to stable storage.
  FileResult<void> fsync() const;
  // Starts, without waiting for it, the writeback of the blocks that hold plaintext bytes
  // [position, position + len); nothing where the platform has no such call.
  void start_writeback(std::uint64_t position, std::uint64_t len) const;

  FileResult<std::uint64_t> plain_text_size() const { return file_plain_text_size(fd_.get(), header_); }
  const EncryptedPath& path() const noexcept { return path_; }
  const std::string& associated_path() const noexcept { return associated_path_; }
  const HeaderContents& header() const noexcept { return header_; }
  const Block& block() const noexcept { return block_; }

 private:
  EncryptedFile(EncryptedPath path, std::string associated_path, Cipher cipher, HeaderContents header, UniqueFd fd);

  FileResult<void> load(std::uint64_t index);
  FileResult<void> read_block_if_available(std::uint64_t index);
  FileResult<void> flush_and_keep_current_block();
  std::uint32_t pad_to_position(std::uint32_t offset);
  // Makes the cursor hold block `index` as plaintext, reloading it when the buffer is not to be
  // trusted (after a failed load or a write).
  FileResult<void> ensure_block(std::uint64_t index);
  std::uint64_t block_count_on_disk() const;
  // Blocks per run moved with one system call.
  std::size_t run_blocks() const noexcept;
  // Makes the cursor hold block `index`, opened in the run at `k`.
  void keep_in_cursor(std::size_t k, std::uint64_t index);

  EncryptedPath path_;
  std::string associated_path_;
  Block block_;
  BlockRun run_;  // the runs of whole blocks of large reads and writes
  Cipher cipher_;
  HeaderContents header_;
  UniqueFd fd_;
};

}  // namespace zelto::blob_storage::encrypted
