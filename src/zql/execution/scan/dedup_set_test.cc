#include "zql/execution/scan/dedup_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/value/value.h"

namespace zelto::zql::execution::scan {
namespace {

using access::DeduplicateScan;
using types::Value;

TEST(DedupTest, AnIdIsNewOnceUntilTheSetIsReset) {
  struct Case {
    DeduplicateScan mode;
    // What is_duplicate answers for: a, b, a, (reset) a, a.
    std::vector<bool> want;
  };
  const Case cases[] = {
      {DeduplicateScan::Hash, {false, false, true, false, true}},
      {DeduplicateScan::Id, {false, false, true, false, true}},
      {DeduplicateScan::Off, {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    Dedup set(c.mode);
    EXPECT_EQ(set.mode(), c.mode);
    set.reset();  // an empty set stays empty
    EXPECT_EQ(set.size(), 0u);
    std::vector<bool> got;
    got.push_back(set.is_duplicate(Value("a")));
    got.push_back(set.is_duplicate(Value("b")));
    got.push_back(set.is_duplicate(Value("a")));
    set.reset();
    EXPECT_EQ(set.size(), 0u);
    got.push_back(set.is_duplicate(Value("a")));
    got.push_back(set.is_duplicate(Value("a")));
    EXPECT_EQ(got, c.want) << deduplicate_scan_name(c.mode);
  }
}

TEST(DedupTest, IdsOfDifferentVariantsAreDifferentIds) {
  // U64 5, I64 5 and F64 5.0 are equal numbers but distinct ids; both remembering forms keep
  // them apart, as the stable hash stream does.
  for (auto mode : {DeduplicateScan::Hash, DeduplicateScan::Id}) {
    Dedup set(mode);
    EXPECT_FALSE(set.is_duplicate(Value::u64(5))) << deduplicate_scan_name(mode);
    EXPECT_FALSE(set.is_duplicate(Value::i64(5))) << deduplicate_scan_name(mode);
    EXPECT_FALSE(set.is_duplicate(Value::f64(5.0))) << deduplicate_scan_name(mode);
    EXPECT_TRUE(set.is_duplicate(Value::i64(5))) << deduplicate_scan_name(mode);
    EXPECT_EQ(set.size(), 3u);
  }
  // Structured ids compare whole.
  Dedup set(DeduplicateScan::Id);
  EXPECT_FALSE(set.is_duplicate(*Value::from_json_str(R"({"a":[1,"x"]})")));
  EXPECT_TRUE(set.is_duplicate(*Value::from_json_str(R"({"a":[1,"x"]})")));
  EXPECT_FALSE(set.is_duplicate(*Value::from_json_str(R"({"a":[1,"y"]})")));
}

TEST(DedupTest, TheDigestIsXxh3OfTheStableHashStream) {
  // Expected digests from `xxhsum -H2` over the stream bytes: the variant number as 8 bytes
  // little-endian, then the value (a string's bytes and FF; a number as 8 bytes).
  struct Case {
    Value id;
    std::uint64_t high;
    std::uint64_t low;
  };
  const Case cases[] = {
      {Value("doc-1"), 0x50fb5794d559e61cull, 0xe237594530c68bf2ull},
      {Value::u64(5), 0x6725a64995de15d6ull, 0x4db2bace1fa5c67dull},
      {Value::i64(5), 0x8a6f12bd7e2e1d9bull, 0x53ac00f45034b4beull},
  };
  for (const auto& c : cases) {
    const auto d = Dedup::digest_of(c.id);
    EXPECT_EQ(d.high, c.high) << c.id.debug_string();
    EXPECT_EQ(d.low, c.low) << c.id.debug_string();
  }
}

TEST(DedupTest, DirectiveTextsSelectTheMode) {
  struct Case {
    std::string text;
    DeduplicateScan want;
  };
  const Case cases[] = {
      {"hash", DeduplicateScan::Hash}, {"TRUE", DeduplicateScan::Hash}, {"Id", DeduplicateScan::Id},
      {"off", DeduplicateScan::Off},   {"", DeduplicateScan::Off},      {"ids", DeduplicateScan::Off},
  };
  for (const auto& c : cases) EXPECT_EQ(access::deduplicate_scan_from(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zelto::zql::execution::scan
