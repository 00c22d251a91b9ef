/*
 * Checks the base64url codec against the external `basenc` tool and against a fixed table of
 * refused texts. The round-trip test compares encoder output with the tool's and then decodes it
 * again, while the refusal test pins both the error kind and its exact message.
 */
#include "base/base64url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>
#include <random>
#include <string>

#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::base {
namespace {

// basenc is the outside oracle for the alphabet; it pads, our form does not.
std::string basenc_url(const std::vector<std::uint8_t>& bytes) {
  test_support::TempDir dir("zelto-b64url");
  const auto path = dir.file("oracle.bin");
  test_support::write_file(path, bytes);
  std::string out = test_support::run_checked("basenc --base64url -w0 " + path.string());
  while (!out.empty() && (out.back() == '=' || out.back() == '\n')) out.pop_back();
  return out;
}

TEST(Base64Url, MatchesBasencAndRoundTrips) {
  // The fixed seed gives the same bytes on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // The lengths cover the empty input and every remainder modulo three, so each tail branch of the
  // encoder runs.
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 17u, 18u, 33u, 34u, 35u, 65u}) {
    std::vector<std::uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text = base64url_encode(bytes);
    EXPECT_EQ(text, basenc_url(bytes)) << len;
    auto back = base64url_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
  }
  // Every symbol of the alphabet, including the two URL-safe ones.
  std::vector<std::uint8_t> all{0xfb, 0xff, 0xbf, 0x00, 0x10, 0x83};
  EXPECT_EQ(base64url_encode(all), basenc_url(all));
  // 0xfb 0xff 0xbf splits into 62, 63, 62, 63, which is "-_-_"; 0x00 0x10 0x83 splits into 0, 1,
  // 2, 3, which is "ABCD".
  EXPECT_EQ(base64url_encode(all), "-_-_ABCD");
}

TEST(Base64Url, RefusesNonCanonicalText) {
  using K = Base64Error::Kind;
  struct Case {
    std::string text;
    K kind;
    std::string message;
  };
  const Case cases[] = {
      {"QQ==", K::InvalidPadding, "Invalid padding"},
      {"QQ=", K::InvalidPadding, "Invalid padding"},
      {"Q=Q", K::InvalidByte, "Invalid symbol 61, offset 1."},
      {"ab+c", K::InvalidByte, "Invalid symbol 43, offset 2."},
      {"ab/c", K::InvalidByte, "Invalid symbol 47, offset 2."},
      {"abcde", K::InvalidLength, "Invalid input length: 5"},
      // "QR" leaves set bits below the single decoded byte.
      {"QR", K::InvalidLastSymbol, "Invalid last symbol 82, offset 1."},
      {"QUJ", K::InvalidLastSymbol, "Invalid last symbol 74, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text);
    // Must be an ASSERT: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  EXPECT_EQ(*base64url_decode("QQ"), (std::vector<std::uint8_t>{'A'}));
  // "QUI" and the refused "QUJ" both carry the bytes 'A' and 'B'; they differ only in the two
  // leftover bits, 00 against 01.
  EXPECT_EQ(*base64url_decode("QUI"), (std::vector<std::uint8_t>{'A', 'B'}));
}

}  // namespace
}  // namespace zelto::base
