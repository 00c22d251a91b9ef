#include "hashio/siphash13.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::hashio {
namespace {

// CPython hashes bytes with SipHash-1-3 keyed by its hash seed; with PYTHONHASHSEED=0 both keys
// are zero. It answers 0 for the empty string (a special case of its own), so inputs here are
// never empty. Python prints a signed number: taken modulo 2**64 it is the unsigned hash.
TEST(SipHash13Test, MatchesAnOutsideImplementation) {
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t len = 1; len <= 33; ++len) {
    std::vector<std::uint8_t> in(len);
    for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i * 37 + len);
    inputs.push_back(std::move(in));
  }
  inputs.push_back(std::vector<std::uint8_t>(1000, 0xff));
  std::string args;
  for (const auto& in : inputs) args += " " + test_support::hex(in);
  const std::string out = test_support::run_checked(
      "PYTHONHASHSEED=0 /usr/bin/python3 -c "
      "'import sys\nfor a in sys.argv[1:]: print(hash(bytes.fromhex(a)) % (1 << 64))'" +
      args);
  std::istringstream lines(out);
  for (const auto& in : inputs) {
    std::uint64_t want = 0;
    ASSERT_TRUE(lines >> want) << out;
    EXPECT_EQ(siphash13(in), want) << test_support::hex(in);
  }
}

// With PYTHONHASHSEED=n > 0, CPython derives its key bytes from n with a linear congruential
// generator (x = x * 214013 + 2531011, byte = bits 16..23 of x); the first eight bytes are k0 and
// the next eight k1, little-endian.
TEST(SipHash13Test, KeyedHashMatchesAnOutsideImplementation) {
  const unsigned seed = 4242;
  std::uint8_t key[16];
  unsigned x = seed;
  for (auto& b : key) {
    x = x * 214013u + 2531011u;
    b = static_cast<std::uint8_t>((x >> 16) & 0xff);
  }
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 7; i >= 0; --i) {
    k0 = (k0 << 8) | key[i];
    k1 = (k1 << 8) | key[8 + i];
  }
  const std::vector<std::string> inputs = {"a", "engine cache", std::string(17, 'x'), std::string(64, '\x01')};
  std::string args;
  for (const auto& in : inputs) args += " " + test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
  const std::string out = test_support::run_checked(
      "PYTHONHASHSEED=" + std::to_string(seed) +
      " /usr/bin/python3 -c 'import sys\nfor a in sys.argv[1:]: print(hash(bytes.fromhex(a)) % (1 << 64))'" + args);
  std::istringstream lines(out);
  for (const auto& in : inputs) {
    std::uint64_t want = 0;
    ASSERT_TRUE(lines >> want) << out;
    EXPECT_EQ(SipHasher13(k0, k1).update(in).finish(), want) << in;
    EXPECT_NE(SipHasher13(k0, k1).update(in).finish(), siphash13(in)) << in;
  }
}

TEST(SipHash13Test, PiecesConcatenate) {
  std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
  const std::uint64_t whole = siphash13(text);
  for (std::size_t cut1 = 0; cut1 <= text.size(); cut1 += 3) {
    for (std::size_t cut2 = cut1; cut2 <= text.size(); cut2 += 5) {
      SipHasher13 h;
      h.update(std::string_view(text).substr(0, cut1));
      h.update(std::string_view(text).substr(cut1, cut2 - cut1));
      h.update(std::string_view(text).substr(cut2));
      ASSERT_EQ(h.finish(), whole) << cut1 << " " << cut2;
    }
  }
  // finish() leaves the state as it was.
  SipHasher13 h;
  h.update("abc");
  EXPECT_EQ(h.finish(), h.finish());
  h.update("def");
  EXPECT_EQ(h.finish(), siphash13("abcdef"));
}

}  // namespace
}  // namespace zelto::hashio
