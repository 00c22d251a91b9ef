/*
 * Runs one table of texts through the string_view overload of depth_validation with a maximum
 * depth of 64 and compares the error message, which pins both the kind of error and its wording.
 */
#include "jsonstr_validator/jsonstr_validator.h"

#include <gtest/gtest.h>

namespace zelto::jsonstr_validator {
namespace {

TEST(DepthValidation, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: succeeds
  };
  // 65 open brackets report the depth, not an unclosed bracket, because the scan stops at the
  // 65th. The last row makes 100001 * 2 = 200002 tokens, just over the limit of 200000; if each nx
  // counted as one token, it would pass.
  const Case cases[] = {
      {std::string(64, '[') + std::string(64, ']'), ""},
      {std::string(65, '['), "depth exceeded max of 64"},
      {"]", "mismatched closing bracket"},
      {"[", "unclosed bracket"},
      {"[}", ""},
      {"{]", ""},
      {"", ""},
      {" \t\r\n ", ""},
      {R"({"a": [1, -2.5e+3, true, false, null], "b": "x\"\\\/\b\f\n\r\t\u00e9"})", ""},
      {"\"abc", "error parsing json: Eof"},
      {"\"a\\q\"", "error parsing json: Escape(UnknownKind)"},
      {"\"\\u00G0\"", "error parsing json: Escape(InvalidHex)"},
      {"\"\\u00", "error parsing json: Escape(Eof)"},
      {"\"\\", "error parsing json: Escape(Eof)"},
      {std::string("\"a\x01\""), "error parsing json: Control"},
      {"-", "error parsing json: ExpectedDigit"},
      {"1.", "error parsing json: ExpectedDigit"},
      {"1e", "error parsing json: ExpectedDigit"},
      {"1e+", "error parsing json: ExpectedDigit"},
      // Not a JSON checker: stray bytes and misspelt literals pass.
      {"nul tru fals @ :,", ""},
      {std::string(200000, ','), ""},
      {std::string(200001, ','), "failed to parse JSON to completion"},
      // A misspelt literal costs one token per byte.
      {[] { std::string s; for (int i = 0; i < 100001; ++i) s += "nx"; return s; }(), "failed to parse JSON to completion"},
  };
  for (const auto& c : cases) {
    auto r = depth_validation(c.text, 64);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text.substr(0, 40) << ": " << r.error().message();
    } else {
      // error() may be read only from a failed result, so an unexpected success ends the test here
      // and later rows do not run.
      ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().message(), c.error) << c.text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace zelto::jsonstr_validator
