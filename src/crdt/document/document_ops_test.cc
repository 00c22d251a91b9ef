// Operations on the versioned document: creation, changes, merging, diff generation, metadata.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <sstream>

#include "crdt/archived/archived_document.h"
#include "crdt/crdt_test_util.h"
#include "crdt/document/document.h"
#include "crdt/causal/actor_tracker.h"
#include "crdt/causal/hlc.h"
#include "crdt/diff/versioned_diff.h"
#include "crdt/document/fresh_write.h"
#include "crdt/read/path_visitor.h"
#include "cbor/writer.h"
#include "tlv/envelope.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "test_support/temp_dir.h"
#include "test_support/run.h"
#include "test_support/hex.h"

namespace zelto::crdt::document::document_ops_test {
namespace {

using testing::actor;
using testing::json;
using Bytes = std::vector<std::uint8_t>;

Document doc_of(std::uint64_t who, std::string_view value) {
  auto d = Document::from_actor_and_value(actor(who), json(value));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// A document as read back from storage: held as its member, not decoded.
Document stored(const Document& d, bool arkv = false) {
  auto t = d.to_tlv(arkv);
  EXPECT_TRUE(t.has_value());
  Bytes b = tlv::encode_to_vec(*t);
  auto back = Document::from_tlv(*tlv::decode_lenient(b));
  EXPECT_TRUE(back.has_value());
  return std::move(*back);
}

Document as_v5(Document d) {
  auto inner = std::move(d).try_into_inner();
  EXPECT_TRUE(inner.has_value());
  inner->crdt_version.reset();
  return *Document::from_latest(CRDTVersion::V5, std::move(*inner));
}

std::optional<types::Value> field(const Document& d, const std::string& key) {
  const std::string path[] = {key};
  return (*d.inner())->get_value_at_path(std::span<const std::string>(path));
}

TEST(DocumentOps, MetadataIsReadWithoutDecoding) {
  Document d = stored(doc_of(1, R"({"a": 1})"));
  ASSERT_FALSE(d.is_decoded());
  Document untouched = d;
  auto s = d.summary();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->get(actor(1)).has_value());
  EXPECT_EQ(*d.actor_id(), actor(1));
  EXPECT_FALSE(*d.is_tombstone());
  EXPECT_EQ(*d.tombstone_max_hlc(), std::nullopt);
  EXPECT_FALSE(d.is_decoded());

  // merge_diff of a diff that brings nothing new leaves it undecoded.
  auto same = d.gen_diff(*s, CRDTVersion::V6);
  ASSERT_TRUE(same.has_value());
  auto changed = untouched.merge_diff(std::move(*same));
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(untouched.is_decoded());
}

TEST(DocumentOps, DeleteClearAndRemoveByVersion) {
  // Version 6: add-wins; a second delete changes nothing.
  Document v6 = doc_of(1, R"({"a": 1})");
  ASSERT_TRUE(v6.delete_document().has_value());
  EXPECT_TRUE(*v6.is_tombstone());
  auto after_first = *v6.summary();
  ASSERT_TRUE(v6.delete_document().has_value());
  EXPECT_EQ(*v6.summary(), after_first);

  // Version 5: every delete applies a new remove-wins removal.
  Document v5 = as_v5(doc_of(2, R"({"a": 1})"));
  ASSERT_TRUE(v5.delete_document().has_value());
  auto s1 = *v5.summary();
  ASSERT_TRUE(v5.delete_document().has_value());
  EXPECT_NE(*v5.summary(), s1);
  EXPECT_TRUE(*v5.is_tombstone());

  // clear applies a remove-wins root removal whatever the version.
  Document c = doc_of(3, R"({"a": 1})");
  ASSERT_TRUE(c.clear().has_value());
  EXPECT_TRUE(*c.is_tombstone());

  // remove of the root path deletes.
  Document r = doc_of(4, R"({"a": 1})");
  auto removed = r.remove("@");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*r.is_tombstone());

  // The tombstone time is the removal's clock value without its logical part.
  auto hlc = *r.tombstone_max_hlc();
  ASSERT_TRUE(hlc.has_value());
  EXPECT_EQ(*r.tombstone_max_timestamp(), *hlc >> 16);
  EXPECT_EQ(*doc_of(5, "{}").tombstone_max_timestamp(), std::nullopt);
}

TEST(DocumentOps, DefaultDataIsEqualAcrossActors) {
  types::Value v = json(R"({"settings": {"on": true}, "n": 3})");
  auto a = Document::new_with_default_data(actor(1), v);
  auto b = Document::new_with_default_data(actor(2), v);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const auto* ia = *a->inner();
  const auto* ib = *b->inner();
  EXPECT_EQ(ia->root, ib->root);
  EXPECT_EQ(ia->summary, ib->summary);
  EXPECT_EQ(ia->summary.clock_mode(), ClockMode::Hybrid);
  EXPECT_EQ(ia->actor_id, actor(1));
  EXPECT_EQ(ib->actor_id, actor(2));
  // The content's actor (and the per-kind actors derived from it) took counter 1.
  for (const auto& [who, counter] : ia->summary) EXPECT_EQ(counter, 1u) << who;
  // Merging the two changes nothing.
  Document m = *a;
  EXPECT_FALSE(*m.merge(*b));
}

TEST(DocumentOps, MergeTakesOverOrDiffs) {
  Document ours = doc_of(1, R"({"a": 1})");
  Document theirs = ours;
  ASSERT_TRUE(theirs.set_actor_id(actor(2)).has_value());
  ASSERT_TRUE(theirs.update_at("b", json("2")).has_value());

  // Equal summaries: nothing to do.
  Document eq = ours;
  EXPECT_FALSE(*eq.merge(ours));

  // They dominate: take their state, keep our actor.
  Document behind = ours;
  EXPECT_TRUE(*behind.merge(stored(theirs)));
  EXPECT_EQ(*behind.summary(), *theirs.summary());
  EXPECT_EQ(*behind.actor_id(), actor(1));
  EXPECT_EQ(field(behind, "b"), json("2"));

  // Concurrent: both changes survive.
  Document conc = ours;
  ASSERT_TRUE(conc.update_at("c", json("3")).has_value());
  EXPECT_TRUE(*conc.merge(theirs));
  EXPECT_EQ(field(conc, "b"), json("2"));
  EXPECT_EQ(field(conc, "c"), json("3"));
}

TEST(DocumentOps, DiffVersionsAndVersionRaise) {
  Document d6 = doc_of(1, R"({"a": 1})");
  auto to4 = d6.gen_diff(Summary(), CRDTVersion::V4);
  ASSERT_TRUE(to4.has_value());
  EXPECT_EQ(to4->versioned().kind(), VersionedDiff::Kind::V3);
  auto to5 = d6.gen_diff(Summary(), CRDTVersion::V5);
  ASSERT_TRUE(to5.has_value());
  EXPECT_EQ(to5->versioned().kind(), VersionedDiff::Kind::V6);

  // A version 5 document takes a version 6 diff and becomes version 6; a legacy diff leaves it
  // at 5.
  auto make_v5 = [] { return as_v5(doc_of(2, R"({"x": 1})")); };
  Document a = make_v5();
  ASSERT_TRUE(a.merge_diff(*d6.gen_diff(*a.summary(), CRDTVersion::V6)).has_value());
  EXPECT_EQ(a.version(), CRDTVersion::V6);
  EXPECT_EQ(field(a, "a"), json("1"));
  Document b = make_v5();
  ASSERT_TRUE(b.merge_diff(*d6.gen_diff(*b.summary(), CRDTVersion::V4)).has_value());
  EXPECT_EQ(b.version(), CRDTVersion::V5);
  EXPECT_EQ(field(b, "a"), json("1"));
  Document c = make_v5();
  ASSERT_TRUE(c.merge_diff(*d6.gen_complete_diff(CRDTVersion::V6)).has_value());
  EXPECT_EQ(c.version(), CRDTVersion::V6);
}

TEST(DocumentOps, CompleteDiffs) {
  Document src = doc_of(1, R"({"a": {"b": 2}})");
  // A full diff into a document strictly behind replaces the content and keeps the actor.
  Document behind = Document::new_document(actor(9));
  (*behind.try_inner_mut())->summary = Summary();
  ASSERT_TRUE(behind.merge_diff(*src.gen_complete_diff(CRDTVersion::V6)).has_value());
  EXPECT_EQ(*behind.actor_id(), actor(9));
  EXPECT_EQ((*behind.inner())->root, (*src.inner())->root);

  // A full diff into a concurrent document is merged as an ordinary complete diff.
  Document conc = doc_of(2, R"({"z": 1})");
  EXPECT_TRUE(*conc.merge_diff(*src.gen_complete_diff(CRDTVersion::V6)));
  EXPECT_EQ(field(conc, "z"), json("1"));
  EXPECT_TRUE(field(conc, "a").has_value());

  // from_actor_and_complete_diff: full diffs become the document, others are merged into an
  // empty one, diffs with a reference are refused.
  auto full = Document::from_actor_and_complete_diff(actor(5), *src.gen_complete_diff(CRDTVersion::V6));
  ASSERT_TRUE(full.has_value()) << full.error().debug();
  EXPECT_EQ(*full->actor_id(), actor(5));
  EXPECT_EQ((*full->inner())->root, (*src.inner())->root);
  auto plain = Document::from_actor_and_complete_diff(actor(6), *src.gen_diff(Summary(), CRDTVersion::V6));
  ASSERT_TRUE(plain.has_value()) << plain.error().debug();
  EXPECT_EQ(field(*plain, "a"), field(src, "a"));
  auto partial = Document::from_actor_and_complete_diff(actor(7), *src.gen_diff(*src.summary(), CRDTVersion::V6));
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().kind(), ErrorKind::InvalidDiffReferenceVersion);
}

// A document made of a received complete diff is stored as the same bytes whichever road built
// it: the diff merged undecoded into an empty document of the receiving writer and its container
// wrapped in a generic envelope, or the diff decoded first and its container written straight
// into the result.
TEST(DocumentOps, CompleteDiffsStoreTheSameBytesByEitherRoad) {
  auto id = tlv::encode_to_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::XXH3_128}, tlv::Value(Bytes(16, 5))));
  auto handle = types::AttachmentHandle::create(id, 9, std::nullopt);
  ASSERT_TRUE(handle.has_value());
  struct Case {
    const char* name;
    std::function<Document()> make;
  };
  const std::vector<Case> cases = {
      {"nested maps", [] { return doc_of(1, R"({"a": {"b": {"c": [1, "x", null]}}, "s": "t"})"); }},
      {"counters and registers",
       [] {
         Document d = doc_of(1, R"({"r": 1})");
         EXPECT_TRUE(d.increment_pn_counter("n", 2.5).has_value());
         EXPECT_TRUE(d.increment_pn_counter("n", -1.0).has_value());
         EXPECT_TRUE(d.update_at("r", types::Value(static_cast<std::int64_t>(2))).has_value());
         return d;
       }},
      {"attachment",
       [&] {
         Document d = doc_of(1, R"({"a": 1})");
         EXPECT_TRUE(d.update_at("file", handle->to_typed_value()).has_value());
         return d;
       }},
      {"field tombstones",
       [] {
         Document d = doc_of(1, R"({"a": 1, "b": {"c": 2}, "k": 3})");
         EXPECT_TRUE(d.remove("a").has_value());
         EXPECT_TRUE(d.remove("b.c").has_value());
         return d;
       }},
      {"deleted document",
       [] {
         Document d = doc_of(1, R"({"a": 1})");
         EXPECT_TRUE(d.delete_document().has_value());
         return d;
       }},
      {"concurrent writers, overwritten and removed entries",
       [] {
         // Entries the merged summary covers: overwritten registers and removals of the other
         // writer's fields.
         Document a = doc_of(1, R"({"x": 1, "y": 2})");
         Document b = doc_of(2, R"({"x": 3, "z": 4})");
         EXPECT_TRUE(a.merge(b).has_value());
         EXPECT_TRUE(a.remove("z").has_value());
         EXPECT_TRUE(a.update_at("x", types::Value(static_cast<std::int64_t>(5))).has_value());
         EXPECT_TRUE(b.merge(a).has_value());
         EXPECT_TRUE(b.remove("y").has_value());
         return b;
       }},
  };
  for (const auto& c : cases) {
    Document src = c.make();
    for (bool diff_arkv : {false, true}) {
      // As received: the container's bytes, not decoded.
      auto container = src.gen_diff(Summary(), CRDTVersion::V6)->to_tlv_container(diff_arkv);
      ASSERT_TRUE(container.has_value()) << c.name;
      const Bytes received = tlv::encode_to_vec(*container);
      for (bool store_arkv : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (diff_arkv ? ", archived diff" : ", slim diff") +
                     (store_arkv ? ", archived store" : ", slim store"));
        v5::document::Document empty;
        empty.actor_id = actor(7);
        Document old_road = *Document::from_latest(CRDTVersion::V6, std::move(empty));
        ASSERT_TRUE(old_road.merge_diff(*DocumentDiff::from_bytes(received)).has_value());
        auto old_tlv = old_road.to_tlv(store_arkv);
        ASSERT_TRUE(old_tlv.has_value());
        const Bytes old_bytes = tlv::into_vec(std::move(*old_tlv));

        auto made = Document::from_actor_and_complete_diff(actor(7), *DocumentDiff::from_bytes(received));
        ASSERT_TRUE(made.has_value()) << made.error().debug();
        auto new_bytes = made->to_container_bytes(store_arkv);
        ASSERT_TRUE(new_bytes.has_value());
        EXPECT_EQ(*new_bytes, old_bytes);
        // What is written reads back, its hash member checked, as the source's content.
        auto back = Document::from_tlv(*tlv::decode_lenient(*new_bytes));
        ASSERT_TRUE(back.has_value()) << back.error().debug();
        EXPECT_EQ(*back->summary(), *src.summary());
        EXPECT_EQ((*back->inner())->root, (*src.inner())->root);
      }
    }
  }
}

// A document behind a received whole-document diff takes the sender's archive as it came, under
// its own writer, and ends as the decoding road leaves it.
TEST(DocumentOps, WholeDocumentDiffIntoADocumentBehindKeepsItsArchive) {
  struct Case {
    const char* name;
    std::function<void(Document&)> advance;
  };
  const std::vector<Case> cases = {
      {"a nested field changed", [](Document& d) { EXPECT_TRUE(d.update_at("a.b", json(R"({"c": [1, "x"]})")).has_value()); }},
      {"counter and removal",
       [](Document& d) {
         EXPECT_TRUE(d.increment_pn_counter("n", 2.5).has_value());
         EXPECT_TRUE(d.remove("s").has_value());
       }},
      {"deleted", [](Document& d) { EXPECT_TRUE(d.delete_document().has_value()); }},
  };
  for (const auto& c : cases) {
    for (bool receiver_arkv : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (receiver_arkv ? ", archived receiver" : ", slim receiver"));
      Document src = doc_of(1, R"({"a": {"b": 2}, "s": "t"})");
      // The receiver holds the source's earlier state under a writer of its own.
      Document earlier = src;
      ASSERT_TRUE(earlier.set_actor_id(actor(9)).has_value());
      c.advance(src);
      // As received: a whole-document diff reusing the sender's stored archive, not decoded.
      auto container = stored(src, true).gen_complete_diff(CRDTVersion::V6)->to_tlv_container(true);
      ASSERT_TRUE(container.has_value());
      const Bytes received = tlv::encode_to_vec(*container);

      Document kept = stored(earlier, receiver_arkv);
      auto merged = kept.merge_diff(*DocumentDiff::from_bytes(received));
      ASSERT_TRUE(merged.has_value()) << merged.error().debug();
      EXPECT_TRUE(*merged);
      EXPECT_FALSE(kept.is_decoded());

      Document decoded_road = stored(earlier, receiver_arkv);
      DocumentDiff decoded_diff = *DocumentDiff::from_bytes(received);
      ASSERT_TRUE(decoded_diff.versioned_mut().try_deserialize_mut().has_value());
      ASSERT_TRUE(decoded_road.merge_diff(std::move(decoded_diff)).has_value());

      EXPECT_EQ(*kept.actor_id(), actor(9));
      EXPECT_EQ(*kept.summary(), *decoded_road.summary());
      EXPECT_EQ((*kept.inner())->root, (*decoded_road.inner())->root);
      EXPECT_EQ(*kept.to_container_bytes(false), *decoded_road.to_container_bytes(false));
      // What it stores reads back as the source's content.
      const Bytes kept_bytes = *kept.to_container_bytes(true);
      auto back = Document::from_tlv(*tlv::decode_lenient(kept_bytes));
      ASSERT_TRUE(back.has_value()) << back.error().debug();
      EXPECT_EQ(*back->actor_id(), actor(9));
      EXPECT_EQ((*back->inner())->root, (*src.inner())->root);
    }
  }
}

// A received diff whose member does not decode (its hash member intact) is refused with the
// error the undecoded diff reports: its completeness check's, else its decoding's.
TEST(DocumentOps, CompleteDiffsThatDoNotDecodeAreRefusedAsBefore) {
  const std::vector<Bytes> members = {
      {0xa1, 0x61, 'v', 0x05},                                  // {"v": 5}: no summary
      {0xa2, 0x61, 'v', 0xa0, 0x61, 'd', 0x05},                 // {"v": {}, "d": 5}: no root entry
      {0xa2, 0x61, 'v', 0xa0, 0x61, 'd', 0xa1, 0x61, 'v', 0x01},  // a root value of no kind
  };
  for (const Bytes& m : members) {
    Bytes contents = tlv::encode_to_vec(tlv::TLV(tlv::SemanticTag::ZeltoDiff6Slim, {tlv::TypeTag::CBOR}, tlv::Value(m)));
    auto digest = container_digest(tlv::TypeTag::XXH3_128, contents);
    ASSERT_TRUE(digest.has_value());
    tlv::encode_to_writer(tlv::TLV(tlv::SemanticTag::ZeltoContainerHash, {tlv::TypeTag::XXH3_128},
                                   tlv::Value(std::move(*digest))),
                          contents);
    const Bytes received = tlv::encode_to_vec(
        tlv::TLV(tlv::SemanticTag::ZeltoDiffContainer, {tlv::TypeTag::ZeltoDiffContainerV1}, tlv::Value(contents)));
    auto diff = DocumentDiff::from_bytes(received);
    ASSERT_TRUE(diff.has_value()) << diff.error().debug();
    auto complete = DocumentDiff(*diff).is_complete();
    v5::document::Document fresh;
    fresh.actor_id = actor(7);
    Document empty = *Document::from_latest(CRDTVersion::V6, std::move(fresh));
    auto merged = empty.merge_diff(DocumentDiff(*diff));
    const std::string expected = !complete ? complete.error().debug() : merged ? "" : merged.error().debug();
    ASSERT_FALSE(expected.empty());
    auto made = Document::from_actor_and_complete_diff(actor(7), std::move(*diff));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().debug(), expected);
  }
}

TEST(DocumentOps, RegisterRootDeleteIsAnError) {
  Document d = doc_of(1, R"({"a": 1})");
  auto* inner = *d.try_inner_mut();
  // Only replicated data makes a register root; build one directly.
  inner->root = AWRWMapEntry(EmbeddedCrdt(ValueRegister(json("7"), Dot(actor(1), 5))));
  inner->root.dots = Dotset(Dot(actor(1), 5));
  auto r = d.delete_document();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::WrongType);
}

TEST(DocumentOps, Attachments) {
  // An attachment id is a digest envelope.
  auto id = tlv::encode_to_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::XXH3_128}, tlv::Value(Bytes(16, 7))));
  auto handle = types::AttachmentHandle::create(id, 12, std::nullopt);
  ASSERT_TRUE(handle.has_value());
  Document d = doc_of(1, R"({"a": 1})");
  ASSERT_TRUE(d.update_at("file", handle->to_typed_value()).has_value());
  auto all = d.get_attachments();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().len, 12u);
  EXPECT_TRUE(*d.has_attachment(handle->id));
  std::vector<std::uint8_t> other = handle->id;
  other.back() ^= 1;
  EXPECT_FALSE(*d.has_attachment(other));
}

// The compiled mutators of a statement. At version 5 a removal that finds nothing is no failure
// of the statement, and the other fields it sets are written; the removals without a type and
// the settable counters are version 6's.
TEST(DocumentOps, MutateByVersion) {
  namespace m = zql_shared::mutators;
  using zql_shared::MapMutators;
  using zql_shared::Mutator;
  using zql_shared::RemoveTarget;
  auto one = [](std::string key, Mutator mut) {
    MapMutators out;
    out.emplace(std::move(key), std::move(mut));
    return out;
  };

  Document v5 = as_v5(doc_of(1, R"({"a": 1})"));
  MapMutators missing_and_set;
  missing_and_set.emplace("gone", Mutator{m::RemoveField{RemoveTarget::typed(CrdtType::Register)}});
  missing_and_set.emplace("b", Mutator{m::SetValue{json("2")}});
  ASSERT_TRUE(v5.mutate(std::move(missing_and_set)).has_value());
  EXPECT_EQ(field(v5, "b"), json("2"));
  EXPECT_EQ(field(v5, "a"), json("1"));
  for (Mutator refused : {Mutator{m::RemoveField{RemoveTarget::untyped()}}, Mutator{m::RemoveField{RemoveTarget::other()}},
                          Mutator{m::StCounterSet{5}}}) {
    auto r = v5.mutate(one("a", std::move(refused)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCrdtVersion);
    EXPECT_EQ(field(v5, "a"), json("1"));
  }

  Document v6 = doc_of(2, R"({"a": 1, "c": 2})");
  MapMutators newer;
  newer.emplace("a", Mutator{m::RemoveField{RemoveTarget::untyped()}});
  newer.emplace("c", Mutator{m::RemoveField{RemoveTarget::other()}});
  newer.emplace("n", Mutator{m::StCounterSet{5}});
  ASSERT_TRUE(v6.mutate(std::move(newer)).has_value());
  EXPECT_EQ(field(v6, "a"), std::nullopt);
  EXPECT_EQ(field(v6, "c"), std::nullopt);
  EXPECT_EQ(field(v6, "n"), types::Value::i64(5));
}

// Random compiled mutators of an INSERT: mostly values and nested maps, now and then what a new
// document cannot take directly (a removal, a counter, "_id", a typed or attachment-shaped
// object, which registers refuse).
class MutatorGen {
 public:
  explicit MutatorGen(std::uint32_t seed) : rng_(seed) {}

  zql_shared::MapMutators map(int depth) {
    namespace m = zql_shared::mutators;
    static constexpr const char* kKeys[] = {"a", "b", "name", "tags", "addr", "_id", "", "\xc3\xa9t\xc3\xa9", "z9"};
    zql_shared::MapMutators out;
    const int fields = below(6);
    for (int i = 0; i < fields; ++i) {
      std::string key = kKeys[below(9)];
      if (key == "_id" && below(4) != 0) key = "id";
      const int kind = below(40);
      zql_shared::Mutator mut;
      if (kind < 28) {
        mut = zql_shared::Mutator{m::SetValue{value(depth)}};
      } else if (kind < 36 && depth < 3) {
        mut = zql_shared::Mutator{m::MapUpdate{map(depth + 1)}};
      } else if (kind == 36) {
        mut = zql_shared::Mutator{m::IncrementCounter{2.5}};
      } else if (kind == 37) {
        mut = zql_shared::Mutator{m::RemoveField{zql_shared::RemoveTarget::typed(CrdtType::Register)}};
      } else if (kind == 38) {
        mut = zql_shared::Mutator{m::StCounterSet{4}};
      } else {
        mut = zql_shared::Mutator{m::SetValue{value(depth)}};
      }
      out.insert_or_assign(std::move(key), std::move(mut));
    }
    return out;
  }

 private:
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  types::Value value(int depth) {
    switch (below(depth < 3 ? 10 : 7)) {
      case 0:
        return types::Value::i64(below(2000) - 1000);
      case 1:
        return types::Value::u64(static_cast<std::uint64_t>(below(1 << 30)) << 20);
      case 2:
        return types::Value::f64(below(1000) / 8.0);
      case 3:
        return types::Value(std::string(static_cast<std::size_t>(below(40)), static_cast<char>('a' + below(26))));
      case 4:
        return types::Value(below(2) == 0);
      case 5:
        return types::Value::null();
      case 6:
        return types::Value(std::string("t") + std::to_string(below(50)));
      case 7: {
        types::Value::Array items;
        for (int i = below(4); i > 0; --i) items.push_back(value(depth + 1));
        return types::Value(std::move(items));
      }
      case 8: {
        types::Value::Object members;
        for (int i = below(4); i > 0; --i) members.insert_or_assign("k" + std::to_string(below(6)), value(depth + 1));
        return types::Value(std::move(members));
      }
      default:
        // Objects a register refuses: a typed value, and the legacy attachment form.
        if (below(2) == 0) return json(R"({"_zelto_internal_type_jkb12973t4b": 1, "_value": 3})");
        return json(R"({"_type": "zelto_attachment", "_id": "x", "_len": 3})");
    }
  }

  std::mt19937 rng_;
};

// A new document written by compiled mutators is the document, and stores the bytes, that their
// operations written one by one give, whether the mutators are built straight into the map or
// go the general road; refusals come out alike and change nothing.
TEST(DocumentOps, NewDocumentFromMutatorsIsTheSameByEitherRoad) {
  const ActorId typed_actor = make_typed_dot(Dot(actor(5), 1), CrdtType::Register).actor;
  int direct = 0, general = 0;
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    MutatorGen gen(seed);
    const zql_shared::MapMutators mutators = gen.map(0);
    for (const bool v5 : {false, true}) {
      for (const ActorId& who : {actor(seed % 7 + 1), typed_actor}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + (v5 ? " V5" : " V6"));
        Document start = *Document::new_with_version(who, CRDTVersion::V6);
        if (v5) start = as_v5(std::move(start));
        auto fresh = *std::move(start).try_into_inner();
        // Both roads count the clock alike only when it counts logically.
        fresh.summary.set_clock_mode(ClockMode::Logical);
        const CRDTVersion version = v5 ? CRDTVersion::V5 : CRDTVersion::V6;

        v5::document::Document by_ops = fresh;
        auto ops = v5::document::mutators_to_ops(zql_shared::MapMutators(mutators), version, v5);
        std::expected<void, Error> expected_result =
            ops ? by_ops.update(EntryOp(std::move(*ops))) : std::unexpected(std::move(ops.error()));
        if (!expected_result && expected_result.error().kind() == ErrorKind::Noop) expected_result = {};

        v5::document::Document probe = fresh;
        zql_shared::MapMutators probe_mutators = mutators;
        (v5::document::try_write_fresh(probe, probe_mutators) ? direct : general)++;

        Document built = *Document::from_latest(version, fresh);
        auto result = built.mutate(mutators);
        ASSERT_EQ(result.has_value(), expected_result.has_value());
        if (!result) {
          EXPECT_EQ(result.error().kind(), expected_result.error().kind());
          continue;
        }
        ASSERT_EQ(**built.inner(), by_ops);
        const Document reference = *Document::from_latest(version, by_ops);
        for (const bool arkv : {false, true}) EXPECT_EQ(*built.to_container_bytes(arkv), *reference.to_container_bytes(arkv));
      }
    }
  }
  // Both roads were taken often.
  EXPECT_GT(direct, 400);
  EXPECT_GT(general, 200);
}

// A change made in part (the entries the mutators do not set carried over as their bytes) stores
// the bytes, and answers the errors, that the same change of the decoded document gives, over
// random histories: documents of every kind of value, changes by another replica merged in
// (several dots, concurrent values), removals, counters beside values under one name, deletes,
// both versions.
TEST(DocumentOps, ChangeMadeInPartStoresTheBytesOfTheDecodedChange) {
  namespace m = zql_shared::mutators;
  int taken = 0, refused = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    MutatorGen gen(seed);
    std::mt19937 rng(seed);
    auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const bool v5 = seed % 5 == 0;
    const CRDTVersion version = v5 ? CRDTVersion::V5 : CRDTVersion::V6;
    Document start = *Document::new_with_version(actor(seed % 3 + 1), CRDTVersion::V6);
    if (v5) start = as_v5(std::move(start));
    auto fresh = *std::move(start).try_into_inner();
    // The document's own counter lies far ahead of the clock, which does not adopt it: each
    // change then takes the next counter of the document, and both roads stamp theirs alike.
    fresh.summary.set(fresh.actor_id, hlc_timestamp(std::uint64_t{1} << 46, 0));
    Document doc = *Document::from_latest(version, fresh);
    (void)doc.mutate(gen.map(0));
    Document other = stored(doc);
    if (auto set = other.set_actor_id(actor(9)); !set) continue;
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      const int what = below(10);
      if (what == 0) {
        // Another replica's change, merged in.
        (void)other.mutate(gen.map(0));
        (void)doc.merge(stored(other));
        continue;
      }
      if (what == 1 && below(4) == 0) {
        (void)doc.delete_document();
        continue;
      }
      // Mostly values set at the top (the change made in part), now and then any mutator.
      zql_shared::MapMutators mutators;
      if (what == 2) {
        mutators = gen.map(0);
      } else {
        static constexpr const char* kKeys[] = {"a", "b", "name", "tags", "addr", "z9", "new", "_id"};
        for (int i = below(3) + (below(8) == 0 ? 0 : 1); i > 0; --i) {
          zql_shared::MapMutators one = gen.map(2);
          types::Value value = types::Value::i64(below(100));
          for (auto& [k, mutator] : one) {
            if (auto* set = std::get_if<m::SetValue>(&mutator.v)) value = std::move(set->value);
          }
          mutators.insert_or_assign(kKeys[below(below(16) == 0 ? 8 : 7)],
                                    zql_shared::Mutator{m::SetValue{std::move(value)}});
        }
      }
      const Document read = stored(doc);
      Document decoded = read;
      const zql_shared::MapMutators original = mutators;
      zql_shared::MapMutators given = mutators;
      auto expected = decoded.mutate(std::move(mutators));
      auto in_part = read.mutated_in_part(given);
      if (!in_part) {
        ++refused;
        EXPECT_EQ(given, original) << "a refused change leaves its mutators";
      } else {
        ++taken;
        ASSERT_EQ(in_part->has_value(), expected.has_value());
        if (!expected) {
          EXPECT_EQ(in_part->error().kind(), expected.error().kind());
          EXPECT_EQ(in_part->error().message(), expected.error().message());
          continue;
        }
        const Document& changed = (*in_part)->document;
        EXPECT_FALSE(changed.is_decoded());
        EXPECT_EQ(*changed.actor_id(), *decoded.actor_id());
        EXPECT_EQ(*changed.is_tombstone(), *decoded.is_tombstone());
        EXPECT_EQ(*changed.get_attachments(), *decoded.get_attachments());
        EXPECT_EQ((*in_part)->was_tombstone, *read.is_tombstone());
        EXPECT_EQ((*in_part)->previous_summary, *read.summary());
        // The slim record only: an archive written from the decoded change keeps the kinds of
        // its new integers, which a slim record does not tell apart, so that road writes it.
        ASSERT_EQ(*changed.to_container_bytes(false), *decoded.to_container_bytes(false));
        EXPECT_EQ(*changed.summary(), *decoded.summary());
        // And it reads back as that record does (the version a change was made at is not stored).
        v5::document::Document ours = **changed.inner(), theirs = **stored(decoded).inner();
        ours.crdt_version.reset(), theirs.crdt_version.reset();
        EXPECT_EQ(ours, theirs);
      }
      if (expected) doc = std::move(decoded);
    }
  }
  EXPECT_GT(taken, 1500);
  EXPECT_GT(refused, 100);
}

// Random INSERT documents of every kind of value: nested objects and arrays, keys of several
// scripts (and the empty key), "_id" at the top and below it, values a register refuses, objects
// that look like attachments without being typed ones and, now and then, a typed one.
class InsertDocumentGen {
 public:
  explicit InsertDocumentGen(std::uint32_t seed) : rng_(seed) {}

  types::Value document() {
    types::Value::Object out;
    for (int i = pick(0, 9); i > 0; --i) out.insert_or_assign(key(), value(0));
    if (pick(0, 3) != 0) out.insert_or_assign("_id", types::Value("d"));
    return types::Value(std::move(out));
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string key() {
    static const char* const kKeys[] = {"a", "b", "name", "", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "\xf0\x9f\x98\x80",
                                        "\xc3\xbc", "z9", "_id", "_type", "_len", "_zelto_internal_type_jkb12973t4b"};
    return kKeys[pick(0, 11)];
  }
  types::Value value(int depth) {
    switch (pick(0, depth < 3 ? 11 : 8)) {
      case 0: return types::Value::null();
      case 1: return types::Value(pick(0, 1) == 1);
      case 2: return types::Value::i64(pick(-1000, 1000));
      case 3: return types::Value::u64(18446744073709551615ULL);
      case 4: return types::Value(pick(-5, 5) / 4.0);
      case 5: return types::Value("t" + std::to_string(pick(0, 99)));
      case 6: return types::Value("\xd0\xb7\xd0\xbd\xd0\xb0\xd1\x87 \xf0\x9f\x98\x80");
      case 7: return types::Value(std::string(pick(0, 40), 'x'));
      case 8: return types::Value(types::Value::Array{});
      case 9: {
        types::Value::Array out;
        for (int i = pick(1, 3); i > 0; --i) out.push_back(value(depth + 1));
        return types::Value(std::move(out));
      }
      default: {
        types::Value::Object out;
        for (int i = pick(0, 4); i > 0; --i) out.insert_or_assign(key(), value(depth + 1));
        if (pick(0, 5) == 0) out.insert_or_assign("_type", types::Value("other"));
        if (pick(0, 10) == 0) out.insert_or_assign("_type", types::Value::u64(2));
        return types::Value(std::move(out));
      }
    }
  }

  std::mt19937 rng_;
};

// A new document built from an INSERT's borrowed fields is the document, and stores the bytes,
// that their mutators build, at each version, for either reading of objects and for an actor of
// either kind; refusals come out alike. Fields given up make the same document (and row), and the
// same refusal with the general road then reading them whole. A document held as its record
// writes the same row and reads the same actor, summary and state, without being decoded.
// The row a new document's build writes for `fields`, or for `taken` given up in their place
// (try_write_fresh_fields, try_take_fresh_fields, close_fresh_row); none where the build writes
// none.
std::optional<Bytes> fresh_row(v5::document::Document& doc, const zql_shared::InsertFields& fields,
                               CRDTVersion version, types::Value::Object* taken = nullptr) {
  const std::size_t room = fresh_row_room();
  Bytes row;
  const bool built =
      taken != nullptr
          ? v5::document::try_take_fresh_fields(doc, *taken, fields.objects_as_maps(), &row, room)
          : v5::document::try_write_fresh_fields(doc, *fields.borrowed(), fields.objects_as_maps(), &row, room);
  if (!built) return std::nullopt;
  if (row.empty() || !close_fresh_row(version, row, room)) return std::nullopt;
  return row;
}

TEST(DocumentOps, NewDocumentFromBorrowedFieldsIsTheOneItsMutatorsMake) {
  const ActorId typed_actor = make_typed_dot(Dot(actor(5), 1), CrdtType::Register).actor;
  int built = 0, refused = 0, not_borrowed = 0, rows = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    const types::Value document = InsertDocumentGen(seed).document();
    for (const bool objects_as_maps : {false, true}) {
      auto fields = zql_shared::InsertFields::borrow(document.object_ref(), objects_as_maps);
      if (!fields) {
        ++not_borrowed;
        continue;
      }
      for (const bool v5 : {false, true}) {
        for (const ActorId& who : {actor(seed % 7 + 1), typed_actor}) {
          SCOPED_TRACE("seed " + std::to_string(seed) + (v5 ? " V5" : " V6") + (objects_as_maps ? " maps" : ""));
          Document start = *Document::new_with_version(who, CRDTVersion::V6);
          if (v5) start = as_v5(std::move(start));
          const CRDTVersion version = v5 ? CRDTVersion::V5 : CRDTVersion::V6;
          auto fresh = *std::move(start).try_into_inner();
          fresh.summary.set_clock_mode(ClockMode::Logical);
          Document by_mutators = *Document::from_latest(version, fresh);
          Document by_fields = *Document::from_latest(version, fresh);
          v5::document::Document by_row = fresh;
          auto expected_result = by_mutators.mutate(zql_shared::InsertFields(*fields).into_mutators());
          auto result = by_fields.mutate(zql_shared::InsertFields(*fields));
          // The third writes its row as it is built, where the build can.
          const std::optional<Bytes> row = fresh_row(by_row, *fields, version);
          types::Value own = document;
          auto given = zql_shared::InsertFields::borrow(own.object_ref(), objects_as_maps);
          ASSERT_TRUE(given.has_value());
          given->give_up(own.object_ref());
          ASSERT_EQ(given->given_up(), &own.object_ref());
          Document by_taking = *Document::from_latest(version, fresh);
          auto taken = by_taking.mutate(std::move(*given));
          // And the fifth writes its row as it is built from values given up.
          types::Value own_row = document;
          v5::document::Document by_taken_row = fresh;
          const std::optional<Bytes> taken_row = fresh_row(by_taken_row, *fields, version, &own_row.object_ref());
          // The sixth is held as the record of the row it writes, its map never built.
          Bytes held_row;
          const std::optional<Document> held = Document::fresh_from_fields(
              *Document::from_latest(version, fresh), *fields->borrowed(), objects_as_maps, held_row);
          // The seventh is made from its actor alone, its empty document never built first.
          Bytes actor_row;
          const std::optional<Document> from_actor =
              Document::fresh_from_fields(who, version, *fields->borrowed(), objects_as_maps, actor_row);
          ASSERT_EQ(result.has_value(), expected_result.has_value());
          ASSERT_EQ(taken.has_value(), expected_result.has_value());
          if (!result) {
            ++refused;
            EXPECT_EQ(result.error().kind(), expected_result.error().kind());
            EXPECT_EQ(result.error().message(), expected_result.error().message());
            EXPECT_FALSE(row);
            EXPECT_EQ(taken.error().message(), expected_result.error().message());
            EXPECT_FALSE(taken_row);
            EXPECT_FALSE(held);
            continue;
          }
          ++built;
          ASSERT_EQ(**by_fields.inner(), **by_mutators.inner());
          ASSERT_EQ(**by_taking.inner(), **by_mutators.inner());
          for (const bool arkv : {false, true}) {
            EXPECT_EQ(*by_fields.to_container_bytes(arkv), *by_mutators.to_container_bytes(arkv));
            EXPECT_EQ(*by_taking.to_container_bytes(arkv), *by_mutators.to_container_bytes(arkv));
          }
          if (row) {
            ++rows;
            EXPECT_EQ(by_row, **by_mutators.inner());
            EXPECT_EQ(*row, *by_mutators.to_container_bytes(false));
          }
          EXPECT_EQ(taken_row, row);
          if (taken_row) EXPECT_EQ(by_taken_row, **by_mutators.inner());
          ASSERT_EQ(held.has_value(), row.has_value());
          // Only a version new_with_version makes; there, the row the sixth road writes from the
          // empty document new_with_version makes, at the counter the seventh drew.
          ASSERT_EQ(from_actor.has_value(), held.has_value() && !v5);
          if (from_actor) {
            EXPECT_FALSE(from_actor->is_decoded());
            const std::uint64_t counter = *from_actor->summary()->get(who);
            auto empty = *std::move(*Document::new_with_version(who, CRDTVersion::V6)).try_into_inner();
            empty.summary = Summary{{who, counter - 1}};
            empty.summary.set_clock_mode(ClockMode::Logical);
            empty.root.dots = Dotset(Dot(who, counter - 1));
            Bytes expected_row;
            ASSERT_TRUE(Document::fresh_from_fields(*Document::from_latest(version, empty), *fields->borrowed(),
                                                    objects_as_maps, expected_row));
            EXPECT_EQ(actor_row, expected_row);
            EXPECT_EQ(*from_actor->to_container_bytes(false), expected_row);
            EXPECT_EQ(*from_actor->actor_id(), who);
            EXPECT_EQ(*from_actor->is_tombstone(), *by_mutators.is_tombstone());
          }
          if (held) {
            EXPECT_FALSE(held->is_decoded());
            EXPECT_EQ(held_row, *row);
            EXPECT_EQ(*held->to_container_bytes(false), *row);
            EXPECT_EQ(*held->actor_id(), *by_mutators.actor_id());
            EXPECT_EQ(*held->summary(), *by_mutators.summary());
            EXPECT_EQ(*held->is_tombstone(), *by_mutators.is_tombstone());
            // Read back whole, it is the document the record was written from: the same row again.
            auto decoded = Document::from_latest(version, *held->decode_transient());
            EXPECT_EQ(*decoded->to_container_bytes(false), *row);
          }
          // What was given up stays an object of the same keys, whatever its values now hold.
          ASSERT_EQ(own.object_ref().size(), document.object_ref().size());
          auto a = own.object_ref().begin();
          for (const auto& [key, value] : document.object_ref()) EXPECT_EQ((a++)->first, key);
        }
      }
    }
  }
  EXPECT_GT(built, 400);
  EXPECT_GT(refused, 20);
  EXPECT_GT(not_borrowed, 0);
  EXPECT_GT(rows, 400);
}

// The slim record a new document's build writes, read by python3-cbor2: every entry is a
// register holding the field's value at the one dot its entry holds, or a map under [key, 0]
// holding one dot, and the body read back that way is the document that was inserted.
TEST(DocumentOps, RecordOfTheBuildReadsAsTheInsertedDocument) {
  std::string lines;
  std::vector<types::Value> expected;
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    const types::Value document = InsertDocumentGen(seed).document();
    for (const bool objects_as_maps : {false, true}) {
      auto fields = zql_shared::InsertFields::borrow(document.object_ref(), objects_as_maps);
      if (!fields) continue;
      auto doc = *std::move(*Document::new_with_version(actor(seed % 5 + 1), CRDTVersion::V6)).try_into_inner();
      Bytes record;
      if (!v5::document::try_write_fresh_fields(doc, *fields->borrowed(), objects_as_maps, &record) || record.empty()) {
        continue;
      }
      types::Value::Object body = document.object_ref();
      body.erase(std::string("_id"));
      // Compared as JSON reads both: JSON does not tell a positive i64 from a u64.
      expected.push_back(*types::Value::from_json_str(types::to_json_string(types::Value(std::move(body)))));
      lines += test_support::hex(record) + "\n";
    }
  }
  ASSERT_GT(expected.size(), 200u);
  const std::string script =
      "import sys, json, cbor2\n"
      "def body(m):\n"
      "    out = {}\n"
      "    if m == {}: return out\n"
      "    assert list(m) == ['v']\n"
      "    for k, e in m['v'].items():\n"
      "        assert list(e) == ['d', 'v'] and len(e['d']) == 1\n"
      "        if isinstance(k, tuple):\n"
      "            assert len(k) == 2 and k[1] == 0\n"
      "            out[k[0]] = body(e['v']['m'])\n"
      "        else:\n"
      "            r = e['v']['r']\n"
      "            assert list(r) == ['v', 'd'] and r['d'] == e['d'][0]\n"
      "            out[k] = r['v']\n"
      "    return out\n"
      "for line in open(sys.argv[1]):\n"
      "    doc = cbor2.loads(bytes.fromhex(line.strip()))\n"
      "    assert list(doc) == ['a', 'v', 'r'] and doc['r']['d'] == [[doc['a'], doc['v'][0][1]]]\n"
      "    print(json.dumps(body(doc['r']['v']['m'])))\n";
  const auto printed = test_support::run_python_over_lines(script, lines);
  ASSERT_EQ(printed.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n) {
    auto got = types::Value::from_json_str(printed[n]);
    ASSERT_TRUE(got) << printed[n];
    EXPECT_EQ(*got, expected[n]) << printed[n];
  }
}

// The row a new document's record written from the CBOR of its object makes on the road a host's
// bytes take (the direct road's walk over them, try_write_fresh_record from what it read,
// close_fresh_row); none where that road leaves the object to the decoder. `walked` counts the
// bytes the walk took whole.
std::optional<Bytes> cbor_row(v5::document::Document& doc, std::span<const std::uint8_t> bytes, bool objects_as_maps,
                              int& walked) {
  std::vector<types::CheckedMember> members;
  types::CheckedObject object;
  if (types::check_direct_cbor_object(bytes, types::kDirectCborDepth, members, object) != bytes.size()) {
    return std::nullopt;
  }
  ++walked;
  object.members = members;
  const std::size_t room = fresh_row_room();
  Bytes row;
  if (!v5::document::try_write_fresh_record(doc, object, objects_as_maps, row, room)) return std::nullopt;
  if (row.empty() || !close_fresh_row(CRDTVersion::V6, row, room)) return std::nullopt;
  return row;
}

// A value written with every head one size longer than it needs, floats at full width and an
// object's members in reverse order: what a host's encoder may give, and what decodes to `v`.
void write_loose(cbor::Writer& w, const types::Value& v) {
  auto head = [&](std::uint8_t major, std::uint64_t n) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (n <= 0xff) {
      const std::uint8_t b[] = {static_cast<std::uint8_t>(m | 25), 0, static_cast<std::uint8_t>(n)};
      w.raw(b);
    } else {
      std::uint8_t b[9] = {static_cast<std::uint8_t>(m | 27)};
      for (int i = 0; i < 8; ++i) b[8 - i] = static_cast<std::uint8_t>(n >> (8 * i));
      w.raw(b);
    }
  };
  switch (v.kind()) {
    case types::ValueKind::Object: {
      head(5, v.object_ref().size());
      const auto& o = v.object_ref();
      for (auto it = o.rbegin(); it != o.rend(); ++it) {
        head(3, it->first.size());
        w.raw({reinterpret_cast<const std::uint8_t*>(it->first.data()), it->first.size()});
        write_loose(w, it->second);
      }
      return;
    }
    case types::ValueKind::Array:
      head(4, v.array_ref().size());
      for (const auto& e : v.array_ref()) write_loose(w, e);
      return;
    case types::ValueKind::U64: head(0, *v.if_u64()); return;
    case types::ValueKind::I64:
      if (*v.if_i64() >= 0) head(0, static_cast<std::uint64_t>(*v.if_i64()));
      else head(1, static_cast<std::uint64_t>(-1 - *v.if_i64()));
      return;
    case types::ValueKind::F64: w.f64_full(*v.if_f64()); return;
    case types::ValueKind::String:
      head(3, v.string_ref().size());
      w.raw({reinterpret_cast<const std::uint8_t*>(v.string_ref().data()), v.string_ref().size()});
      return;
    default: types::write_cbor(w, v); return;
  }
}

bool nested_key_starts_with_underscore(const types::Value& v, bool top) {
  if (const auto* a = v.if_array()) {
    return std::any_of(a->begin(), a->end(), [](const auto& e) { return nested_key_starts_with_underscore(e, false); });
  }
  const auto* o = v.if_object();
  if (o == nullptr) return false;
  for (const auto& [key, member] : *o) {
    if (!top && !key.empty() && key.front() == '_') return true;
    if (nested_key_starts_with_underscore(member, false)) return true;
  }
  return false;
}

// A new document's record written from the CBOR of its object, on the road a host's bytes take,
// is byte for byte the one written from the object those bytes decode to, however the bytes are
// laid out; what that road does not take is left to the decoder, never written otherwise.
TEST(DocumentOps, RecordFromTheCborOfTheObjectIsTheOneItsFieldsWrite) {
  const ActorId typed_actor = make_typed_dot(Dot(actor(5), 1), CrdtType::Register).actor;
  // The record its fields write, and the one its bytes write, for one document state.
  struct Rows {
    std::optional<Bytes> by_fields;
    std::optional<Bytes> by_cbor;
  };
  int walked = 0;
  auto rows = [&](std::span<const std::uint8_t> bytes, bool objects_as_maps, const ActorId& who) {
    auto fresh = *std::move(*Document::new_with_version(who, CRDTVersion::V6)).try_into_inner();
    fresh.summary.set_clock_mode(ClockMode::Logical);
    Rows out;
    v5::document::Document by_cbor = fresh;
    out.by_cbor = cbor_row(by_cbor, bytes, objects_as_maps, walked);
    auto decoded = types::Value::from_cbor_bytes(bytes);
    if (decoded && decoded->is_object()) {
      if (auto fields = zql_shared::InsertFields::borrow(decoded->object_ref(), objects_as_maps)) {
        v5::document::Document by_fields = fresh;
        out.by_fields = fresh_row(by_fields, *fields, CRDTVersion::V6);
      }
    }
    return out;
  };

  int taken = 0, left = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    const types::Value document = InsertDocumentGen(seed).document();
    cbor::Writer loose;
    write_loose(loose, document);
    const Bytes tight = types::to_cbor_bytes(document);
    for (const Bytes& bytes : {tight, loose.take()}) {
      for (const bool objects_as_maps : {false, true}) {
        for (const ActorId& who : {actor(seed % 7 + 1), typed_actor}) {
          SCOPED_TRACE("seed " + std::to_string(seed) + (objects_as_maps ? " maps " : " ") + test_support::hex(bytes));
          const Rows r = rows(bytes, objects_as_maps, who);
          if (r.by_cbor) {
            ++taken;
            ASSERT_TRUE(r.by_fields);
            EXPECT_EQ(test_support::hex(*r.by_cbor), test_support::hex(*r.by_fields));
          } else {
            ++left;
            // Only what may take another road is left.
            EXPECT_TRUE(!r.by_fields || nested_key_starts_with_underscore(document, true));
          }
        }
      }
    }
  }
  EXPECT_GT(taken, left);

  // Shapes a host's bytes take, each with whether the CBOR road writes it (the rest it leaves to
  // the decoder, whose outcome, a refusal included, stands as it is).
  struct Shape {
    const char* what;
    const char* bytes;
    bool taken;
  };
  const Shape shapes[] = {
      {"empty", "a0", true},
      {"explicit id only", "a1 63 5f6964 01", true},
      {"id among fields", "a3 61 62 02 63 5f6964 63 616263 61 61 01", true},
      {"scalars", "a6 61 61 f5 61 62 f6 61 63 f7 61 64 3903e7 61 65 1b ffffffffffffffff 61 66 3b 7fffffffffffffff", true},
      {"long heads", "a2 78 01 61 19 0001 7a 00000001 62 5b 0000000000000001 00", true},
      {"floats of each width", "a3 61 61 f9 3e00 61 62 fa 3fc00000 61 63 fb 3ff8000000000000", true},
      {"float needing full width", "a1 61 61 fb 3fb999999999999a", true},
      {"bytes", "a1 61 62 43 010203", true},
      {"unicode keys out of order", "a3 62 c3bc 01 64 f09f9880 02 61 7a 03", true},
      {"nested map", "a2 64 61646472 a2 63 7a6970 61 5a 65 666c6f6f72 03 61 6e 00", true},
      {"array of maps", "a1 61 74 82 a1 61 62 01 a1 61 61 02", true},
      {"nested id", "a1 61 6d a1 63 5f6964 01", false},
      {"typed attachment shape", "a1 61 6d a3 63 5f6964 40 64 5f6c656e 00 65 5f74797065 02", false},
      {"equal keys", "a2 61 61 01 61 61 02", false},
      {"equal nested keys", "a1 61 6d a2 61 61 01 61 61 02", false},
      {"negative past i64", "a1 61 61 3b 8000000000000000", false},
      {"not finite", "a1 61 61 f9 7c00", false},
      {"nan", "a1 61 61 f9 7e00", false},
      {"invalid utf-8 key", "a1 61 ff 01", false},
      {"invalid utf-8 text", "a1 61 61 62 c328", false},
      {"byte key", "a1 41 61 01", false},
      {"tag", "a1 61 61 c1 01", false},
      {"indefinite map", "bf 61 61 01 ff", false},
      {"indefinite array", "a1 61 61 9f 01 ff", false},
      {"simple value", "a1 61 61 f0", false},
      {"cut", "a2 61 61 01 61", false},
      {"trailing byte", "a1 61 61 01 00", false},
      {"not a map", "82 01 02", false},
      {"count past the input", "a1 61 61 9b 00000000ffffffff", false},
      {"keys starting with _ at the top", "a2 62 5f78 01 61 5f 02", true},
      {"object id holding a key starting with _", "a2 63 5f6964 a1 62 5f78 01 61 61 0a", true},
      {"key starting with _ in an array", "a1 61 6d 81 a1 61 78 a1 62 5f78 01", false},
      {"id twice", "a3 63 5f6964 01 61 61 f6 63 5f6964 02", false},
  };
  for (const Shape& shape : shapes) {
    const Bytes bytes = test_support::unhex(shape.bytes);
    for (const bool objects_as_maps : {false, true}) {
      SCOPED_TRACE(std::string(shape.what) + (objects_as_maps ? " maps" : ""));
      const Rows r = rows(bytes, objects_as_maps, actor(3));
      ASSERT_EQ(r.by_cbor.has_value(), shape.taken);
      if (r.by_cbor) {
        ASSERT_TRUE(r.by_fields);
        EXPECT_EQ(test_support::hex(*r.by_cbor), test_support::hex(*r.by_fields));
      }
    }
  }

  // Nesting: within the limit of a stored document written alike, past it left.
  for (const std::size_t levels : {28, 29, 30, 40}) {
    SCOPED_TRACE(levels);
    std::string text = "a2 61 78";
    for (std::size_t i = 0; i < levels; ++i) text += " a1 61 6b";
    text += " 01 61 79 61 7a";
    const Bytes bytes = test_support::unhex(text);
    for (const bool objects_as_maps : {false, true}) {
      const Rows r = rows(bytes, objects_as_maps, actor(3));
      EXPECT_EQ(r.by_cbor.has_value(), levels < 30);
      if (r.by_cbor) EXPECT_EQ(r.by_cbor, r.by_fields);
      if (!r.by_cbor) EXPECT_FALSE(r.by_fields);
    }
  }
  EXPECT_GT(walked, 1000);
}

// A body deeper than a stored document may nest gets no row from its build: writing it out is
// refused as it is for the same document built from its mutators, and one level less is written
// alike.
TEST(DocumentOps, RowOfTheBuildOnlyWithinTheDepthLimit) {
  auto nested = [](std::size_t levels, bool arrays) {
    types::Value v(1);
    for (std::size_t i = 0; i < levels; ++i) {
      if (arrays) {
        v = types::Value(types::Value::Array{std::move(v)});
      } else {
        types::Value::Object o;
        o.insert_or_assign("k", std::move(v));
        v = types::Value(std::move(o));
      }
    }
    types::Value::Object top;
    top.insert_or_assign("x", std::move(v));
    top.insert_or_assign("y", types::Value("z"));
    return types::Value(std::move(top));
  };
  struct Case {
    std::size_t levels;
    bool arrays;
    bool objects_as_maps;
  };
  // The body counts one level: 29 levels below it fill the limit of 30.
  for (const Case c : {Case{28, false, true}, Case{29, false, true}, Case{30, false, true}, Case{29, true, true},
                       Case{30, true, true}, Case{29, false, false}, Case{30, false, false}}) {
    SCOPED_TRACE(std::to_string(c.levels) + (c.arrays ? " arrays" : " objects") + (c.objects_as_maps ? " maps" : ""));
    const types::Value document = nested(c.levels, c.arrays);
    auto fields = zql_shared::InsertFields::borrow(document.object_ref(), c.objects_as_maps);
    ASSERT_TRUE(fields);
    auto fresh = *std::move(*Document::new_with_version(actor(1), CRDTVersion::V6)).try_into_inner();
    // A logical clock, so that both write the same counters.
    fresh.summary.set_clock_mode(ClockMode::Logical);
    Document by_mutators = *Document::from_latest(CRDTVersion::V6, fresh);
    Document by_fields = *Document::from_latest(CRDTVersion::V6, fresh);
    ASSERT_TRUE(by_mutators.mutate(zql_shared::InsertFields(*fields).into_mutators()));
    ASSERT_TRUE(by_fields.mutate(zql_shared::InsertFields(*fields)));
    const std::optional<Bytes> row = fresh_row(fresh, *fields, CRDTVersion::V6);
    auto expected = by_mutators.to_container_bytes(false);
    auto written = by_fields.to_container_bytes(false);
    ASSERT_EQ(written.has_value(), expected.has_value());
    EXPECT_EQ(written.has_value(), c.levels < 30);
    EXPECT_EQ(row.has_value(), c.levels < 30);
    if (written) {
      EXPECT_EQ(*written, *expected);
      if (row) EXPECT_EQ(*row, *expected);
    } else {
      EXPECT_EQ(written.error().message(), expected.error().message());
    }
  }
}

// Taking over a replica that has seen more takes its version as well, a lower one included; a
// version 5 document merging a concurrent version 6 one is raised to 6.
TEST(DocumentOps, MergeVersions) {
  Document ours = doc_of(1, R"({"a": 1})");
  Document theirs = as_v5(ours);
  ASSERT_TRUE(theirs.set_actor_id(actor(2)).has_value());
  ASSERT_TRUE(theirs.update_at("b", json("2")).has_value());
  ASSERT_TRUE(*ours.merge(theirs));
  EXPECT_EQ(ours.version(), CRDTVersion::V5);
  EXPECT_EQ(*ours.actor_id(), actor(1));
  EXPECT_EQ(field(ours, "b"), json("2"));

  Document low = as_v5(doc_of(3, R"({"x": 1})"));
  Document high = doc_of(4, R"({"y": 1})");
  ASSERT_TRUE(*low.merge(high));
  EXPECT_EQ(low.version(), CRDTVersion::V6);
  EXPECT_EQ(field(low, "x"), json("1"));
  EXPECT_EQ(field(low, "y"), json("1"));
}

// The path walk over what a diff carries is the same whichever form the diff takes: a current
// diff (also read back undecoded from its container), a complete one, and the legacy one for
// older peers; a diff without a root value walks nothing.
TEST(DocumentOps, DiffPathWalk) {
  struct PathLog final : DocumentVisitor {
    std::vector<std::string> seen;
    std::string at(std::string_view tail = {}) const {
      std::string p;
      for (const auto& k : current_path()) p += "/" + k;
      return p + std::string(tail);
    }
    void on_register_value(const types::Value& v) override { seen.push_back(at("=" + v.debug_string())); }
    void on_pn_counter(const std::function<types::Value(bool)>& value_of) override {
      seen.push_back(at("#" + value_of(true).debug_string()));
    }
    void on_tombstone(std::string_view key, CrdtType) override { seen.push_back(at("/" + std::string(key) + "!")); }
  };
  auto walk = [](const DocumentDiff& d) {
    PathLog log;
    auto r = visit_diff_paths(d, log);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
    return log.seen;
  };
  auto from_container = [](const DocumentDiff& d, bool arkv) {
    auto t = d.to_tlv_container(arkv);
    EXPECT_TRUE(t.has_value());
    auto back = DocumentDiff::from_bytes(tlv::encode_to_vec(*t));
    EXPECT_TRUE(back.has_value());
    return std::move(*back);
  };

  Document src = doc_of(1, R"({"a": 1, "m": {"k": "v"}})");
  ASSERT_TRUE(src.increment_pn_counter("n", 2.5).has_value());
  const std::vector<std::string> everything = {"/a=" + json("1").debug_string(),
                                               "/m/k=" + json(R"("v")").debug_string(),
                                               "/n#" + types::Value::f64(2.5).debug_string()};
  const DocumentDiff current = *src.gen_diff(Summary(), CRDTVersion::V6);
  EXPECT_EQ(walk(current), everything);
  EXPECT_EQ(walk(from_container(current, false)), everything);
  EXPECT_EQ(walk(from_container(current, true)), everything);
  EXPECT_EQ(walk(*src.gen_complete_diff(CRDTVersion::V6)), everything);
  EXPECT_EQ(walk(from_container(*stored(src, true).gen_complete_diff(CRDTVersion::V6), true)), everything);
  const DocumentDiff legacy = *src.gen_diff(Summary(), CRDTVersion::V4);
  ASSERT_EQ(legacy.versioned().kind(), VersionedDiff::Kind::V3);
  EXPECT_EQ(walk(legacy), everything);

  // Only what changed since a summary; a removed key shows as a tombstone.
  const Summary before = *src.summary();
  ASSERT_TRUE(src.update_at("m.k", json(R"("w")")).has_value());
  ASSERT_TRUE(*src.remove("a"));
  EXPECT_EQ(walk(*src.gen_diff(before, CRDTVersion::V6)),
            (std::vector<std::string>{"/a!", "/m/k=" + json(R"("w")").debug_string()}));

  // Nothing new, and a deleted document: no root value to walk.
  EXPECT_TRUE(walk(*src.gen_diff(*src.summary(), CRDTVersion::V6)).empty());
  ASSERT_TRUE(src.delete_document().has_value());
  EXPECT_TRUE(walk(*src.gen_diff(Summary(), CRDTVersion::V6)).empty());
}

// Archived documents answer diffs, complete diffs, query objects and attachment walks in place,
// and give what the decoded document gives.
TEST(DocumentOps, ArchivedDocumentsWorkInPlace) {
  auto id = tlv::encode_to_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::XXH3_128}, tlv::Value(Bytes(16, 3))));
  auto handle = types::AttachmentHandle::create(id, 5, std::nullopt);
  Document src = doc_of(1, R"({"a": 1, "m": {"k": "v"}})");
  ASSERT_TRUE(src.update_at("file", handle->to_typed_value()).has_value());
  ASSERT_TRUE(src.increment_pn_counter("n", 2.5).has_value());

  Document arkv = stored(src, true);
  ASSERT_FALSE(arkv.is_decoded());
  Summary half;
  auto in_place = arkv.gen_diff(half, CRDTVersion::V6);
  ASSERT_TRUE(in_place.has_value());
  EXPECT_FALSE(arkv.is_decoded());
  Document fresh = Document::new_document(actor(8));
  ASSERT_TRUE(fresh.merge_diff(std::move(*in_place)).has_value());
  EXPECT_EQ(field(fresh, "m"), field(src, "m"));

  // The complete diff reuses the archive; a document made of it reads the same.
  auto complete = arkv.gen_complete_diff(CRDTVersion::V6);
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->versioned().kind(), VersionedDiff::Kind::Full);
  EXPECT_FALSE(arkv.is_decoded());
  auto made = Document::from_actor_and_complete_diff(actor(9), std::move(*complete));
  ASSERT_TRUE(made.has_value()) << made.error().debug();
  EXPECT_EQ(*made->actor_id(), actor(9));
  EXPECT_EQ(*made->summary(), *src.summary());
  EXPECT_EQ((*made->inner())->root, (*src.inner())->root);
  // ... and stored again, it reads back as the same document.
  Document again = stored(*made, true);
  EXPECT_EQ(*again.actor_id(), actor(9));
  EXPECT_EQ((*again.inner())->root, (*src.inner())->root);

  // Query objects: archived and decoded write the same bytes.
  types::Value doc_id = types::Value::string("id1");
  cbor::Writer from_archive, from_decoded;
  ASSERT_TRUE(arkv.serialize_zql(from_archive, {}, zql_shared::OnUnknownType::LatestVariant, &doc_id).has_value());
  ASSERT_TRUE(src.serialize_zql(from_decoded, {}, zql_shared::OnUnknownType::LatestVariant, &doc_id).has_value());
  EXPECT_EQ(from_archive.take(), from_decoded.take());
  EXPECT_FALSE(arkv.is_decoded());

  // Attachment walks agree.
  EXPECT_TRUE(*arkv.has_attachment(handle->id));
  EXPECT_FALSE(arkv.is_decoded());
  EXPECT_TRUE(*src.has_attachment(handle->id));
}

// A delete and writes on other replicas that have not seen it, in every arrival order. Each step
// runs after the one before on the one process-wide clock, so the later step is the newer. Once
// every replica has everything, the document reads deleted exactly where the delete is newer
// than every write it did not see (whatever is left of the document then is only what the
// delete won over), on every replica and from every stored form.
TEST(DocumentOps, DeleteNewerThanEveryWriteReadsDeleted) {
  enum class Op { Set, Count, Delete, Empty, Pull };
  struct Step {
    int replica;
    Op op;
    int from = 0;  // Pull: the replica pulled from
  };
  struct Case {
    const char* name;
    int replicas;
    std::vector<Step> steps;
    // The body every replica shows; none for a document that reads deleted.
    std::optional<std::string> body;
  };
  // Every replica starts from the same {"color": "red", "n": 1, "sig": "s"} of replica 0.
  // Set writes the same three fields again, Count adds 1 to the counter "k", Empty writes the
  // empty object at the root.
  const std::string updated = R"({"color": "blue", "n": 2, "sig": "t"})";
  const Case cases[] = {
      {"update, then delete; the update arrives first", 2, {{0, Op::Set}, {1, Op::Delete}, {1, Op::Pull, 0}}, {}},
      {"update, then delete; the delete arrives first", 2, {{0, Op::Set}, {1, Op::Delete}, {0, Op::Pull, 1}}, {}},
      {"delete, then update", 2, {{1, Op::Delete}, {0, Op::Set}, {1, Op::Pull, 0}}, updated},
      {"counter, then delete", 2, {{0, Op::Count}, {1, Op::Delete}, {0, Op::Pull, 1}}, {}},
      {"delete, then counter", 2, {{1, Op::Delete}, {0, Op::Count}, {0, Op::Pull, 1}}, R"({"k": 1.0})"},
      {"written empty, no delete", 2, {{0, Op::Empty}, {1, Op::Pull, 0}}, R"({"color": "red", "n": 1, "sig": "s"})"},
      {"deleted, then written empty by a replica that saw it", 2,
       {{1, Op::Delete}, {0, Op::Pull, 1}, {0, Op::Empty}}, "{}"},
      {"deleted, written empty before the delete arrived", 2, {{0, Op::Empty}, {1, Op::Delete}, {1, Op::Pull, 0}}, {}},
      {"two updates, then delete, crossing", 3,
       {{0, Op::Set}, {2, Op::Set}, {1, Op::Delete}, {2, Op::Pull, 1}, {0, Op::Pull, 2}, {1, Op::Pull, 0}}, {}},
      {"update, delete, then a third replica's update", 3,
       {{0, Op::Set}, {1, Op::Delete}, {2, Op::Pull, 0}, {2, Op::Set}, {0, Op::Pull, 1}}, updated},
      {"delete seen, deleted again elsewhere after an older update", 3,
       {{0, Op::Set}, {1, Op::Delete}, {2, Op::Pull, 1}, {2, Op::Delete}, {0, Op::Pull, 2}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Document> docs;
    docs.push_back(doc_of(1, R"({"color": "red", "n": 1, "sig": "s"})"));
    for (int i = 1; i < c.replicas; ++i) {
      docs.push_back(Document::new_document(actor(static_cast<std::uint64_t>(i + 1))));
      ASSERT_TRUE(docs.back().merge_diff(*docs[0].gen_diff(Summary(), CRDTVersion::V6)).has_value());
    }
    // Diffs travel as the container bytes peers send.
    auto pull = [&](int from, int to) {
      auto d = docs[static_cast<std::size_t>(from)].gen_diff(*docs[static_cast<std::size_t>(to)].summary(),
                                                             CRDTVersion::V6);
      ASSERT_TRUE(d.has_value());
      auto t = d->to_tlv_container((from + to) % 2 == 0);
      ASSERT_TRUE(t.has_value());
      auto back = DocumentDiff::from_bytes(tlv::encode_to_vec(*t));
      ASSERT_TRUE(back.has_value());
      ASSERT_TRUE(docs[static_cast<std::size_t>(to)].merge_diff(std::move(*back)).has_value());
    };
    for (const Step& s : c.steps) {
      Document& d = docs[static_cast<std::size_t>(s.replica)];
      switch (s.op) {
        case Op::Set:
          ASSERT_TRUE(d.update_at("color", types::Value("blue")).has_value());
          ASSERT_TRUE(d.update_at("n", types::Value(2)).has_value());
          ASSERT_TRUE(d.update_at("sig", types::Value("t")).has_value());
          break;
        case Op::Count: ASSERT_TRUE(d.increment_pn_counter("k", 1.0).has_value()); break;
        case Op::Delete: ASSERT_TRUE(d.delete_document().has_value()); break;
        case Op::Empty: ASSERT_TRUE(d.update(json("{}")).has_value()); break;
        case Op::Pull: pull(s.from, s.replica); break;
      }
    }
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < c.replicas; ++i) pull(i, (i + 1) % c.replicas);
    }
    for (int i = 0; i < c.replicas; ++i) {
      SCOPED_TRACE(i);
      const Document& d = docs[static_cast<std::size_t>(i)];
      EXPECT_EQ((*d.inner())->root, (*docs[0].inner())->root);
      const bool deleted = !c.body.has_value();
      for (const Document& road : {d, stored(d), stored(d, true)}) {
        EXPECT_EQ(road.is_tombstone().value(), deleted);
        EXPECT_EQ(road.tombstone_max_hlc().value().has_value(), deleted);
      }
      if (c.body) { EXPECT_EQ((*d.inner())->get_value_at_path(std::span<const std::string>()), json(*c.body)); }
    }
  }

  // A document made empty, with no delete anywhere, stays the empty document it was written as.
  Document empty = doc_of(1, "{}");
  Document there = Document::new_document(actor(2));
  ASSERT_TRUE(there.merge_diff(*empty.gen_diff(Summary(), CRDTVersion::V6)).has_value());
  for (const Document& road : {empty, there, stored(there), stored(there, true)}) {
    EXPECT_FALSE(road.is_tombstone().value());
    EXPECT_EQ((*road.inner())->get_value_at_path(std::span<const std::string>()), json("{}"));
  }
}

#ifdef ZELTO_CRDT_HAVE_RAPIDCHECK
// Replicas that exchange diffs as bytes (the container form peers send) converge.
// An archived entry may point at a tombstone record whose parts hold no dots: the writer never
// makes one, but it is well-formed and passes validation. Read in place it must count as no
// tombstone, as it does once decoded, so that the tombstone state and diffs of an archived
// member do not change when it is decoded.
TEST(DocumentOps, ArchivedTombstonesWithoutDotsReadAsNone) {
  auto at = [](Bytes& b, std::size_t pos) { return b.data() + pos; };
  auto target = [](const Bytes& b, std::size_t pos) {
    return static_cast<std::size_t>(static_cast<std::int64_t>(pos) + archive::load_le<std::int32_t>(b.data() + pos));
  };
  // Emptied in one of two ways: the remove-wins part without dots, or no part at all.
  auto empty_tombstone = [&](Bytes& b, std::size_t entry, bool drop_flag) {
    const std::size_t tomb = target(b, entry + 8);
    ASSERT_EQ(b[tomb + 17], 1);
    std::memset(at(b, tomb + 22), 0, 4);
    if (drop_flag) std::memset(at(b, tomb + 17), 0, 9);
  };
  auto member_of = [](Bytes b) {
    return Document::from_stored_member(
        CRDTVersion::V6, DocTLVMarker{DocTLVMarker::Kind::Arkv, tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Arkv, {tlv::TypeTag::ARKV}, std::move(b))},
        std::nullopt);
  };
  auto decoded = [](Document d) {
    EXPECT_TRUE(d.try_deserialize_mut().has_value());
    return d;
  };

  // A removed root with a remove-wins tombstone, and a live map whose member has one.
  v5::document::Document removed;
  removed.actor_id = actor(1);
  removed.summary = Summary{{actor(1), 3}};
  removed.root.tombstone = *Tombstone::from_dotset(Dotset(testing::dot(1, 3)));
  auto live = v5::document::Document::from_actor_and_value(actor(1), json(R"({"k": 1})"));
  ASSERT_TRUE(live.has_value());
  AWRWMap& members = *live->root.value_ptr()->if_map();
  ASSERT_EQ(members.values.size(), 1u);
  members.values[0].second.tombstone = *Tombstone::from_dotset(Dotset(testing::dot(2, 1)));

  for (bool drop_flag : {false, true}) {
    SCOPED_TRACE(drop_flag ? "no part" : "remove-wins part without dots");
    Bytes root_bytes = *v5::document::archive_document(removed);
    empty_tombstone(root_bytes, root_bytes.size() - 22, drop_flag);
    ASSERT_TRUE(v5::document::ArchivedDocument::open(root_bytes).has_value());
    const Document in_place = member_of(root_bytes);
    EXPECT_EQ(in_place.is_tombstone().value(), false);
    EXPECT_EQ(decoded(in_place).is_tombstone().value(), false);

    Bytes live_bytes = *v5::document::archive_document(*live);
    const std::size_t root = live_bytes.size() - 22;
    empty_tombstone(live_bytes, target(live_bytes, root + 14) + 8, drop_flag);
    ASSERT_TRUE(v5::document::ArchivedDocument::open(live_bytes).has_value());
    const Document member = member_of(live_bytes);
    ASSERT_FALSE(member.is_decoded());
    for (const Summary& from : {Summary(), Summary{{actor(1), 0}}}) {
      auto a = member.gen_diff(from, CRDTVersion::V6);
      auto b = decoded(member).gen_diff(from, CRDTVersion::V6);
      ASSERT_TRUE(a.has_value() && b.has_value());
      EXPECT_EQ(*std::get<1>(*a->versioned().inner()), *std::get<1>(*b->versioned().inner()));
    }
  }
  // Untouched, the same archives keep their tombstones.
  EXPECT_TRUE(member_of(*v5::document::archive_document(removed)).is_tombstone().value());
}

TEST(DocumentOps, ReplicasConvergeThroughDiffBytes) {
  testing::check_property([] {
    const int replicas = *rc::gen::inRange(2, 4);
    std::vector<Document> docs;
    for (int i = 0; i < replicas; ++i) docs.push_back(Document::new_document(actor(static_cast<std::uint64_t>(i + 1))));
    const int steps = *rc::gen::inRange(1, 20);
    auto exchange = [&](int from, int to, bool arkv) {
      auto d = docs[from].gen_diff(*docs[to].summary(), CRDTVersion::V6);
      RC_ASSERT(d.has_value());
      auto t = d->to_tlv_container(arkv);
      RC_ASSERT(t.has_value());
      Bytes b = tlv::encode_to_vec(*t);
      auto back = DocumentDiff::from_bytes(b);
      RC_ASSERT(back.has_value());
      RC_ASSERT(docs[to].merge_diff(std::move(*back)).has_value());
    };
    for (int s = 0; s < steps; ++s) {
      int who = *rc::gen::inRange(0, replicas);
      switch (*rc::gen::inRange(0, 4)) {
        case 0:
          RC_ASSERT(docs[who].update_at(*rc::gen::element<std::string>("a", "b", "c.d"),
                                        types::Value(static_cast<std::int64_t>(*rc::gen::inRange(0, 100))))
                        .has_value());
          break;
        case 1:
          RC_ASSERT(docs[who].increment_pn_counter(*rc::gen::element<std::string>("n", "m"), 1.0).has_value());
          break;
        case 2:
          RC_ASSERT(docs[who].remove(*rc::gen::element<std::string>("a", "b", "c", "n")).has_value());
          break;
        default:
          exchange(who, *rc::gen::inRange(0, replicas), *rc::gen::arbitrary<bool>());
      }
    }
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < replicas; ++i)
        for (int j = 0; j < replicas; ++j)
          if (i != j) exchange(i, j, (i + j) % 2 == 0);
    for (int i = 0; i < replicas; ++i) {
      // Every replica can still be stored, in both member forms.
      auto slim = docs[i].to_tlv(false);
      RC_ASSERT(slim.has_value());
      RC_ASSERT(docs[i].to_tlv(true).has_value());
    }
    for (int i = 1; i < replicas; ++i) {
      RC_ASSERT(*docs[i].summary() == *docs[0].summary());
      RC_ASSERT((*docs[i].inner())->root == (*docs[0].inner())->root);
    }
  });
}
#endif

}  // namespace
}  // namespace zelto::crdt::document::document_ops_test
