#include "zql_shared/bindings.h"

#include <gtest/gtest.h>

namespace zelto::zql_shared {
namespace {

using types::Value;

std::optional<Value> get(const BindingsManager& b, std::string_view name) {
  const Value* v = b.get(name);
  return v ? std::optional<Value>(*v) : std::nullopt;
}

TEST(BindingsTest, EmptyStack) {
  BindingsManager b;
  b.pop();  // harmless
  EXPECT_EQ(b.depth(), 0u);
  EXPECT_EQ(b.get("v"), nullptr);
  // The first binding makes a frame.
  b.set("v", Value(1));
  EXPECT_EQ(b.depth(), 1u);
  EXPECT_EQ(get(b, "v"), Value(1));
  b.pop();
  EXPECT_EQ(b.get("v"), nullptr);
}

TEST(BindingsTest, InnerFramesHideOuterOnesUntilPopped) {
  BindingsManager b;
  b.push();
  b.set("v", Value(1));
  b.set("outer", Value("o"));
  b.push();
  b.set("v", Value(2));
  EXPECT_EQ(get(b, "v"), Value(2));
  EXPECT_EQ(get(b, "outer"), Value("o"));  // outer names stay visible
  b.set("outer", Value("shadow"));       // binds in the top frame only
  EXPECT_EQ(get(b, "outer"), Value("shadow"));
  b.pop();
  EXPECT_EQ(get(b, "v"), Value(1));
  EXPECT_EQ(get(b, "outer"), Value("o"));
  b.pop();
  EXPECT_EQ(b.get("v"), nullptr);
  EXPECT_EQ(b.depth(), 0u);
}

TEST(BindingsTest, IndexThenElementOfOneNameLeavesTheElement) {
  // Per element: the index variable first, then the element variable, in one frame.
  for (bool object : {false, true}) {  // index by key (set_str) or by position (set_usize)
    BindingsManager b;
    b.push();
    for (int i = 0; i < 3; ++i) {
      if (object) {
        b.set_str("x", "k" + std::to_string(i));
      } else {
        b.set_usize("x", static_cast<std::size_t>(i));
      }
      b.set("x", Value::array({Value(i * 10)}));
      EXPECT_EQ(get(b, "x"), Value::array({Value(i * 10)}));
    }
    b.pop();
  }
  BindingsManager b;
  b.set_usize("i", 7);
  b.set_str("k", "key");
  EXPECT_EQ(get(b, "i"), Value::u64(7));
  EXPECT_EQ(get(b, "k"), Value("key"));
}

TEST(BindingsTest, BindingCopiesTheValue) {
  BindingsManager b;
  Value element = Value::array({Value(1), Value(2)});
  b.set("x", element);
  element.array_ref().clear();
  EXPECT_EQ(get(b, "x"), Value::array({Value(1), Value(2)}));
  // Names are compared byte for byte.
  EXPECT_EQ(b.get("X"), nullptr);
  EXPECT_EQ(b.get("x "), nullptr);
  const std::string long_name(40, 'n');
  b.set(long_name, Value(true));
  EXPECT_EQ(get(b, long_name), Value(true));
}

}  // namespace
}  // namespace zelto::zql_shared
