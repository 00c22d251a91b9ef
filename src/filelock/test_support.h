// The outside oracle of the lock tests: python3's fcntl.flock in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"

namespace zelto::filelock::testing {

// Whether another process can take the lock on `path` at once (LOCK_EX | LOCK_NB).
inline bool python_can_lock(const std::filesystem::path& path) {
  int status = 0;
  test_support::run_python_status(
      "import fcntl, sys\n"
      "f = open(sys.argv[1], 'a')\n"
      "try:\n"
      "    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "except BlockingIOError:\n"
      "    sys.exit(3)\n",
      test_support::shell_quote(path.string()), &status);
  const int code = test_support::exit_code(status);
  EXPECT_TRUE(code == 0 || code == 3) << "python3 exited with " << code;
  return code == 0;
}

// Whether flock(1) in a process of its own can take the lock on `path` at once.
inline bool flock_tool_can_lock(const std::filesystem::path& path) {
  int status = 0;
  test_support::run_status("flock -n -E 3 " + test_support::shell_quote(path.string()) + " true", &status);
  const int code = test_support::exit_code(status);
  EXPECT_TRUE(code == 0 || code == 3) << "flock exited with " << code;
  return code == 0;
}

// Runs `task` on the virtual clock's runtime until it ends. Time moves only to the next trigger
// and only when nothing is ready; while a job of the blocking pool runs (no trigger pending
// yet), the test thread waits for it in short real pauses.
template <class T>
T drive(time::VirtualTime& vt, runtime::Task<T> task) {
  auto handle = vt.spawn("drive", std::move(task));
  for (int i = 0; i < 60000 && !handle.is_finished(); ++i) {
    vt.run_until_idle();
    if (handle.is_finished()) break;
    if (!vt.advance_to_next()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(handle.is_finished()) << "the task never ended";
  auto out = handle.blocking_join();
  if (!out) zelto::panic("drive: the task ended without a value");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A python3 process that holds the lock on `path` from construction until release() (or the
// destructor), at most 60 s.
class PythonLockHolder {
 public:
  explicit PythonLockHolder(std::filesystem::path path) : path_(std::move(path)) {
    const auto ready = control_.file("ready");
    const auto script = control_.file("hold.py");
    test_support::write_file(script,
                             "import fcntl, os, sys, time\n"
                             "f = open(sys.argv[1], 'a')\n"
                             "fcntl.flock(f, fcntl.LOCK_EX)\n"
                             "open(sys.argv[2], 'w').close()\n"
                             "deadline = time.time() + 60\n"
                             "while not os.path.exists(sys.argv[3]) and time.time() < deadline:\n"
                             "    time.sleep(0.01)\n"
                             "open(sys.argv[4], 'w').close()\n");
    const std::string command = "python3 " + test_support::shell_quote(script.string()) + " " +
                                test_support::shell_quote(path_.string()) + " " +
                                test_support::shell_quote(ready.string()) + " " +
                                test_support::shell_quote(control_.file("release").string()) + " " +
                                test_support::shell_quote(control_.file("done").string()) + " &";
    EXPECT_EQ(std::system(command.c_str()), 0);
    for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(ready)) << "python3 never took the lock";
  }
  ~PythonLockHolder() { release(); }
  PythonLockHolder(const PythonLockHolder&) = delete;
  PythonLockHolder& operator=(const PythonLockHolder&) = delete;

  // Returns once the process has let go of the lock.
  void release() {
    if (released_) return;
    released_ = true;
    test_support::write_file(control_.file("release"), "");
    const auto done = control_.file("done");
    for (int i = 0; i < 3000 && !std::filesystem::exists(done); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The process closes the file (dropping the lock) as it exits, right after "done".
    for (int i = 0; i < 300 && !python_can_lock(path_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::filesystem::path path_;
  test_support::TempDir control_{"zelto-lock-holder"};
  bool released_ = false;
};

}  // namespace zelto::filelock::testing
