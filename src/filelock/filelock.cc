/*
 * Takes an exclusive `flock` on a named file inside a directory, with a bounded number of
 * attempts, and wraps the descriptor so that destruction releases it. `attempt` makes a single
 * try, and both retry loops are built on it: `acquire_lock` sleeps on the calling thread, while
 * `acquire_after` runs its tries as blocking jobs and pauses on the runtime's clock. The
 * asynchronous path begins with a `FirstAttempt`, which carries either the lock or the reason it
 * was refused into that loop. Both paths end in a `FileLockHandle`, whose copies share one
 * mutex-guarded cell. Shutdown moves the lock out of that cell into a residue, so the file stays
 * locked until the residue is let go.
 */
#include "filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "service_registry/service_registry.h"
#include "time/backend.h"
#include "types/ids/persistence_directory.h"

namespace zelto::filelock {

namespace {

constexpr std::string_view kTarget = "zelto_filelock";

// Must run before any other system call: a `close` or `ftruncate` in between may overwrite
// `errno`.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

FileLockError io_error(std::error_code code) { return FileLockError::io(code, code.message()); }

// The lock file's content, white space trimmed; empty when it cannot be read.
std::string owning_pid(const std::filesystem::path& path) {
  // Read without holding the lock, so the text may be empty while the owner is between truncating
  // and writing. It serves only the log. For example, "12345\n" gives "12345".
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// The level of the retry event of attempt n against the retry maximum, the bounds computed in
// single precision and truncated.
logging::Level retry_level(std::uint64_t n, std::uint64_t maximum) {
  // For a maximum of 5 the products 1.25, 2.5 and 3.75 truncate to bounds 1, 2 and 3, so attempt 1
  // is Debug, 2 is Warn and 3 to 6 are Error. As attempts count from 1, Trace needs a first bound
  // of at least 2, that is a maximum of 8 or more. A maximum of 0 makes every bound 0, and the
  // single attempt is logged as Error.
  const auto bound = [&](float fraction) {
    return static_cast<std::uint64_t>(static_cast<float>(maximum) * fraction);
  };
  if (n < bound(0.25f)) return logging::Level::Trace;
  if (n < bound(0.5f)) return logging::Level::Debug;
  if (n < bound(0.75f)) return logging::Level::Warn;
  return logging::Level::Error;
}

// Empties the file before writing, or a shorter pid would leave the last digits of a longer one
// behind. On false, `errno` still belongs to the call that failed, so callers must take
// `last_error()` before their own clean-up.
bool write_pid(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  if (::ftruncate(fd, 0) != 0) return false;
  const std::string pid = fmt::format("{}\n", ::getpid());
  std::size_t written = 0;
  // `write` may store fewer bytes than asked, so the loop goes on from the first byte not yet
  // stored. An interrupted call stored nothing and is simply repeated.
  while (written < pid.size()) {
    const ssize_t n = ::write(fd, pid.data() + written, pid.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// One attempt: the lock file's descriptor with the lock taken and, with `record`, the pid recorded.
std::expected<int, FileLockError> attempt(const std::filesystem::path& directory, const std::filesystem::path& path,
                                          std::uint64_t retry_count, bool record) {
  const std::string& text = path.native();
  // `open` reads a C string and would stop at the first NUL, locking a different file from the one
  // the path names.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(io_error(std::make_error_code(std::errc::invalid_argument)));
  }
  int fd = -1;
  // The lock is the file the name holds once the lock is taken: a holder that removed the file
  // before letting go (an opening that was refused removes the lock file it made) leaves a lock
  // on a file nobody else can reach, and the name is opened again.
  for (int opened = 0;; ++opened) {
    // There is no O_TRUNC here: the file is opened before the lock is known to be free, and a
    // refused attempt must not wipe the owner's pid. O_CLOEXEC matters because a `flock` belongs
    // to the open file description, so a program started by this process would otherwise inherit
    // the descriptor and could keep the lock alive after the owner closed its own.
    fd = ::open(text.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(io_error(last_error()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      // An interrupted call is reported like a lock held elsewhere. The retry loops treat both
      // kinds of error alike, so this decides only what the caller sees if it was the last
      // attempt.
      if (err == EWOULDBLOCK || err == EINTR) {
        return std::unexpected(FileLockError::already_locked(directory, retry_count));
      }
      return std::unexpected(io_error(std::error_code(err, std::generic_category())));
    }
    struct stat held {};
    struct stat named {};
    // `fstat` describes the file that was locked and `stat` the file the name leads to now. Only
    // equal device and inode numbers prove they are the same one; a name that is gone counts as
    // different.
    if (::fstat(fd, &held) != 0) {
      const std::error_code err = last_error();
      ::close(fd);
      return std::unexpected(io_error(err));
    }
    if (::stat(text.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) break;
    ::close(fd);
    // Bounds the reopening within one attempt: `opened` starts at 0, so the seventeenth mismatch
    // gives up and leaves further tries to the retry loop.
    if (opened >= 16) return std::unexpected(FileLockError::already_locked(directory, retry_count));
  }
  if (record && !write_pid(fd)) {
    const std::error_code err = last_error();
    ::flock(fd, LOCK_UN);
    (void)::ftruncate(fd, 0);
    ::close(fd);
    return std::unexpected(io_error(err));
  }
  return fd;
}

// `n` counts attempts from 1, but the logged `current_try` counts from 0, so the first failure is
// logged as 0.
void log_retry(const std::filesystem::path& path, std::string_view owner, std::uint64_t n, std::uint64_t maximum) {
  ZLOG_EVENT(retry_level(n, maximum), kTarget, "retry loop: waiting for advisory lock",
             logging::field("lockfile_path", path.string()), logging::field("owning_pid", std::string(owner)),
             logging::field("my_pid", static_cast<std::int64_t>(::getpid())), logging::field("current_try", n - 1));
}

}  // namespace

// Builds handles from the descriptors the attempts return.
struct LockAccess {
  // The constructor of `LockHandle` is private and its friend is `zelto::filelock::LockAccess`, so
  // this struct has to stay outside the anonymous namespace to be that friend.
  static LockHandle wrap(int fd, bool recorded) { return LockHandle(fd, recorded); }
};

std::string FileLockError::message() const {
  if (const auto* locked = get_if<AlreadyLocked>()) {
    return fmt::format(
        "File already locked, working dir = {}, retried {} times.\nMultiple Zelto instances cannot run at the same "
        "time within the same working directory. Either use unique working directories for each instance, or "
        "consider managing your Zelto instance as a singleton instead.",
        locked->working_dir.string(), locked->retry_count);
  }
  // The variant has just two kinds, so what is not `AlreadyLocked` is `Io`.
  return std::get<Io>(get()).message;
}

LockHandle::~LockHandle() {
  // A handle that was moved from has descriptor -1 and owns nothing.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  // A lock taken with `OwnerRecord::Later` and never recorded leaves the file's content and
  // modification time as they were.
  if (recorded_) {
    (void)::lseek(fd_, 0, SEEK_SET);
    (void)::ftruncate(fd_, 0);
  }
  ::close(fd_);
}

std::expected<void, FileLockError> LockHandle::record_owner() {
  // Emptied on release from here on, also after a write that failed half-way.
  recorded_ = true;
  if (write_pid(fd_)) return {};
  const std::error_code err = last_error();
  (void)::ftruncate(fd_, 0);
  return std::unexpected(io_error(err));
}

std::expected<LockHandle, FileLockError> acquire_lock(const std::filesystem::path& directory,
                                                      std::string_view lock_file_name,
                                                      const LockParameters& parameters, OwnerRecord record) {
  const std::filesystem::path path = directory / lock_file_name;
  if (parameters.developer_mode) {
    // Removing the name does not end a lock held on the old file. The attempt below creates a new
    // file under the same name and locks that, so developer mode succeeds even while another
    // process holds the old one. This happens once, before the loop, not at each retry.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  const std::uint64_t attempts = parameters.retry_maximum + 1;
  std::optional<FileLockError> last;
  for (std::uint64_t n = 1; n <= attempts; ++n) {
    // The third argument is the number of retries made so far. With a maximum of 5 the sixth
    // attempt passes 5, which becomes "retried 5 times" in the message.
    auto fd = attempt(directory, path, n - 1, record == OwnerRecord::AtOnce);
    if (fd) return LockAccess::wrap(*fd, record == OwnerRecord::AtOnce);
    // I/O errors are retried just like a held lock, and only the last failure reaches the caller.
    last = std::move(fd.error());
    log_retry(path, owning_pid(path), n, parameters.retry_maximum);
    if (n < attempts) std::this_thread::sleep_for(parameters.retry_delay);
  }
  return std::unexpected(std::move(*last));
}

std::expected<LockHandle, FileLockError> acquire_file_lock(const std::filesystem::path& directory,
                                                           std::string_view lock_file_name,
                                                           const LockParameters& parameters, OwnerRecord record) {
  auto dir = types::PersistenceDirectory::create_from_path(directory);
  // A directory that cannot be made ready fails here at once, without any retry.
  if (!dir) return std::unexpected(FileLockError::io(dir.error().code, dir.error().message));
  return acquire_lock(dir->path(), lock_file_name, parameters, record);
}

LockParameters lock_parameters_from(const service_registry::ServiceRegistry& registry) {
  const auto params = registry.get<configuration::ParameterStore>();
  LockParameters parameters;
  parameters.retry_delay = configuration::to_duration(params->get<configuration::Milliseconds>("filelock_retry_delay"));
  parameters.retry_maximum = params->get<configuration::Usize>("filelock_retry_maximum").value;
  parameters.developer_mode = params->get<bool>("filelock_developer_mode");
  return parameters;
}

std::expected<FileLockHandle, FileLockError> FileLockHandle::new_file_lock(
    const service_registry::ServiceRegistry& registry, const std::filesystem::path& directory,
    std::string_view lock_file_name) {
  return with_parameters(directory, lock_file_name, lock_parameters_from(registry));
}

// The arguments are taken by value because the coroutine's frame must own them across suspensions;
// references to a caller's temporaries could dangle by then.
runtime::Task<std::expected<FileLockHandle, FileLockError>> FileLockHandle::acquire(
    utils::TaskExecutor executor, service_registry::ServiceRegistry registry, std::filesystem::path directory,
    std::string lock_file_name) {
  const LockParameters parameters = lock_parameters_from(registry);
  co_return co_await acquire_with_parameters(std::move(executor), std::move(directory), std::move(lock_file_name),
                                             parameters);
}

std::expected<FirstAttempt, FileLockError> FirstAttempt::make(const std::filesystem::path& directory,
                                                              std::string_view lock_file_name,
                                                              const LockParameters& parameters) {
  auto dir = types::PersistenceDirectory::create_from_path(directory);
  if (!dir) return std::unexpected(FileLockError::io(dir.error().code, dir.error().message));
  FirstAttempt first;
  first.dir_ = dir->path();
  first.lock_file_name_ = std::string(lock_file_name);
  first.parameters_ = parameters;
  const std::filesystem::path path = first.dir_ / first.lock_file_name_;
  if (parameters.developer_mode) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  // A refused lock is not an error of `make`: it returns a value with `error_` and `owner_` filled
  // in. Exactly one of `lock_` and `error_` is set, and `acquire_after` relies on that.
  auto fd = attempt(first.dir_, path, 0, true);
  if (fd) {
    first.lock_.emplace(LockAccess::wrap(*fd, true));
  } else {
    first.error_.emplace(std::move(fd.error()));
    first.owner_ = owning_pid(path);
  }
  return first;
}

runtime::Task<std::expected<FileLockHandle, FileLockError>> FileLockHandle::acquire_with_parameters(
    utils::TaskExecutor executor, std::filesystem::path directory, std::string lock_file_name,
    LockParameters parameters) {
  // The directory is made ready and the first attempt made in one job, as most openings find the
  // lock free: a trip to the blocking pool costs more than either. Each handle is made inside its
  // job, so a lock taken after this task was cancelled is released with the job's unclaimed
  // result instead of staying held. Named handles, never temporaries inside a co_await
  // expression: g++ 12 destroys those twice.
  auto prepare = executor.spawn_blocking("filelock attempt", [directory, lock_file_name, parameters] {
    return FirstAttempt::make(directory, lock_file_name, parameters);
  });
  auto prepared = co_await prepare.join();
  // Two layers of failure: the outer one means the job itself did not complete, the inner one that
  // the directory could not be made ready. Neither is retried.
  if (!prepared) {
    co_return std::unexpected(FileLockError::io(std::make_error_code(std::errc::io_error), prepared.error().message()));
  }
  if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
  co_return co_await acquire_after(std::move(executor), std::move(**prepared));
}

runtime::Task<std::expected<FileLockHandle, FileLockError>> FileLockHandle::acquire_after(utils::TaskExecutor executor,
                                                                                          FirstAttempt first) {
  const auto task_failed = [](const utils::KronTaskError& e) {
    return FileLockError::io(std::make_error_code(std::errc::io_error), e.message());
  };
  // What one attempt hands back: the held lock, or the failure with the recorded owner's pid.
  struct Failed {
    FileLockError error;
    // Read inside the blocking job too, since opening the file for the log would otherwise block a
    // runtime thread.
    std::string owner;
  };
  using Outcome = std::expected<LockHandle, Failed>;
  const auto attempt_at = [](const std::filesystem::path& dir, const std::filesystem::path& path,
                             std::uint64_t n) -> Outcome {
    auto fd = attempt(dir, path, n - 1, true);
    if (fd) return LockAccess::wrap(*fd, true);
    return std::unexpected(Failed{std::move(fd.error()), owning_pid(path)});
  };
  const std::filesystem::path dir = first.dir_;
  const std::filesystem::path path = dir / first.lock_file_name_;
  const LockParameters parameters = first.parameters_;

  const std::uint64_t attempts = parameters.retry_maximum + 1;
  for (std::uint64_t n = 1; n <= attempts; ++n) {
    std::optional<Outcome> outcome;
    // The first pass touches no file; it only takes over the result of the attempt already made,
    // which so counts towards the maximum.
    if (n == 1) {
      if (first.lock_) {
        outcome.emplace(std::move(*first.lock_));
        // Moving out of an optional leaves it engaged with an emptied handle, so it is reset
        // explicitly.
        first.lock_.reset();
      } else {
        outcome.emplace(std::unexpect, Failed{std::move(*first.error_), std::move(first.owner_)});
      }
    } else {
      auto attempt_job =
          executor.spawn_blocking("filelock attempt", [dir, path, n, attempt_at] { return attempt_at(dir, path, n); });
      auto joined = co_await attempt_job.join();
      // A job that did not complete ends the acquisition; only failures of the attempt itself go
      // round again.
      if (!joined) co_return std::unexpected(task_failed(joined.error()));
      outcome.emplace(std::move(*joined));
    }
    if (*outcome) {
      auto cell = std::make_shared<Cell>();
      cell->lock.emplace(std::move(**outcome));
      co_return FileLockHandle(std::move(cell));
    }
    log_retry(path, outcome->error().owner, n, parameters.retry_maximum);
    // Checked after logging and before the pause, so the last failure is logged as well but no
    // time is spent waiting after it: six attempts make six events and five pauses.
    if (n == attempts) co_return std::unexpected(std::move(outcome->error().error));
    auto pause = time::delay_for(parameters.retry_delay);
    co_await pause.wait();
  }
  zelto::panic("filelock: the retry loop makes at least one attempt");
}

std::expected<FileLockHandle, FileLockError> FileLockHandle::with_parameters(const std::filesystem::path& directory,
                                                                             std::string_view lock_file_name,
                                                                             const LockParameters& parameters,
                                                                             OwnerRecord record) {
  auto lock = acquire_file_lock(directory, lock_file_name, parameters, record);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto cell = std::make_shared<Cell>();
  cell->lock.emplace(std::move(*lock));
  return FileLockHandle(std::move(cell));
}

bool FileLockHandle::is_held() const {
  std::lock_guard guard(cell_->mu);
  return cell_->lock.has_value();
}

std::expected<void, FileLockError> FileLockHandle::record_owner() const {
  std::lock_guard guard(cell_->mu);
  // After a shutdown through any copy the shared cell is empty, and this becomes an Io error. The
  // mutex stays held during the write, so a concurrent shutdown cannot take the lock away
  // half-way.
  if (!cell_->lock) return std::unexpected(io_error(std::make_error_code(std::errc::bad_file_descriptor)));
  return cell_->lock->record_owner();
}

runtime::Task<shutdown::Residue> FileLockHandle::shutdown() const {
  std::optional<LockHandle> taken;
  {
    // The inner scope lets the mutex go before the residue is built. The reset is needed because a
    // moved-from optional still has a value, and `is_held` would go on answering true. A second
    // shutdown finds the cell empty and returns an empty residue.
    std::lock_guard guard(cell_->mu);
    if (cell_->lock) {
      taken.emplace(std::move(*cell_->lock));
      cell_->lock.reset();
    }
  }
  if (!taken) co_return shutdown::Residue{};
  co_return shutdown::Residue::hold(std::make_unique<LockHandle>(std::move(*taken)));
}

}  // namespace zelto::filelock
