// The asynchronous byte streams that whole-blob writes read from, and the readers every back end
// accepts: a borrowed byte slice, an owned in-memory cursor and a file opened outside the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "blob_storage/error.h"
#include "runtime/task.h"
#include "utils/task_executor.h"

namespace zelto::blob_storage {

// A source of bytes read asynchronously: read() fills a prefix of the buffer and yields how many
// bytes it wrote; 0 means the end. The buffer must stay alive until the read completes.
class AsyncReader {
 public:
  virtual ~AsyncReader() = default;
  virtual runtime::Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) = 0;
};

using BoxedAsyncReader = std::unique_ptr<AsyncReader>;

// Reads a byte slice that the caller keeps alive until the reader is done.
class SliceReader final : public AsyncReader {
 public:
  explicit SliceReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  runtime::Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads a byte vector it owns, from a position that advances.
class CursorReader final : public AsyncReader {
 public:
  explicit CursorReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  runtime::Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override;
  std::uint64_t position() const noexcept { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// An open file read on the runtime's blocking pool.
class AsyncFile final : public AsyncReader {
 public:
  // Opens `path` read-only on the blocking pool of `executor`. The error is the file's or, when
  // the job could not run, the task error's text as an I/O error.
  static runtime::Task<std::expected<AsyncFile, IoError>> open(utils::TaskExecutor executor,
                                                               std::filesystem::path path);
  AsyncFile(AsyncFile&&) noexcept = default;
  AsyncFile& operator=(AsyncFile&&) noexcept = default;
  ~AsyncFile() override;
  runtime::Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override;

 private:
  struct Fd;
  AsyncFile(utils::TaskExecutor executor, std::shared_ptr<Fd> fd) : executor_(std::move(executor)), fd_(std::move(fd)) {}
  utils::TaskExecutor executor_;
  std::shared_ptr<Fd> fd_;
};

// One blocking read of `fd` into a prefix of `buf`, retried when interrupted; 0 at the end.
std::expected<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> buf);

// A file outside every store opened for reading on the calling thread, for a blocking job that
// reads many pieces of it in one go (a hop to the blocking pool per piece costs more than the
// read). Interrupted reads are retried.
class ExternalFile {
 public:
  static std::expected<ExternalFile, IoError> open(const std::filesystem::path& path);
  ExternalFile(ExternalFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ExternalFile& operator=(ExternalFile&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ExternalFile(const ExternalFile&) = delete;
  ExternalFile& operator=(const ExternalFile&) = delete;
  ~ExternalFile();
  // Fills a prefix of `buf`; 0 at the end.
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf);
  // Fills `buf` unless the end comes first; how much it filled.
  std::expected<std::size_t, IoError> read_full(std::span<std::uint8_t> buf);

 private:
  explicit ExternalFile(int fd) : fd_(fd) {}
  int fd_;
};

// Copies `reader` to `sink` through an 8 KiB buffer; yields the number of bytes copied. `sink`
// takes a chunk and returns nothing or the error that ends the copy. A reader error is
// `Io`.
template <class Sink>
runtime::Task<std::expected<std::uint64_t, BlobStoreError>> copy_stream(AsyncReader& reader, Sink& sink) {
  std::vector<std::uint8_t> buf(8192);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await reader.read(buf);
    if (!n) {
      if (n.error().code == std::errc::interrupted) continue;
      co_return std::unexpected(BlobStoreError::io(std::move(n.error())));
    }
    if (*n == 0) co_return total;
    auto ok = co_await sink(std::span<const std::uint8_t>(buf.data(), *n));
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    total += *n;
  }
}

}  // namespace zelto::blob_storage
