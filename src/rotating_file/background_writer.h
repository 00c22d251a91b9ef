// One writer thread and a bounded queue in front of a rotating file set, so that threads that log
// never wait for a file: a producer hands its line to the queue, and a full queue drops the line
// and counts it; the file later gets the notice "[zelto-log-writer] N log line(s) shed while
// the on-disk log queue was full". A flush handle waits until what was queued before it reached
// the file (handed to the operating system, not synced). The writer thread takes the queue in
// batches, and only a line that finds it asleep wakes it; it then waits a moment (at most 2 ms)
// for the lines that follow before it writes them all, unless a flush asks for them. After a
// batch it waits as long again before it goes to sleep, so that lines that keep coming wake it
// not at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "rotating_file/rotating_file.h"

namespace zelto::rotating_file {

// The file set as the writer thread and its readers (export, diagnostics) share it.
struct SharedFile {
  explicit SharedFile(std::unique_ptr<RotatingFile> f) : file(std::move(f)) {}
  std::mutex mutex;
  std::unique_ptr<RotatingFile> file;
};

// A failure of a write into the writer (its kind is broken pipe).
struct WriterError {
  std::error_code code;
  std::string message;
};

namespace detail {
struct Ack;
struct Queue;
}  // namespace detail

class FlushHandle {
 public:
  FlushHandle(std::shared_ptr<detail::Queue> queue, std::shared_ptr<SharedFile> shared, std::thread::id writer)
      : queue_(std::move(queue)), shared_(std::move(shared)), writer_thread_id_(writer) {}
  bool has_sender() const { return queue_ != nullptr; }
  // Waits, at most `limit`, until everything queued before the call is in the file. On the writer
  // thread itself it only flushes the file's buffer, and only when the file is free.
  void flush(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::shared_ptr<detail::Queue> queue_;
  std::shared_ptr<SharedFile> shared_;
  std::thread::id writer_thread_id_;
};

class BackgroundWriter {
 public:
  static constexpr std::size_t kCapacity = 1024;
  // How long the writer, woken for a line, waits for the lines that follow it before it writes; and
  // how long, after writing a batch, it waits for more before it sleeps.
  static constexpr std::chrono::microseconds kLinger{2000};
  // Starts the writer thread "zelto-log-writer" (which reads the clock the calling thread reads)
  // and returns once it runs.
  static std::unique_ptr<BackgroundWriter> spawn(std::unique_ptr<RotatingFile> file);
  static std::unique_ptr<BackgroundWriter> spawn_with_capacity(std::unique_ptr<RotatingFile> file,
                                                               std::size_t capacity,
                                                               std::chrono::microseconds linger = kLinger);
  // Stops taking lines, lets the thread write what was queued and make its final flush, and joins
  // it. Outstanding flush handles do not hold it up: their later flushes return at once.
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues the bytes without waiting; reports the whole length, also when the line was shed. The
  // string itself becomes the queue entry: a caller that moves its line in makes no copy.
  std::expected<std::size_t, WriterError> write(std::string bytes);
  // As write, with the line taken from `line`, which is left holding an emptied buffer of a line
  // already written, when the writer keeps one, for the caller's next line (empty otherwise).
  std::expected<std::size_t, WriterError> pass(std::string& line);
  // As pass for each line in order, each queued as its own entry (or shed), with one hold of the
  // queue's lock for them all; `lines` is left with emptied buffers for the caller's next lines
  // (as many as the writer kept, possibly none). Reports the bytes of all of them.
  std::expected<std::size_t, WriterError> pass_lines(std::vector<std::string>& lines);
  FlushHandle flush_handle() const;
  const std::shared_ptr<SharedFile>& shared() const { return shared_; }
  std::thread::id writer_thread_id() const { return writer_thread_id_; }
  // Lines dropped that no notice has reported yet.
  std::uint64_t shed() const { return shed_.load(std::memory_order_relaxed); }
  // How many times the writer thread has taken entries off the queue, one batch each.
  std::uint64_t batches() const;
  // Whether, within `limit`, the writer took a batch beyond the `seen`-th; or wrote everything it
  // was given and waits with nothing queued. Neither wakes the writer, unlike a flush.
  bool wait_for_batch_after(std::uint64_t seen, std::chrono::milliseconds limit) const;
  bool wait_until_written(std::chrono::milliseconds limit) const;

 private:
  BackgroundWriter() = default;
  std::expected<std::size_t, WriterError> offer(std::string bytes, std::string* spare);
  // After a line was queued: the notice of the lines shed before it, if any were.
  void report_shed();
  std::shared_ptr<detail::Queue> sender_;
  std::shared_ptr<SharedFile> shared_;
  std::thread::id writer_thread_id_;
  std::atomic<std::uint64_t> shed_{0};
  std::thread thread_;
};

}  // namespace zelto::rotating_file
