#include "core/live_query/live_query_id.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::core::live_query {
namespace {

TEST(LiveQueryId, TextAndBytesAreThoseOfARandomVersion4Uuid) {
  // Python's uuid module reads each text form back: version 4, RFC variant, the same bytes, and
  // the text it prints itself (lower case, hyphenated).
  std::ostringstream lines;
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const auto id = LiveQueryId::new_random();
    const auto bytes = id.to_ffi();
    ASSERT_EQ(bytes.size(), 16u);
    lines << id.to_string() << ' ' << test_support::hex(bytes) << '\n';
    seen.insert(id.to_string());
    EXPECT_EQ(fmt::format("{}", id), id.to_string());
    EXPECT_EQ(LiveQueryId::from_bytes(id.bytes()), id);
  }
  EXPECT_EQ(seen.size(), 32u);
  const std::string script = R"PY(
import sys, uuid
bad = 0
for line in open(sys.argv[1]).read().split('\n'):
    if not line:
        continue
    text, raw = line.split(' ')
    u = uuid.UUID(text)
    if u.version != 4 or u.variant != uuid.RFC_4122 or str(u) != text or u.bytes.hex() != raw:
        bad += 1
print(bad)
)PY";
  // A directory of the test's own, gone with it: a fixed name in the shared temporary directory
  // stayed behind after every run and could meet another run's.
  const test_support::TempDir dir("zelto-live-query-ids");
  const std::string path = dir.file("live_query_ids.txt").string();
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string text = lines.str();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(test_support::run_python(script, test_support::shell_quote(path)), "0\n");
}

TEST(LegacyIdCounter, StartsAtOneAndNeverRepeatsUnderConcurrency) {
  LegacyIdCounter counter;
  EXPECT_EQ(counter.next(), 1u);
  EXPECT_EQ(counter.next(), 2u);
  LegacyIdCounter shared = counter;  // copies hand out from the same sequence
  EXPECT_EQ(shared.next(), 3u);

  std::vector<std::vector<LegacyLiveQueryId>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&counter, &out] {
      for (int i = 0; i < 1000; ++i) out.push_back(counter.next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<LegacyLiveQueryId> all;
  for (const auto& out : got) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 4u);
  EXPECT_EQ(*all.rbegin(), 4003u);
}

}  // namespace
}  // namespace zelto::core::live_query
