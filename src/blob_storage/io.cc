/*
 * Serves blob bytes from memory, from a file read on the blocking pool, or from a file read on the
 * calling thread. The readers share one contract: a count above 0 means that many bytes lie at the
 * front of the buffer, and 0 means the end, so a caller loops until 0. An empty buffer also yields
 * 0, so it can't be used to test for the end.
 */
#include "blob_storage/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelto::blob_storage {

// Closes the descriptor when the last owner goes. Each read job holds a share, so a file dropped
// during a read stays open until that job has finished.
struct AsyncFile::Fd {
  explicit Fd(int v) : fd(v) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

runtime::Task<std::expected<std::size_t, IoError>> SliceReader::read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), bytes_.size());
  // The guard keeps a null pointer from an empty span out of memcpy, which does not allow one even
  // for zero bytes.
  if (n > 0) std::memcpy(buf.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  co_return n;
}

runtime::Task<std::expected<std::size_t, IoError>> CursorReader::read(std::span<std::uint8_t> buf) {
  // With 10 bytes, a position of 8 and a 4-byte buffer, 2 bytes are left, so 2 are copied and the
  // position stops at 10; the next read yields 0.
  const std::size_t left = bytes_.size() - std::min(pos_, bytes_.size());
  const std::size_t n = std::min(buf.size(), left);
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

std::expected<ExternalFile, IoError> ExternalFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  return ExternalFile(fd);
}

ExternalFile::~ExternalFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<std::size_t, IoError> ExternalFile::read(std::span<std::uint8_t> buf) { return read_some(fd_, buf); }

// One read may return fewer bytes than asked for before the end, hence the loop. A result below
// the buffer's size therefore means the end was reached. On an error the count is lost, though
// earlier pieces are already in the buffer.
std::expected<std::size_t, IoError> ExternalFile::read_full(std::span<std::uint8_t> buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    auto n = read(buf.subspan(filled));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

runtime::Task<std::expected<AsyncFile, IoError>> AsyncFile::open(utils::TaskExecutor executor,
                                                                 std::filesystem::path path) {
  auto handle = executor.spawn_blocking("AsyncFile open", [path = std::move(path)]() -> std::expected<int, IoError> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last());
    return fd;
  });
  auto joined = co_await handle.join();
  // Two results are nested here: the outer one tells whether the job ran, the inner one whether
  // the open worked. The outer must be checked before the inner is touched.
  if (!joined) co_return std::unexpected(IoError{std::make_error_code(std::errc::io_error), joined.error().message()});
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  co_return AsyncFile(std::move(executor), std::make_shared<Fd>(**joined));
}

AsyncFile::~AsyncFile() = default;

runtime::Task<std::expected<std::size_t, IoError>> AsyncFile::read(std::span<std::uint8_t> buf) {
  // The job reads into a buffer of its own: a cancelled read leaves the caller's buffer alone
  // while the job may still run.
  auto handle = executor_.spawn_blocking(
      "AsyncFile read", [fd = fd_, size = buf.size()]() -> std::expected<std::vector<std::uint8_t>, IoError> {
        std::vector<std::uint8_t> chunk(size);
        auto n = read_some(fd->fd, chunk);
        if (!n) return std::unexpected(std::move(n.error()));
        // Shrinking to the count lets the vector's size carry the result; it can't exceed the
        // caller's buffer, whose size it started with.
        chunk.resize(*n);
        return chunk;
      });
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(IoError{std::make_error_code(std::errc::io_error), joined.error().message()});
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  const auto& chunk = **joined;
  if (!chunk.empty()) std::memcpy(buf.data(), chunk.data(), chunk.size());
  co_return chunk.size();
}

}  // namespace zelto::blob_storage
