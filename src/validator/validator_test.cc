/*
 * Runs the name check over a table of accepted and rejected names, comparing the outcome, the
 * error kind and, where given, the exact text, then checks how U+0000 is written in both
 * renderings.
 */
#include "validator/validator.h"

#include <gtest/gtest.h>

namespace zelto::validator {
namespace {

TEST(Validator, CollectionNames) {
  using K = ValidatorError::Kind;
  struct Case {
    std::string name;
    bool ok;
    K kind;
    // Empty means the text is not compared; kind is likewise ignored when ok is true.
    std::string message;
  };
  const Case cases[] = {
      {"", false, K::Empty, "Provided name is empty"},
      {"$TS_x", false, K::BadPrefix, "Provided name \"$TS_x\" starts with a forbidden prefix: $TS_"},
      {std::string("a\0", 2), false, K::ForbiddenChar,
       std::string("Provided name \"a") + '\0' + "\" contains forbidden characters: ['\\0']"},
      // U+0000 is checked before the prefix.
      {std::string("$TS_\0", 5), false, K::ForbiddenChar, ""},
      {"$TS", true, K::Empty, ""},
      {"x$TS_", true, K::Empty, ""},
      {"cars; DROP TABLE x", true, K::Empty, ""},
      {std::string(10000, 'n'), true, K::Empty, ""},
  };
  for (const auto& c : cases) {
    auto r = Validator::validate(c.name);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    // An accepted name holds no error, so r.error() below must not be reached for it.
    if (c.ok) continue;
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  auto e = Validator::validate(std::string("a\0", 2)).error();
  // The list form is six characters: [ ' \ 0 ' ]
  EXPECT_TRUE(e.message().ends_with("['\\0']"));
  // debug() escapes the U+0000 inside the name too, whereas message() puts the raw character
  // there.
  EXPECT_EQ(e.debug(), "ForbiddenChar(\"a\\0\", ['\\0'])");
  EXPECT_EQ(Validator::validate("$TS_x").error().debug(), "BadPrefix(\"$TS_x\", \"$TS_\")");
}

}  // namespace
}  // namespace zelto::validator
