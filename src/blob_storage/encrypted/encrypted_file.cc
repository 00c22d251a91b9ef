/*
 * Reads and writes a blob by plaintext offset, while the disk holds a header followed by encrypted
 * blocks at a fixed stride. Opening obtains the header and places a cursor of one decrypted block;
 * a partial write changes that block and reseals it, while stretches of whole blocks pass through
 * a separate run buffer. Sealing the cursor destroys its plaintext, so the code reloads it, moves
 * it to another block or marks it untrusted afterwards. The plaintext size is asked of the open
 * file when needed instead of being cached here. Durability comes only from the flush functions,
 * which sync a file before its directory.
 */
#include "blob_storage/encrypted/encrypted_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelto::blob_storage::encrypted {

namespace {

// The bytes a run of whole blocks moves with one call: large enough that the system calls cost
// little beside the sealing, small enough to stay in the cache between sealing and writing.
constexpr std::uint64_t kRunBytes = 1 << 20;

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and then go on holding its
  // number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

FileResult<UniqueFd> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
    // The mode applies only when O_CREAT makes a new file, and the process umask still masks it.
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(FileError::last_os_error());
  }
}

FileResult<void> full_flush(int fd) {
#ifdef F_FULLFSYNC
  // On Apple systems fsync may leave data in the drive's own cache, and this request asks the
  // drive to write it out. Where the file system refuses it, plain fsync below is the fallback.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return std::unexpected(FileError::last_os_error());
  return {};
}

FileResult<void> flush_parent_directory(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return {};
  // A new file's name is stored in its directory, so syncing the file alone may not preserve the
  // entry across a crash.
  auto dir = open_file(path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return full_flush(dir->get());
}

FileResult<void> EncryptedPath::fsync(bool parent) const {
  // A fresh read-only descriptor is enough, because fsync covers the file's data whichever
  // descriptor wrote it.
  auto fd = open_file(path_, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = full_flush(fd->get()); !r) return r;
  // Closes the file before the directory is opened, so the two descriptors are not held together.
  fd = UniqueFd();
  if (parent) return flush_parent_directory(path_);
  return {};
}

EncryptedFile::EncryptedFile(EncryptedPath path, std::string associated_path, Cipher cipher, HeaderContents header,
                             UniqueFd fd)
    : path_(std::move(path)),
      associated_path_(std::move(associated_path)),
      cipher_(std::move(cipher)),
      header_(header),
      fd_(std::move(fd)) {
  // Done in the body because block_ is declared before header_ and is therefore constructed before
  // the header is set.
  block_.reset(header_);
}

FileResult<EncryptedFile> EncryptedFile::create(std::string associated_path, std::filesystem::path path, Cipher cipher,
                                                std::uint32_t block_size, unsigned mode) {
  // Checked before the open, because O_TRUNC would already have emptied an existing file.
  if (block_size == 0) return std::unexpected(EncryptedBlobStoreError::Kind::BadConfig);
  auto fd = open_file(path, O_RDWR | O_CREAT | O_TRUNC, mode);
  if (!fd) return std::unexpected(fd.error());
  auto header = HeaderContents::write_header(fd->get(), block_size);
  if (!header) return std::unexpected(header.error());
  return EncryptedFile(EncryptedPath(std::move(path)), std::move(associated_path), std::move(cipher), *header,
                       std::move(*fd));
}

FileResult<EncryptedFile> EncryptedFile::open_read_only(std::string associated_path, std::filesystem::path path,
                                                        Cipher cipher, std::uint64_t position) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto header = HeaderContents::read_header(fd->get());
  if (!header) return std::unexpected(header.error());
  EncryptedFile file(EncryptedPath(std::move(path)), std::move(associated_path), std::move(cipher), *header,
                     std::move(*fd));
  auto size = file.plain_text_size();
  if (!size) return std::unexpected(size.error());
  // A position equal to the size is accepted: with 4096-byte blocks and 8192 bytes of text,
  // position 8192 selects block 2, which holds no data, and the cursor is left there empty.
  if (position > *size) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidOffset);
  if (auto r = file.read_block_if_available(position / header->block_size); !r) return std::unexpected(r.error());
  return file;
}

FileResult<EncryptedFile> EncryptedFile::open_or_create_at(std::string associated_path, std::filesystem::path path,
                                                           Cipher cipher, std::uint32_t block_size,
                                                           std::uint64_t position, unsigned mode) {
  // There is no O_TRUNC, so existing data stays. Read access is needed as well, because a partly
  // covered block is decrypted before it is changed.
  auto fd = open_file(path, O_RDWR | O_CREAT, mode);
  if (!fd) return std::unexpected(fd.error());
  auto length = file_length(fd->get());
  if (!length) return std::unexpected(length.error());
  FileResult<HeaderContents> header = std::unexpected(EncryptedBlobStoreError::Kind::BadHeader);
  if (*length == 0) {
    if (block_size == 0) return std::unexpected(EncryptedBlobStoreError::Kind::BadConfig);
    header = HeaderContents::write_header(fd->get(), block_size);
  } else {
    header = HeaderContents::read_header(fd->get());  // an existing file keeps its own block size
  }
  if (!header) return std::unexpected(header.error());
  EncryptedFile file(EncryptedPath(std::move(path)), std::move(associated_path), std::move(cipher), *header,
                     std::move(*fd));
  const std::uint64_t b = header->block_size;
  auto size = file.plain_text_size();
  if (!size) return std::unexpected(size.error());
  // u is the block of the target and v the block where the data ends. With b = 4096 and 5000 bytes
  // of text, v is 1. Position 100 gives u = 0, which is simply loaded. Position 6000 gives u = 1,
  // and block 1 is padded from 904 to 1904 bytes. Position 13000 gives u = 3: block 1 is padded to
  // 4096, block 2 is written as zeros and block 3 is padded to 712 in the cursor.
  const std::uint64_t u = position / b;
  const std::uint64_t v = *size / b;
  if (u < v) {
    if (auto r = file.load(u); !r) return std::unexpected(r.error());
    return file;
  }
  // The padding starts from the block's existing bytes, so they must be in the cursor first. When
  // the data ends exactly on a block boundary, block v holds nothing yet and the cursor comes back
  // empty.
  if (auto r = file.read_block_if_available(v); !r) return std::unexpected(r.error());
  if (u == v) {
    file.pad_to_position(static_cast<std::uint32_t>(position - u * b));
    if (auto r = file.flush_and_keep_current_block(); !r) return std::unexpected(r.error());
    return file;
  }
  // The block holding the end of the data becomes full, the blocks up to the target are full of
  // zeros, and the target block waits in the cursor, padded, for the write that follows.
  file.pad_to_position(static_cast<std::uint32_t>(b));
  if (auto r = encrypt_and_write_block(file.header_, file.associated_path_, file.fd_.get(), v, file.cipher_, file.block_);
      !r)
    return std::unexpected(r.error());
  for (std::uint64_t i = v + 1; i < u;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(u - i, file.run_blocks()));
    file.run_.reset(file.header_, n);
    // Sealing turns the run's text into ciphertext, so the zeros are laid down again on each pass.
    for (std::size_t k = 0; k < n; ++k) {
      const auto text = file.run_.text(k);
      std::fill(text.begin(), text.end(), std::uint8_t{0});
      file.run_.set_length(k, static_cast<std::uint32_t>(b));
    }
    if (auto r = seal_and_write_run(file.header_, file.associated_path_, file.fd_.get(), i, file.cipher_, file.run_);
        !r)
      return std::unexpected(r.error());
    i += n;
  }
  // Padding grows from the cursor's current length, so what is left of block v has to be cleared
  // before the cursor becomes block u.
  file.block_.clear();
  file.block_.index = u;
  file.pad_to_position(static_cast<std::uint32_t>(position - u * b));
  return file;
}

// Only ever lengthens the block: from length 904, offset 1904 adds 1000 zeros, while offset 500
// changes nothing and returns 0. The offset must not exceed the block size.
std::uint32_t EncryptedFile::pad_to_position(std::uint32_t offset) {
  if (offset <= block_.length) return 0;
  const std::uint32_t added = offset - block_.length;
  std::fill(block_.buffer.begin() + block_.length, block_.buffer.begin() + offset, std::uint8_t{0});
  block_.length = offset;
  return added;
}

FileResult<void> EncryptedFile::load(std::uint64_t index) {
  return read_and_decrypt_block(index, header_, associated_path_, fd_.get(), cipher_, block_);
}

FileResult<void> EncryptedFile::read_block_if_available(std::uint64_t index) {
  auto size = plain_text_size();
  if (!size) return std::unexpected(size.error());
  // Loads only a block that holds at least one byte of data. With 4096-byte blocks and 8192 bytes
  // of text, index 1 starts at 4096 and is loaded, while index 2 starts at 8192 and gives an empty
  // cursor.
  if (index * header_.block_size < *size) return load(index);
  block_.clear();
  block_.index = index;
  return {};
}

// An error from the reload reaches the caller even though the block has already been written.
FileResult<void> EncryptedFile::flush_and_keep_current_block() {
  if (auto r = encrypt_and_write_block(header_, associated_path_, fd_.get(), block_.index, cipher_, block_); !r)
    return r;
  return load(block_.index);  // the buffer holds plaintext again, and the write is verified
}

FileResult<void> EncryptedFile::ensure_block(std::uint64_t index) {
  // Reuse is more than a saving: padding that open_or_create_at left in the cursor is not on disk
  // yet, and a reload would lose it.
  if (block_.index == index && block_.trusted) return {};
  return read_block_if_available(index);
}

std::size_t EncryptedFile::run_blocks() const noexcept {
  // A stride of 5000 bytes gives 1048576 / 5000 = 209 blocks. The minimum of one matters for
  // strides above 1 MiB, where the quotient is 0 and the loops that advance by this count would
  // never end.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, kRunBytes / header_.stride()));
}

// The run must hold opened text, not sealed bytes, because the copy is marked as trusted
// plaintext.
void EncryptedFile::keep_in_cursor(std::size_t k, std::uint64_t index) {
  const auto text = run_.text(k);
  std::copy(text.begin(), text.end(), block_.buffer.begin());
  block_.index = index;
  block_.length = run_.length(k);
  block_.trusted = true;
}

// Splits the data into a head, whole blocks and a tail. With b = 4096, 10000 bytes at position
// 5000 put 3192 bytes into block 1 from offset 904, replace block 2 entirely, and leave 2712 bytes
// for the start of block 3. The position must not lie past the end of the data or of the cursor's
// padding, since no gap is zeroed here.
FileResult<std::uint64_t> EncryptedFile::write_all_at(std::span<const std::uint8_t> data, std::uint64_t position) {
  const std::uint64_t b = header_.block_size;
  const std::size_t offset = static_cast<std::size_t>(position % b);
  std::size_t done = 0;
  // A block the write covers only in part keeps the rest of its bytes: it goes through the cursor.
  if (offset != 0 || data.size() < b) {
    if (auto r = ensure_block(position / b); !r) return std::unexpected(r.error());
    const std::size_t copied = std::min<std::size_t>(data.size(), b - offset);
    if (copied > 0) std::memcpy(block_.buffer.data() + offset, data.data(), copied);
    // Overwriting the middle of a block must not shorten it, so the length only grows.
    block_.length = std::max<std::uint32_t>(block_.length, static_cast<std::uint32_t>(offset + copied));
    done = copied;
    // The data ended inside this block, so there is nothing left for the later steps. An empty
    // write also leaves here, without touching the disk.
    if (offset + copied < b) {
      if (copied > 0) {
        if (auto r = flush_and_keep_current_block(); !r) return std::unexpected(r.error());
      }
      return data.size();
    }
    // The block is now full and the write moves past it, so the cursor is not reloaded with it;
    // the load further down gives it another block.
    if (auto r = encrypt_and_write_block(header_, associated_path_, fd_.get(), block_.index, cipher_, block_); !r)
      return std::unexpected(r.error());
  }
  std::uint64_t index = (position + done) / b;
  // Whole blocks owe nothing to what they replace: they are sealed in runs and written without
  // reading the old ones.
  std::size_t whole = (data.size() - done) / b;
  // This matters most when a run fails and returns early: the next access then reloads the block
  // instead of using a stale copy.
  if (whole > 0) block_.trusted = false;  // the cursor may hold one of the blocks replaced
  while (whole > 0) {
    const std::size_t k_count = std::min(whole, run_blocks());
    if (auto r = seal_and_write_blocks(header_, associated_path_, fd_.get(), index, cipher_, run_,
                                       data.subspan(done, k_count * b));
        !r)
      return std::unexpected(r.error());
    done += k_count * b;
    index += k_count;
    whole -= k_count;
  }
  // The tail replaces only the start of this block, so its old bytes must be loaded first. With no
  // tail, this still leaves the cursor where a sequential write would continue.
  if (auto r = read_block_if_available(index); !r) return std::unexpected(r.error());
  const std::size_t tail = data.size() - done;
  if (tail > 0) {
    std::memcpy(block_.buffer.data(), data.data() + done, tail);
    block_.length = std::max<std::uint32_t>(block_.length, static_cast<std::uint32_t>(tail));
    if (auto r = flush_and_keep_current_block(); !r) return std::unexpected(r.error());
  }
  return data.size();
}

// Takes the first block from the cursor, then fetches the rest singly or in runs. The size is
// sampled once, so data appended during the call is not returned.
FileResult<std::size_t> EncryptedFile::read(std::span<std::uint8_t> out, std::uint64_t position) {
  auto size = plain_text_size();
  if (!size) return std::unexpected(size.error());
  if (out.empty() || position >= *size) return 0;
  const std::uint64_t b = header_.block_size;
  std::uint64_t index = position / b;
  if (block_.index != index || !block_.trusted) {
    if (auto r = load(index); !r) return std::unexpected(r.error());
  }
  const std::size_t offset = static_cast<std::size_t>(position % b);
  if (offset > block_.length) return std::unexpected(EncryptedBlobStoreError::Kind::InvalidOffset);
  std::size_t copied = std::min<std::size_t>(out.size(), block_.length - offset);
  std::memcpy(out.data(), block_.buffer.data() + offset, copied);
  const auto more = [&] { return copied < out.size() && *size - position > copied; };
  while (more()) {
    const std::uint64_t wanted = std::min<std::uint64_t>(out.size() - copied, *size - position - copied);
    // Rounds up to whole blocks. With b = 4096 and 20000 bytes of text, reading 10000 from
    // position 1000 takes 3096 bytes from block 0; the 6904 still wanted give (6904 + 4095) / 4096
    // = 2 blocks, if a run may hold that many.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>((wanted + b - 1) / b, run_blocks()));
    // A single block is decrypted straight into the cursor, which saves the copy out of the run
    // buffer.
    if (count == 1) {
      if (auto r = load(++index); !r) return std::unexpected(r.error());
      const std::size_t n = std::min<std::size_t>(block_.length, out.size() - copied);
      std::memcpy(out.data() + copied, block_.buffer.data(), n);
      copied += n;
      continue;
    }
    run_.reset(header_, count);
    if (auto r = read_and_open_run(header_, associated_path_, fd_.get(), index + 1, cipher_, run_); !r)
      return std::unexpected(r.error());
    std::size_t k = 0;
    for (; k < count && more(); ++k) {
      const std::size_t n = std::min<std::size_t>(run_.length(k), out.size() - copied);
      std::memcpy(out.data() + copied, run_.text(k).data(), n);
      copied += n;
    }
    // The last block used stays in the cursor, where the next sequential read starts.
    index += k;
    // At least one block of the run was used, since the loop was entered with bytes still wanted,
    // so k - 1 is a valid slot.
    keep_in_cursor(k - 1, index);
  }
  return copied;
}

FileResult<void> EncryptedFile::read_exact_at(std::span<std::uint8_t> out, std::uint64_t position) {
  if (out.empty()) return {};
  auto size = plain_text_size();
  if (!size) return std::unexpected(size.error());
  if (position >= *size) return std::unexpected(EncryptedBlobStoreError::Kind::FailedToFillBuffer);
  auto n = read(out, position);
  if (!n) return std::unexpected(n.error());
  // A short read counts as failure, although the front of the output has then already been
  // overwritten.
  if (*n < out.size()) return std::unexpected(EncryptedBlobStoreError::Kind::FailedToFillBuffer);
  return {};
}

std::uint64_t EncryptedFile::block_count_on_disk() const {
  auto length = file_length(fd_.get());
  if (!length || *length <= header_.header_length) return 0;
  const std::uint64_t o = header_.stride();
  // Rounds up so that a shorter last block is counted. With a header of 100 bytes, a stride of
  // 5000 and a file of 12100, this is (12000 + 4999) / 5000 = 3 blocks.
  return (*length - header_.header_length + o - 1) / o;
}

FileResult<std::vector<std::uint8_t>> EncryptedFile::read_all() && {
  auto length = file_length(fd_.get());
  if (!length) return std::unexpected(length.error());
  const std::uint64_t count = block_count_on_disk();
  std::vector<std::uint8_t> out;
  // The reservation only avoids regrowth; the real size comes from the length of each opened
  // block. Taking the smaller bound keeps a short file with large blocks from reserving a whole
  // block.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, count * header_.block_size)));
  for (std::uint64_t i = 0; i < count;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - i, run_blocks()));
    run_.reset(header_, n);
    if (auto r = read_and_open_run(header_, associated_path_, fd_.get(), i, cipher_, run_); !r)
      return std::unexpected(r.error());
    for (std::size_t k = 0; k < n; ++k) {
      const auto text = run_.text(k);
      out.insert(out.end(), text.begin(), text.begin() + run_.length(k));
    }
    i += n;
  }
  return out;
}

FileResult<std::uint64_t> EncryptedFile::copy_file(const std::filesystem::path& destination,
                                                   std::string_view destination_associated_path, bool sync_data,
                                                   unsigned mode) && {
  // The destination must not be the source file, because O_TRUNC empties it before the first block
  // is read.
  auto dest = open_file(destination, O_RDWR | O_CREAT | O_TRUNC, mode);
  if (!dest) return std::unexpected(dest.error());
  auto dest_header = HeaderContents::write_header(dest->get(), header_.block_size);
  if (!dest_header) return std::unexpected(dest_header.error());
  const std::uint64_t count = block_count_on_disk();
  // Each run is opened and re-sealed in place: the copy has the same layout and block lengths.
  for (std::uint64_t i = 0; i < count;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - i, run_blocks()));
    run_.reset(header_, n);
    if (auto r = read_and_open_run(header_, associated_path_, fd_.get(), i, cipher_, run_); !r)
      return std::unexpected(r.error());
    // Uses the destination's own header and associated path, so the copy is opened with those and
    // not with the source's.
    if (auto r = seal_and_write_run(*dest_header, destination_associated_path, dest->get(), i, cipher_, run_); !r)
      return std::unexpected(r.error());
    i += n;
  }
  auto size = file_plain_text_size(dest->get(), *dest_header);
  if (!size) return std::unexpected(size.error());
  if (sync_data) {
    // The data is flushed before the directory entry, so that success means both the contents and
    // the name have been synced.
    if (auto r = full_flush(dest->get()); !r) return std::unexpected(r.error());
    if (auto r = flush_parent_directory(destination); !r) return std::unexpected(r.error());
  }
  return *size;
}

void EncryptedFile::start_writeback(std::uint64_t position, std::uint64_t len) const {
#ifdef __linux__
  // A zero length has to leave early, because the last byte is computed as position + len - 1.
  if (len == 0) return;
  const std::uint64_t first = position / header_.block_size;
  // Both ends are rounded out to whole blocks: with 4096-byte blocks, 200 bytes at position 4000
  // touch blocks 0 and 1. The call's result is ignored because this is only a head start on
  // writing; it does not replace fsync.
  const std::uint64_t last = (position + len - 1) / header_.block_size;
  const std::uint64_t from = header_.block_offset(first);
  (void)::sync_file_range(fd_.get(), static_cast<off_t>(from),
                          static_cast<off_t>(header_.block_offset(last) + header_.stride() - from), SYNC_FILE_RANGE_WRITE);
#else
  (void)position;
  (void)len;
#endif
}

FileResult<void> EncryptedFile::fsync() const {
  // Works on the descriptor already open, and leaves the directory alone if the file itself could
  // not be flushed.
  if (auto r = full_flush(fd_.get()); !r) return r;
  return flush_parent_directory(path_.path());
}

}  // namespace zelto::blob_storage::encrypted
