// The on-disk layout of an encrypted blob file and its block-level primitives.
//
//   offset 0, 7 bytes:          header: 7, 0, 0, block size B (u32 LE)
//   offset 7 + i * (B + 32):    block i: plaintext length (u32 LE), nonce (12), ciphertext of the
//                               whole B-byte buffer (B), tag (16)
//
// Every block is sealed with associated data that names its place: the block index (u64 LE), the
// block size (u32 LE), the block's plaintext length (u32 LE), the separator byte 0x00 and the
// file's associated path. A block therefore opens only at its own index, under its own block size
// and path, and with the length it was written with: moving, renaming, re-sizing or shortening a
// block makes the tag check fail. All integers are little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "blob_storage/encrypted/cipher.h"
#include "blob_storage/encrypted/error.h"

namespace zelto::blob_storage::encrypted {

inline constexpr std::uint8_t kHeaderLength = 7;
inline constexpr std::uint64_t kBlockOverhead = 4 + kNonceLength + kTagLength;  // 32 bytes
// Fixed for ever: stored blocks are sealed with it.
inline constexpr std::uint8_t kAssociatedDataSeparator = 0x00;

struct HeaderContents {
  std::uint32_t block_size = 0;
  std::uint8_t header_length = kHeaderLength;

  // Bytes on disk per block.
  std::uint64_t stride() const noexcept { return std::uint64_t{block_size} + kBlockOverhead; }
  std::uint64_t block_offset(std::uint64_t index) const noexcept { return header_length + index * stride(); }

  // A missing or malformed header (also a block size of 0, which no writer makes) is BadHeader.
  static FileResult<HeaderContents> read_header(int fd);
  static FileResult<HeaderContents> write_header(int fd, std::uint32_t block_size);
};

// The associated data of one block; BadHeader when the path is not UTF-8.
FileResult<std::vector<std::uint8_t>> build_associated_data(std::uint32_t block_size, std::uint64_t index,
                                                            std::uint32_t plaintext_length, std::string_view path);

// The block cursor: one block's buffer and where it belongs.
struct Block {
  std::vector<std::uint8_t> buffer;  // B bytes: plaintext while idle, zero past `length`
  std::uint32_t length = 0;
  std::uint64_t index = 0;
  std::uint32_t block_size = 0;
  std::uint8_t header_length = kHeaderLength;
  // False after a failed load or a write that left ciphertext in the buffer: the buffer must be
  // reloaded before it is used as plaintext.
  bool trusted = true;

  void reset(const HeaderContents& header);
  void clear() noexcept;
};

// Loads block `index` into the cursor (decrypted in place). ReadInvalidBlock when the block does not
// lie wholly inside the file or claims more than B bytes; Crypto when its tag does not check.
FileResult<void> read_and_decrypt_block(std::uint64_t index, const HeaderContents& header, std::string_view path,
                                        int fd, Cipher& cipher, Block& block);

// Seals the cursor's whole buffer under a fresh nonce and writes it at `index`. Afterwards the
// buffer holds ciphertext; nothing is flushed to stable storage.
FileResult<void> encrypt_and_write_block(const HeaderContents& header, std::string_view path, int fd,
                                         std::uint64_t index, Cipher& cipher, Block& block);

// Whole blocks laid out as on disk, one after another, so that a run of them moves with one system
// call instead of one per block. Between a read and a write the text of each block is plaintext.
class BlockRun {
 public:
  // Makes room for `count` blocks of the header's size; what was there is not kept.
  void reset(const HeaderContents& header, std::size_t count);
  std::size_t count() const noexcept { return count_; }
  std::span<std::uint8_t> bytes() noexcept { return {bytes_.get(), count_ * stride_}; }
  // Block `k`'s whole B-byte text.
  std::span<std::uint8_t> text(std::size_t k) noexcept {
    return {bytes_.get() + k * stride_ + 4 + kNonceLength, block_size_};
  }
  std::uint32_t length(std::size_t k) const noexcept;
  void set_length(std::size_t k, std::uint32_t length) noexcept;

 private:
  // Not zeroed: every byte is read from the file or written before it is used.
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  std::size_t stride_ = 0;
  std::uint32_t block_size_ = 0;
};

// Seals every block of `run` (its length fields and whole B-byte plaintexts in place, as they are
// to be stored) under a fresh nonce of its own, as encrypt_and_write_block does, and writes the run at block
// `first`. Afterwards the run holds ciphertext; nothing is flushed to stable storage.
FileResult<void> seal_and_write_run(const HeaderContents& header, std::string_view path, int fd, std::uint64_t first,
                                    Cipher& cipher, BlockRun& run);

// Seals `whole_blocks` (a whole number of full blocks of plaintext) as blocks from `first` into
// `run`, as seal_and_write_run does, and writes them.
FileResult<void> seal_and_write_blocks(const HeaderContents& header, std::string_view path, int fd,
                                       std::uint64_t first, Cipher& cipher, BlockRun& run,
                                       std::span<const std::uint8_t> whole_blocks);

// Reads `run.count()` blocks from block `first` and opens each in place, failing as
// read_and_decrypt_block would on the first block, in order, that does not open.
FileResult<void> read_and_open_run(const HeaderContents& header, std::string_view path, int fd, std::uint64_t first,
                                   Cipher& cipher, BlockRun& run);

// The plaintext size from the header, the number of whole blocks and the last block's length field.
FileResult<std::uint64_t> file_plain_text_size(int fd);
// The same when the header has been read already.
FileResult<std::uint64_t> file_plain_text_size(int fd, const HeaderContents& header);

// The file's length from its metadata.
FileResult<std::uint64_t> file_length(int fd);

}  // namespace zelto::blob_storage::encrypted
