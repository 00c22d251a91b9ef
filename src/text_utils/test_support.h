#pragma once
// Helpers for tests only (they use GoogleTest): running outside tools that
// serve as oracles, and printing bytes as hex. No library includes this.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace zelto::text_utils::test_support {

// A shell command's standard output; nothing when it cannot be started or
// exits with a status other than 0.
inline std::optional<std::string> run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// For oracles that must be there: a command that fails fails the test, and
// gives an empty output.
inline std::string run_checked(const std::string& cmd) {
  auto out = run(cmd);
  if (!out) {
    ADD_FAILURE() << "command failed: " << cmd;
    return {};
  }
  return std::move(*out);
}

// Lower-case hex, two digits a byte.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace zelto::text_utils::test_support
