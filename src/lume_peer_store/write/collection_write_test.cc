/*
 * Runs the free write functions over a TestWriteAccess, which records the events, trace requests
 * and change marks it is given and can make chosen backend calls fail. Most checks follow one
 * path: bring a document to a known state with insert_value and remove_doc, run one operation,
 * then compare its result, the stored version and the records. The fixture's access works in one
 * transaction, so later writes see earlier ones without a commit; the test that reads the rows
 * through SQL commits first. Records pile up over a test, so events of the set-up are cleared or
 * counted in.
 */
#include "lume_peer_store/write/collection_write.h"

#include <gtest/gtest.h>

#include "lume_peer_store/write/write_access_test_support.h"
#include "types/value/value.h"
#include "crdt/crdt_test_util.h"

namespace zelto::lume_peer_store::collection::collection_write_test {
namespace {

using store::event::ModificationEvent;
using testing::TestDatabase;
using testing::TestWriteAccess;
using types::DocumentId;
using types::Value;
using Kind = ModificationEvent::Kind;
using FT = testing::FaultyTransaction;

using ::zelto::crdt::testing::json;

crdt::ActorId actor(std::uint64_t site, std::uint64_t epoch = 1) {
  return crdt::ActorId::from_siteid64_epoch64(site, epoch);
}

// The plain value at a top-level path; null when absent.
Value plain(const Document& d, std::string_view path) {
  // PathType::Any finds the value whatever type it is stored as, so one helper serves plain values
  // and counters.
  auto v = d.get_with_path_type(path, store::document::PathType::Any);
  EXPECT_TRUE(v.has_value());
  // An absent path and a stored null look the same here; the tests use this null for absent.
  return v && *v ? **v : Value();
}

// A counter increment as the C interface writes it in a value.
Value counter(double by) {
  // The marker key beside "_value" makes the write rules take the object as an increment by the
  // given amount instead of storing it as a map.
  return Value(Value::Object{{std::string(Value::kTypeMarkerKey), Value(std::uint64_t{0})}, {"_value", Value(by)}});
}

class CollectionWriteTest : public ::testing::Test {
 protected:
  // Declared before the access, which is built on it: members are made in this order and destroyed
  // in reverse.
  TestDatabase db_;
  TestWriteAccess access_{db_, "cars"};

  template <class T>
  T run(runtime::Task<T> t) {
    return db_.run(std::move(t));
  }

  Value stored_value(const DocumentId& id, std::string_view path) {
    auto d = access_.stored(id);
    EXPECT_TRUE(d.has_value());
    if (!d) return Value();
    return plain(*d, path);
  }

  // ASSERT_TRUE leaves just this helper, not the test that called it, and needs a void function to
  // do so. A failed set-up is reported, but the test goes on.
  void insert_value(std::string_view id, std::string_view value, WriteStrategy s = WriteStrategy::UpdateAll) {
    auto r = run(insert_value_with_strategy(access_, DocumentId::from_trusted_str(id), json(value), s));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  void remove_doc(std::string_view id) {
    auto r = run(remove(access_, DocumentId::from_trusted_str(id)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
};

// The write-strategy table, through insert_value_with_strategy: for each strategy and stored
// state, what is stored afterwards and which event is sent.
TEST_F(CollectionWriteTest, StrategyTable) {
  // The state of the id before the write: no row, a row whose document was removed, or a document
  // {"a":1}.
  enum class Before { None, Tombstone, Live };
  struct Row {
    WriteStrategy strategy;
    Before before;
    std::optional<Kind> event;
    // The stored "b" afterwards (null: absent), "a" as the stored document had it.
    Value a, b;
    bool tombstone_after;
  };
  // Equal to what plain() gives for a missing path.
  const Value absent;
  // The stored document has "a" and the write has just "b", so the two columns tell apart what
  // happened: "a" shows whether the old content lives on, "b" whether the write landed. For
  // example, UpdateAll over a live document gives 1 and 2 with an Update, while InsertIfAbsent
  // gives 1 and absent without an event.
  const Row rows[] = {
      {WriteStrategy::UpdateAll, Before::None, Kind::Insert, absent, Value(2), false},
      {WriteStrategy::UpdateAll, Before::Tombstone, Kind::Insert, absent, Value(2), false},
      {WriteStrategy::UpdateAll, Before::Live, Kind::Update, Value(1), Value(2), false},
      {WriteStrategy::InsertIfAbsent, Before::None, Kind::Insert, absent, Value(2), false},
      {WriteStrategy::InsertIfAbsent, Before::Tombstone, Kind::Insert, absent, Value(2), false},
      {WriteStrategy::InsertIfAbsent, Before::Live, std::nullopt, Value(1), absent, false},
      {WriteStrategy::InsertInitialIfAbsent, Before::None, Kind::Insert, absent, Value(2), false},
      // Initial data is older than any real change, the removal included: merged with the
      // tombstone, its content stays removed and the document stays deleted (a changed
      // tombstone, as when a removal meets another).
      {WriteStrategy::InsertInitialIfAbsent, Before::Tombstone, Kind::Update, absent, absent, true},
      {WriteStrategy::InsertInitialIfAbsent, Before::Live, std::nullopt, Value(1), absent, false},
      {WriteStrategy::UpdateDifferent, Before::None, Kind::Insert, absent, Value(2), false},
      {WriteStrategy::UpdateDifferent, Before::Tombstone, Kind::Insert, absent, Value(2), false},
      {WriteStrategy::UpdateDifferent, Before::Live, Kind::Update, Value(1), Value(2), false},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "strategy " << static_cast<int>(r.strategy) << " before "
                                      << static_cast<int>(r.before));
    // A new id for each row, so that no row starts from what another one left.
    const std::string id_text = "doc" + std::to_string(n++);
    const DocumentId id = DocumentId::from_trusted_str(id_text);
    if (r.before != Before::None) insert_value(id_text, R"({"a":1})");
    // The tombstone comes from a real insert and removal, so it has a history for the next write
    // to meet.
    if (r.before == Before::Tombstone) remove_doc(id_text);
    // Drops the events of the set-up; what is counted below comes from the write under test.
    access_.events.clear();

    auto written = run(insert_value_with_strategy(access_, id, json(R"({"b":2})"), r.strategy));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    // The id is returned for a skipped write too, so a caller cannot tell from it whether anything
    // was stored.
    EXPECT_EQ(*written, id);

    // An ASSERT, because events[0] below would be out of range if the count were wrong.
    ASSERT_EQ(access_.events.size(), r.event ? 1u : 0u);
    if (r.event) {
      EXPECT_EQ(access_.events[0].kind, *r.event);
    }
    auto stored = access_.stored(id);
    // A version is expected in each row of the table, the one that ends as a tombstone included.
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored->is_tombstone(), r.tombstone_after);
    EXPECT_EQ(plain(*stored, "a"), r.a);
    EXPECT_EQ(plain(*stored, "b"), r.b);
  }
}

TEST_F(CollectionWriteTest, InitialDocumentsFromTwoPeersShareTheirInitialActor) {
  TestDatabase elsewhere;
  // Another site in another database, so the local actors of the two accesses cannot explain an
  // equal author.
  TestWriteAccess other(elsewhere, "cars", /*site_id=*/99);
  const DocumentId id = DocumentId::from_trusted_str("settings");
  const Value value = json(R"({"theme":"dark"})");
  auto here = run(new_doc_from_value(access_, id, value, WriteStrategy::InsertInitialIfAbsent));
  auto there = run(new_doc_from_value(other, id, value, WriteStrategy::InsertInitialIfAbsent));
  ASSERT_TRUE(here.has_value() && there.has_value());
  EXPECT_TRUE(here->author.has_value());
  EXPECT_EQ(here->author, there->author);
  // The author is not the local actor: initial data gets one that does not depend on the peer.
  EXPECT_NE(*here->author, access_.local_actor());
  // Two peers that make the same initial document without contact hold the same CRDT state, so
  // there is nothing to reconcile when they meet.
  EXPECT_TRUE(here->document.crdt() == there->document.crdt());
  other.commit();
}

// Counter increments are never filtered out as "unchanged": each write adds to the sum.
TEST_F(CollectionWriteTest, UpdateDifferentAlwaysAppliesCounterIncrements) {
  const DocumentId id = DocumentId::from_trusted_str("c");
  const Value write = Value(Value::Object{{"n", counter(2)}, {"s", Value("same")}});
  // The same value is written three times. "n" goes from 2 to 4 to 6, although the written
  // increment is equal each time, while "s" stays as it was.
  for (int i = 0; i < 3; ++i) {
    auto r = run(insert_value_with_strategy(access_, id, write, WriteStrategy::UpdateDifferent));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  EXPECT_EQ(stored_value(id, "n"), Value(6.0));
  EXPECT_EQ(stored_value(id, "s"), Value("same"));
  // Each of the three writes changed the counter, so each sent an event: first the insert, then
  // two updates.
  ASSERT_EQ(access_.events.size(), 3u);
  EXPECT_EQ(access_.events[0].kind, Kind::Insert);
  EXPECT_EQ(access_.events[2].kind, Kind::Update);
}

TEST_F(CollectionWriteTest, UpdateDifferentWithEqualPlainValuesRewritesWithoutEvent) {
  const DocumentId id = DocumentId::from_trusted_str("p");
  insert_value("p", R"({"a":1,"b":"x"})");
  access_.events.clear();
  // The counterpart of the counter case: plain values equal to the stored ones make no difference,
  // so the call succeeds and sends nothing.
  auto r = run(insert_value_with_strategy(access_, id, json(R"({"a":1,"b":"x"})"), WriteStrategy::UpdateDifferent));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(access_.events.empty());
}

TEST_F(CollectionWriteTest, RowsAsTheSqliteToolSeesThem) {
  insert_value("a", R"({"x":1})");
  insert_value("b", R"({"x":2})");
  remove_doc("b");
  // Taken before the commit ends the transaction. Both rows are written in it, so both are
  // expected to have this id in s.
  const std::uint64_t txn = access_.transaction_id();
  access_.commit();

  const std::string table = testing::table_name_of("cars");
  // The name is a prefix and the bytes of the collection's name in hex: c, a, r, s give 63, 61,
  // 72, 73.
  EXPECT_EQ(table, "coll_63617273");
  const std::string a_hex = test_support::hex(DocumentId::from_trusted_str("a").bytes());
  const std::string b_hex = test_support::hex(DocumentId::from_trusted_str("b").bytes());
  std::string expected;
  for (auto [hex, tomb] : {std::pair{a_hex, 0}, std::pair{b_hex, 1}}) {
    // SQLite's hex() gives capital letters, so the expected text is raised to match. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expected += hex + "|" + std::to_string(tomb) + "|" + std::to_string(txn) + "\n";
  }
  // The tool's output has no line break after the last row, unlike the text built above.
  expected.pop_back();
  EXPECT_EQ(db_.sql("SELECT hex(k), tombstone, s FROM " + table + " ORDER BY k;"), expected);
}

TEST_F(CollectionWriteTest, SizeLimitRefusesBeforeTheRowIsPut) {
  // The text alone has 39 bytes, which is over the hard limit of 20, so the write must fail.
  db_.instance().set<std::uint64_t>(kSoftLimitParam, 10);
  db_.instance().set<std::uint64_t>(kHardLimitParam, 20);
  auto r = run(insert_value_with_strategy(access_, DocumentId::from_trusted_str("big"),
                                          json(R"({"text":"a long enough text to pass twenty bytes"})"),
                                          WriteStrategy::UpdateAll));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::DocumentSizeLimitError);
  // Not even the table has been made, so the size is checked before anything of the collection is
  // touched in the backend.
  EXPECT_FALSE(access_.table_exists());
  EXPECT_TRUE(access_.events.empty());
  // The mark stays: the caller rolls the transaction back.
  EXPECT_EQ(access_.changed_marks, 1);
}

TEST_F(CollectionWriteTest, ArchivedFormatMarkerOnEveryWriteOnlyWhenEnabled) {
  auto marker = [&]() {
    // The coroutine captures by reference from a closure that is a temporary. This holds because
    // run() drives the task to its end within the same statement.
    return run([&]() -> runtime::Task<std::optional<store_backend::Bytes>> {
      auto table = co_await access_.backend().open_metadata_table();
      EXPECT_TRUE(table.has_value());
      store_backend::Metadata md(*table);
      auto v = co_await md.get_raw(access_.backend(), testing::path_of(kArkvMarkerKey));
      EXPECT_TRUE(v.has_value());
      co_return v ? *v : std::nullopt;
    }());
  };
  insert_value("a", R"({"x":1})");
  // With the format off a write leaves no marker, and the missing key reads as nullopt, not as an
  // error.
  EXPECT_EQ(marker(), std::nullopt);
  // Set while the access is in use; the very next write has to follow it.
  db_.instance().set<bool>(kArkvParam, true);
  insert_value("b", R"({"x":1})");
  EXPECT_EQ(marker(), store_backend::Bytes{0xF5});
  // Another write with the format on must leave the marker in place with the same value.
  insert_value("c", R"({"x":1})");
  EXPECT_EQ(marker(), store_backend::Bytes{0xF5});
}

// Index upkeep is part of the write: a posting that cannot be stored fails the write, and the
// write sends no event.
TEST_F(CollectionWriteTest, FailedIndexUpkeepFailsTheWriteAndSendsNoEvent) {
  // One index on "x".
  run([&]() -> runtime::Task<void> {
    // The definition is put straight into the metadata ahead of the first write, so that write
    // already finds an index to keep up.
    auto table = co_await access_.backend().open_metadata_table();
    store_backend::Metadata md(*table);
    const auto def = testing::index_on("x");
    auto put = co_await md.put_raw(access_.backend(),
                                   testing::path_of(kZqlIndexFolder, "cars", "by_x"),
                                   def);
    EXPECT_TRUE(put.has_value());
  }());

  insert_value("a", R"({"x":1})");
  // One index and one new document with "x" make one posting.
  ASSERT_EQ(access_.faulty().calls.size(), 1u);
  EXPECT_EQ(access_.faulty().calls[0].kind, FT::PostingCall::Kind::Upsert);
  EXPECT_EQ(access_.events.size(), 1u);

  // Changing x from 1 to 2 needs a new posting, so this switch hits the next write.
  access_.faulty().fail_upserts = true;
  auto r = run(insert_value_with_strategy(access_, DocumentId::from_trusted_str("a"), json(R"({"x":2})"),
                                          WriteStrategy::UpdateAll));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::DatabaseError);
  // rfind with position 0 can match at the start alone, so this checks the prefix of the message.
  EXPECT_EQ(r.error().message().rfind("Database error: ", 0), 0u) << r.error().message();
  // Still the one event of the first insert; the list was not cleared.
  EXPECT_EQ(access_.events.size(), 1u);

  // Upserts work again, so the failure of the removal can come just from deleting the posting.
  access_.faulty().fail_upserts = false;
  access_.faulty().fail_deletes = true;
  auto removed = run(remove(access_, DocumentId::from_trusted_str("a")));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(access_.events.size(), 1u);
}

TEST_F(CollectionWriteTest, UnreadableIndexDefinitionsFailTheWrite) {
  // Without the definitions the write cannot know which indexes to keep up, so it has to fail
  // instead of storing a row that the indexes miss.
  access_.faulty().fail_metadata_reads = true;
  auto r = run(insert_value_with_strategy(access_, DocumentId::from_trusted_str("a"), json(R"({"x":1})"),
                                          WriteStrategy::UpdateAll));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(access_.events.empty());
}

TEST_F(CollectionWriteTest, ForeignActorIsStampedWithTheLocalOne) {
  // Made by an actor of site 555, as a document from elsewhere would be.
  auto foreign = Document::new_with(DocumentId::from_trusted_str("f"), actor(555), json(R"({"x":1})"));
  ASSERT_TRUE(foreign.has_value());
  auto r = run(insert(access_, *foreign));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto stored = access_.stored(DocumentId::from_trusted_str("f"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored->crdt().actor_id(), access_.local_actor());
  ASSERT_EQ(access_.events.size(), 1u);
  // The event has the stamped document too, so a receiver sees the same author as a reader of the
  // store.
  EXPECT_EQ(*access_.events[0].document->crdt().actor_id(), access_.local_actor());
}

TEST_F(CollectionWriteTest, InsertMergesAStoredTombstone) {
  insert_value("t", R"({"x":1})");
  remove_doc("t");
  // Read now, since the insert below replaces the tombstone and its summary is needed for the
  // comparison.
  auto tomb = access_.stored(DocumentId::from_trusted_str("t"));
  ASSERT_TRUE(tomb.has_value());
  access_.events.clear();

  // Built from nothing, so it knows nothing of the removal; the insert has to bring in that
  // history itself.
  auto fresh = Document::new_with(DocumentId::from_trusted_str("t"), access_.local_actor(), json(R"({"y":2})"));
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(run(insert(access_, *fresh)).has_value());
  auto stored = access_.stored(DocumentId::from_trusted_str("t"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(*stored->is_tombstone());
  // The stored state descends from the tombstone: the removal's history is kept.
  EXPECT_TRUE(stored->crdt().summary()->descends(*tomb->crdt().summary()));
  ASSERT_EQ(access_.events.size(), 1u);
  // A tombstone counts as no document: the event is an insert although the id already had a row.
  EXPECT_EQ(access_.events[0].kind, Kind::Insert);
}

TEST_F(CollectionWriteTest, TraceRequestsOnlyWhenTheAuthorsCounterRises) {
  // Sets the access's answer on whether tracing is allowed, so what is recorded below depends on
  // the writes alone.
  access_.allow_traces = true;
  insert_value("a", R"({"x":1})");
  ASSERT_EQ(access_.traces.size(), 1u);
  EXPECT_EQ(access_.traces[0].id, DocumentId::from_trusted_str("a"));
  EXPECT_EQ(access_.traces[0].dot.actor, access_.local_actor());

  // An unchanged rewrite raises nothing.
  auto same = access_.stored(DocumentId::from_trusted_str("a"));
  // Writes the stored version back as it is, so the author's counter stays where it was.
  ASSERT_TRUE(run(update(access_, *same)).has_value());
  EXPECT_EQ(access_.traces.size(), 1u);

  // A skipped write traces nothing either.
  insert_value("a", R"({"x":5})", WriteStrategy::InsertIfAbsent);
  EXPECT_EQ(access_.traces.size(), 1u);

  // The last write is a real change, 1 to 9, and would be traced; the refusal alone keeps the
  // count at one.
  access_.allow_traces = false;
  insert_value("a", R"({"x":9})");
  EXPECT_EQ(access_.traces.size(), 1u);
}

TEST_F(CollectionWriteTest, NewDocFromMutationsInitialAndLocal) {
  zql_shared::MapMutators mutators;
  mutators.emplace("x", zql_shared::Mutator{zql_shared::mutators::SetValue{Value(1)}});
  // Takes no access: the document is built from the mutators and not stored. With false the given
  // actor stays the author.
  auto local = new_doc_from_mutations(actor(7), DocumentId::from_trusted_str("m"), mutators, false,
                                      crdt::CRDTVersion::V6);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->author, actor(7));
  EXPECT_EQ(plain(local->document, "x"), Value(1));
  auto initial = new_doc_from_mutations(actor(7), DocumentId::from_trusted_str("m"), mutators, true,
                                        crdt::CRDTVersion::V6);
  ASSERT_TRUE(initial.has_value());
  EXPECT_TRUE(initial->author.has_value());
  // With true the given actor is set aside for another author, as with InsertInitialIfAbsent.
  EXPECT_NE(initial->author, actor(7));
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection::collection_write_test
