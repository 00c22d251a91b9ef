#include "blob_storage/encrypted/format.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/panic.h"
#include "text_utils/utf8.h"

namespace zelto::blob_storage::encrypted {

namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Where the block index and the plaintext length lie in a block's associated data.
constexpr std::size_t kAdIndexAt = 0;
constexpr std::size_t kAdLengthAt = 12;

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// One read at `offset` (retried on EINTR); the count read.
FileResult<std::size_t> pread_once(int fd, std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, data, len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(FileError::last_os_error());
  }
}

// Reads all of `iov` starting at `offset`; a file that ends first is the end-of-file error.
FileResult<void> preadv_exact(int fd, iovec* iov, int count, std::uint64_t offset) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  while (total > 0) {
    const ssize_t n = ::preadv(fd, iov, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::last_os_error());
    }
    if (n == 0) return std::unexpected(FileError::unexpected_eof());
    std::size_t left = static_cast<std::size_t>(n);
    offset += left;
    total -= left;
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

FileResult<std::uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FileError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

FileResult<HeaderContents> HeaderContents::read_header(int fd) {
  std::uint8_t bytes[kHeaderLength] = {};
  auto n = pread_once(fd, bytes, sizeof bytes, 0);
  if (!n) return std::unexpected(n.error());
  if (*n != kHeaderLength || bytes[0] != kHeaderLength || bytes[1] != 0 || bytes[2] != 0)
    return std::unexpected(EncryptedBlobStoreError::Kind::BadHeader);
  HeaderContents h;
  h.block_size = get_u32(bytes + 3);
  if (h.block_size == 0) return std::unexpected(EncryptedBlobStoreError::Kind::BadHeader);
  return h;
}

FileResult<HeaderContents> HeaderContents::write_header(int fd, std::uint32_t block_size) {
  std::uint8_t bytes[kHeaderLength] = {kHeaderLength, 0, 0};
  put_u32(bytes + 3, block_size);
  ssize_t n;
  do {
    n = ::pwrite(fd, bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(FileError::last_os_error());
  if (n != kHeaderLength) return std::unexpected(EncryptedBlobStoreError::Kind::BadHeader);
  return read_header(fd);
}

FileResult<std::vector<std::uint8_t>> build_associated_data(std::uint32_t block_size, std::uint64_t index,
                                                            std::uint32_t plaintext_length, std::string_view path) {
  if (!text_utils::is_utf8(path)) return std::unexpected(EncryptedBlobStoreError::Kind::BadHeader);
  std::vector<std::uint8_t> ad(8 + 4 + 4 + 1 + path.size());
  put_u64(ad.data() + kAdIndexAt, index);
  put_u32(ad.data() + 8, block_size);
  put_u32(ad.data() + kAdLengthAt, plaintext_length);
  ad[16] = kAssociatedDataSeparator;
  std::memcpy(ad.data() + 17, path.data(), path.size());
  return ad;
}

void Block::reset(const HeaderContents& header) {
  block_size = header.block_size;
  header_length = header.header_length;
  buffer.assign(block_size, 0);
  length = 0;
  index = 0;
  trusted = true;
}

void Block::clear() noexcept {
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  length = 0;
  trusted = true;
}

FileResult<void> read_and_decrypt_block(std::uint64_t index, const HeaderContents& header, std::string_view path,
                                        int fd, Cipher& cipher, Block& block) {
  block.clear();
  block.index = index;
  block.trusted = false;
  const std::uint32_t b = header.block_size;
  auto len = file_length(fd);
  if (!len) return std::unexpected(len.error());
  const std::uint64_t start = header.block_offset(index);
  if (start + header.stride() > *len) return std::unexpected(EncryptedBlobStoreError::Kind::ReadInvalidBlock);

  std::uint8_t length_field[4];
  Nonce nonce;
  Tag tag;
  iovec iov[4] = {{length_field, 4}, {nonce.data(), nonce.size()}, {block.buffer.data(), b}, {tag.data(), tag.size()}};
  if (auto r = preadv_exact(fd, iov, 4, start); !r) return std::unexpected(r.error());
  const std::uint32_t plaintext_length = get_u32(length_field);
  // Only a damaged file claims more than the block holds.
  if (plaintext_length > b) return std::unexpected(EncryptedBlobStoreError::Kind::ReadInvalidBlock);

  auto ad = build_associated_data(b, index, plaintext_length, path);
  if (!ad) return std::unexpected(ad.error());
  if (auto r = cipher.decrypt_in_place(nonce, *ad, block.buffer, tag); !r) {
    block.clear();
    block.trusted = false;
    return std::unexpected(r.error());
  }
  block.length = plaintext_length;
  block.trusted = true;
  return {};
}

FileResult<void> encrypt_and_write_block(const HeaderContents& header, std::string_view path, int fd,
                                         std::uint64_t index, Cipher& cipher, Block& block) {
  const std::uint32_t b = header.block_size;
  const Nonce nonce = random_nonce();
  auto ad = build_associated_data(b, index, block.length, path);
  if (!ad) return std::unexpected(ad.error());
  block.trusted = false;
  auto tag = cipher.encrypt_in_place(nonce, *ad, block.buffer);
  if (!tag) return std::unexpected(tag.error());

  std::uint8_t length_field[4];
  put_u32(length_field, block.length);
  iovec iov[4] = {{length_field, 4}, {const_cast<std::uint8_t*>(nonce.data()), nonce.size()},
                  {block.buffer.data(), b}, {tag->data(), tag->size()}};
  // One gathered write; a short count is reported as the field that did not reach the file.
  ssize_t n;
  do {
    n = ::pwritev(fd, iov, 4, static_cast<off_t>(header.block_offset(index)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(FileError::last_os_error());
  const std::uint64_t written = static_cast<std::uint64_t>(n);
  if (written < 4) return std::unexpected(FileError::other("Failed to write full buffer"));
  if (written < 4 + kNonceLength) return std::unexpected(FileError::other("Failed to write full IV"));
  if (written < 4 + kNonceLength + b) return std::unexpected(FileError::other("Failed to write full block"));
  if (written < header.stride()) return std::unexpected(FileError::other("Failed to write full auth tag"));
  return {};
}

void BlockRun::reset(const HeaderContents& header, std::size_t count) {
  block_size_ = header.block_size;
  stride_ = static_cast<std::size_t>(header.stride());
  count_ = count;
  // Grown, never shrunk: the next run of the same file reuses the memory.
  if (!bytes_ || capacity_ < count * stride_) {  // a moved-from run has no bytes
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(count * stride_);
    capacity_ = count * stride_;
  }
}

std::uint32_t BlockRun::length(std::size_t k) const noexcept { return get_u32(bytes_.get() + k * stride_); }

void BlockRun::set_length(std::size_t k, std::uint32_t length) noexcept {
  put_u32(bytes_.get() + k * stride_, length);
}

namespace {

// Seals block `k` of `run` (its length field in place) from `plaintext` as block `index`, under
// the fresh nonce already in the block's nonce field. `ad` is the run's associated data, given
// here this block's index and length: it is built once per run.
FileResult<void> seal_run_block(const HeaderContents& header, Cipher& cipher, BlockRun& run, std::size_t k,
                                std::uint64_t index, std::vector<std::uint8_t>& ad,
                                std::span<const std::uint8_t> plaintext) {
  std::uint8_t* block = run.bytes().data() + k * header.stride();
  Nonce nonce;
  std::memcpy(nonce.data(), block + 4, nonce.size());
  put_u64(ad.data() + kAdIndexAt, index);
  put_u32(ad.data() + kAdLengthAt, run.length(k));
  auto tag = cipher.encrypt(nonce, ad, plaintext, run.text(k));
  if (!tag) return std::unexpected(tag.error());
  std::memcpy(block + 4 + kNonceLength + header.block_size, tag->data(), tag->size());
  return {};
}

// Writes the sealed run at block `first` with one call. A short count is a failure, as it is for
// one block, named by the field of the block where the file stopped taking bytes.
FileResult<void> write_run(const HeaderContents& header, int fd, std::uint64_t first, BlockRun& run) {
  const std::uint32_t b = header.block_size;
  const std::span<const std::uint8_t> bytes = run.bytes();
  ssize_t n;
  do {
    n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(header.block_offset(first)));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(FileError::last_os_error());
  if (static_cast<std::size_t>(n) == bytes.size()) return {};
  const std::uint64_t at = static_cast<std::uint64_t>(n) % header.stride();
  if (at < 4) return std::unexpected(FileError::other("Failed to write full buffer"));
  if (at < 4 + kNonceLength) return std::unexpected(FileError::other("Failed to write full IV"));
  if (at < 4 + kNonceLength + b) return std::unexpected(FileError::other("Failed to write full block"));
  return std::unexpected(FileError::other("Failed to write full auth tag"));
}

// Seals every block of `run` as blocks from `first` (block k's plaintext is `text(k)`, its length
// field already in place) and writes the run. The associated data is built once and given each
// block's index and length.
template <class Text>
FileResult<void> seal_each_and_write(const HeaderContents& header, std::string_view path, int fd, std::uint64_t first,
                                     Cipher& cipher, BlockRun& run, Text text) {
  auto ad = build_associated_data(header.block_size, first, run.length(0), path);
  if (!ad) return std::unexpected(ad.error());
  // The run's nonces come from one call to the generator: drawn one block at a time, they cost
  // about as much as sealing the block.
  std::vector<std::uint8_t> nonces(run.count() * kNonceLength);
  secure_random(nonces);
  for (std::size_t k = 0; k < run.count(); ++k) {
    std::memcpy(run.bytes().data() + k * header.stride() + 4, nonces.data() + k * kNonceLength, kNonceLength);
  }
  for (std::size_t k = 0; k < run.count(); ++k) {
    if (auto r = seal_run_block(header, cipher, run, k, first + k, *ad, text(k)); !r) return r;
  }
  return write_run(header, fd, first, run);
}

}  // namespace

FileResult<void> seal_and_write_run(const HeaderContents& header, std::string_view path, int fd, std::uint64_t first,
                                    Cipher& cipher, BlockRun& run) {
  if (run.count() == 0) return {};
  return seal_each_and_write(header, path, fd, first, cipher, run, [&](std::size_t k) { return run.text(k); });
}

FileResult<void> seal_and_write_blocks(const HeaderContents& header, std::string_view path, int fd,
                                       std::uint64_t first, Cipher& cipher, BlockRun& run,
                                       std::span<const std::uint8_t> whole_blocks) {
  const std::uint32_t b = header.block_size;
  if (whole_blocks.size() % b != 0) zelto::panic("a run of whole blocks with a part of a block");
  const std::size_t count = whole_blocks.size() / b;
  if (count == 0) return {};
  run.reset(header, count);
  for (std::size_t k = 0; k < count; ++k) run.set_length(k, b);
  return seal_each_and_write(header, path, fd, first, cipher, run,
                             [&](std::size_t k) { return whole_blocks.subspan(k * b, b); });
}

FileResult<void> read_and_open_run(const HeaderContents& header, std::string_view path, int fd, std::uint64_t first,
                                   Cipher& cipher, BlockRun& run) {
  const std::uint32_t b = header.block_size;
  const std::uint64_t stride = header.stride();
  auto len = file_length(fd);
  if (!len) return std::unexpected(len.error());
  // The blocks that lie wholly inside the file; the first that does not is refused after those
  // before it, as a block-by-block read would.
  std::size_t inside = 0;
  const std::uint64_t start = header.block_offset(first);
  if (start + stride <= *len)
    inside = static_cast<std::size_t>(std::min<std::uint64_t>(run.count(), (*len - start) / stride));
  if (inside > 0) {
    iovec iov[1] = {{run.bytes().data(), inside * static_cast<std::size_t>(stride)}};
    if (auto r = preadv_exact(fd, iov, 1, start); !r) return std::unexpected(r.error());
  }
  std::vector<std::uint8_t> ad;  // built at the first block, then given each block's index and length
  for (std::size_t k = 0; k < inside; ++k) {
    const std::uint32_t plaintext_length = run.length(k);
    // Only a damaged file claims more than the block holds.
    if (plaintext_length > b) return std::unexpected(EncryptedBlobStoreError::Kind::ReadInvalidBlock);
    if (ad.empty()) {
      auto built = build_associated_data(b, first + k, plaintext_length, path);
      if (!built) return std::unexpected(built.error());
      ad = std::move(*built);
    } else {
      put_u64(ad.data() + kAdIndexAt, first + k);
      put_u32(ad.data() + kAdLengthAt, plaintext_length);
    }
    const std::uint8_t* block = run.bytes().data() + k * stride;
    Nonce nonce;
    Tag tag;
    std::memcpy(nonce.data(), block + 4, nonce.size());
    std::memcpy(tag.data(), block + 4 + kNonceLength + b, tag.size());
    if (auto r = cipher.decrypt_in_place(nonce, ad, run.text(k), tag); !r) return std::unexpected(r.error());
  }
  if (inside < run.count()) return std::unexpected(EncryptedBlobStoreError::Kind::ReadInvalidBlock);
  return {};
}

FileResult<std::uint64_t> file_plain_text_size(int fd, const HeaderContents& header) {
  auto len = file_length(fd);
  if (!len) return std::unexpected(len.error());
  const std::uint64_t l = *len;
  if (l <= header.header_length) return 0;  // header only
  const std::uint64_t o = header.stride();
  const std::uint64_t n = (l - header.header_length) / o;
  const std::uint64_t t = n == 0 ? 0 : n - 1;
  if (l < header.header_length + t * o + o) return std::unexpected(EncryptedBlobStoreError::Kind::ReadInvalidBlock);
  std::uint8_t length_field[4];
  iovec iov[1] = {{length_field, 4}};
  if (auto r = preadv_exact(fd, iov, 1, header.block_offset(t)); !r) return std::unexpected(r.error());
  const std::uint32_t last = get_u32(length_field);
  if (last > header.block_size) return std::unexpected(EncryptedBlobStoreError::Kind::ReadInvalidBlock);
  return t * header.block_size + last;
}

FileResult<std::uint64_t> file_plain_text_size(int fd) {
  auto header = HeaderContents::read_header(fd);
  if (!header) return std::unexpected(header.error());
  return file_plain_text_size(fd, *header);
}

}  // namespace zelto::blob_storage::encrypted
