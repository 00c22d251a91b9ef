/*
 * Checks the walk of nearest and the all-or-nothing rule of new_if_match on small JSON values: a
 * table of paths with their stopping points, and a list of texts that do not parse.
 */
#include "crdt/read/cursor.h"

#include <gtest/gtest.h>

#include "crdt/crdt_test_util.h"

namespace zelto::crdt::cursor::cursor_test {
namespace {

using testing::json;
using types::Value;

TEST(CursorTest, WalksObjectsAndArrays) {
  const Value v = json(R"({"a": [10, 20], "b": {"c": null}})");
  struct Case {
    const char* path;
    std::size_t matched;  // the leading current node counts
    const char* at;       // where the walk stopped
    bool exists;          // Cursor::new_if_match succeeds
  };
  // For a[2] the current node and a pass, which makes 2; the index then fails against length 2, so
  // the walk stays on the array. b.c.d gets as far as the null and stops there with 3.
  const Case cases[] = {
      {"", 1, R"({"a": [10, 20], "b": {"c": null}})", true},
      {"a[1]", 3, "20", true},
      {"a[0]", 3, "10", true},
      {"a[2]", 2, "[10, 20]", false},
      {"a[-1]", 2, "[10, 20]", false},
      {"a.b", 2, "[10, 20]", false},
      {"b.c", 3, "null", true},
      {"b.c.d", 3, "null", false},
      {"x.y", 1, R"({"a": [10, 20], "b": {"c": null}})", false},
      {"[0]", 1, R"({"a": [10, 20], "b": {"c": null}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto n = nearest(v, c.path);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(n->matched, c.matched);
    EXPECT_EQ(*n->position, json(c.at));
    auto cur = Cursor::new_if_match(v, c.path);
    ASSERT_EQ(cur.has_value(), c.exists);
    if (cur) {
      EXPECT_EQ(cur->matched(), cur->path().size());
      // Compares addresses, not contents: the cursor must borrow the value inside v rather than
      // hold a copy.
      EXPECT_EQ(&cur->value(), n->position);
    } else {
      EXPECT_EQ(cur.error().kind(), ErrorKind::DoesNotExist);
    }
  }
}

TEST(CursorTest, TextThatIsNotAPathIsInvalidPointer) {
  const Value v = json(R"({"a": 1})");
  // These fail in the parser, before the value is looked at, so both functions report the same
  // kind.
  for (const char* text : {"a[", "a || b", "[*]"}) {
    auto n = nearest(v, text);
    ASSERT_FALSE(n.has_value()) << text;
    EXPECT_EQ(n.error().kind(), ErrorKind::InvalidPointer);
    auto c = Cursor::new_if_match(v, text);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), ErrorKind::InvalidPointer);
  }
}

}  // namespace
}  // namespace zelto::crdt::cursor::cursor_test
