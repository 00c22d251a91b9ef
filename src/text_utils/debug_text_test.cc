#include "text_utils/debug_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto::text_utils {
namespace {

TEST(DebugQuote, Escapes) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {" ~", R"(" ~")"},
      // Non-ASCII bytes, well-formed or not, are copied unchanged.
      {"h\xC3\xA9llo \xE2\x82\xAC", "\"h\xC3\xA9llo \xE2\x82\xAC\""},
      {"\xFF\x80", "\"\xFF\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.want);
    std::string out = "prefix ";
    append_debug_quoted(out, c.text);
    EXPECT_EQ(out, std::string("prefix ") + c.want);
  }
}

// Texts are scanned sixteen and eight bytes at a time: each byte that is escaped, and each of its
// neighbours in value that is not, at every place of a text long enough to hold two words of
// either size and a tail.
TEST(DebugQuote, EveryByteIsFoundWhereverItLies) {
  struct Byte {
    char byte;
    const char* written;
  };
  const Byte bytes[] = {
      {'"', R"(\")"},   {'\\', R"(\\)"},   {'\t', R"(\t)"},     {'\0', R"(\0)"},
      {'\x01', R"(\u{1})"}, {'\x1f', R"(\u{1f})"}, {'\x7f', R"(\u{7f})"}, {' ', " "},
      {'!', "!"},       {'#', "#"},         {'[', "["},         {']', "]"},
      {'~', "~"},       {'\x80', "\x80"},   {'\xff', "\xff"},
  };
  constexpr std::size_t kLength = 43;
  for (const auto& b : bytes) {
    for (std::size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'a');
      text[at] = b.byte;
      const std::string want = "\"" + std::string(at, 'a') + b.written + std::string(kLength - at - 1, 'a') + "\"";
      EXPECT_EQ(debug_quote(text), want) << "byte " << static_cast<int>(static_cast<unsigned char>(b.byte)) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace zelto::text_utils
