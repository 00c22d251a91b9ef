/*
 * Stores attachment content as files whose names derive from a hash of the bytes. Both ways of
 * creating one follow the same order: fill a temporary file, fsync it, close it, then let publish
 * rename it to the path worked out from the id. find and read work out that same path again, so
 * the directory tree is the only state and no index has to be kept in step with it. Failures come
 * back as AttachmentError values, and small guard objects close descriptors and delete unpublished
 * temporaries on every early return.
 */
#include "peer/attachments/attachment_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "blake3/blake3.h"
#include "logging/panic.h"
#include "tlv/envelope.h"
#include "tlv/types.h"

namespace zelto::peer::attachments {

namespace {

constexpr std::size_t kChunk = 8192;
// Attachments::internal_attachment_path cuts the same six characters. Changing one without the
// other would give a single id two different paths.
constexpr std::size_t kShardLen = 6;

// Must run straight after the failing call, because later library calls may overwrite errno.
// Callers therefore save the result before they build a message.
std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// Puts the cause into the text and also keeps the code in `io`, so callers can test the code
// instead of parsing the message.
AttachmentError blob_error(std::error_code ec, const std::string& what) {
  return AttachmentError{"BlobStore error: " + what + ": " + ec.message(), ec};
}

// Closes the descriptor when it goes.
class Fd {
 public:
  // Takes ownership. A negative value is accepted, so the result of open can be wrapped first and
  // checked afterwards.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does nothing and closing becomes the caller's job.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Removes the temporary file unless it was published.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path p) : path_(std::move(p)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    // An empty path is the mark for "nothing to remove", set by forget().
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void forget() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// write may accept fewer bytes than offered, so the span shrinks by what was taken: of 8192 bytes
// with 5000 accepted, the next call offers the remaining 3192. Empty input succeeds without a
// write.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Ends the hash by feeding in the length, so the hasher must have seen all the content and nothing
// may be added later. Shifting fixes the byte order whatever the host's: a length of 300 gives
// 0x2C, 0x01 and six zero bytes.
types::AttachmentId finish_id(blake3::Hasher& hasher, std::uint64_t len) {
  std::array<std::uint8_t, 8> suffix{};
  for (std::size_t i = 0; i < 8; ++i) suffix[i] = static_cast<std::uint8_t>(len >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(suffix));
  const blake3::Digest digest = hasher.finalize();
  tlv::TLV envelope(std::nullopt, {tlv::TypeTag::Blake3},
                    tlv::Value(std::vector<std::uint8_t>(digest.begin(), digest.end())));
  auto id = types::AttachmentId::from_bytes(tlv::encode_to_vec(envelope));
  // A BLAKE3 envelope is a hash id by construction.
  if (!id) zelto::panic("a BLAKE3 envelope to be an attachment id");
  return std::move(*id);
}

// A new temporary file in the store's directory (the same file system as every shard).
struct Temporary {
  int fd;
  std::filesystem::path path;
};

std::expected<Temporary, AttachmentError> make_temporary(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::string pattern = (root / ".incoming-XXXXXX").string();
  // mkstemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer; the
  // final name is read back from it.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) {
    auto e = last_errno();
    return std::unexpected(blob_error(e, "cannot create a file in " + root.string()));
  }
  return Temporary{fd, std::filesystem::path(buf.data())};
}

}  // namespace

types::AttachmentId AttachmentStore::id_of(std::span<const std::uint8_t> content) {
  blake3::Hasher hasher;
  hasher.update(content);
  return finish_id(hasher, content.size());
}

std::filesystem::path AttachmentStore::internal_path(const types::AttachmentId& id) {
  const std::string text = id.to_string();
  return std::filesystem::path(text.substr(0, kShardLen)) / text;
}

// False means the target already existed. The temporary file is then untouched here, and the
// caller's TemporaryFile guard deletes it.
std::expected<bool, AttachmentError> AttachmentStore::publish(const std::filesystem::path& temporary,
                                                              const types::AttachmentId& id) const {
  const auto target = root_ / internal_path(id);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return false;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(blob_error(ec, "cannot create " + target.parent_path().string()));
  // rename replaces an existing target in one step, so two writers that both got past the stat
  // above end with one whole file of the same content.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    auto e = last_errno();
    return std::unexpected(blob_error(e, "cannot move the content to " + target.string()));
  }
  return true;
}

std::expected<StoredAttachment, AttachmentError> AttachmentStore::create_from_bytes(
    std::span<const std::uint8_t> content) const {
  auto id = id_of(content);
  StoredAttachment stored{id, content.size()};
  auto found = find(id);
  // A failed lookup is not fatal: only a definite hit skips the write, and publish checks the
  // target again.
  if (found && *found) return stored;
  auto temporary = make_temporary(root_);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  Fd fd(temporary->fd);
  TemporaryFile file(temporary->path);
  auto written = write_all(fd.get(), content);
  // Flushed before the rename, so that the final name is not given to data the system has yet to
  // write out.
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(last_errno());
  if (!written) {
    return std::unexpected(AttachmentError{
        "Failed to write attachment bytes to (" + internal_path(id).string() + "): " + written.error().message(),
        written.error()});
  }
  ::close(fd.release());
  auto published = publish(file.path(), id);
  if (!published) return std::unexpected(std::move(published.error()));
  // After the rename the temporary name is gone, so the guard must not unlink it. When publish
  // returned false, the guard stays armed and removes the duplicate.
  if (*published) file.forget();
  return stored;
}

std::expected<StoredAttachment, AttachmentError> AttachmentStore::create_from_file(const std::filesystem::path& source,
                                                                                   FileOperation operation) const {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    auto e = last_errno();
    return std::unexpected(blob_error(e, "cannot open " + source.string()));
  }
  struct stat st {};
  // Looks at the open descriptor rather than the path, so the check concerns the very file that
  // will be read even if the path is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0) {
    auto e = last_errno();
    return std::unexpected(blob_error(e, "cannot look at " + source.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        blob_error(std::make_error_code(std::errc::invalid_argument), source.string() + " is not a regular file"));
  }
  auto temporary = make_temporary(root_);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  Fd out(temporary->fd);
  TemporaryFile file(temporary->path);
  // One pass copies and hashes, so the id always names the bytes that were stored.
  blake3::Hasher hasher;
  // Counts the bytes actually read instead of using st_size, so id and length still agree if the
  // source grows or shrinks during the copy.
  std::uint64_t len = 0;
  std::array<std::uint8_t, kChunk> buf{};
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = last_errno();
      return std::unexpected(AttachmentError{"Error while calculating hash: " + e.message(), e});
    }
    if (n == 0) break;
    std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
    hasher.update(chunk);
    len += static_cast<std::uint64_t>(n);
    auto written = write_all(out.get(), chunk);
    if (!written) return std::unexpected(blob_error(written.error(), "cannot copy " + source.string()));
  }
  if (::fsync(out.get()) != 0) {
    auto e = last_errno();
    return std::unexpected(blob_error(e, "cannot copy " + source.string()));
  }
  ::close(out.release());
  auto id = finish_id(hasher, len);
  auto published = publish(file.path(), id);
  if (!published) return std::unexpected(std::move(published.error()));
  // An error from removing the source does not undo the publish: the content stays in the store.
  if (*published) {
    file.forget();
    // The host asked for the file to leave its place: it goes only now that its content is in
    // the store.
    if (operation == FileOperation::Move && ::unlink(source.c_str()) != 0) {
      auto e = last_errno();
      return std::unexpected(blob_error(e, "cannot remove " + source.string()));
    }
  }
  return StoredAttachment{std::move(id), len};
}

std::expected<std::optional<StoredAttachment>, AttachmentError> AttachmentStore::find(
    const types::AttachmentId& id) const {
  const auto path = root_ / internal_path(id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // These codes mean that no such file exists, which is an ordinary "not held". Others, such as
    // a refused permission, say nothing about presence and are returned as errors.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return std::nullopt;
    auto e = last_errno();
    return std::unexpected(blob_error(e, "cannot look at " + path.string()));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // The file size can serve as the content length because files get their final name only after
  // being fully written.
  return StoredAttachment{id, static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::vector<std::uint8_t>, AttachmentError> AttachmentStore::read(const StoredAttachment& attachment) const {
  const auto path = root_ / internal_path(attachment.id);
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    auto e = last_errno();
    return std::unexpected(blob_error(e, "cannot open " + path.string()));
  }
  std::vector<std::uint8_t> out;
  out.reserve(attachment.len);
  std::array<std::uint8_t, kChunk> buf{};
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = last_errno();
      return std::unexpected(blob_error(e, "cannot read " + path.string()));
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  // `len` comes from the caller's record: if it says 300 and the file yields 100 bytes, the read
  // fails rather than returning a short result. No system call failed here, so `io` stays empty.
  if (out.size() != attachment.len) {
    return std::unexpected(AttachmentError{
        "Attempted to load the data from an incomplete attachment: " + attachment.id.to_string(), std::nullopt});
  }
  return out;
}

}  // namespace zelto::peer::attachments
