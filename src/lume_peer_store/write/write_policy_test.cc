/*
 * Pins the write rules case by case against the policy functions, mostly as tables whose rows are
 * one case each. Small helpers build documents with a chosen author and turn a copy into a
 * tombstone, so every version compared in a test descends from a document made in that test. Tests
 * that judge logging install a capture sink before the call under test and then search what it
 * recorded. The size tests also need a store instance, because one form of the check reads its
 * limits from the parameter store.
 */
#include "lume_peer_store/write/write_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "types/value/value.h"
#include "crdt/crdt_test_util.h"

namespace zelto::lume_peer_store::collection::write_policy_test {
namespace {

using store::event::ModificationEvent;
using types::DocumentId;
using types::Value;
using Kind = ModificationEvent::Kind;

using ::zelto::crdt::testing::json;

// The default epoch makes two plain calls with one site give equal actors, which the counter
// comparisons below rely on.
crdt::ActorId actor(std::uint64_t site, std::uint64_t epoch = 1) {
  return crdt::ActorId::from_siteid64_epoch64(site, epoch);
}

// Documents made without an author all come from site 7, epoch 1, so later edits raise that
// actor's counter.
Document doc(std::string_view id, std::string_view value, crdt::ActorId by = actor(7)) {
  auto d = Document::new_with(DocumentId::from_trusted_str(id), by, json(value));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// Takes its document by value: the caller's live version stays live and can still serve as the
// previous version in a row.
Document tombstone_of(Document d) {
  EXPECT_TRUE(d.as_crdt_mut().delete_document().has_value());
  return d;
}

// 4 is the first number past the defined ones, and 0xFFFFFFFF is what a C caller's -1 becomes as
// an unsigned 32-bit value. Neither may fall through to a strategy.
TEST(WriteStrategy, NumbersFromTheCInterface) {
  EXPECT_EQ(write_strategy_from_u32(0), WriteStrategy::UpdateAll);
  EXPECT_EQ(write_strategy_from_u32(1), WriteStrategy::InsertIfAbsent);
  EXPECT_EQ(write_strategy_from_u32(2), WriteStrategy::InsertInitialIfAbsent);
  EXPECT_EQ(write_strategy_from_u32(3), WriteStrategy::UpdateDifferent);
  EXPECT_EQ(write_strategy_from_u32(4), std::nullopt);
  EXPECT_EQ(write_strategy_from_u32(0xFFFFFFFFu), std::nullopt);
}

TEST(WriteStrategy, UpsertActionTable) {
  using S = StoredState;
  using A = UpsertAction;
  // The three actions are in the order of the stored states: nothing stored, a tombstone, a live
  // document.
  struct Row {
    WriteStrategy strategy;
    A none, tombstone, live;
  };
  // The two insert strategies differ from UpdateAll only over a live document, which they leave
  // alone. A tombstone does not block them, but must be merged in. UpdateDifferent never asks for
  // a merge.
  const Row rows[] = {
      {WriteStrategy::UpdateAll, A::Write, A::MergeThenWrite, A::MergeThenWrite},
      {WriteStrategy::InsertIfAbsent, A::Write, A::MergeThenWrite, A::Skip},
      {WriteStrategy::InsertInitialIfAbsent, A::Write, A::MergeThenWrite, A::Skip},
      {WriteStrategy::UpdateDifferent, A::Write, A::Write, A::Write},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.strategy));
    EXPECT_EQ(upsert_action(r.strategy, S::None), r.none);
    EXPECT_EQ(upsert_action(r.strategy, S::Tombstone), r.tombstone);
    EXPECT_EQ(upsert_action(r.strategy, S::Live), r.live);
  }
}

TEST(ModificationEvent, EventTable) {
  auto name = std::make_shared<const std::string>("cars");
  const Document live_a = doc("a", R"({"x":1})");
  Document live_b = live_a;
  // Changing a copy raises a counter beyond live_a's, so the pair counts as changed. The copy
  // alone would be equal.
  ASSERT_TRUE(live_b.update_at("x", Value(2)).has_value());
  const Document tomb_a = tombstone_of(live_a);
  Document tomb_b = tomb_a;
  // Both are tombstones, so only their summaries can tell them apart. Merging the deleted form of
  // live_b brings in the edit of x that tomb_a has never seen.
  ASSERT_TRUE(tomb_b.merge(tombstone_of(live_b)).has_value());

  struct Row {
    const char* name;
    const Document* previous;
    const Document* next;
    // Empty where the write must succeed without making an event.
    std::optional<Kind> kind;
  };
  const Row rows[] = {
      {"none -> live", nullptr, &live_a, Kind::Insert},
      {"none -> tombstone", nullptr, &tomb_a, std::nullopt},
      {"tombstone -> live", &tomb_a, &live_b, Kind::Insert},
      {"live -> tombstone", &live_a, &tomb_a, Kind::Remove},
      {"live -> changed live", &live_a, &live_b, Kind::Update},
      {"live -> equal live", &live_a, &live_a, std::nullopt},
      {"tombstone -> changed tombstone", &tomb_a, &tomb_b, Kind::Update},
      {"tombstone -> equal tombstone", &tomb_a, &tomb_a, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto event = modification_event(*r.next, r.previous, name, 42);
    ASSERT_TRUE(event.has_value());
    // The outer result tells failure from success and the inner optional tells whether there is an
    // event. Both are checked before the double dereference below.
    ASSERT_EQ(event->has_value(), r.kind.has_value());
    if (!r.kind) continue;
    const ModificationEvent& e = **event;
    EXPECT_EQ(e.kind, *r.kind);
    EXPECT_EQ(e.txn_id, 42u);
    // Compares addresses, not text: the event must share the caller's name string and not make its
    // own.
    EXPECT_EQ(e.collection.get(), name.get());
    EXPECT_EQ(e.id, r.next->id());
    // A removal carries the id only.
    EXPECT_EQ(e.document != nullptr, *r.kind != Kind::Remove);
    if (e.document) { EXPECT_TRUE(e.document->crdt() == r.next->crdt()); }
  }
}

// Having no event is a normal outcome, so the only trace of it is a debug line. Its text must hide
// the document id and carry no fields.
TEST(ModificationEvent, EqualVersionsLogWhyThereIsNoEvent) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks scoped({sink});
  const Document a = doc("a", R"({"x":1})");
  // Passing the same document as both versions is the simplest equal live pair.
  auto event = modification_event(a, &a, std::make_shared<const std::string>("c"), 1);
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(event->has_value());
  bool logged = false;
  for (const auto& e : sink->events()) {
    logged |= e.level == logging::Level::Debug &&
              e.message ==
                  "Document and previous document being compared for document ID [REDACTED] are equal so there is "
                  "not any modification event" &&
              e.fields.empty();
  }
  EXPECT_TRUE(logged);
}

// Units step by 1000, not 1024: 262144 / 1000 is 262.144, printed as 262.1 KB.
TEST(HumanByteSize, DecimalUnitsWithOneDecimal) {
  EXPECT_EQ(human_byte_size(0), "0 B");
  EXPECT_EQ(human_byte_size(999), "999 B");
  EXPECT_EQ(human_byte_size(1000), "1.0 KB");
  EXPECT_EQ(human_byte_size(262144), "262.1 KB");
  EXPECT_EQ(human_byte_size(5242880), "5.2 MB");
  // 999.999 KB would round to 1000.0 KB at one decimal, so the value has to move up to the next
  // unit.
  EXPECT_EQ(human_byte_size(999999), "1.0 MB");
  EXPECT_EQ(human_byte_size(3'000'000'000ull), "3.0 GB");
}

class SizeLimits : public ::testing::Test {
 protected:
  backend_sqlite3::testing::Instance inst_;
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Trace);

  // Counts over the sink's whole life, so a test compares running totals and not the warnings of
  // its last call.
  int warnings() const {
    int n = 0;
    for (const auto& e : sink_->events()) n += e.level == logging::Level::Warn && e.target == kCollectionTarget;
    return n;
  }
};

TEST_F(SizeLimits, SoftAndHardBoundaries) {
  logging::ScopedSinks scoped({sink_});
  inst_.set<std::uint64_t>(kSoftLimitParam, 100);
  inst_.set<std::uint64_t>(kHardLimitParam, 200);
  const DocumentId id = DocumentId::from_trusted_str("big");

  // Both limits are inclusive: 100 passes silently and 101 warns, 200 is still stored with a
  // warning and 201 is refused.
  EXPECT_TRUE(check_size_limits(id, 100, inst_.params()).has_value());
  EXPECT_EQ(warnings(), 0);
  EXPECT_TRUE(check_size_limits(id, 101, inst_.params()).has_value());
  EXPECT_EQ(warnings(), 1);
  EXPECT_TRUE(check_size_limits(id, 200, inst_.params()).has_value());
  EXPECT_EQ(warnings(), 2);
  auto refused = check_size_limits(id, 201, inst_.params());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), store::error::Error::Kind::DocumentSizeLimitError);
  // The error returned to the caller names the real id and exact byte counts, unlike the logged
  // warning, which redacts the id and rounds the sizes.
  EXPECT_EQ(refused.error().message(),
            "Document `_id = " + id.to_string() + "` size is 201 bytes and exceeds limit of 200 bytes");
  // A refused document gives the error in place of a warning, so the total stays at 2.
  EXPECT_EQ(warnings(), 2);
}

TEST_F(SizeLimits, WarningTextUsesHumanSizes) {
  logging::ScopedSinks scoped({sink_});
  const DocumentId id = DocumentId::from_trusted_str("big");
  // No limits are set here, so the instance's defaults apply. 262145 bytes rounds to 262.1 KB, the
  // same text as the limit it exceeds.
  ASSERT_TRUE(check_size_limits(id, 262145, inst_.params()).has_value());
  // The sink hears the whole process: the instance's own background lines (a slow sync, say) may
  // come after the warning, so only the collection's warnings are looked at.
  std::vector<std::string> warned;
  for (const auto& e : sink_->events()) {
    if (e.level == logging::Level::Warn && e.target == kCollectionTarget) warned.push_back(e.message);
  }
  EXPECT_THAT(warned, ::testing::ElementsAre("Document `_id = [REDACTED]` size is 262.1 KB exceeds recommended limit "
                                             "of 262.1 KB bytes and might have reduced performance"));
}

TEST_F(SizeLimits, SoftAboveHardStoresBetweenThemSilently) {
  logging::ScopedSinks scoped({sink_});
  inst_.set<std::uint64_t>(kSoftLimitParam, 500);
  inst_.set<std::uint64_t>(kHardLimitParam, 200);
  // 300 is over the hard limit of 200 but under the soft limit of 500, so the hard limit is never
  // looked at. At 501 both are exceeded and the write is refused.
  EXPECT_TRUE(check_size_limits(DocumentId::from_trusted_str("x"), 300, inst_.params()).has_value());
  EXPECT_EQ(warnings(), 0);
  EXPECT_FALSE(check_size_limits(DocumentId::from_trusted_str("x"), 501, inst_.params()).has_value());
}

TEST(AuthoredDocument, DotToTraceOnlyWhenTheAuthorsCounterRose) {
  const crdt::ActorId me = actor(7);
  Document before = doc("a", R"({"x":1})", me);
  Document after = before;
  ASSERT_TRUE(after.update_at("x", Value(2)).has_value());
  // Read from the changed document: the dot must carry the counter after the write, not the one
  // before it.
  const auto counter = after.crdt().summary()->get(me);
  ASSERT_TRUE(counter.has_value());

  AuthoredDocument authored{after, me};
  auto dot = authored.dot_to_trace(&before);
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(*dot, crdt::Dot(me, *counter));
  // With no previous version there is nothing to compare with, so any counter the author has
  // counts as raised.
  EXPECT_EQ(authored.dot_to_trace(nullptr), dot);
  // Rewriting an unchanged document raises nothing.
  EXPECT_EQ((AuthoredDocument{before, me}.dot_to_trace(&before)), std::nullopt);
  // No author, or an author the document does not know, gives no dot.
  EXPECT_EQ((AuthoredDocument{after, std::nullopt}.dot_to_trace(nullptr)), std::nullopt);
  // Site 99 never wrote to this document, so its summary holds no counter to make a dot from.
  EXPECT_EQ((AuthoredDocument{after, actor(99)}.dot_to_trace(nullptr)), std::nullopt);
}

TEST(AuthoredDocument, DefaultDataAuthorIsTheLeastActorOfTheSummary) {
  auto crdt = crdt::document::Document::new_with_default_data(actor(7), json(R"({"a":1})"));
  ASSERT_TRUE(crdt.has_value());
  auto summary = crdt->summary();
  ASSERT_TRUE(summary.has_value() && !summary->empty());
  // A summary iterates in actor order, so its first entry is the least actor. The emptiness check
  // above is what makes reading it valid.
  const crdt::ActorId least = summary->begin()->first;
  auto authored = AuthoredDocument::from_default_data(DocumentId::from_trusted_str("a"), *crdt);
  EXPECT_EQ(authored.author, least);
}

TEST(ActorStamp, ForeignSitesTakeTheLocalActorOwnSiteKeepsItsEpoch) {
  // The local actor is site 7 at epoch 5. The foreign row has the same epoch and the older row the
  // same site, which shows that the site alone decides.
  const crdt::ActorId local = actor(7, 5);
  struct Row {
    const char* name;
    crdt::ActorId written_by;
    crdt::ActorId expected;
  };
  const Row rows[] = {
      {"other site", actor(8, 5), local},
      {"own site, older epoch", actor(7, 1), actor(7, 1)},
      {"own site, current epoch", local, local},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Document d = doc("a", R"({"x":1})", r.written_by);
    const Document shared = d;
    // The site passed must be the local actor's own, here 7, as it is what the document's actor is
    // compared with.
    ASSERT_TRUE(stamp_local_actor(d, local, 7).has_value());
    EXPECT_EQ(*d.crdt().actor_id(), r.expected);
    // A handle sharing the state before the stamp keeps its actor.
    EXPECT_EQ(*shared.crdt().actor_id(), r.written_by);
  }
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection::write_policy_test
