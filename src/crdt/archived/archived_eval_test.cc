// Reads of archived values in place against the same reads of the converted values.
#include "crdt/archived/archived_eval.h"

#include <gtest/gtest.h>

#include "crdt/archived/archived_document.h"
#include "crdt/archived/archived_test_util.h"
#include "crdt/crdt_test_util.h"
#include "crdt/read/doc_read.h"
#include "crdt/read/eval_field.h"
#include "crdt/read/materialise.h"
#include "crdt/read/select.h"
#include "logging/test_sink.h"

namespace zelto::crdt::archived_eval_test {
namespace {

using testing::Replica;
using types::Value;

struct Archived {
  std::vector<std::uint8_t> bytes;
  v5::document::ArchivedDocument doc{nullptr};
};

Archived archive_of(const v5::document::Document& d) {
  Archived a;
  auto b = v5::document::archive_document(d);
  EXPECT_TRUE(b.has_value());
  if (!b) return a;
  a.bytes = std::move(*b);
  auto doc = v5::document::ArchivedDocument::open(a.bytes);
  EXPECT_TRUE(doc.has_value());
  if (doc) a.doc = *doc;
  return a;
}

class Collect final : public AttachmentVisitor {
 public:
  void visit(std::span<const std::uint8_t> id, std::uint64_t len) override {
    seen.emplace_back(std::vector<std::uint8_t>(id.begin(), id.end()), len);
  }
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> seen;
};

TEST(ArchivedEvalTest, VisitsAttachmentsDepthFirst) {
  Replica r(1);
  auto h1 = testing::arkv::handle(10, false);
  auto h2 = testing::arkv::handle(20, true);
  h2.id.back() = 0x01;
  ASSERT_TRUE(r.local(5, {set_attachment("a", h1), update_map("m", {set_attachment("x", h2), increment("c", 1.0)}),
                          set_register("r", Value(1))})
                  .has_value());
  const auto a = archive_of(testing::arkv::document_of(r));
  Collect c;
  visit_attachments(a.doc.root().value(), c);
  ASSERT_EQ(c.seen.size(), 2u);
  EXPECT_EQ(c.seen[0], std::make_pair(h1.id, std::uint64_t{10}));
  EXPECT_EQ(c.seen[1], std::make_pair(h2.id, std::uint64_t{20}));
}

// Concurrent variants with equal entry dots: the current rule takes the higher type code, the
// legacy rule the variant that holds the dot, else the lower code.
TEST(ArchivedEvalTest, VariantRulesMatchTheDecodedMap) {
  Replica a(1), b(2);
  ASSERT_TRUE(a.local(7, {set_register("k", Value("r")), increment("k", 1.0), set_register("only", Value(1))})
                  .has_value());
  ASSERT_TRUE(b.local(9, {update_map("later", {}), set_register("later", Value(2))}).has_value());
  ASSERT_TRUE(testing::sync(b, a).has_value());
  const auto d = testing::arkv::document_of(a);
  const auto arch = archive_of(d);
  const AWRWMap& m = *d.root.value_ptr()->if_map();
  const ArchivedAWRWMap am = *arch.doc.root().value().if_map();
  for (const char* key : {"k", "only", "later", "absent"}) {
    SCOPED_TRACE(key);
    const EmbeddedCrdt* cur = get_most_recent_variant(m, key);
    const EmbeddedCrdt* legacy = get_legacy_latest_variant(m, key);
    auto acur = am.get_most_recent_variant(key);
    auto alegacy = archived_get_legacy_latest_variant(am, key);
    ASSERT_EQ(cur != nullptr, acur.has_value());
    ASSERT_EQ(legacy != nullptr, alegacy.has_value());
    if (cur) {
      EXPECT_EQ(acur->kind(), cur->kind());
      EXPECT_EQ(alegacy->kind(), legacy->kind());
    }
  }
  EXPECT_EQ(am.get_most_recent_variant("k")->kind(), EmbeddedKind::Counter);
}

TEST(ArchivedEvalTest, ViewsMatchTheConvertedValues) {
  const auto d = testing::arkv::rich_document();
  const auto arch = archive_of(d);
  const AWRWMap& m = *d.root.value_ptr()->if_map();
  const ArchivedAWRWMap am = *arch.doc.root().value().if_map();
  for (std::uint32_t i = 0; i < am.size(); ++i) {
    SCOPED_TRACE(std::string(am.key(i)));
    const auto e = am.entry(i);
    const EmbeddedCrdt* v = m.values[i].second.value_ptr();
    ASSERT_EQ(e.has_value(), v != nullptr);
    if (!v) continue;
    auto u = untyped_value(e.value());
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(*u, untyped_value(*v));
    EXPECT_EQ(partial_cmp_as_value(e.value(), e.value()), partial_cmp_as_value(*v, *v));
    auto z = to_zql_result_value(e.value(), {}, zql_shared::OnUnknownType::LatestVariant);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(*z, to_zql_result_value(*v, {}, zql_shared::OnUnknownType::LatestVariant));
  }
  zql_shared::CrdtTypeDef defs;
  defs.emplace("stock", zql_shared::DeclaredCrdtType::st_counter());
  defs.emplace("profile_settings", zql_shared::DeclaredCrdtType::map({}));
  for (auto rule : {zql_shared::OnUnknownType::LatestVariant, zql_shared::OnUnknownType::Register}) {
    auto z = to_zql_result_value(am, zql_shared::CrdtMapRef(defs), rule);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(*z, to_zql_result_value(m, zql_shared::CrdtMapRef(defs), rule));
  }
}

// An attachment whose stored id does not parse is left out of an archived result as of a
// decoded one, with the same warning, which names the id but never shows it.
TEST(ArchivedEvalTest, AttachmentWithoutValidIdIsLeftOutWithARedactedWarning) {
  Replica r(1);
  auto bad = testing::arkv::handle(7, false);
  bad.id = {1, 2, 3};  // not an attachment id
  ASSERT_TRUE(r.local(5, {set_attachment("att", bad), set_register("ok", Value(1))}).has_value());
  const auto d = testing::arkv::document_of(r);
  const auto arch = archive_of(d);
  const ArchivedAWRWMap am = *arch.doc.root().value().if_map();
  auto sink = std::make_shared<logging::CaptureSink>();
  {
    logging::ScopedSinks scoped({sink});
    auto z = to_zql_result_value(am, {}, zql_shared::OnUnknownType::LatestVariant);
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(Value(*z), Value(Value::Object{{"ok", Value(1)}}));
  }
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message, "Attachment failed to materialize in untyped form: failed to parse Attachment ID");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "raw_attachment_id");
  EXPECT_EQ(logging::format_value(events[0].fields[0].value), "[REDACTED]");
  EXPECT_EQ(events[0].fields[1].name, "error");
}

// A pair member whose nested archive is shorter than a document root: reads report it (or answer
// as for a document without value) instead of reading before the buffer.
TEST(ArchivedEvalTest, NestedArchiveShorterThanItsRootIsAnError) {
  for (std::size_t n : {0, 1, 37}) {
    SCOPED_TRACE(n);
    auto pair = v5::document::archive_actor_pair({testing::actor(1), std::vector<std::uint8_t>(n, 0x00)});
    ASSERT_TRUE(pair.has_value());
    const auto doc = document::Document::from_stored_member(
        CRDTVersion::V6,
        document::DocTLVMarker{document::DocTLVMarker::Kind::ArkvWithActor,
                               tlv::TLV(tlv::SemanticTag::ZeltoCRDT6ArkvWithActor, {tlv::TypeTag::ARKV},
                                        tlv::Value(std::move(*pair)))},
        std::nullopt);
    const zql_shared::CrdtPath path = {{"a", std::nullopt}};
    EXPECT_FALSE(document::materialize_crdt_path(doc, path, {}, zql_shared::OnUnknownType::LatestVariant).has_value());
    EXPECT_TRUE(document::get_value_at_path(doc, path).is_missing());
    EXPECT_TRUE(document::to_zql_result_value(doc, {}, zql_shared::OnUnknownType::LatestVariant).empty());
    const zql_shared::QueryExprPair pair_expr{std::nullopt, zql_shared::QueryExpr::zql(zql_shared::ScalarExpr::field({"a"}))};
    EXPECT_FALSE(document::eval_with_overlay_to_value(doc, Value::object(), pair_expr).has_value());
  }
}

// The archived diff sends only entries with a write the peer lacks: covered entries are left
// out, a removed entry carries its type and tombstone, and a set sends its new member with the
// dots of every member as context.
TEST(ArchivedEvalTest, DiffSendsOnlyWhatThePeerLacks) {
  Replica a(1);
  ASSERT_TRUE(a.local(10, {set_register("old", Value(1)), set_op("s", SetOp::add(Value("x"))), set_register("t", Value(2))})
                  .has_value());
  ASSERT_TRUE(a.local(11, {set_op("s", SetOp::add(Value("y")))}).has_value());
  ASSERT_TRUE(a.local(12, {set_op("s", SetOp::add(Value("z")))}).has_value());
  const Summary seen = a.summary;
  ASSERT_TRUE(a.local(13, {set_op("s", SetOp::add(Value("w"))), remove("t", CrdtType::Register, false)})
                  .has_value());
  const auto arch = archive_of(testing::arkv::document_of(a));
  auto diff = aw_diff(arch.doc.root(), seen);
  ASSERT_TRUE(diff.has_value()) << diff.error();
  ASSERT_TRUE(diff->has_value());
  EXPECT_EQ(**diff, a.root.aw_diff(seen));
  const AWRWMap* m = (*diff)->value_ptr()->if_map();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->find("old", CrdtType::Register), nullptr);

  const AWRWMapEntry* s = m->find("s", CrdtType::Set);
  ASSERT_NE(s, nullptr);
  const AWSet* set = s->value_ptr()->if_set();
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->members.size(), 1u);
  EXPECT_EQ(set->members.begin()->first.value, Value("w"));
  ASSERT_TRUE(set->active_dots.has_value());
  std::size_t context = 0;
  for (const auto& [actor, counters] : *set->active_dots) context += counters.size();
  EXPECT_EQ(context, 4u);

  const AWRWMapEntry* t = m->find("t", CrdtType::Register);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->value_ptr(), nullptr);
  EXPECT_TRUE(t->tombstone.has_value());

  // Nothing is new to a peer that has seen everything.
  auto none = aw_diff(arch.doc.root(), a.summary);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// A nested map that is sent (its own dots hold one the peer lacks) but whose entries the peer has
// all seen gives an empty map diff, not nothing: the receiver still needs the map variant.
TEST(ArchivedEvalTest, NestedMapWithNothingNewGivesAnEmptyMapDiff) {
  Replica a(1);
  const Dot written(a.id, 1), touched(a.id, 5);
  AWRWMap inner;
  inner.insert_variant("x", testing::with_dots(testing::reg(Value(1), written), Dotset{written}));
  AWRWMap outer;
  outer.insert_variant("m", testing::with_dots(EmbeddedCrdt(std::move(inner)), Dotset{written, touched}));
  a.root = testing::with_dots(EmbeddedCrdt(std::move(outer)), Dotset{written, touched});
  a.summary.raise(a.id, 5);
  Summary seen;
  seen.raise(a.id, 4);

  const auto arch = archive_of(testing::arkv::document_of(a));
  auto diff = aw_diff(arch.doc.root(), seen);
  ASSERT_TRUE(diff.has_value()) << diff.error();
  ASSERT_TRUE(diff->has_value());
  EXPECT_EQ(**diff, a.root.aw_diff(seen));
  const AWRWMapEntry* m = (*diff)->value_ptr()->if_map()->find("m", CrdtType::Map);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->dots, (Dotset{written, touched}));
  ASSERT_NE(m->value_ptr(), nullptr);
  ASSERT_NE(m->value_ptr()->if_map(), nullptr);
  EXPECT_TRUE(m->value_ptr()->if_map()->empty());
}

}  // namespace
}  // namespace zelto::crdt::archived_eval_test
