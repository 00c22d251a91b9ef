/*
 * Checks the helpers one by one against exact expected values: the id counter at both ends of its
 * range, truncation by character count, the fmt output of the wrappers, and the coroutine stream.
 * The stream tests need a runtime, because next() is a coroutine that may post itself back to its
 * executor.
 */
#include "utils/small_utils.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "runtime/test_util.h"

namespace zelto::utils {
namespace {

using runtime::Task;

TEST(IdCounter, CountsUpAndWrapsAtTheTop) {
  IdCounter c(1);
  EXPECT_EQ(c.next(), 1);
  EXPECT_EQ(c.next(), 2);
  EXPECT_EQ(c.next(), 3);
  IdCounter top(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(top.next(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(top.next(), std::numeric_limits<std::int64_t>::min());
}

TEST(TruncateInCenter, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  // With a limit of 17, 20 letters keep (17 - 1) / 2 = 8 at each end. Limits 1 and 2 both give
  // keep = 0, which leaves the ellipsis alone. Ten two-byte characters are 20 bytes but still fit
  // into 17.
  const std::vector<Case> cases = {
      {"abcdefghijklmnopqrst", 17, "abcdefgh\u2026mnopqrst"},
      {"abcdefghijklmnopq", 17, "abcdefghijklmnopq"},
      {"abcdef", 0, ""},
      {"abcdef", 1, "\u2026"},
      {"abcdef", 2, "\u2026"},
      {"abcdef", 4, "a\u2026f"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 17, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e8\u00ea\u00eb\u00e0", 3, "\u00e9\u2026\u00e0"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_in_center(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(DisplayWrappers, MapsAreWrittenInKeyOrderWithoutQuotes) {
  std::map<std::string, int> m;
  m["b"] = 2;
  m["a"] = 1;
  EXPECT_EQ(fmt::format("{}", display_map(m)), "{a: 1, b: 2}");
  EXPECT_EQ(fmt::format("{}", display_map(m, true)), "{\n    a: 1,\n    b: 2,\n}");
  // The wrapper holds a reference; the temporary map lives until the end of this full expression,
  // after formatting is done.
  EXPECT_EQ(fmt::format("{}", display_map(std::map<std::string, int>{})), "{}");
  int eight = 8;
  EXPECT_EQ(fmt::format("{}", DebugViaDisplay<int>{eight}), "8");
}

TEST(AsyncCoopStream, YieldsEveryItemThenEnds) {
  auto rt = runtime::testing::make_runtime(1);
  // With a budget of 128, calls 128 and 256 give up their turn, so 300 items cross that point
  // twice.
  std::vector<int> items(300);
  for (int i = 0; i < 300; ++i) items[i] = i;
  auto got = rt.block_on([](const std::vector<int>& v) -> Task<std::vector<int>> {
    auto s = async_coop_stream_from_iter(v.begin(), v.end());
    std::vector<int> out;
    while (auto item = co_await s.next()) out.push_back(*item);
    co_return out;
  }(items));
  EXPECT_EQ(got, items);
  auto empty = rt.block_on([]() -> Task<bool> {
    std::vector<int> none;
    auto s = async_coop_stream_from_iter(none.begin(), none.end());
    co_return !(co_await s.next()).has_value();
  }());
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace zelto::utils
