/*
 * Checks that text over 500 bytes is cut, at a UTF-8 character boundary and with a marker at the
 * end, to fit that limit, both when truncated directly and when read from CBOR.
 */
#include "limited_text/limited_text.h"

#include <gtest/gtest.h>

#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::limited_text {
namespace {

TEST(LimitedText, Truncation) {
  struct Case {
    std::string in;
    std::size_t kept;  // prefix bytes kept; npos: unchanged
  };
  // The three-byte character fills bytes 483 to 485, so keeping 484 bytes would split it; the cut
  // has to move back to 483.
  std::string three_byte_at_483 = std::string(483, 'a') + "\xe2\x82\xac" + std::string(15, 'b');  // 501 bytes
  const Case cases[] = {
      {"", std::string::npos},
      {std::string(500, 'x'), std::string::npos},
      {std::string(501, 'x'), 484},
      {three_byte_at_483, 483},
      {std::string(10000, 'y'), 484},
      // Two-byte characters from the start: byte 484 starts a character, so 484 is kept.
      {[] { std::string s; for (int i = 0; i < 300; ++i) s += "\xc3\xa9"; return s; }(), 484},
  };
  for (const auto& c : cases) {
    std::string out = LimitedText::truncate_if_necessary(std::string_view(c.in));
    EXPECT_EQ(out, LimitedText::truncate_if_necessary(std::string(c.in)));
    if (c.kept == std::string::npos) {
      EXPECT_EQ(out, c.in);
    } else {
      EXPECT_EQ(out, c.in.substr(0, c.kept) + " ... (truncated)");
      // The marker is 16 bytes long, so 484 kept bytes give exactly 500.
      EXPECT_LE(out.size(), 500u);
    }
  }
  // 483 kept bytes plus the 16 of the marker.
  EXPECT_EQ(LimitedText(three_byte_at_483).size(), 499u);
}

TEST(LimitedText, CborReadCutsAndWriteIsPlainText) {
  cbor::Writer w;
  w.text(std::string(10000, 'z'));
  auto bytes = w.take();
  cbor::Reader r{std::span<const std::uint8_t>(bytes)};
  auto t = LimitedText::read_cbor(r);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 500u);
  EXPECT_TRUE(t->str().ends_with(" ... (truncated)"));

  cbor::Writer w2;
  LimitedText("abc").write_cbor(w2);
  // 0x63 holds CBOR's text type, 3, in its top three bits and the length, 3, in the low five.
  EXPECT_EQ(w2.take(), (std::vector<std::uint8_t>{0x63, 'a', 'b', 'c'}));

  // 0x01 is the CBOR integer 1, so reading it as text has to fail.
  std::vector<std::uint8_t> not_text{0x01};
  cbor::Reader r2{std::span<const std::uint8_t>(not_text)};
  EXPECT_FALSE(LimitedText::read_cbor(r2).has_value());
}

}  // namespace
}  // namespace zelto::limited_text
