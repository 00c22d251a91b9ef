// What the benchmarks that run as a C host share: failing with a message, the text of an error
// record (freed once read), running a statement, and the --name=value flags.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelto.h"

namespace c_host {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

inline std::string error_text(FfiError_t* error) {
  char_p_boxed_t text = zeltoffi_error_description(error);
  std::string out = text;
  zelto_c_string_free(text);
  zeltoffi_error_free(error);
  return out;
}

// Runs a statement through the C interface; the number of rows it answered with. A failure ends
// the benchmark.
inline std::size_t exec(Zelto_t* zelto, const std::string& statement) {
  slice_ref_uint8_t none = {nullptr, 0};
  FfiResult_FfiQueryResult_ptr_t r = zeltoffi_try_exec_statement(zelto, statement.c_str(), none);
  if (r.error != nullptr) fail(statement.substr(0, 80) + ": " + error_text(r.error));
  const std::size_t rows = zeltoffi_query_result_item_count(r.value);
  zeltoffi_query_result_free(r.value);
  return rows;
}

inline std::uint64_t flag(int argc, char** argv, const char* name, std::uint64_t fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::strtoull(argv[i] + prefix.size(), nullptr, 10);
  }
  return fallback;
}

inline std::string text_flag(int argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return {};
}

inline bool has(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

}  // namespace c_host
