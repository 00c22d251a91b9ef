/*
 * Runs remove and remove_ids against a stored table and checks what they leave behind: the row,
 * the events, the suppression marks and the index postings. The fixture's access object works in
 * one write transaction at a time, so a test ends it with commit or rollback and calls begin
 * before touching the store again. Events and recorded posting calls pile up across steps, which
 * is why tests clear them after their setup and then count only what the removal added. Raw rows
 * are compared only after a commit.
 */
#include <gtest/gtest.h>

#include "lume_peer_store/write/collection_write.h"
#include "lume_peer_store/write/write_access_test_support.h"
#include "types/value/value.h"
#include "crdt/crdt_test_util.h"

namespace zelto::lume_peer_store::collection::removal_test {
namespace {

using store::event::ModificationEvent;
using testing::TestDatabase;
using testing::TestWriteAccess;
using types::DocumentId;
using types::Value;
using Kind = ModificationEvent::Kind;
using FT = testing::FaultyTransaction;

using ::zelto::crdt::testing::json;

DocumentId id_of(std::string_view text) { return DocumentId::from_trusted_str(text); }

class RemovalTest : public ::testing::Test {
 protected:
  TestDatabase db_;
  // Built on db_, so it must stay declared after it.
  TestWriteAccess access_{db_, "people"};

  template <class T>
  T run(runtime::Task<T> t) {
    return db_.run(std::move(t));
  }
  void put(std::string_view id, std::string_view value) {
    // A failed ASSERT_TRUE returns from put alone; the calling test carries on without the row.
    auto r = run(insert_value_with_strategy(access_, id_of(id), json(value), WriteStrategy::UpdateAll));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Gives nullopt both when nothing was live to remove and when remove failed; only the failure
  // also marks the test as failed.
  std::optional<DocumentId> remove_ok(std::string_view id) {
    auto r = run(remove(access_, id_of(id)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::nullopt;
  }
  // Rows of the collection table as "hex(k)|tombstone|s", through the sqlite3 tool.
  std::string rows() {
    return db_.sql("SELECT lower(hex(k)), tombstone, s FROM " + testing::table_name_of("people") + " ORDER BY k;");
  }
};

TEST_F(RemovalTest, LiveDocumentBecomesATombstoneThatReplicates) {
  put("ann", R"({"age":30})");
  const auto before = access_.stored(id_of("ann"));
  ASSERT_TRUE(before.has_value());
  // The removal gets a transaction of its own, so the id stamped on the row can be told from the
  // insert's.
  access_.commit();
  access_.begin();
  access_.events.clear();

  EXPECT_EQ(remove_ok("ann"), id_of("ann"));
  ASSERT_EQ(access_.events.size(), 1u);
  EXPECT_EQ(access_.events[0].kind, Kind::Remove);
  EXPECT_EQ(access_.events[0].id, id_of("ann"));
  EXPECT_EQ(access_.events[0].document, nullptr);
  auto tomb = access_.stored(id_of("ann"));
  ASSERT_TRUE(tomb.has_value());
  EXPECT_TRUE(*tomb->is_tombstone());
  const std::uint64_t removing_txn = access_.transaction_id();
  access_.commit();

  // The row stays, flagged, stamped with the removing transaction's commit id.
  EXPECT_EQ(rows(), test_support::hex(id_of("ann").bytes()) + "|1|" + std::to_string(removing_txn));

  // Another peer still holding the live version receives the tombstone's state: the merge is a
  // tombstone there too.
  crdt::document::Document elsewhere = before->crdt();
  // remove builds the tombstone from a copy of the stored document, so its state continues the
  // version held here and the deletion survives the merge.
  ASSERT_TRUE(elsewhere.merge(tomb->crdt()).has_value());
  EXPECT_TRUE(*elsewhere.is_tombstone());
}

// With no row read, remove skips the write, so no table, event or change mark appears, yet it
// still reaches the step that clears the suppression mark.
TEST_F(RemovalTest, AbsentIdGivesNoneCreatesNothingAndClearsItsMark) {
  access_.set_suppressed(id_of("ghost"));
  EXPECT_EQ(remove_ok("ghost"), std::nullopt);
  EXPECT_FALSE(access_.table_exists());
  EXPECT_FALSE(access_.is_suppressed(id_of("ghost")));
  EXPECT_TRUE(access_.events.empty());
  EXPECT_EQ(access_.changed_marks, 0);
}

// A stored tombstone is not live, so the second remove writes nothing. A rewrite would show up as
// a new transaction id in the row.
TEST_F(RemovalTest, RemovingATombstoneAgainChangesNothing) {
  put("bob", R"({"age":40})");
  ASSERT_EQ(remove_ok("bob"), id_of("bob"));
  const std::uint64_t first_txn = access_.transaction_id();
  access_.commit();
  const std::string after_first = rows();

  access_.begin();
  access_.events.clear();
  EXPECT_EQ(remove_ok("bob"), std::nullopt);
  EXPECT_TRUE(access_.events.empty());
  access_.commit();
  EXPECT_EQ(rows(), after_first);
  // Ties the compared text to the first removal, since two empty dumps would also be equal.
  EXPECT_NE(after_first.find("|1|" + std::to_string(first_txn)), std::string::npos);
}

TEST_F(RemovalTest, RemoveIdsGivesOneResultPerIdInOrder) {
  put("a", R"({"n":1})");
  put("b", R"({"n":2})");
  access_.events.clear();

  auto empty = run(remove_ids(access_, {}));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(access_.cleared_marks.empty());

  // The ids run one after another in the same transaction, so the second "b" meets the tombstone
  // left by the first. Four ids give two events but four cleared marks.
  auto results = run(remove_ids(access_, {id_of("b"), id_of("missing"), id_of("a"), id_of("b")}));
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*results[0], id_of("b"));
  EXPECT_EQ(*results[1], std::nullopt);
  EXPECT_EQ(*results[2], id_of("a"));
  EXPECT_EQ(*results[3], std::nullopt);  // a tombstone by then
  ASSERT_EQ(access_.events.size(), 2u);
  EXPECT_EQ(access_.events[0].id, id_of("b"));
  EXPECT_EQ(access_.events[1].id, id_of("a"));
  EXPECT_EQ(access_.cleared_marks.size(), 4u);
}

TEST_F(RemovalTest, UndecodableRowFailsOnlyItsOwnId) {
  put("good", R"({"n":1})");
  put("bad", R"({"n":2})");
  // Damage the stored value of "bad".
  run([&]() -> runtime::Task<void> {
    // The captures live in the lambda, which lasts until the end of this statement; run finishes
    // the task before then.
    auto table = co_await access_.ensure_collection_table();
    EXPECT_TRUE(table.has_value());
    const std::vector<std::uint8_t> junk{0x01, 0x02, 0x03};
    EXPECT_TRUE((co_await access_.backend().put(*table, id_of("bad").bytes(), junk, false)).has_value());
  }());
  auto results = run(remove_ids(access_, {id_of("bad"), id_of("good")}));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0].has_value());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message has this prefix.
  EXPECT_EQ(results[0].error().message().rfind("Document error: ", 0), 0u) << results[0].error().message();
  ASSERT_TRUE(results[1].has_value());
  EXPECT_EQ(*results[1], id_of("good"));
}

TEST_F(RemovalTest, RemovalDeletesPostingsFromEveryIndex) {
  const std::vector<std::string> names{"by_age", "by_name"};
  run([&]() -> runtime::Task<void> {
    auto table = co_await access_.backend().open_metadata_table();
    store_backend::Metadata md(*table);
    for (const std::string& name : names) {
      const auto def = testing::index_on("age");
      EXPECT_TRUE((co_await md.put_raw(access_.backend(),
                                       testing::path_of(kZqlIndexFolder, "people", name),
                                       def))
                      .has_value());
    }
  }());
  put("cy", R"({"age":5})");
  // Drops the calls recorded during the insert, leaving the removal's single delete, which names
  // both indexes at once.
  access_.faulty().calls.clear();
  ASSERT_EQ(remove_ok("cy"), id_of("cy"));
  ASSERT_EQ(access_.faulty().calls.size(), 1u);
  const auto& call = access_.faulty().calls[0];
  EXPECT_EQ(call.kind, FT::PostingCall::Kind::Delete);
  EXPECT_EQ(call.indexes, (std::vector<std::string>{"by_age", "by_name"}));
  ASSERT_EQ(call.doc_ids.size(), 1u);
  EXPECT_EQ(test_support::hex(call.doc_ids[0]), test_support::hex(id_of("cy").bytes()));
}

TEST_F(RemovalTest, RolledBackRemovalLeavesTheDocumentLive) {
  put("dan", R"({"n":1})");
  access_.commit();
  // The mark is committed before the removal starts. Set in the removal's own transaction, it
  // would be undone by the rollback as well, and the last check could not hold.
  access_.begin();
  access_.set_suppressed(id_of("dan"));
  access_.commit();

  access_.begin();
  ASSERT_EQ(remove_ok("dan"), id_of("dan"));
  EXPECT_FALSE(access_.is_suppressed(id_of("dan")));
  ASSERT_TRUE(db_.run(access_.backend().rollback()).has_value());
  access_.begin();
  auto stored = access_.stored(id_of("dan"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(*stored->is_tombstone());
  EXPECT_TRUE(access_.is_suppressed(id_of("dan")));
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection::removal_test
