// The exclusive lock of a directory: at most one instance uses a directory at a time, across
// processes and within one process.
//
// The lock is an advisory, exclusive, non-blocking `flock` on a lock file inside the directory,
// taken with a bounded number of retries. While held, the file holds the owner's process id and a
// newline (from when the owner records it, see OwnerRecord); on release it is truncated to zero
// length and left in place. The operating system
// drops the lock with the process, so a crashed owner never blocks the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/error_variant.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "utils/task_executor.h"

namespace zelto::service_registry {
class ServiceRegistry;
}

namespace zelto::filelock {

// The kinds of FileLockError, in order.
struct FileLockErrorKinds {
  struct AlreadyLocked {
    std::filesystem::path working_dir;
    std::uint64_t retry_count = 0;
  };
  struct Io {
    std::error_code code;
    std::string message;
  };
  using Variant = std::variant<AlreadyLocked, Io>;
};

// Why the lock was not taken: another holder kept it through every retry, or the file system
// refused.
class FileLockError : public base::ErrorVariant<FileLockErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  static FileLockError already_locked(std::filesystem::path working_dir, std::uint64_t retry_count) {
    return FileLockError(AlreadyLocked{std::move(working_dir), retry_count});
  }
  static FileLockError io(std::error_code code, std::string message) {
    return FileLockError(Io{code, std::move(message)});
  }

  // "File already locked, working dir = <dir>, retried <n> times.\n..." or the I/O error's text.
  std::string message() const;
};

// How acquisition retries: the values of filelock_retry_delay, filelock_retry_maximum and
// filelock_developer_mode, read once when the lock is taken.
struct LockParameters {
  std::chrono::milliseconds retry_delay{200};
  std::uint64_t retry_maximum = 5;
  bool developer_mode = false;
};

// When a taken lock records its owner's pid in the file: at once, or when the owner says so. An
// owner that may still give up (an opening that can be refused) records itself only once it
// keeps the lock, so giving up leaves the file as it found it.
enum class OwnerRecord : std::uint8_t { AtOnce, Later };

// A held lock: the open lock file. Releasing (destruction) unlocks the file, and empties it when
// the pid was recorded.
class LockHandle {
 public:
  LockHandle(LockHandle&& o) noexcept : fd_(o.fd_), recorded_(o.recorded_) { o.fd_ = -1; }
  LockHandle& operator=(LockHandle&&) = delete;
  LockHandle(const LockHandle&) = delete;
  ~LockHandle();

  // Records the pid (again: the content is replaced). On failure the file is emptied and the
  // lock stays held.
  std::expected<void, FileLockError> record_owner();

 private:
  friend struct LockAccess;
  LockHandle(int fd, bool recorded) : fd_(fd), recorded_(recorded) {}
  int fd_;
  bool recorded_;
};

// The retry loop on an existing directory (blocks the calling thread between attempts).
std::expected<LockHandle, FileLockError> acquire_lock(const std::filesystem::path& directory,
                                                      std::string_view lock_file_name,
                                                      const LockParameters& parameters,
                                                      OwnerRecord record = OwnerRecord::AtOnce);
// Opens or creates the directory, then runs the retry loop.
std::expected<LockHandle, FileLockError> acquire_file_lock(const std::filesystem::path& directory,
                                                           std::string_view lock_file_name,
                                                           const LockParameters& parameters,
                                                           OwnerRecord record = OwnerRecord::AtOnce);

// The retry parameters from the registry's parameter store, read once.
LockParameters lock_parameters_from(const service_registry::ServiceRegistry& registry);

// The first attempt of an asynchronous acquisition, for a caller that has a blocking job of its
// own to run just before the lock (or just after, once it is held): made inside that job, it
// spares the acquisition's own trip to the blocking pool, which costs more than the attempt.
// FileLockHandle::acquire_after goes on from it exactly as acquire_with_parameters goes on from
// its own first attempt. Dropped unclaimed, it releases a lock it took.
class FirstAttempt {
 public:
  // Blocking: opens or creates the directory (emptying the lock file first in developer mode) and
  // tries the lock once. An error only when the directory cannot be made ready.
  static std::expected<FirstAttempt, FileLockError> make(const std::filesystem::path& directory,
                                                         std::string_view lock_file_name,
                                                         const LockParameters& parameters);
  FirstAttempt(FirstAttempt&&) noexcept = default;
  FirstAttempt& operator=(FirstAttempt&&) = delete;

  // Whether this attempt took the lock.
  bool held() const noexcept { return lock_.has_value(); }

 private:
  friend class FileLockHandle;
  FirstAttempt() = default;
  std::filesystem::path dir_;
  std::string lock_file_name_;
  LockParameters parameters_;
  std::optional<LockHandle> lock_;
  // When the lock was not taken: why, and the owner's pid the file held.
  std::optional<FileLockError> error_;
  std::string owner_;
};

// A shared cell holding the held lock; copies share it. Its shutdown takes the lock out and hands
// it back as the residue, so the lock lasts until the instance's whole shutdown has completed.
class FileLockHandle {
 public:
  // Reads the retry parameters from the registry's parameter store and takes the lock.
  static std::expected<FileLockHandle, FileLockError> new_file_lock(const service_registry::ServiceRegistry& registry,
                                                                    const std::filesystem::path& directory,
                                                                    std::string_view lock_file_name);
  // The asynchronous forms, for callers on the runtime: every attempt (creating the directory,
  // opening and locking the file, recording the pid) runs on the blocking pool of `executor`, and
  // the pause between attempts waits on the clock abstraction, so no worker thread is held.
  static runtime::Task<std::expected<FileLockHandle, FileLockError>> acquire(
      utils::TaskExecutor executor, service_registry::ServiceRegistry registry, std::filesystem::path directory,
      std::string lock_file_name);
  static runtime::Task<std::expected<FileLockHandle, FileLockError>> acquire_with_parameters(
      utils::TaskExecutor executor, std::filesystem::path directory, std::string lock_file_name,
      LockParameters parameters);
  // The acquisition from a first attempt already made (see FirstAttempt): the lock it took, or
  // the retries from there.
  static runtime::Task<std::expected<FileLockHandle, FileLockError>> acquire_after(utils::TaskExecutor executor,
                                                                                  FirstAttempt first);

  // The same with the retry parameters given.
  static std::expected<FileLockHandle, FileLockError> with_parameters(const std::filesystem::path& directory,
                                                                      std::string_view lock_file_name,
                                                                      const LockParameters& parameters,
                                                                      OwnerRecord record = OwnerRecord::AtOnce);

  bool is_held() const;
  // Records the pid of a lock taken with OwnerRecord::Later. Blocking (a write). An Io error
  // when the lock is no longer held.
  std::expected<void, FileLockError> record_owner() const;
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  struct Cell {
    std::mutex mu;
    std::optional<LockHandle> lock;
  };
  explicit FileLockHandle(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<Cell> cell_;
};

}  // namespace zelto::filelock
