// The archived document form: exact layout of small archives, round trips of documents, diffs
// and actor pairs, and in-place reads that agree with the decoded records.
#include "crdt/archived/archived_document.h"
#include "crdt/archived/actor_pair_archive.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "crdt/archived/archived_test_util.h"
#include "crdt/diff/versioned_diff.h"
#include "crdt/document/archived_merge.h"
#include "tlv/packagers/serializations.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZELTO_ARKV_ALLOC_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELTO_ARKV_ALLOC_HOOK 1
#endif
#endif
#ifdef ZELTO_ARKV_ALLOC_HOOK
#include <sanitizer/allocator_interface.h>
#endif

namespace zelto::crdt::archived_document_test {
namespace {

using testing::actor;
using testing::dot;
using testing::Replica;
using testing::arkv::document_of;
using testing::arkv::rich_document;
using types::Value;
using v5::document::ArchivedDocument;
using v5::document::ArchivedDocumentDiff;
using v5::document::ArchivedFullDocumentDiffWithActor;
using v5::document::Document;
using v5::document::DocumentDiff;
using v5::document::FullDocumentDiff;
using v5::document::FullDocumentDiffWithActor;
using Bytes = std::vector<std::uint8_t>;

std::int32_t i32_at(const Bytes& b, std::size_t pos) { return archive::load_le<std::int32_t>(b.data() + pos); }
std::uint32_t u32_at(const Bytes& b, std::size_t pos) { return archive::load_le<std::uint32_t>(b.data() + pos); }
std::uint64_t u64_at(const Bytes& b, std::size_t pos) { return archive::load_le<std::uint64_t>(b.data() + pos); }
// The target of the relative pointer at `pos`.
std::size_t target(const Bytes& b, std::size_t pos) { return static_cast<std::size_t>(std::int64_t(pos) + i32_at(b, pos)); }

Bytes archived(const Document& d) {
  auto b = v5::document::archive_document(d);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b ? *b : Bytes{};
}

Document with_root(const Replica& r) { return document_of(r); }

// ---- Exact layout ------------------------------------------------------------------------------

TEST(ArchivedDocumentLayout, EmptyDocumentIsActorBytesThenTheRoot) {
  Document d;
  d.actor_id = actor(1);
  const Bytes b = archived(d);
  const auto& id = d.actor_id.as_ref();
  ASSERT_EQ(b.size(), id.size() + 38);
  Bytes expected(id.begin(), id.end());
  const std::int32_t back = -static_cast<std::int32_t>(id.size());
  auto put32 = [&](std::int32_t v) {
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
  };
  put32(back);                                      // actor id: pointer back to the bytes
  put32(static_cast<std::int32_t>(id.size()));      //           length
  put32(back - 4);                                  // summary: empty vector (never followed)
  put32(0);
  put32(back - 12);                                 // root entry: no dots
  put32(0);
  put32(1);                                         //   no tombstone
  expected.push_back(0);                            //   no value
  expected.push_back(0);                            //   kept type: map
  expected.insert(expected.end(), 8, 0);
  EXPECT_EQ(b, expected);

  auto back_doc = ArchivedDocument::open(b);
  ASSERT_TRUE(back_doc.has_value());
  auto owned = back_doc->deserialize();
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, d);
  EXPECT_TRUE(owned->summary.empty());
  EXPECT_FALSE(owned->crdt_version.has_value());
}

TEST(ArchivedDocumentLayout, RegisterDocumentFieldsAndSharedCopies) {
  Replica r(1);
  ASSERT_TRUE(r.local(5, {set_register("k", Value::u64(7))}).has_value());
  const Document d = with_root(r);
  const Bytes b = archived(d);
  const std::size_t root = b.size() - 38;

  // Document actor id, summary entry and dots all point to one copy of the actor's bytes.
  const std::size_t actor_bytes = target(b, root);
  ASSERT_EQ(u32_at(b, root + 4), d.actor_id.size());
  EXPECT_EQ(0, std::memcmp(b.data() + actor_bytes, d.actor_id.as_ref().data(), d.actor_id.size()));
  ASSERT_EQ(u32_at(b, root + 12), 1u);
  const std::size_t entry0 = target(b, root + 8);
  EXPECT_EQ(target(b, entry0), actor_bytes);
  EXPECT_EQ(u64_at(b, entry0 + 8), 5u);

  // Root entry: one dot, no tombstone, a map value with one element.
  const std::size_t e = root + 16;
  ASSERT_EQ(u32_at(b, e + 4), 1u);
  const std::size_t root_dot = target(b, target(b, e));
  EXPECT_EQ(target(b, root_dot), actor_bytes);
  EXPECT_EQ(u64_at(b, root_dot + 8), 5u);
  EXPECT_EQ(i32_at(b, e + 8), 1);
  EXPECT_EQ(b[e + 12], 1);
  EXPECT_EQ(b[e + 13], 0);  // map
  ASSERT_EQ(u32_at(b, e + 18), 1u);
  const std::size_t elem = target(b, e + 14);
  const Bytes key(b.begin() + elem, b.begin() + elem + 8);
  EXPECT_EQ(key, (Bytes{'k', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));

  // The element's entry: its dot is the same record as the root's (dots are shared too); the
  // register holds U64 7 at that dot, not bottom.
  const std::size_t ee = elem + 8;
  EXPECT_EQ(target(b, target(b, ee)), root_dot);
  EXPECT_EQ(b[ee + 13], 2);  // register
  EXPECT_EQ(u32_at(b, ee + 18), 0u);
  const std::size_t reg = target(b, ee + 14);
  EXPECT_EQ(b[reg], 2);  // U64
  EXPECT_EQ(u64_at(b, reg + 1), 7u);
  EXPECT_EQ(target(b, reg + 9), root_dot);
  EXPECT_EQ(b[reg + 13], 0);
}

// Registers embed the archived Value (9 bytes) and attachment handle (25 bytes) of the value
// model; their layouts are part of this wire format too.
TEST(ArchivedDocumentLayout, RegisterValuesAndAttachmentHandlesInPlace) {
  Replica r(1);
  ASSERT_TRUE(r.local(5, {set_register("s", Value("hello")), set_attachment("t", testing::arkv::handle(77, true))})
                  .has_value());
  const Document d = with_root(r);
  const Bytes b = archived(d);
  const std::size_t first = target(b, b.size() - 38 + 16 + 14);
  // "s": register record = Value node (String tag 6, inline text), dot pointer, bottom flag.
  const std::size_t reg = target(b, first + 8 + 14);
  EXPECT_EQ(b[first + 8 + 13], 2);
  EXPECT_EQ(Bytes(b.begin() + reg, b.begin() + reg + 9),
            (Bytes{6, 'h', 'e', 'l', 'l', 'o', 0xff, 0xff, 0xff}));
  EXPECT_EQ(b[reg + 13], 0);
  // "t": attachment register = handle (id vector, len, metadata flag and map), dot, bottom.
  EXPECT_EQ(b[first + 30 + 8 + 13], 3);
  const std::size_t att = target(b, first + 30 + 8 + 14);
  const auto h = testing::arkv::handle(77, true);
  ASSERT_EQ(u32_at(b, att + 4), h.id.size());
  EXPECT_EQ(0, std::memcmp(b.data() + target(b, att), h.id.data(), h.id.size()));
  EXPECT_EQ(u64_at(b, att + 8), 77u);
  EXPECT_EQ(b[att + 16], 1);
  EXPECT_EQ(u32_at(b, att + 21), h.metadata->size());
  EXPECT_EQ(b[att + 29], 0);

  auto view = ArchivedDocument::open(b);
  ASSERT_TRUE(view.has_value());
  auto m = *view->root().value().if_map();
  EXPECT_EQ(m.entry(0).value().if_register()->value().string(), "hello");
  EXPECT_EQ(m.entry(1).value().if_attachment()->value().to_owned(), h);
  EXPECT_EQ(m.entry(1).value().if_attachment()->value().to_typed_value(), h.to_typed_value());
}

TEST(ArchivedDocumentLayout, KeysOfNineBytesAreSharedAndEightAreInline) {
  Replica r(1);
  ASSERT_TRUE(r.local(5, {set_register("ninebytes", Value(1)), increment("ninebytes", 1.0),
                          set_register("eightbyt", Value(2)), increment("eightbyt", 1.0)})
                  .has_value());
  const Bytes b = archived(with_root(r));
  const std::size_t e = b.size() - 38 + 16;
  ASSERT_EQ(u32_at(b, e + 18), 4u);
  const std::size_t first = target(b, e + 14);
  // Elements in (key, type) order: "eightbyt" register, counter; "ninebytes" register, counter.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(0, std::memcmp(b.data() + first + 30 * i, "eightbyt", 8));
  std::size_t out_of_line[2];
  for (int i = 0; i < 2; ++i) {
    const std::size_t k = first + 30 * (2 + i);
    EXPECT_EQ(b[k], 0x80 | 9);
    EXPECT_EQ(b[k + 1], 0);
    out_of_line[i] = target(b, k + 4) - 4;  // the offset counts from the text's first byte
    EXPECT_EQ(0, std::memcmp(b.data() + out_of_line[i], "ninebytes", 9));
  }
  EXPECT_EQ(out_of_line[0], out_of_line[1]);
}

TEST(ArchivedDocumentLayout, KeysOfTwentyFourBytesAreWrittenEachTime) {
  const std::string k23(23, 'k');
  const std::string k24(24, 'l');
  Replica r(1);
  ASSERT_TRUE(r.local(5, {set_register(k23, Value(1)), increment(k23, 1.0), set_register(k24, Value(2)),
                          increment(k24, 1.0)})
                  .has_value());
  const Bytes b = archived(with_root(r));
  const std::size_t first = target(b, b.size() - 38 + 16 + 14);
  auto text_at = [&](int i) { return target(b, first + 30 * i + 4) - 4; };
  EXPECT_EQ(text_at(0), text_at(1));  // 23 bytes: one shared copy
  EXPECT_NE(text_at(2), text_at(3));  // 24 bytes: a copy per element
  EXPECT_EQ(ArchivedDocument::open(b)->deserialize().value(), with_root(r));
}

TEST(ArchivedDocumentLayout, FullInternersKeepWritingCompleteCopies) {
  // More actors, dots and long keys than the interners remember (48, 96, 192): later values are
  // written in full each time and the archive still reads back whole.
  Replica r(1);
  for (std::uint64_t i = 0; i < 130; ++i) {
    const std::string key = "long_key_number_" + std::to_string(1000 + i);  // 20 bytes
    ASSERT_TRUE(r.local(10 + i, {set_register(key, Value(i)), increment(key, 1.0)}).has_value());
    r.summary.set(actor(100 + i), i);
  }
  const Document d = with_root(r);
  const Bytes b = archived(d);
  auto view = ArchivedDocument::open(b);
  ASSERT_TRUE(view.has_value()) << archive::name(ArchivedDocument::validate(b).error());
  EXPECT_EQ(view->deserialize().value(), d);
  EXPECT_EQ(view->root().value().if_map()->size(), 260u);
  // A copy from the view meets the same full interners at the same points.
  EXPECT_EQ(v5::document::archive_document(*view).value(), b);
}

Document nested_maps(int depth) {
  std::vector<MapFieldOp> ops{set_register("leaf", Value("bottom"))};
  for (int i = 0; i < depth; ++i) {
    std::vector<MapFieldOp> outer;
    outer.push_back(update_map("level", std::move(ops)));
    ops = std::move(outer);
  }
  Replica r(1);
  EXPECT_TRUE(r.local(5, std::move(ops)).has_value());
  return with_root(r);
}

TEST(ArchivedDocumentLayout, DeeplyNestedMapsStayWithinTheValidationLimits) {
  const Document d = nested_maps(200);
  const Bytes b = archived(d);
  auto view = ArchivedDocument::open(b);
  ASSERT_TRUE(view.has_value()) << archive::name(ArchivedDocument::validate(b).error());
  EXPECT_EQ(view->deserialize().value(), d);
}

TEST(ArchivedDocumentErrors, NestingBeyondTheLimitIsRefusedFromOutside) {
  // Outside archives are bounded (a peer cannot make the reader recurse without end); a
  // document this deep is still stored and read back by its own writer.
  const Document d = nested_maps(300);
  const Bytes b = archived(d);
  EXPECT_EQ(ArchivedDocument::validate(b).error(), archive::Error::kTooDeep);
  EXPECT_FALSE(ArchivedDocument::open(b).has_value());
  EXPECT_EQ(ArchivedDocument::open_trusted(b)->deserialize().value(), d);
}

TEST(ArchivedDocumentLayout, RemovedEntryKeepsItsTypeAndTombstone) {
  Replica r(1);
  ASSERT_TRUE(r.local(5, {increment("c", 1.0)}).has_value());
  ASSERT_TRUE(r.local(6, {remove("c", CrdtType::Counter, true)}).has_value());
  const Document d = with_root(r);
  const Bytes b = archived(d);
  // A remove-wins removal leaves entries for several kinds; take the counter's.
  const AWRWMap& m = *d.root.value_ptr()->if_map();
  const std::size_t index = m.search("c", CrdtType::Counter).first;
  ASSERT_TRUE(m.search("c", CrdtType::Counter).second);
  const std::size_t elem = target(b, b.size() - 38 + 16 + 14) + 30 * index;
  const std::size_t ee = elem + 8;
  EXPECT_EQ(b[ee + 12], 0);
  EXPECT_EQ(b[ee + 13], static_cast<std::uint8_t>(CrdtType::Counter));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[ee + 14 + i], 0);
  ASSERT_NE(i32_at(b, ee + 8), 1);
  const std::size_t tomb = target(b, ee + 8);
  const Tombstone& t = *m.values[index].second.tombstone;
  EXPECT_EQ(b[tomb], t.add_wins ? 1 : 0);
  EXPECT_EQ(b[tomb + 17], t.remove_wins ? 1 : 0);
  ASSERT_TRUE(t.remove_wins.has_value());
  EXPECT_EQ(u32_at(b, tomb + 22), t.remove_wins->size());

  auto owned = ArchivedDocument::open(b)->deserialize();
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, d);
  EXPECT_EQ(owned->root.value_ptr()->if_map()->values[index].second.crdt_type(), CrdtType::Counter);
}

// Counter amounts of an archive from outside must be finite, as the record readers require.
TEST(ArchivedDocumentErrors, NonFiniteCounterAmountsAreRefused) {
  Replica r(1);
  ASSERT_TRUE(r.local(5, {increment("c", 1.5)}).has_value());
  const Bytes b = archived(with_root(r));
  const std::size_t ee = target(b, b.size() - 22 + 14) + 8;  // the only member's entry
  ASSERT_EQ(b[ee + 13], 1);                                   // a counter
  const std::size_t amount = target(b, ee + 14) + 16;         // of its only element
  ASSERT_EQ(archive::load_le<double>(b.data() + amount), 1.5);
  struct Case {
    double amount;
    bool accepted;
  };
  const Case cases[] = {
      {-2.0, true},
      {std::numeric_limits<double>::denorm_min(), true},
      {std::numeric_limits<double>::max(), true},
      {std::numeric_limits<double>::infinity(), false},
      {-std::numeric_limits<double>::infinity(), false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {-std::numeric_limits<double>::quiet_NaN(), false},
      {std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}), false},
  };
  for (const auto& c : cases) {
    Bytes patched = b;
    const auto bits = std::bit_cast<std::uint64_t>(c.amount);
    for (int i = 0; i < 8; ++i) patched[amount + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    auto opened = ArchivedDocument::open(patched);
    EXPECT_EQ(opened.has_value(), c.accepted) << c.amount;
    if (opened) {
      auto owned = opened->deserialize();
      ASSERT_TRUE(owned.has_value());
      EXPECT_EQ(owned->get_value_at_path(std::vector<std::string>{"c"}), Value::f64(c.amount));
    }
  }
}

TEST(ArchivedDocumentLayout, DiffWithoutEntryIsThirtyNineBytesWithZeroFlag) {
  DocumentDiff diff;
  diff.version = Summary{{actor(1), 4}};
  const auto b = v5::document::archive_diff(diff);
  ASSERT_TRUE(b.has_value());
  const std::size_t root = b->size() - 39;
  EXPECT_EQ((*b)[root + 16], 0);
  for (int i = 0; i < 22; ++i) EXPECT_EQ((*b)[root + 17 + i], 0);
  auto view = ArchivedDocumentDiff::open(*b);
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->has_diff());
  EXPECT_TRUE(view->is_complete());
  auto owned = view->deserialize();
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, diff);
  EXPECT_EQ(v5::document::archived_diff_version(*b).value(), diff.version);
  EXPECT_TRUE(v5::document::archived_diff_reference_version(*b).value().empty());
}

TEST(ArchivedDocumentLayout, ActorPairHoldsItsOwnActorBytesAndTheNestedArchive) {
  const Document d = rich_document();
  const Bytes nested = archived(d);
  const FullDocumentDiffWithActor pair{actor(9), nested};
  const auto b = v5::document::archive_actor_pair(pair);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), actor(9).size() + nested.size() + 16);
  // Written from borrowed bytes, as a received complete diff is: the same archive.
  EXPECT_EQ(v5::document::archive_actor_pair(actor(9), nested), b);
  const std::size_t root = b->size() - 16;
  EXPECT_EQ(target(*b, root), 0u);
  EXPECT_EQ(u32_at(*b, root + 4), actor(9).size());
  EXPECT_EQ(target(*b, root + 8), actor(9).size());
  EXPECT_EQ(u32_at(*b, root + 12), nested.size());

  auto view = ArchivedFullDocumentDiffWithActor::open(*b);
  ASSERT_TRUE(view.has_value());
  auto owned = view->deserialize();
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, pair);
  auto doc = view->to_document();
  ASSERT_TRUE(doc.has_value());
  Document expected = d;
  expected.actor_id = actor(9);
  EXPECT_EQ(*doc, expected);
}

// ---- Failures of writing and converting ----------------------------------------------------------

TEST(ArchivedDocumentErrors, EmptyActorIdsCannotBeArchived) {
  Document no_actor;
  Document empty_actor_dot;
  empty_actor_dot.actor_id = actor(1);
  empty_actor_dot.root = AWRWMapEntry(EmbeddedCrdt(ValueRegister(Value(1), Dot(ActorId(), 5))));
  Document summary_entry;
  summary_entry.actor_id = actor(1);
  summary_entry.summary.set(ActorId(), 3);
  for (const Document* d : {&no_actor, &empty_actor_dot, &summary_entry}) {
    auto b = v5::document::archive_document(*d);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), ErrorKind::SerializationError);
    ASSERT_NE(b.error().serialization(), nullptr);
    EXPECT_EQ(b.error().serialization()->arkv_error(), archive::Error::kUnsupported);
  }
  auto pair = v5::document::archive_actor_pair(FullDocumentDiffWithActor{ActorId(), archived(rich_document())});
  EXPECT_FALSE(pair.has_value());
  auto borrowed = v5::document::archive_actor_pair(ActorId(), archived(rich_document()));
  ASSERT_FALSE(borrowed.has_value());
  ASSERT_NE(borrowed.error().serialization(), nullptr);
  EXPECT_EQ(borrowed.error().serialization()->arkv_error(), archive::Error::kUnsupported);
}

TEST(ArchivedDocumentErrors, ActorIdOfThirtyTwoBytesFailsInsteadOfBeingCut) {
  Document d;
  d.actor_id = actor(1);
  Bytes b = archived(d);
  // Claim 32 bytes for the document's actor id (the bytes are there: the root follows them).
  archive::store_le<std::uint32_t>(b.data() + b.size() - 38 + 4, 32);
  archive::store_le<std::int32_t>(b.data() + b.size() - 38, -static_cast<std::int32_t>(b.size() - 38));
  EXPECT_EQ(ArchivedDocument::validate(b).error(), archive::Error::kInvalidValue);
  EXPECT_FALSE(ArchivedDocument::open(b).has_value());
  auto trusted = ArchivedDocument::open_trusted(b);
  ASSERT_TRUE(trusted.has_value());
  auto owned = trusted->deserialize();
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error().kind(), ErrorKind::DeserializationError);
  const auto copy = v5::document::archive_document(*trusted);
  ASSERT_FALSE(copy.has_value());
  ASSERT_NE(copy.error().serialization(), nullptr);
  EXPECT_EQ(copy.error().serialization()->arkv_error(), archive::Error::kInvalidValue);
  EXPECT_FALSE(v5::document::archived_document_summary(Bytes(b.begin(), b.begin() + 20)).has_value());
}

TEST(ArchivedDocumentErrors, NestedArchiveShorterThanItsRootIsAnError) {
  // A pair whose nested bytes hold fewer than 38 bytes: refused by validation, and the trusted
  // read of the nested root reports it instead of reading before the bytes.
  for (std::size_t n : {0, 1, 37}) {
    const auto b = v5::document::archive_actor_pair(FullDocumentDiffWithActor{actor(3), Bytes(n, 0x01)});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(v5::document::archive_actor_pair(actor(3), Bytes(n, 0x01)), b) << n;
    auto v = ArchivedFullDocumentDiffWithActor::open(*b);
    ASSERT_FALSE(v.has_value());
    auto t = ArchivedFullDocumentDiffWithActor::open_trusted(*b);
    ASSERT_TRUE(t.has_value());
    auto root = t->nested_root();
    ASSERT_FALSE(root.has_value()) << n;
    EXPECT_EQ(root.error().kind(), ErrorKind::DeserializationError);
    EXPECT_FALSE(t->to_document().has_value());
  }
}

TEST(ArchivedDocumentErrors, BuffersShorterThanTheRootAreRefused) {
  const Bytes b = archived(rich_document());
  for (std::size_t n : {0, 1, 15, 37}) {
    const Bytes shorter(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(ArchivedDocument::validate(shorter).error(), archive::Error::kTruncated);
    EXPECT_FALSE(ArchivedDocument::open_trusted(shorter).has_value());
    EXPECT_FALSE(v5::document::archived_document_summary(shorter).has_value());
    EXPECT_FALSE(ArchivedDocumentDiff::open_trusted(Bytes(shorter.begin(), shorter.end())).has_value());
  }
}

// A map whose element points back to the element array that holds it: a cycle that validation
// must end.
TEST(ArchivedDocumentErrors, CyclicReferencesFailValidation) {
  Replica r(1);
  ASSERT_TRUE(r.local(5, {update_map("m", {set_register("x", Value(1))})}).has_value());
  Bytes b = archived(with_root(r));
  auto view = ArchivedDocument::open(b);
  ASSERT_TRUE(view.has_value());
  auto outer = *view->root().value().if_map();
  const std::uint8_t* inner_typed = outer.entry(0).value().data();
  const std::size_t inner_pos = static_cast<std::size_t>(inner_typed - b.data());
  const std::size_t outer_first = static_cast<std::size_t>(b.size() - 38 + 16 + 13 + 1) +
                                  static_cast<std::size_t>(i32_at(b, b.size() - 38 + 16 + 14));
  archive::store_le<std::int32_t>(b.data() + inner_pos + 1,
                                  static_cast<std::int32_t>(std::int64_t(outer_first) - std::int64_t(inner_pos + 1)));
  const auto e = ArchivedDocument::validate(b);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error() == archive::Error::kTooDeep || e.error() == archive::Error::kTooMuchWork);
}

// ---- Round trips and in-place reads of a document with every kind ---------------------------------

TEST(ArchivedDocumentRoundTrip, RichDocumentThroughTlvAndAccessors) {
  const Document d = rich_document();
  auto tlv = v5::document::to_arkv_tlv(d);
  ASSERT_TRUE(tlv.has_value());
  EXPECT_EQ(tlv->primary(), tlv::TypeTag::ARKV);
  auto owned = tlv::packagers::serializations::deserialize_arkv_ref_unchecked<Document>(*tlv);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, d);

  auto read = tlv::packagers::serializations::with_arkv_access<Document>(*tlv, [&](ArchivedDocument a) {
    const AWRWMap& m = *d.root.value_ptr()->if_map();
    auto am = *a.root().value().if_map();
    EXPECT_EQ(am.size(), m.size());
    auto reg = am.find("name", CrdtType::Register);
    EXPECT_EQ(reg->value().if_register()->value().to_value(), Value("alice"));
    EXPECT_EQ(am.find("hits", CrdtType::Counter)->value().if_counter()->value(), 1.5);
    EXPECT_EQ(am.find("stock", CrdtType::StCounter)->value().if_stcounter()->counter_value(),
              m.find("stock", CrdtType::StCounter)->value_ptr()->if_stcounter()->untyped_value());
    EXPECT_EQ(am.find("tags", CrdtType::Set)->value().if_set()->value().value(),
              Value(Value::Array{Value("blue"), Value("green")}));
    auto att = am.find("photo", CrdtType::Attachment)->value().if_attachment()->value();
    EXPECT_EQ(att.to_owned(), testing::arkv::handle(1234, true));
    EXPECT_FALSE(am.find("name", CrdtType::Counter).has_value());
    const auto [first, last] = am.key_range("profile_settings");
    EXPECT_EQ(last - first, 2u);
    std::vector<std::string> keys;
    am.for_each_key([&](std::string_view k, std::uint32_t, std::uint32_t) { keys.emplace_back(k); });
    EXPECT_EQ(keys, (std::vector<std::string>{"gone", "gone_rw", "hits", "name", "photo", "profile_settings",
                                              "stock", "tags"}));
    return a.summary().to_owned().value() == d.summary;
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read);
  EXPECT_EQ(v5::document::archived_document_summary(tlv->value.bytes()).value(), d.summary);
}

TEST(ArchivedDocumentRoundTrip, PlainWriterGivesTheSameArchive) {
  // Interning depends only on what was written before, never on seeds or the writer kind.
  const Document d = rich_document();
  archive::Writer plain;
  archive::write(plain, d);
  auto a = std::move(plain).finish();
  ASSERT_TRUE(a.has_value());
  v5::document_serializer::GenericDocumentSerializer seeded;
  archive::write(seeded, d);
  auto b = std::move(static_cast<archive::Writer&>(seeded)).finish();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, archived(d));
}

// ---- Copies from views ---------------------------------------------------------------------------

TEST(ArchivedDocumentCopy, DocumentsCopyFromTheirViews) {
  // Past the interners' room, where each later dot, actor or key is written where it is met:
  // every value with out-of-line bytes beside its dot, and more keys than are remembered.
  Replica full(1);
  for (std::uint64_t i = 0; i < 200; ++i) {
    const std::string key = "long_key_number_" + std::to_string(1000 + i);
    ASSERT_TRUE(full.local(10 + i, {set_register(key, Value(std::string(20, 's') + std::to_string(i))),
                                    set_attachment(key, testing::arkv::handle(i, true)),
                                    stcounter_op(key, StCounterOp::increment(2))})
                    .has_value());
  }
  for (const Document& d : {rich_document(), document_of(full)}) {
    const Bytes b = archived(d);
    EXPECT_EQ(v5::document::archive_document(*ArchivedDocument::open(b)).value(), b);
  }
}

#ifdef ZELTO_ARKV_ALLOC_HOOK
// Allocations of the calling thread while `counting` is set, seen by the sanitizer's allocator.
thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;
void count_allocation(const volatile void*, std::size_t) {
  if (counting) ++allocations;
}
void ignore_free(const volatile void*) {}

template <class F>
std::uint64_t allocations_of(F&& f) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_allocation, ignore_free) != 0;
  EXPECT_TRUE(installed);
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations;
}
#endif

TEST(ArchivedDocumentCopy, CopyingAnEntryAllocatesNothingWhateverItsSize) {
#ifndef ZELTO_ARKV_ALLOC_HOOK
  GTEST_SKIP() << "counts allocations through the address sanitizer's hooks";
#else
  std::uint64_t owned_small = 0;
  for (int n : {2, 40, 400}) {
    // A map entry of n long-keyed fields: long strings, objects with interned keys, sets, counters.
    std::vector<MapFieldOp> fields;
    for (int i = 0; i < n; ++i) {
      const std::string key = "a_field_key_" + std::to_string(100000 + i);
      switch (i % 4) {
        case 0: fields.push_back(set_register(key, Value(std::string(40, 'v') + std::to_string(i)))); break;
        case 1: fields.push_back(set_register(key, testing::arkv::object_value())); break;
        case 2: fields.push_back(set_op(key, SetOp::add(Value("a set member of some length")))); break;
        default: fields.push_back(increment(key, 1.5)); break;
      }
    }
    Replica r(1);
    ASSERT_TRUE(r.local(5, {update_map("fields", std::move(fields))}).has_value());
    const Bytes b = archived(document_of(r));
    auto view = ArchivedDocument::open(b);
    ASSERT_TRUE(view.has_value());
    const ArchivedAWRWMapEntry entry = view->root().value().if_map()->entry(0);

    archive::CopyStack stack;
    auto copy_into = [&](Bytes arena) {
      v5::document_serializer::GenericDocumentSerializer w(std::move(arena));
      v5::document_serializer::ArkvWriter aw(w, w.actor_ids(), w.dots());
      aw.use_copy_stack(stack);
      std::uint64_t counted = allocations_of([&] {
        const auto res = aw.entry_children(entry);
        aw.entry_record(entry, res);
      });
      EXPECT_TRUE(w.ok());
      return counted;
    };
    auto reserved = [&] {
      Bytes arena;
      arena.reserve(2 * b.size());
      return arena;
    };
    (void)copy_into(reserved());  // grows the stack once
    EXPECT_EQ(copy_into(reserved()), 0u) << n << " fields";

    // The conversion the copy replaces allocates per value: the count sees allocations.
    const std::uint64_t owned = allocations_of([&] { (void)entry.to_owned(); });
    if (n == 2) owned_small = owned;
    if (n == 400) {
      EXPECT_GT(owned, owned_small + 100);
    }
  }
#endif
}


TEST(ArchivedDocumentCopy, MergingOneValueIntoAStoredArchiveAllocatesAlikeWhateverItsSize) {
#ifndef ZELTO_ARKV_ALLOC_HOOK
  GTEST_SKIP() << "counts allocations through the address sanitizer's hooks";
#else
  std::vector<std::uint64_t> counts, decoded;
  // Past the interners' capacity (192 keys), so that their tables no longer grow.
  for (int n : {300, 3000}) {
    // n top-level fields of long strings (each an allocation when decoded), then one changed.
    std::vector<MapFieldOp> fields;
    for (int i = 0; i < n; ++i) {
      fields.push_back(set_register("field_" + std::to_string(1000 + i), Value(std::string(40, 'v') + std::to_string(i))));
    }
    Replica ours(1);
    ASSERT_TRUE(ours.local(5, std::move(fields)).has_value());
    Replica theirs = ours;
    ASSERT_TRUE(theirs.local(6, {set_register("field_1000", Value(std::string(40, 'w')))}).has_value());
    DocumentDiff d;
    d.version = theirs.summary;
    d.reference_version = ours.summary;
    d.diff = theirs.root.aw_diff(ours.summary);
    const crdt::document::DocTLVMarker stored{
        crdt::document::DocTLVMarker::Kind::Arkv,
        tlv::TLV(tlv::SemanticTag::ZeltoCRDT6Arkv, {tlv::TypeTag::ARKV}, tlv::Value(archived(document_of(ours))))};

    auto diff = crdt::document::DocumentDiff::from_v5(CRDTVersion::V6, d);
    (void)diff.versioned().inner();
    std::expected<std::optional<Bytes>, Error> merged = std::nullopt;
    counts.push_back(allocations_of([&] { merged = crdt::document::merge_into_archive(stored, diff); }));
    ASSERT_TRUE(merged.has_value() && merged->has_value()) << n << " fields";
    decoded.push_back(allocations_of([&] { (void)crdt::document::DocTLVCodec::deserialize(stored); }));
    Document want = document_of(ours);
    ASSERT_TRUE(want.apply_diff(d).has_value());
    EXPECT_EQ(**merged, archived(want)) << n << " fields";
  }
  // For 3000 fields hardly more than for 300 (a few buffers grow by doubling), where decoding the
  // stored document makes one allocation a field.
  EXPECT_LE(counts[1], counts[0] + 10);
  EXPECT_GT(decoded[1], decoded[0] + 2000);
#endif
}

}  // namespace
}  // namespace zelto::crdt::archived_document_test
