#include "mnemonic/mnemonic.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zelto::mnemonic {
namespace {

std::string enc(std::vector<std::uint8_t> bytes, std::string_view format = kGroupsOfThree) {
  return encode(bytes, format);
}

// The list's own rules: a damaged list (a word lost or doubled while editing) shifts every
// phrase after it, so the words are checked against the properties the list was chosen by.
TEST(MnemonicWords, HaveTheListsShape) {
  const auto list = words();
  ASSERT_EQ(list.size(), kWordCount);
  EXPECT_EQ(list.front(), "acrobat");
  EXPECT_EQ(list[kBase - 1], "prodigy");
  EXPECT_EQ(list.back(), "yes");
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto w = list[i];
    EXPECT_TRUE(seen.insert(w).second) << w;
    if (i < kBase) {
      EXPECT_GE(w.size(), 4u) << w;
      EXPECT_LE(w.size(), 7u) << w;
    } else {
      EXPECT_EQ(w.size(), 3u) << w;
    }
    for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
  }
  // No word is the start of another, so a phrase splits into words one way only.
  for (auto a : list)
    for (auto b : list) EXPECT_FALSE(a != b && b.starts_with(a)) << a << " / " << b;
}

TEST(MnemonicEncode, WordsOfKnownValues) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view format;
    std::string want;
  };
  const Case cases[] = {
      {{}, kGroupsOfThree, ""},
      // x = 0 in every position: the first word thrice.
      {{0, 0, 0, 0}, kGroupsOfThree, "acrobat-acrobat-acrobat"},
      // Little-endian: the first byte is the low one.
      {{1, 0, 0, 0}, kGroupsOfThree, "africa-acrobat-acrobat"},
      // 1626 = 0x65A: the second word counts whole turns of the first.
      {{0x5A, 0x06, 0, 0}, kGroupsOfThree, "acrobat-africa-acrobat"},
      // 1626^2 = 2643876 = 0x2857A4.
      {{0xA4, 0x57, 0x28, 0x00}, kGroupsOfThree, "acrobat-acrobat-africa"},
      // 0xFFFFFFFF = 1624*1626^2 + 807*1626 + 489: the largest third word of a full group.
      {{0xFF, 0xFF, 0xFF, 0xFF}, kGroupsOfThree, "elite-pizza-prefer"},
      // Short groups: one byte one word, two bytes two words, three bytes three, the third from
      // the seven short words (0xFFFF = 40*1626 + 495; 0xFFFFFF = 6*1626^2 + 562*1626 + 147).
      {{0xFF}, kGroupsOfThree, "shampoo"},
      {{0xFF, 0xFF}, kGroupsOfThree, "english-complex"},
      {{0xFF, 0xFF, 0xFF}, kGroupsOfThree, "forget-good-yes"},
      {{0, 0, 0}, kGroupsOfThree, "acrobat-acrobat-ego"},
      // Eight bytes: two groups, and nothing trails the last word.
      {{0, 0, 0, 0, 1, 0, 0, 0}, kGroupsOfThree, "acrobat-acrobat-acrobat--africa-acrobat-acrobat"},
      // Other formats: leading separators, one word a repetition; a separator is written only
      // on the way to a word, so the last "]" is not.
      {{0, 0, 0, 0}, " w", " acrobat acrobat acrobat"},
      {{1, 0, 0, 0, 0}, "[x]", "[africa][acrobat][acrobat][acrobat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc(c.bytes, c.format), c.want) << ::testing::PrintToString(c.bytes) << " " << c.format;
  }
}

TEST(MnemonicEncode, EveryWordIndexStaysInTheList) {
  // The third word of a full group can reach at most 1624; of a 3-byte group, the short words.
  for (std::uint32_t x : {0u, 1u, 1625u, 1626u, 2643875u, 2643876u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    const std::uint8_t b[4] = {std::uint8_t(x), std::uint8_t(x >> 8), std::uint8_t(x >> 16), std::uint8_t(x >> 24)};
    for (std::size_t n = 0; n < 3; ++n) EXPECT_LT(word_index(b, n), kBase) << x;
    for (std::size_t n = 0; n < 2; ++n) EXPECT_LT(word_index(std::span(b, 3), n), kBase) << x;
    EXPECT_GE(word_index(std::span(b, 3), 2), kBase) << x;
    EXPECT_LT(word_index(std::span(b, 3), 2), kWordCount) << x;
  }
}

TEST(MnemonicEncodeDeathTest, FormatWithoutAPlaceholderIsABrokenInvariant) {
  EXPECT_DEATH(enc({1, 2, 3, 4}, "--"), "no word placeholder");
  EXPECT_DEATH(enc({1, 2, 3, 4}, "x-x"), "runs words together");
}

}  // namespace
}  // namespace zelto::mnemonic
