#include "filelock/filelock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/test_util.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "filelock/test_support.h"

namespace zelto::filelock {
namespace {

using namespace std::chrono_literals;
using testing::PythonLockHolder;
using testing::python_can_lock;

std::string content(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
    EXPECT_TRUE(second.error().is_already_locked());
  }
  EXPECT_TRUE(std::filesystem::exists(path));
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
  EXPECT_GE(waited, 30ms);  // three pauses between four attempts
  EXPECT_EQ(lock.error().message(),
            "File already locked, working dir = " + dir.path().string() +
                ", retried 3 times.\nMultiple Zelto instances cannot run at the same time within the same "
                "working directory. Either use unique working directories for each instance, or consider "
                "managing your Zelto instance as a singleton instead.");
  holder.release();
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
  EXPECT_FALSE(lock->is_held());
  // Still locked: the residue holds it.
  EXPECT_FALSE(python_can_lock(path));
  EXPECT_TRUE(rt.block_on(lock->shutdown()).empty());
  residue.release();
  EXPECT_TRUE(python_can_lock(path));
}

TEST(FileLockTest, DirectoryThatIsAFileIsAnIoError) {
  test_support::TempDir dir("zelto-filelock");
  std::ofstream(dir.path() / "file") << "x";
  auto lock = FileLockHandle::with_parameters(dir.path() / "file", "__zelto_lock_file", fast(0));
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().is_already_locked());
}

}  // namespace
}  // namespace zelto::filelock
