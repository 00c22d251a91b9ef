#include "test_support/run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/threads.h"

namespace zelto::test_support {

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

int exit_code(int status) {
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string run_with_input(const std::string& command, std::string_view input, int* status) {
  TempDir dir("zelto-input");
  const auto path = dir.file("input");
  write_file(path, input);
  return run_status(command + " < " + shell_quote(path.string()), status);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool tool_available(std::string_view tool) {
  int status = 0;
  run_status("command -v " + shell_quote(tool) + " > /dev/null 2>&1", &status);
  return status == 0;
}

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

void kill_child_after_writes(std::string_view child_test, std::string_view env, const std::filesystem::path& progress,
                             int target, std::chrono::milliseconds limit) {
  const std::string filter = "--gtest_filter=" + std::string(child_test);
  const std::string assignment(env);
  char* argv[] = {const_cast<char*>("crash_child"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(assignment.c_str()));
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  const bool reached = eventually([&] { return completed_writes(progress) >= target; }, limit);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(reached) << child_test << " reported fewer than " << target << " writes in time";
  ASSERT_TRUE(WIFSIGNALED(status)) << child_test << " ended before it was killed";
}

}  // namespace zelto::test_support
