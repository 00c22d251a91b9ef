/*
 * Runs shell commands, Python scripts and child processes for tests and hands back their output
 * and how they ended. The blocking helpers for commands and scripts all come down to run_status(),
 * whose status is the raw wait status until exit_code() decodes it. BackgroundCommand instead
 * keeps a shell running in a process group of its own, collects its output through a pipe and ends
 * the group in stop().
 */
#include "test_support/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/threads.h"

namespace zelto::test_support {

// Reads until the output ends and only then calls pclose, so a command that prints much is not
// held up on a full pipe. The status is -1 when popen fails. Standard error is captured only if
// the command redirects it itself.
std::string run_status(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

std::optional<std::string> run(const std::string& command) {
  int status = 0;
  std::string out = run_status(command, &status);
  if (status != 0) return std::nullopt;
  return out;
}

std::string run_checked(const std::string& command) {
  auto out = run(command);
  if (!out) {
    ADD_FAILURE() << "command failed: " << command;
    return {};
  }
  return std::move(*out);
}

// A raw status of 256 gives 1; a process ended by a signal gives -1, as does the -1 of a failed
// popen.
int exit_code(int status) {
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The input goes through a file, so there is no pipe to feed while the output is being read. The
// redirection is appended to the text: in a pipeline it applies to the last command. The directory
// stays in scope until the command has ended.
std::string run_with_input(const std::string& command, std::string_view input, int* status) {
  TempDir dir("zelto-input");
  const auto path = dir.file("input");
  write_file(path, input);
  return run_status(command + " < " + shell_quote(path.string()), status);
}

std::string protoc_decode(const std::filesystem::path& proto_file, std::string_view type, const std::string& bytes) {
  int status = 0;
  std::string text = run_with_input("protoc --proto_path=" + shell_quote(proto_file.parent_path().string()) +
                                        " --decode=" + std::string(type) + " " +
                                        shell_quote(proto_file.filename().string()),
                                    bytes, &status);
  if (exit_code(status) != 0) return "<protoc failed: " + text + ">";
  return text;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'. Empty text becomes '', still one argument.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool wait_udp_port_bound(unsigned short port, std::chrono::milliseconds limit) {
  // Each line's second column is the local address, "<hex address>:<hex port>".
  char wanted[8];
  // The table prints ports as four uppercase hex digits, so 5353 is sought as ":14E9". The colon
  // keeps the match to the whole port.
  std::snprintf(wanted, sizeof(wanted), ":%04X", static_cast<unsigned>(port));
  auto bound = [&] {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the header
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        if (fields >> slot >> local && local.ends_with(wanted)) return true;
      }
    }
    return false;
  };
  const auto end = std::chrono::steady_clock::now() + limit;
  // The tables are read before the clock is checked, so even a zero limit gets one look.
  while (!bound()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool tool_available(std::string_view tool) {
  int status = 0;
  run_status("command -v " + shell_quote(tool) + " > /dev/null 2>&1", &status);
  return status == 0;
}

// The argument is appended unquoted: it may hold several words, and a caller with a path or other
// free text must quote it first, as run_python_over_lines() does.
std::string run_python_status(const std::string& script, const std::string& argument, int* status) {
  TempDir dir("zelto-py");
  const auto path = dir.file("script.py");
  write_file(path, script);
  return run_status("/usr/bin/python3 " + shell_quote(path.string()) + (argument.empty() ? "" : " " + argument),
                    status);
}

std::string run_python(const std::string& script, const std::string& argument) {
  int status = 0;
  std::string out = run_python_status(script, argument, &status);
  if (status != 0) {
    ADD_FAILURE() << "python script failed (status " << status << "):\n" << script;
    return {};
  }
  return out;
}

// When the script fails, run_python() records the test failure and returns no text, so the result
// is empty.
std::vector<std::string> run_python_over_lines(const std::string& script, std::string_view lines) {
  TempDir dir("zelto-py-lines");
  const auto path = dir.file("lines.txt");
  write_file(path, lines);
  std::istringstream printed(run_python(script, shell_quote(path.string())));
  std::vector<std::string> out;
  for (std::string line; std::getline(printed, line);) out.push_back(std::move(line));
  return out;
}

// Runs this same binary again with only child_test selected, waits until the progress file shows
// enough writes, then kills it with SIGKILL so that it gets no chance to clean up. The ASSERT
// macros return only from this function, so callers must check for a fatal failure themselves.
void kill_child_after_writes(std::string_view child_test, std::string_view env, const std::filesystem::path& progress,
                             int target, std::chrono::milliseconds limit) {
  const std::string filter = "--gtest_filter=" + std::string(child_test);
  const std::string assignment(env);
  // The killed child never removes what it made in the temporary directory (a store's own working
  // directory, say): it is given one of its own, removed here once the child is gone.
  const TempDir child_tmp("zelto-crash-child");
  const std::string tmpdir = "TMPDIR=" + child_tmp.path().string();
  char* argv[] = {const_cast<char*>("crash_child"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  // An inherited TMPDIR is left out, because with two entries of one name the child could pick up
  // the old one.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(tmpdir.c_str()));
  envp.push_back(const_cast<char*>(assignment.c_str()));
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  const bool reached = eventually([&] { return completed_writes(progress) >= target; }, limit);
  // Killing and reaping come before the check of `reached`, so a child that was too slow is not
  // left running. One that ended early stays a zombie until waitpid, so the kill still succeeds
  // and WIFSIGNALED tells the cases apart.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(reached) << child_test << " reported fewer than " << target << " writes in time";
  ASSERT_TRUE(WIFSIGNALED(status)) << child_test << " ended before it was killed";
}

BackgroundCommand::BackgroundCommand(const std::string& command) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; dup2 clears the
  // flag on the child's standard output. Parent and child both call setpgid, so the group exists
  // whichever runs first.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);
  out_ = fds[0];
  pid_ = pid;
  // A pidfd turns readable when the process ends, which lets wait_exit() poll for the exit and for
  // output together.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

BackgroundCommand::~BackgroundCommand() {
  stop();
  if (out_ >= 0) ::close(out_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Does a single read of up to 4096 bytes. End of output or an error closes the pipe and sets out_
// to -1, which the other methods take as no more output.
bool BackgroundCommand::read_available() {
  if (out_ < 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) {
    ::close(out_);
    out_ = -1;
    return false;
  }
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Searches everything collected so far, so text split over two reads is found and text printed
// before the call matches at once.
bool BackgroundCommand::wait_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    read_available();
  }
  return true;
}

// The status is kept because a process can be reaped only once; later calls return the stored
// value. Nothing means it is still running at the limit or never started, and -1 that a signal
// ended it.
std::optional<int> BackgroundCommand::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Its output is drained meanwhile, so a child that writes much is never held up on the pipe.
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      while (read_available()) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // poll ignores negative descriptors, so once the output is closed only the pidfd can wake
    // this.
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {out_, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0) return std::nullopt;
    if (p[1].revents != 0) read_available();
  }
}

// The negative pid addresses the whole group, so the shell's children get the signals too. SIGTERM
// comes first and SIGKILL follows if the shell outlasts the grace period. Once a status is stored,
// a further call, such as the destructor's, does nothing.
void BackgroundCommand::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  if (!wait_exit(grace)) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = -1;
  }
  // What is left of the group (a daemon's own children) goes with it.
  ::kill(-pid_, SIGKILL);
}

}  // namespace zelto::test_support
