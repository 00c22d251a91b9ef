#include "tlv/types.h"

#include <gtest/gtest.h>

#include <set>

namespace zelto::tlv::types {
namespace {

TEST(TagTable, ValidNumbersAndGaps) {
  const std::set<std::uint64_t> gaps = {5, 6, 7, 11, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 38,
                                        39, 40, 41, 42, 43, 44, 45, 46, 47, 51, 55, 59, 60, 61, 62, 63, 68};
  int valid = 0;
  for (std::uint64_t n = 0; n < 300; ++n) {
    bool expect = n >= 4 && n <= 106 && !gaps.contains(n);
    auto t = type_tag_from_u64(n);
    EXPECT_EQ(t.has_value(), expect) << n;
    if (t) {
      ++valid;
      EXPECT_EQ(to_u64(*t), n);
      EXPECT_FALSE(name(*t).empty());
    }
  }
  EXPECT_EQ(valid, 67);
  EXPECT_FALSE(type_tag_from_u64(~std::uint64_t{0}));
}

TEST(TagTable, SemanticSubset) {
  int semantic = 0;
  for (std::uint64_t n = 0; n < 300; ++n) {
    auto s = semantic_tag_from_u64(n);
    if (!s) continue;
    ++semantic;
    EXPECT_GE(n, 48u);
    EXPECT_TRUE(type_tag_from_u64(n)) << n;
  }
  EXPECT_EQ(semantic, 48);
  for (std::uint64_t n : {64u, 65u, 97u, 4u, 9u, 37u}) EXPECT_FALSE(semantic_tag_from_u64(n)) << n;
  for (std::uint64_t n : {48u, 66u, 67u, 106u}) EXPECT_TRUE(semantic_tag_from_u64(n)) << n;
}

TEST(TagTable, NamesDifferBetweenTypeAndSemantic) {
  struct Case {
    std::uint64_t n;
    std::string_view type_name, semantic_name;
  };
  for (const auto& c : {Case{57, "ZeltoAnnounce", "ZeltoAnnounceString"},
                        Case{73, "ZeltoCRDTContainerV1", "ZeltoCRDTContainer"},
                        Case{75, "ZeltoDiffContainerV1", "ZeltoDiffContainer"},
                        Case{58, "ZeltoSiteIdU64", "ZeltoSiteIdU64"}}) {
    EXPECT_EQ(name(*type_tag_from_u64(c.n)), c.type_name);
    EXPECT_EQ(name(*semantic_tag_from_u64(c.n)), c.semantic_name);
  }
  EXPECT_EQ(name(TypeTag::CBOR), "CBOR");
  EXPECT_EQ(name(TypeTag::XXH3_128), "XXH3_128");
}

TEST(RawTags, StrictAndLenientConversion) {
  EXPECT_FALSE(MaybeValidated<TypeTag>::from_raw(5));
  EXPECT_EQ(MaybeValidated<TypeTag>::from_raw(5).error(), 5u);
  auto lenient = MaybeValidated<RawTag<TypeTag>>::from_raw(200);
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->is_validated());
  EXPECT_EQ(to_u64(*lenient), 200u);
  EXPECT_FALSE(semantic_from_raw(*lenient));
  EXPECT_EQ(debug(*lenient), "Raw(200)");

  auto known = MaybeValidated<RawTag<TypeTag>>::from_raw(58);
  ASSERT_TRUE(known && known->is_validated());
  auto sem = semantic_from_raw(*known);
  ASSERT_TRUE(sem);
  EXPECT_EQ(sem->validated(), SemanticTag::ZeltoSiteIdU64);
  // Validated but not semantic.
  EXPECT_FALSE(semantic_from_raw(RawTag<TypeTag>(TypeTag::Base64)));
}

}  // namespace
}  // namespace zelto::tlv::types
