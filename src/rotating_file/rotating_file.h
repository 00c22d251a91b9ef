// A byte stream kept as a series of timestamped files in one directory, exactly one of them open
// for writing. A write that would take the current file past the size limit, or that finds it at
// the age limit, first closes it (flushed and synced), hands it to the compressor and opens a
// fresh one; the compressed files are pruned oldest first to stay within a maximum count. Limits
// change at run time, and a reduced one takes effect at once.
//
// Names: prefix + UTC creation time "YYYY-mm-dd-HH-MM-SS.ffffff" + ".log" (".log.gz" once
// compressed). Fixed-width zero-padded times make path order creation order.
//
// Not thread-safe: the owner keeps it behind one lock (the log writer, the metrics exporter).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "rotating_file/compression.h"
#include "rotating_file/errors.h"
#include "time/instant.h"

namespace zelto::rotating_file {

// Creation times carry microseconds: the clock gives milliseconds, and two files made within
// one reading are told apart in the free digits.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
using Clock = std::function<time::DateTime()>;

struct Storage {
  std::filesystem::path root_dir;
  std::string prefix;

  explicit Storage(std::filesystem::path root) : root_dir(std::move(root)) {}
  Storage& with_prefix(std::string p) & {
    prefix = std::move(p);
    return *this;
  }
  Storage&& with_prefix(std::string p) && {
    prefix = std::move(p);
    return std::move(*this);
  }
};

struct RotationLimits {
  std::optional<std::uint64_t> size_limit = std::nullopt;
  std::optional<std::chrono::microseconds> age_limit = std::nullopt;
  std::optional<std::uint64_t> max_files = std::nullopt;
};

struct ExportSummary {
  std::uint64_t copied = 0;
  Timestamp range_start;
  Timestamp range_end;
};

// "%Y-%m-%d-%H-%M-%S%.6f" of a UTC time.
std::string format_timestamp(Timestamp t);

// The open output file, written through a line buffer of 1024 bytes: everything up to the last
// newline of a write reaches the file at once, a trailing incomplete line waits.
class Current {
 public:
  Current(int fd, std::filesystem::path path, std::uint64_t size, Timestamp opened_at)
      : fd_(fd), path_(std::move(path)), size_(size), opened_at_(opened_at) {}
  // Flushes, syncs and closes; failures are ignored.
  ~Current();
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  Timestamp opened_at() const { return opened_at_; }

  std::expected<void, std::error_code> write(std::string_view bytes);
  std::expected<void, std::error_code> flush();
  std::expected<void, std::error_code> sync();

 private:
  std::expected<void, std::error_code> write_through(std::string_view bytes);
  static constexpr std::size_t kBuffer = 1024;
  int fd_;
  std::filesystem::path path_;
  std::uint64_t size_;
  Timestamp opened_at_;
  std::string buffer_;
};

class RotatingFile {
 public:
  // Scans the directory (which must exist): reopens the latest uncompressed file when that is
  // safe, else opens a new one; queues uncompressed leftovers for compression and tracks the
  // compressed files. Prunes nothing.
  static std::expected<std::unique_ptr<RotatingFile>, NewError> try_init(Storage storage, RotationLimits limits);
  static std::expected<std::unique_ptr<RotatingFile>, NewError> try_init_with_clock(Storage storage,
                                                                                   RotationLimits limits, Clock clock);
  // Waits for the queued compressions, then closes the current file.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // The limit a write of `incoming_len` bytes at `now` would break: size first (strictly
  // greater), then age (at least the limit).
  std::optional<LimitKind> should_rotate(std::uint64_t incoming_len, Timestamp now) const;
  std::expected<void, RotateError> rotate(RotationReason reason);

  std::expected<void, SetLimitError> set_size_limit(std::optional<std::uint64_t> bytes);
  std::expected<void, SetLimitError> set_age_limit(std::optional<std::chrono::microseconds> age);
  std::expected<void, SetLimitError> set_max_files(std::optional<std::uint64_t> max);

  // The byte sink: rotates first when due, then writes through the current file's line buffer.
  std::expected<std::size_t, std::error_code> write(std::string_view bytes);
  // Hands the buffer to the operating system (no sync).
  std::expected<void, std::error_code> flush();

  // Writes every compressed file, then a fresh snapshot of the live file, into one new file at
  // `destination` (a multi-member gzip stream, mode 0600). Waits for running compressions.
  std::expected<ExportSummary, ExportError> export_to(const std::filesystem::path& destination);

  // The creation time in a file name of this storage, or the path back when it does not parse.
  static std::expected<Timestamp, std::filesystem::path> parse_timestamp(const std::filesystem::path& path,
                                                                        const Storage& storage);

  const Storage& storage() const { return storage_; }
  const Current& current() const { return *current_; }
  const RotationLimits& limits() const { return limits_; }
  // A copy of the tracked compressed files, oldest first.
  std::vector<std::filesystem::path> tracked_files() const;
  // Compressions queued or running that nobody has drained.
  std::size_t pending_compressions() const { return work_->registered(); }
  // Waits for the compressions queued so far; the first failure among them.
  std::optional<CompressError> wait_for_compressions();
  Timestamp now() const;

 private:
  RotatingFile(Storage storage, RotationLimits limits, Clock clock);
  std::expected<std::unique_ptr<Current>, ScanFilesError> scan_existing_files();
  std::expected<void, RotateError> enforce_max_files(std::uint64_t max, std::uint64_t extra);
  template <class V>
  std::expected<void, SetLimitError> set_limit(std::optional<V>& limit, std::optional<V> value, LimitKind kind);
  void enqueue(std::filesystem::path path, bool remove_input, CompressionReason reason);

  RotationLimits limits_;
  Storage storage_;
  std::unique_ptr<Current> current_;
  Clock clock_;
  std::shared_ptr<State> files_;
  std::unique_ptr<Work> work_;
};

// A new file prefix + timestamp + ".log" in `root_dir`, created exclusively with mode 0600. When
// the name of `now` is taken, the next free microsecond is used (bounded), never an existing file.
std::expected<std::unique_ptr<Current>, std::pair<std::filesystem::path, std::error_code>> open_new_file(
    const std::filesystem::path& root_dir, const std::string& prefix, Timestamp now);

}  // namespace zelto::rotating_file
