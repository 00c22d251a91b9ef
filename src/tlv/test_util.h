#pragma once
// Helpers shared by the tlv tests: random inputs, and the shared temporary files and outside tools.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "tlv/errors.h"

namespace zelto::tlv::errors {
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.debug(); }
}  // namespace zelto::tlv::errors

namespace zelto::tlv::testing {

using Bytes = std::vector<std::uint8_t>;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Runs a shell command and returns its standard output, or nothing on failure.
using test_support::run;

inline Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Text-like bytes that compress.
inline Bytes compressible_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "{\"k\":1} "};
  Bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 6];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

using test_support::hex;

}  // namespace zelto::tlv::testing
