#include "crdt/read/index_keys.h"

#include <gtest/gtest.h>

#include "crdt/archived/archived_document.h"
#include "crdt/crdt_test_util.h"
#include "crdt/map/map_test_util.h"

namespace zelto::crdt::indexes::index_keys_test {
namespace {

using testing::actor;
using testing::json;
using types::EvalValue;
using types::Value;
using zql_shared::IndexPath;

document::Document stored(const v5::document::Document& d, bool archived) {
  if (!archived) return *document::Document::from_latest(CRDTVersion::V6, d);
  auto b = v5::document::archive_document(d);
  EXPECT_TRUE(b.has_value());
  return document::Document::from_stored_member(
      CRDTVersion::V6,
      document::DocTLVMarker{document::DocTLVMarker::Kind::Arkv,
                             tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Arkv, {tlv::TypeTag::ARKV},
                                      tlv::Value(b ? *b : std::vector<std::uint8_t>{}))},
      std::nullopt);
}

TEST(IndexKeysTest, ReadsIdAndDocumentPathsInOrder) {
  auto d = v5::document::Document::from_actor_and_value(actor(1), json(R"({"a": {"b": 3}, "s": "x"})"));
  ASSERT_TRUE(d.has_value());
  const Value id = json(R"({"k": 1, "nested": {"z": true}})");
  struct Case {
    IndexPath path;
    std::optional<const char*> want;  // none: MISSING
  };
  const std::vector<Case> cases = {
      {IndexPath::top_level("_id"), R"({"k": 1, "nested": {"z": true}})"},
      {IndexPath::path({"_id", "k"}), "1"},
      {IndexPath::path({"_id", "nested", "z"}), "true"},
      {IndexPath::path({"_id", "a"}), std::nullopt},
      {IndexPath::path({"a", "b"}), "3"},
      {IndexPath::top_level("a"), R"({"b": 3})"},
      {IndexPath::top_level("s"), R"("x")"},
      {IndexPath::path({"s", "t"}), std::nullopt},
      {IndexPath::top_level("missing"), std::nullopt},
  };
  for (bool archived : {false, true}) {
    std::vector<IndexPath> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    const auto out = LatestVariantExtractor::for_doc(stored(*d, archived), id, paths);
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i].first, cases[i].path);
      if (cases[i].want) {
        EXPECT_EQ(out[i].second.opt(), json(*cases[i].want));
      } else {
        EXPECT_TRUE(out[i].second.is_missing());
      }
    }
  }
}

TEST(IndexKeysTest, TombstoneGivesNothing) {
  auto d = v5::document::Document::from_actor_and_value(actor(1), json(R"({"a": 1})"));
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->delete_document(false).has_value());
  for (bool archived : {false, true}) {
    const auto out = LatestVariantExtractor::for_doc(stored(*d, archived), Value("id"),
                                                     {IndexPath::top_level("_id"), IndexPath::top_level("a")});
    EXPECT_TRUE(out.empty());
  }
}

// Keys with concurrent variants are read by the most recent one, as queries read them.
TEST(IndexKeysTest, ConcurrentVariantsReadTheLatest) {
  testing::Replica a(1), b(2);
  ASSERT_TRUE(a.local(10, {set_register("k", Value("old"))}).has_value());
  ASSERT_TRUE(b.local(11, {increment("k", 2.0)}).has_value());
  ASSERT_TRUE(testing::sync(b, a).has_value());
  v5::document::Document d;
  d.actor_id = a.id;
  d.root = a.root;
  d.summary = a.summary;
  for (bool archived : {false, true}) {
    const auto out = LatestVariantExtractor::for_doc(stored(d, archived), Value("id"), {IndexPath::top_level("k")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second.opt(), Value::f64(2.0));
  }
}

}  // namespace
}  // namespace zelto::crdt::indexes::index_keys_test
