// The nesting rule of stored documents: a body at the limit, whatever kind of value its innermost
// level holds, comes back from every stored form, its diffs and its query object; one level more
// is refused before anything is written.
#include "crdt/document/depth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor/writer.h"
#include "crdt/crdt_test_util.h"
#include "crdt/diff/versioned_diff.h"
#include "crdt/document/document.h"
#include "crdt/records/v5_records.h"
#include "tlv/envelope.h"
#include "types/value/value_cbor.h"

namespace zelto::crdt::document::depth_test {
namespace {

using testing::actor;
using testing::json;
using types::Value;
using zql_shared::MapMutators;
using zql_shared::Mutator;
namespace mutators = zql_shared::mutators;
using Bytes = std::vector<std::uint8_t>;

// `levels` maps, the outermost the body itself, the innermost holding `leaf` under "k".
MapMutators nested(std::size_t levels, Mutator leaf) {
  MapMutators inner;
  inner.emplace("k", std::move(leaf));
  for (std::size_t i = 1; i < levels; ++i) {
    MapMutators outer;
    outer.emplace("a", Mutator{mutators::MapUpdate{std::move(inner)}});
    inner = std::move(outer);
  }
  return inner;
}

Value nested_value(std::size_t levels, Value leaf) {
  for (std::size_t i = 0; i < levels; ++i) {
    Value::Object o;
    o.insert_or_assign("a", std::move(leaf));
    leaf = Value::object(std::move(o));
  }
  return leaf;
}

struct Leaf {
  std::string name;
  // Levels the leaf adds below the map that holds it.
  std::size_t depth;
  Mutator mutator;
};

std::vector<Leaf> leaves() {
  return {
      {"scalar", 0, Mutator{mutators::SetValue{Value::u64(1)}}},
      {"empty_object", 1, Mutator{mutators::SetValue{json("{}")}}},
      {"nested_arrays", 3, Mutator{mutators::SetValue{json("[[[1]]]")}}},
      {"counter", 1, Mutator{mutators::IncrementCounter{2.5}}},
      {"settable_counter", 1, Mutator{mutators::StCounterSet{7}}},
      {"removed_field", 0, Mutator{mutators::RemoveField{zql_shared::RemoveTarget::untyped()}}},
  };
}

Document document_with(std::size_t levels, const Leaf& leaf) {
  auto made = Document::new_with_default_data_from_ops(actor(1), CRDTVersion::V6, nested(levels, leaf.mutator));
  EXPECT_TRUE(made.has_value()) << made.error().debug();
  Document d = std::move(*made);
  if (leaf.name == "removed_field") {
    // A tombstone at the innermost level: the field is written, then removed.
    MapMutators set = nested(levels, Mutator{mutators::SetValue{Value::u64(1)}});
    EXPECT_TRUE(d.mutate(std::move(set)).has_value());
    EXPECT_TRUE(d.mutate(nested(levels, leaf.mutator)).has_value());
  }
  return d;
}

Document read_back(const tlv::TLV& stored) {
  Bytes bytes = tlv::encode_to_vec(stored);
  auto back = Document::from_tlv(*tlv::decode_lenient(bytes));
  EXPECT_TRUE(back.has_value()) << back.error().debug();
  return std::move(*back);
}

TEST(DocumentDepth, ValueDepthCountsContainers) {
  EXPECT_EQ(value_depth(json("1")), 0u);
  EXPECT_EQ(value_depth(json("{}")), 1u);
  EXPECT_EQ(value_depth(json(R"({"a": [1, {"b": []}], "c": 2})")), 4u);
}

TEST(DocumentDepth, EveryKindOfLeafAtTheLimitReadsBack) {
  for (const Leaf& leaf : leaves()) {
    SCOPED_TRACE(leaf.name);
    const std::size_t levels = kMaxDocumentDepth - leaf.depth;
    Document d = document_with(levels, leaf);
    EXPECT_EQ(body_depth(**d.inner()), leaf.name == "removed_field" ? levels : kMaxDocumentDepth);
    for (bool arkv : {false, true}) {
      SCOPED_TRACE(arkv ? "archive" : "slim");
      auto stored = d.to_tlv(arkv);
      ASSERT_TRUE(stored.has_value()) << stored.error().debug();
      Document back = read_back(*stored);
      auto decoded = back.inner();
      ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
      EXPECT_EQ((*decoded)->root, (**d.inner()).root);

      // What a peer receives reads back as well.
      auto diff = back.gen_complete_diff(CRDTVersion::V6);
      ASSERT_TRUE(diff.has_value()) << diff.error().debug();
      auto container = diff->to_tlv_container(arkv);
      ASSERT_TRUE(container.has_value()) << container.error().debug();
      auto diff_back = DocumentDiff::from_bytes(tlv::encode_to_vec(*container));
      ASSERT_TRUE(diff_back.has_value()) << diff_back.error().debug();

      // The query object of the body reads back as a value.
      cbor::Writer w;
      ASSERT_TRUE(back.serialize_zql(w, {}, zql_shared::OnUnknownType::LatestVariant, nullptr).has_value());
      EXPECT_TRUE(Value::from_cbor_bytes(w.take()).has_value());
    }
  }
}

TEST(DocumentDepth, OneLevelMoreIsRefusedWhenWritten) {
  for (const Leaf& leaf : leaves()) {
    if (leaf.name == "removed_field") continue;  // a removed field adds no level
    SCOPED_TRACE(leaf.name);
    Document d = document_with(kMaxDocumentDepth - leaf.depth + 1, leaf);
    for (bool arkv : {false, true}) {
      auto stored = d.to_tlv(arkv);
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error().kind(), ErrorKind::SerializationError);
      EXPECT_NE(stored.error().message().find("31 levels"), std::string::npos) << stored.error().message();
    }
  }
}

// The limit is the readers': the record of one more map, written without the check, does not
// read back.
TEST(DocumentDepth, TheRecordOfOneMoreMapDoesNotReadBack) {
  for (std::size_t levels : {kMaxDocumentDepth, kMaxDocumentDepth + 1}) {
    Document d = document_with(levels, leaves().front());
    auto record = v5::document::to_cbor_bytes(**d.inner());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(v5::document::document_from_cbor(*record).has_value(), levels == kMaxDocumentDepth) << levels;
  }
}

// Values far deeper than any stored form holds (as a host's CBOR arguments may bring) are
// measured and refused, not written.
TEST(DocumentDepth, DeepValuesFromOutsideAreRefused) {
  auto d = Document::from_actor_and_value(actor(2), nested_value(126, Value::u64(1)));
  ASSERT_TRUE(d.has_value());
  auto stored = d->to_tlv(false);
  ASSERT_FALSE(stored.has_value());
  EXPECT_NE(stored.error().message().find("126 levels"), std::string::npos) << stored.error().message();
}

}  // namespace
}  // namespace zelto::crdt::document::depth_test
