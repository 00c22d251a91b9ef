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

}  // namespace
}  // namespace zelto::text_utils
