// What the benchmarks that run as a C host share: failing with a message, the text of an error
// record (freed once read), running a statement, and the --name=value flags.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zelto.h"

namespace c_host {

// The CBOR of a host's arguments: definite lengths, the shortest heads. Its calls are those of the
// document writers of zql_store_data.h, so one writer serves every bench that builds documents.
struct CborWriter {
  std::vector<std::uint8_t> out;
  void head(std::uint8_t major, std::uint64_t n) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
      out.push_back(static_cast<std::uint8_t>(m | n));
      return;
    }
    const int bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffULL ? 4 : 8;
    out.push_back(static_cast<std::uint8_t>(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
    for (int b = bytes - 1; b >= 0; --b) out.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
  }
  void begin_object(std::size_t n) { head(5, n); }
  void end_object() {}
  void begin_array(std::size_t n) { head(4, n); }
  void end_array() {}
  void key(std::string_view k) { text(k); }
  void text(std::string_view s) {
    head(3, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void uint(std::uint64_t v) { head(0, v); }
  void integer(long long v) {
    if (v >= 0) {
      head(0, static_cast<std::uint64_t>(v));
    } else {
      head(1, static_cast<std::uint64_t>(-1 - v));
    }
  }
  void boolean(bool b) { out.push_back(b ? 0xf5 : 0xf4); }
};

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
