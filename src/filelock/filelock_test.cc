/*
 * Checks the directory lock against real contenders: a Python process, the system's flock tool and
 * a second open file within the same process. The first group uses the blocking forms and really
 * sleeps, so its delays are short and its time checks are lower bounds. The `AsyncFileLockTest`
 * group drives the coroutine forms on a virtual clock, where each pause is recorded and can be
 * compared exactly. Both look at the lock file's content as well as at who can lock it, because
 * the pid must appear and vanish with the lock.
 */
#include "filelock/filelock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "time/virtual_time.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "filelock/test_support.h"

namespace zelto::filelock {
namespace {

using namespace std::chrono_literals;
using testing::PythonLockHolder;
using testing::drive;
using testing::flock_tool_can_lock;
using testing::python_can_lock;

// A missing file also reads as "", so a test that means "emptied but still there" has to check
// existence separately.
std::string content(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Shuts the lock down and lets its residue go: the lock is released.
void rt_shutdown(const FileLockHandle& lock) {
  // The residue must be released explicitly at this point: `shutdown` only moves the lock into it,
  // and the file stays locked while the residue holds it.
  runtime::Runtime rt = runtime::testing::make_runtime(1);
  shutdown::Residue residue = rt.block_on(lock.shutdown());
  residue.release();
}

// The blocking forms sleep in real time, hence the 10 ms delay. The argument counts retries, not
// attempts: the default of 1 allows two attempts and one pause, and `fast(0)` tries once without
// pausing.
LockParameters fast(std::uint64_t retries = 1) {
  LockParameters p;
  p.retry_delay = 10ms;
  p.retry_maximum = retries;
  return p;
}

TEST(FileLockTest, HeldLockRecordsPidAndExcludesOtherProcessesUntilReleased) {
  test_support::TempDir dir("zelto-filelock");
  const auto path = dir.path() / "__zelto_lock_file";
  {
    auto lock = FileLockHandle::with_parameters(dir.path(), "__zelto_lock_file", fast());
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(content(path), std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(python_can_lock(path));
    // Another open description in this very process is refused as well.
    auto second = FileLockHandle::with_parameters(dir.path(), "__zelto_lock_file", fast(0));
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().is<FileLockError::AlreadyLocked>());
  }
  // Release empties the file but does not remove it. Existence is checked first, since `content`
  // alone could not tell the two apart.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(content(path), "");
  EXPECT_TRUE(python_can_lock(path));
}

TEST(FileLockTest, AnOwnerRecordedLaterLeavesTheFileAsItWasUntilItRecordsItself) {
  test_support::TempDir dir("zelto-filelock");
  const auto path = dir.path() / "__zelto_lock_file";
  // What a crashed owner left behind, a while ago.
  std::ofstream(path) << "12345\n";
  // Dated back an hour so that any write or truncation would show in the modification time, even
  // one that put the same bytes back.
  const auto then = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(path, then);
  {
    auto lock = FileLockHandle::with_parameters(dir.path(), "__zelto_lock_file", fast(0), OwnerRecord::Later);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_FALSE(python_can_lock(path));
    // Holding the lock is not enough to change the file: it is opened without truncation, and the
    // pid is written only by `record_owner`.
    EXPECT_EQ(content(path), "12345\n");
  }
  // Given up unrecorded: neither the content nor the time changed.
  EXPECT_EQ(content(path), "12345\n");
  EXPECT_EQ(std::filesystem::last_write_time(path), then);
  EXPECT_TRUE(python_can_lock(path));
  {
    auto lock = FileLockHandle::with_parameters(dir.path(), "__zelto_lock_file", fast(0), OwnerRecord::Later);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    ASSERT_TRUE(lock->record_owner().has_value());
    EXPECT_EQ(content(path), std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(python_can_lock(path));
    // The handle outlives its lock here. Its cell is empty after the shutdown, so `record_owner`
    // has no descriptor to write to and must answer with an Io error.
    rt_shutdown(*lock);
    auto gone = lock->record_owner();
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is<FileLockError::Io>());
  }
  // This time the pid had been recorded, so release emptied the file, unlike the unrecorded
  // release above.
  EXPECT_EQ(content(path), "");
  EXPECT_TRUE(python_can_lock(path));
}

TEST(FileLockTest, LockHeldByAnotherProcessFailsAfterTheRetries) {
  test_support::TempDir dir("zelto-filelock");
  PythonLockHolder holder(dir.path() / "__zelto_lock_file");
  const auto start = std::chrono::steady_clock::now();
  auto lock = FileLockHandle::with_parameters(dir.path(), "__zelto_lock_file", fast(3));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock.has_value());
  // Only a lower bound, as real sleeps may last longer than asked.
  EXPECT_GE(waited, 30ms);  // three pauses between four attempts
  EXPECT_EQ(lock.error().message(),
            "File already locked, working dir = " + dir.path().string() +
                ", retried 3 times.\nMultiple Zelto instances cannot run at the same time within the same "
                "working directory. Either use unique working directories for each instance, or consider "
                "managing your Zelto instance as a singleton instead.");
  holder.release();
  // With no retries allowed, this succeeds only if the lock is free on the very first try.
  EXPECT_TRUE(FileLockHandle::with_parameters(dir.path(), "__zelto_lock_file", fast(0)).has_value());
}

TEST(FileLockTest, ShutdownHandsTheLockOverAsResidueAndReleasesOnce) {
  test_support::TempDir dir("zelto-filelock");
  const auto path = dir.path() / "__zelto_lock_file";
  auto lock = FileLockHandle::with_parameters(dir.path(), "__zelto_lock_file", fast());
  ASSERT_TRUE(lock.has_value());
  runtime::Runtime rt = runtime::testing::make_runtime(1);
  shutdown::Residue residue = rt.block_on(lock->shutdown());
  EXPECT_FALSE(residue.empty());
  // `is_held` speaks of the handle's cell, not of the file: the cell is already empty while the
  // residue still keeps the file locked.
  EXPECT_FALSE(lock->is_held());
  // Still locked: the residue holds it.
  EXPECT_FALSE(python_can_lock(path));
  // The first shutdown took the lock out, so a second one has nothing to hand over and the lock
  // cannot be released twice.
  EXPECT_TRUE(rt.block_on(lock->shutdown()).empty());
  residue.release();
  EXPECT_TRUE(python_can_lock(path));
}

TEST(FileLockTest, DirectoryThatIsAFileIsAnIoError) {
  test_support::TempDir dir("zelto-filelock");
  std::ofstream(dir.path() / "file") << "x";
  auto lock = FileLockHandle::with_parameters(dir.path() / "file", "__zelto_lock_file", fast(0));
  ASSERT_FALSE(lock.has_value());
  // The error has two kinds, so not being `AlreadyLocked` means Io. It comes from preparing the
  // directory, before any lock is tried.
  EXPECT_FALSE(lock.error().is<FileLockError::AlreadyLocked>());
}


// The asynchronous acquisition, on the virtual clock: the attempts run on the blocking pool, the
// pauses between them are delays of the clock abstraction.
class AsyncFileLockTest : public ::testing::Test {
 protected:
  std::expected<FileLockHandle, FileLockError> acquire(const LockParameters& parameters) {
    // Goes through the whole asynchronous path, with the first attempt made in the same job that
    // prepares the directory.
    return drive(vt_, FileLockHandle::acquire_with_parameters(utils::TaskExecutor(vt_.handle()), dir_.path(),
                                                              "__zelto_store_lock_file", parameters));
  }
  std::filesystem::path lock_file() const { return dir_ / "__zelto_store_lock_file"; }

  time::VirtualTime vt_;
  test_support::TempDir dir_{"zelto-filelock"};
};

TEST_F(AsyncFileLockTest, DefaultsMakeSixAttemptsTwoHundredMillisecondsApartAndLogEachFailure) {
  // Debug is low enough to catch every retry event here: with a maximum of 5 the first bound is 1,
  // and attempt 1 is not below it, so none is logged at Trace.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  PythonLockHolder holder(lock_file());
  const auto start = vt_.now();
  auto lock = acquire(LockParameters{});
  ASSERT_FALSE(lock.has_value());
  const auto* locked = lock.error().get_if<FileLockError::AlreadyLocked>();
  ASSERT_NE(locked, nullptr) << lock.error().message();
  EXPECT_EQ(locked->retry_count, 5u);
  EXPECT_EQ(locked->working_dir, dir_.path());
  // Six attempts have five pauses between them; nothing is waited for after the last one.
  ASSERT_EQ(vt_.fired().size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Exact equality holds because only the pauses advance the virtual clock: they end at 200,
    // 400, 600, 800 and 1000 ms.
    EXPECT_EQ(vt_.fired()[i], start + std::chrono::milliseconds(200 * (i + 1))) << i;
  }

  std::vector<logging::Level> levels;
  std::vector<std::uint64_t> tries;
  for (const auto& e : sink->events()) {
    if (e.message != "retry loop: waiting for advisory lock") continue;
    levels.push_back(e.level);
    for (const auto& f : e.fields) {
      // `std::get` throws if the field was logged with another type, so this also pins
      // `current_try` to an unsigned 64-bit value.
      if (f.name == "current_try") tries.push_back(std::get<std::uint64_t>(f.value));
      if (f.name == "lockfile_path") { EXPECT_EQ(f.value, logging::FieldValue(lock_file().string())); }
      if (f.name == "my_pid") { EXPECT_EQ(f.value, logging::FieldValue(static_cast<std::int64_t>(::getpid()))); }
    }
  }
  using L = logging::Level;
  // The bounds for a maximum of 5 are 1, 2 and 3: attempt 1 is below the second (Debug), attempt 2
  // below the third (Warn), and attempts 3 to 6 are below none (Error).
  EXPECT_EQ(levels, (std::vector<L>{L::Debug, L::Warn, L::Error, L::Error, L::Error, L::Error}));
  EXPECT_EQ(tries, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(AsyncFileLockTest, NoRetriesMakesOneAttemptAndAFreeLockIsTaken) {
  {
    // The holder lives in this inner scope so that it is gone before the second acquisition, which
    // has to succeed without any pause.
    PythonLockHolder holder(lock_file());
    auto lock = acquire(LockParameters{.retry_delay = std::chrono::milliseconds(200), .retry_maximum = 0});
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(std::get<FileLockError::AlreadyLocked>(lock.error().get()).retry_count, 0u);
    EXPECT_TRUE(vt_.fired().empty());
  }
  auto lock = acquire(LockParameters{});
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  // Still no delay has fired, which shows that the lock was taken on the first attempt although
  // the defaults would allow five retries.
  EXPECT_TRUE(vt_.fired().empty());
  EXPECT_EQ(content(lock_file()), std::to_string(::getpid()) + "\n");
  // Seen by a second process through the system's own tool.
  EXPECT_FALSE(flock_tool_can_lock(lock_file()));
  shutdown::Residue residue = drive(vt_, lock->shutdown());
  residue.release();
  EXPECT_EQ(content(lock_file()), "");
  EXPECT_TRUE(flock_tool_can_lock(lock_file()));
}

TEST_F(AsyncFileLockTest, DeveloperModeDeletesALeftoverLockFileAndLocksANewOne) {
  // The holder stays alive through the whole test, still locking the file it opened. The
  // acquisition succeeds because that file's name is removed and a new file is created under it.
  PythonLockHolder holder(lock_file());
  LockParameters parameters;
  parameters.retry_maximum = 0;
  parameters.developer_mode = true;
  auto lock = acquire(parameters);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(content(lock_file()), std::to_string(::getpid()) + "\n");
  // The tool opens the file by its name and so meets the new file, locked by this process, rather
  // than the removed one.
  EXPECT_FALSE(flock_tool_can_lock(lock_file()));
}

TEST_F(AsyncFileLockTest, AFirstAttemptMadeAheadIsTheAcquisitionsFirstAndLetsGoWhenDropped) {
  {
    auto first = FirstAttempt::make(dir_.path(), "__zelto_store_lock_file", LockParameters{});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(flock_tool_can_lock(lock_file()));
  }
  // Never claimed: released, and the pid it wrote is gone with it.
  EXPECT_TRUE(flock_tool_can_lock(lock_file()));
  EXPECT_EQ(content(lock_file()), "");

  PythonLockHolder holder(lock_file());
  const LockParameters two_retries{.retry_delay = std::chrono::milliseconds(200), .retry_maximum = 2};
  auto first = FirstAttempt::make(dir_.path(), "__zelto_store_lock_file", two_retries);
  // A refused lock still gives a value; `make` fails only when the directory cannot be made ready.
  // The refusal shows in `held()`.
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->held());
  const auto start = vt_.now();
  auto lock = drive(vt_, FileLockHandle::acquire_after(utils::TaskExecutor(vt_.handle()), std::move(*first)));
  ASSERT_FALSE(lock.has_value());
  const auto* locked = lock.error().get_if<FileLockError::AlreadyLocked>();
  ASSERT_NE(locked, nullptr) << lock.error().message();
  // The attempt made ahead counted as the first: two more, each after a pause.
  EXPECT_EQ(locked->retry_count, 2u);
  // A maximum of 2 allows three attempts. The first was made ahead, so just two pauses remain,
  // ending at 200 and 400 ms.
  EXPECT_EQ(vt_.fired(), (std::vector<time::Instant>{start + 200ms, start + 400ms}));
}

TEST_F(AsyncFileLockTest, ADirectoryThatIsAFileFailsWithoutRetrying) {
  test_support::write_file(dir_ / "file", "x");
  auto lock = drive(vt_, FileLockHandle::acquire_with_parameters(utils::TaskExecutor(vt_.handle()), dir_ / "file",
                                                                 "__zelto_store_lock_file", LockParameters{}));
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().is<FileLockError::AlreadyLocked>());
  // The defaults allow five retries, but a failure to prepare the directory returns before the
  // retry loop is entered, so no pause is ever started.
  EXPECT_TRUE(vt_.fired().empty());
}

}  // namespace
}  // namespace zelto::filelock
