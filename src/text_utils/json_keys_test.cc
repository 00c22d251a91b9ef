#include "text_utils/json_keys.h"

#include <gtest/gtest.h>

namespace zelto::text_utils {
namespace {

TEST(FirstRepeatedJsonKey, FindsTheFirstKeyGivenTwiceInOneObjectAtAnyDepth) {
  struct Case {
    const char* text;
    std::optional<std::string> repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"a":1,"a":2})", "a"},
      // The same key in sibling and nested objects is no repetition.
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", std::nullopt},
      {R"({"x":[{"k":1,"k":2}]})", "k"},
      {R"({"b":1,"a":1,"b":2,"a":2})", "b"},
      // Escapes are compared as the keys they stand for.
      {R"({"\u0061":1,"a":2})", "a"},
      {R"([1,2,)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_repeated_json_key(c.text), c.repeated) << c.text;
  }
}

}  // namespace
}  // namespace zelto::text_utils
