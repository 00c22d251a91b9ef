#include "test_support/run.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "test_support/temp_dir.h"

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

std::string run_python(const std::string& script, const std::string& argument) {
  TempDir dir("zelto-py");
  auto path = dir.file("script.py");
  write_file(path, script);
  return run_checked("/usr/bin/python3 " + path.string() + (argument.empty() ? "" : " " + argument));
}

}  // namespace zelto::test_support
