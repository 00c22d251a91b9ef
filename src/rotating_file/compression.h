// Compression of closed files to gzip, off the writing thread.
//
// Each file set has one compression worker thread and a queue of jobs in front of it, so a burst
// of rotations costs queued paths, not threads. A job stays registered from its enqueueing until
// it ends; whoever drains the registry (an export, the file set going away) waits for the drained
// jobs and sees their results. A job that ends undrained removes itself, its result dropped (its
// failures were logged where they happened).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "rotating_file/errors.h"

namespace zelto::rotating_file {

inline constexpr std::string_view kRotatingFileTarget = "zelto_rotating_file";

enum class LimitKind { Size, Age };

// Why a rotation happens: "hit file size limit", "file age limit was reduced".
struct RotationReason {
  bool limit_reduced = false;
  LimitKind limit = LimitKind::Size;
  std::string text() const;
};

struct CompressionReason {
  enum class Kind { Rotation, Found, Export };
  Kind kind;
  RotationReason rotation;  // Rotation
  // "rotation (hit file size limit)", "found", "export".
  std::string text() const;
};

// The tracked set of compressed files, oldest first (timestamped names order by creation).
struct State {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

struct CompressJob {
  std::filesystem::path input;
  bool remove_input;
  CompressionReason reason;
  std::weak_ptr<State> state;
};

// The path a file compresses to: its extension replaced by "log.gz" (a.log -> a.log.gz).
std::filesystem::path compressed_path(const std::filesystem::path& input);

// Compresses one file into its compressed_path: one gzip member (no name, time 0, OS 255), deflate
// at level 6, created with mode 0600; syncs the output and its directory, removes the input when
// asked, and records the output in the state while it exists. On failure the input stays.
std::expected<void, CompressError> compress(const CompressJob& job);

using WorkId = std::uint64_t;

// What a drained job gives its waiter.
class Ticket {
 public:
  // Blocks until the job ended; its failure, if any.
  std::optional<CompressError> wait();
  void complete(std::optional<CompressError> result);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<CompressError> result_;
};

class Work {
 public:
  Work() = default;
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // Queues a job (the caller's current span goes with it) and registers it.
  WorkId enqueue_compression(CompressJob job);
  // Every registered job's ticket, in enqueueing order, leaving the registry empty.
  std::vector<std::shared_ptr<Ticket>> drain_handles();
  // How many jobs are registered (queued or running, not drained).
  std::size_t registered() const;
  // Lets the queued jobs run to their end and stops the worker.
  void finish();

 private:
  struct Queued {
    WorkId id;
    CompressJob job;
    logging::Span span;
    std::shared_ptr<Ticket> ticket;
  };
  void run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;
  std::map<WorkId, std::shared_ptr<Ticket>> registered_;
  WorkId next_id_ = 1;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace zelto::rotating_file
