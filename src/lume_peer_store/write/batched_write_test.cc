/*
 * Drives a write batch against a test database: documents are added one at a time, then the batch
 * is finished, and the tests check what reached storage at each point. Thresholds and index
 * definitions are set before the preparation, because that step reads them once; size limits may
 * change later. Pending work is read from the batch state, flushed rows are counted inside the
 * still open transaction, and posting calls, events and changed marks are read from the recording
 * access object. Each test has its own fixture, so these counters start fresh.
 */
#include "lume_peer_store/write/batched_write.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lume_peer_store/write/collection_write.h"
#include "lume_peer_store/write/write_access_test_support.h"
#include "types/value/value.h"
#include "zql_shared/insert_fields.h"
#include "crdt/crdt_test_util.h"

namespace zelto::lume_peer_store::collection::batched_write_test {
namespace {

using store::event::ModificationEvent;
using testing::TestDatabase;
using testing::TestWriteAccess;
using types::DocumentId;
using types::Value;
using Kind = ModificationEvent::Kind;
using FT = testing::FaultyTransaction;

using ::zelto::crdt::testing::json;

// Short, predictable ids: 5 gives "d5". A test that reuses a number writes the same document
// again.
DocumentId id_of(int n) { return DocumentId::from_trusted_str("d" + std::to_string(n)); }

class BatchedWriteTest : public ::testing::Test {
 protected:
  TestDatabase db_;
  // Must stay declared after the database: it is constructed from it, and members are destroyed in
  // reverse order, so it goes first.
  TestWriteAccess access_{db_, "items"};

  // Runs a task to its end and hands back its result, so plain test code can call the coroutines.
  template <class T>
  T run(runtime::Task<T> t) {
    return db_.run(std::move(t));
  }

  // Builds the document {"n": n}, so 5 gives {"n":5} under id d5. The actor is a parameter because
  // stamping during accumulation depends on who made the document.
  Document new_doc(int n, crdt::ActorId by) {
    auto d = Document::new_with(id_of(n), by, json(R"({"n":)" + std::to_string(n) + "}"));
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  }

  PreparedBatchedWrite prepare() {
    auto p = run(prepare_batched_write(access_));
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return std::move(*p);
  }

  // Adds document n, made by the local actor. Without a previous version it counts as an insert.
  StoreResult<Document> accumulate(int n, const PreparedBatchedWrite& p, BatchedWriteState& s,
                                   const Document* previous = nullptr) {
    return run(accumulate_write(access_.local_actor(), new_doc(n, access_.local_actor()), previous, access_, p, s));
  }

  // Rows stored in the collection table so far (inside the open transaction).
  std::uint64_t stored_rows() {
    // The lambda's captures live in the closure, a temporary that lasts until the end of this
    // statement. That is long enough only because run completes the task before returning.
    return run([&]() -> runtime::Task<std::uint64_t> {
      auto table = co_await access_.ensure_collection_table();
      auto n = co_await access_.backend().count_range(*table, store_backend::KeyRange::all(), std::nullopt);
      EXPECT_TRUE(n.has_value());
      // A failed count returns 0, but the expectation above has already failed the test, so it
      // cannot pass for an empty table.
      co_return n ? *n : 0;
    }());
  }

  // Stores an index definition as raw metadata under the index folder, the collection and the
  // name. Call it before prepare, which reads the definitions once; a batch already prepared does
  // not pick up a later one.
  void define_index(std::string_view name, std::string_view path) {
    run([&]() -> runtime::Task<void> {
      auto table = co_await access_.backend().open_metadata_table();
      store_backend::Metadata md(*table);
      const auto def = testing::index_on(std::string(path));
      EXPECT_TRUE((co_await md.put_raw(access_.backend(),
                                       testing::path_of(kZqlIndexFolder, "items", name),
                                       def))
                      .has_value());
    }());
  }
};

TEST_F(BatchedWriteTest, RowCountBudgetFlushesAtTheNthDocument) {
  db_.instance().set<std::uint64_t>("sqlite_batch_size", 3);
  const auto p = prepare();
  EXPECT_EQ(p.max_batch_size, 3u);
  BatchedWriteState s;
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(accumulate(n, p, s).has_value());
  // Two rows are below the limit of three, so they are held in memory and the table is still
  // empty.
  EXPECT_EQ(stored_rows(), 0u);
  EXPECT_EQ(s.rows.size(), 2u);
  ASSERT_TRUE(accumulate(3, p, s).has_value());
  // The third document reaches the limit and is part of the flush it causes: all three rows are
  // stored, and both the pending list and its byte count start again from zero.
  EXPECT_EQ(stored_rows(), 3u);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(s.row_bytes, 0u);
  ASSERT_TRUE(accumulate(4, p, s).has_value());
  // The fourth document starts a new group of one, which stays pending until finish writes it.
  EXPECT_EQ(stored_rows(), 3u);
  ASSERT_TRUE(run(finish_batched_write(p, s, access_, true)).has_value());
  EXPECT_EQ(stored_rows(), 4u);
}

TEST_F(BatchedWriteTest, MemoryBudgetBelowOneDocumentFlushesEveryDocument) {
  // Any row is larger than one byte, so each document reaches the limit on its own.
  db_.instance().set<std::uint64_t>(kBatchMemoryParam, 1);
  const auto p = prepare();
  EXPECT_EQ(p.memory_limit, 1u);
  // Read once: a later change does not reach the running batch.
  db_.instance().set<std::uint64_t>(kBatchMemoryParam, 1u << 30);
  BatchedWriteState s;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(accumulate(n, p, s).has_value());
    EXPECT_EQ(stored_rows(), static_cast<std::uint64_t>(n));
    EXPECT_TRUE(s.rows.empty());
  }
}

TEST_F(BatchedWriteTest, EventsLeaveInOrderOnlyAtFinish) {
  const auto p = prepare();
  BatchedWriteState s;
  // The ids are deliberately out of sorted order, so events sorted by id would come out as 1, 3, 5
  // and fail the checks below.
  for (int n : {5, 1, 3}) ASSERT_TRUE(accumulate(n, p, s).has_value());
  EXPECT_TRUE(access_.events.empty());
  EXPECT_EQ(access_.changed_marks, 0);
  ASSERT_TRUE(run(finish_batched_write(p, s, access_, true)).has_value());
  ASSERT_EQ(access_.events.size(), 3u);
  EXPECT_EQ(access_.events[0].id, id_of(5));
  EXPECT_EQ(access_.events[1].id, id_of(1));
  EXPECT_EQ(access_.events[2].id, id_of(3));
  for (const auto& e : access_.events) EXPECT_EQ(e.kind, Kind::Insert);
  EXPECT_EQ(access_.changed_marks, 1);
  // Rows are stamped with this transaction's commit id.
  const std::uint64_t txn = access_.transaction_id();
  access_.commit();
  // Equal minimum and maximum stamps show that all three rows carry the one commit id; the sum of
  // 0 shows that none is a tombstone.
  EXPECT_EQ(db_.sql("SELECT count(*), min(s), max(s), sum(tombstone) FROM " + testing::table_name_of("items") + ";"),
            "3|" + std::to_string(txn) + "|" + std::to_string(txn) + "|0");
}

TEST_F(BatchedWriteTest, FinishWithNothingPendingStillMarksAndSends) {
  const auto p = prepare();
  BatchedWriteState s;
  // The event is put in by hand, so finish has something to send while no rows or postings are
  // pending.
  s.events.push_back(ModificationEvent{Kind::Remove, 1, access_.collection(), id_of(9), nullptr});
  access_.faulty().calls.clear();
  ASSERT_TRUE(run(finish_batched_write(p, s, access_, true)).has_value());
  // With nothing gathered, finish makes no posting call at all, not even an empty one.
  EXPECT_TRUE(access_.faulty().calls.empty());
  EXPECT_EQ(access_.changed_marks, 1);
  EXPECT_EQ(access_.events.size(), 1u);

  BatchedWriteState unmarked;
  ASSERT_TRUE(run(finish_batched_write(p, unmarked, access_, false)).has_value());
  // The count stays at the 1 left by the first finish: marking follows the argument, not the call
  // itself.
  EXPECT_EQ(access_.changed_marks, 1);
}

TEST_F(BatchedWriteTest, WithoutIndexesNoPostingWork) {
  const auto p = prepare();
  EXPECT_FALSE(p.has_index_table);
  BatchedWriteState s;
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(accumulate(n, p, s).has_value());
  ASSERT_TRUE(run(finish_batched_write(p, s, access_, true)).has_value());
  EXPECT_TRUE(access_.faulty().calls.empty());
  EXPECT_EQ(s.index_bytes, 0u);
}

TEST_F(BatchedWriteTest, PostingsGatheredPerIndexAndFlushedOncePerIndex) {
  define_index("by_n", "n");
  define_index("by_m", "m");
  const auto p = prepare();
  ASSERT_TRUE(p.has_index_table);
  BatchedWriteState s;
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(accumulate(n, p, s).has_value());
  // Six postings are pending here, three documents times two indexes, yet none has been sent.
  EXPECT_TRUE(access_.faulty().calls.empty());
  ASSERT_TRUE(run(finish_batched_write(p, s, access_, true)).has_value());
  const auto& calls = access_.faulty().calls;
  // Finish groups the six postings by index, giving two calls with three document ids each.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.kind, FT::PostingCall::Kind::Upsert);
    // The documents have no field m, and by_m still receives three postings: a missing field does
    // not keep a document out of an index.
    EXPECT_EQ(c.doc_ids.size(), 3u);
  }
  EXPECT_TRUE(s.index_upserts.empty());
}

// Over a live previous version (the stored one, whose postings hold its values) a posting is
// written only for an index whose values change; over a tombstone, or when the same document
// already has a pending posting in the batch, every index is written.
TEST_F(BatchedWriteTest, PostingsOverAPreviousVersionOnlyWhereTheirValuesChange) {
  define_index("by_n", "n");
  define_index("by_m", "m");
  auto doc = [&](int n, int m) {
    auto d = Document::new_with(id_of(1), access_.local_actor(),
                                json(R"({"n":)" + std::to_string(n) + R"(,"m":)" + std::to_string(m) + "}"));
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  };
  const Document live = doc(1, 1);
  Document tombstone = doc(1, 1);
  // Same values as the live version, so only the tombstone state can explain a different result
  // between the two.
  ASSERT_TRUE(tombstone.as_crdt_mut().delete_document().has_value());
  struct Case {
    const char* name;
    const Document* previous;
    std::vector<std::pair<int, int>> writes;  // (n, m) of each write of the document, in order
    std::map<std::string, std::size_t> postings;  // per index, the postings written at finish
  };
  // In the last case the first write changes n from 1 to 2 and posts to by_n only. The second
  // matches the previous version again, but skipping it would leave the pending posting with n = 2
  // in place, so both indexes are written: by_n twice, by_m once.
  const std::vector<Case> cases{
      {"one value changed", &live, {{1, 2}}, {{"by_m", 1}}},
      {"nothing indexed changed", &live, {{1, 1}}, {}},
      {"over a tombstone", &tombstone, {{1, 1}}, {{"by_m", 1}, {"by_n", 1}}},
      {"changed and changed back in one batch", &live, {{2, 1}, {1, 1}}, {{"by_m", 1}, {"by_n", 2}}},
  };
  const auto p = prepare();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    access_.faulty().calls.clear();
    // Every case writes the same document id, so each needs a fresh state; otherwise a posting
    // noted in one case would force all indexes to be written in the next.
    BatchedWriteState s;
    for (auto [n, m] : c.writes) {
      ASSERT_TRUE(run(accumulate_write(access_.local_actor(), doc(n, m), c.previous, access_, p, s)).has_value());
    }
    ASSERT_TRUE(run(finish_batched_write(p, s, access_, true)).has_value());
    std::map<std::string, std::size_t> postings;
    for (const auto& call : access_.faulty().calls) {
      ASSERT_EQ(call.kind, FT::PostingCall::Kind::Upsert);
      // Adds up document ids rather than calls, since two postings for one index can travel in a
      // single call. An index without postings gets no entry, which is why the unchanged case
      // expects an empty map.
      postings[call.indexes.at(0)] += call.doc_ids.size();
    }
    EXPECT_EQ(postings, c.postings);
  }
}

TEST_F(BatchedWriteTest, TombstonesFlushOnlyDeletes) {
  define_index("by_n", "n");
  const auto p = prepare();
  BatchedWriteState s;
  for (int n = 1; n <= 2; ++n) {
    Document d = new_doc(n, access_.local_actor());
    ASSERT_TRUE(d.as_crdt_mut().delete_document().has_value());
    ASSERT_TRUE(run(accumulate_write(access_.local_actor(), std::move(d), nullptr, access_, p, s)).has_value());
  }
  ASSERT_TRUE(run(finish_batched_write(p, s, access_, true)).has_value());
  const auto& calls = access_.faulty().calls;
  // One delete call names the index and carries both document ids, and no upsert is made for a
  // tombstone.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, FT::PostingCall::Kind::Delete);
  EXPECT_EQ(calls[0].indexes, std::vector<std::string>{"by_n"});
  EXPECT_EQ(calls[0].doc_ids.size(), 2u);
  // A tombstone with no previous version is no modification.
  EXPECT_TRUE(access_.events.empty());
  access_.commit();
  EXPECT_EQ(db_.sql("SELECT sum(tombstone) FROM " + testing::table_name_of("items") + ";"), "2");
}

TEST_F(BatchedWriteTest, IndexBudgetFlushesDuringAccumulation) {
  define_index("by_n", "n");
  // One document's estimate: name (4) + id + 64 per posting; a budget of 1 flushes each time.
  db_.instance().set<std::uint64_t>(kIndexFlushParam, 1);
  const auto p = prepare();
  BatchedWriteState s;
  ASSERT_TRUE(accumulate(1, p, s).has_value());
  // The flush has happened before finish is called, and the byte estimate is back at zero.
  EXPECT_EQ(access_.faulty().calls.size(), 1u);
  EXPECT_EQ(s.index_bytes, 0u);
  ASSERT_TRUE(accumulate(2, p, s).has_value());
  EXPECT_EQ(access_.faulty().calls.size(), 2u);
}

TEST_F(BatchedWriteTest, FailedIndexFlushLeavesEarlierEventsUnsent) {
  define_index("by_n", "n");
  // A posting is estimated at about 70 bytes here: 4 for the name, a few for the id, and 64. Two
  // documents stay below 200 and the third goes over it, so the first one is accumulated before
  // any flush.
  db_.instance().set<std::uint64_t>(kIndexFlushParam, 200);
  const auto p = prepare();
  BatchedWriteState s;
  ASSERT_TRUE(accumulate(1, p, s).has_value());
  access_.faulty().fail_upserts = true;
  StoreResult<Document> r = accumulate(2, p, s);
  // Keeps adding until a flush falls due and fails, so the test does not depend on the exact
  // estimate. The bound of 20 stops the loop if no flush ever fails.
  for (int n = 3; r.has_value() && n < 20; ++n) r = accumulate(n, p, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::DatabaseError);
  // The gathered upserts are dropped on failure too, so the state is no basis for a retry.
  EXPECT_TRUE(s.index_upserts.empty());
  // The batch is abandoned: finish is not called, and nothing reached the event channel.
  EXPECT_TRUE(access_.events.empty());
  EXPECT_EQ(access_.changed_marks, 0);
}

TEST_F(BatchedWriteTest, UnreadableIndexDefinitionsFailThePreparation) {
  access_.faulty().fail_metadata_reads = true;
  auto p = run(prepare_batched_write(access_));
  ASSERT_FALSE(p.has_value());
}

TEST_F(BatchedWriteTest, ArchivedUsageRecordedOncePerBatch) {
  auto marker_present = [&]() {
    return run([&]() -> runtime::Task<bool> {
      auto table = co_await access_.backend().open_metadata_table();
      store_backend::Metadata md(*table);
      auto v = co_await md.get_raw(access_.backend(), testing::path_of(kArkvMarkerKey));
      co_return v.has_value() && v->has_value();
    }());
  };
  {
    const auto p = prepare();
    BatchedWriteState s;
    ASSERT_TRUE(accumulate(1, p, s).has_value());
    EXPECT_FALSE(s.archived_usage_recorded);
    EXPECT_FALSE(marker_present());
  }
  db_.instance().set<bool>(kArkvParam, true);
  // Prepared anew after the parameter is switched on, because the format is a field of the
  // prepared batch.
  const auto p = prepare();
  BatchedWriteState s;
  ASSERT_TRUE(accumulate(2, p, s).has_value());
  EXPECT_TRUE(s.archived_usage_recorded);
  // The marker is readable before finish, so it is written while the first document is
  // accumulated.
  EXPECT_TRUE(marker_present());
  ASSERT_TRUE(accumulate(3, p, s).has_value());
  ASSERT_TRUE(run(finish_batched_write(p, s, access_, true)).has_value());
}

TEST_F(BatchedWriteTest, ActorStampBeforeSerialisation) {
  const auto p = prepare();
  BatchedWriteState s;
  auto foreign = run(accumulate_write(access_.local_actor(), new_doc(1, crdt::ActorId::from_siteid64_epoch64(99, 1)),
                                      nullptr, access_, p, s));
  ASSERT_TRUE(foreign.has_value());
  // A document from another site, 99, takes the local actor.
  EXPECT_EQ(*foreign->crdt().actor_id(), access_.local_actor());
  const auto older = crdt::ActorId::from_siteid64_epoch64(access_.site_id(), 0);
  auto own = run(accumulate_write(access_.local_actor(), new_doc(2, older), nullptr, access_, p, s));
  ASSERT_TRUE(own.has_value());
  // An actor with the local site id but an older epoch is kept: the site decides, not equality of
  // the whole actor.
  EXPECT_EQ(*own->crdt().actor_id(), older);
}

// A row made as its document was built (new_doc_from_fields) is the row written: as it is where
// stamping leaves the document, made anew where stamping gives it the local actor; either way the
// bytes the document serialises to. The size limits hold for it as for any row.
TEST_F(BatchedWriteTest, RowMadeAsTheDocumentWasBuilt) {
  const auto p = prepare();
  BatchedWriteState s;
  const Value fields = json(R"({"n": 1, "m": {"k": "v"}, "s": "text"})");
  // The first pass needs no new stamp; the second, from site 99, does.
  for (const auto& by : {access_.local_actor(), crdt::ActorId::from_siteid64_epoch64(99, 1)}) {
    std::vector<std::uint8_t> row;
    auto built = new_doc_from_fields(by, id_of(s.rows.size() + 1),
                                     *zql_shared::InsertFields::borrow(fields.object_ref(), true),
                                     crdt::CRDTVersion::V6, &row);
    ASSERT_TRUE(built.has_value());
    ASSERT_FALSE(row.empty());
    // Copied because the row itself is moved into the call below.
    const std::vector<std::uint8_t> as_built = row;
    auto doc = run(accumulate_write(access_.local_actor(), std::move(built->document), nullptr, access_, p, s, nullptr,
                                    std::move(row)));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc->crdt().actor_id(), access_.local_actor());
    EXPECT_EQ(s.rows.back().value, *doc->serialize_latest_version_state(false));
    // The stored bytes equal the prebuilt ones exactly when the actor was already local.
    EXPECT_EQ(s.rows.back().value == as_built, by == access_.local_actor());
  }
  // Lowered after the preparation and still in force, since each size check reads the current
  // values.
  db_.instance().set<std::uint64_t>(kSoftLimitParam, 1);
  db_.instance().set<std::uint64_t>(kHardLimitParam, 2);
  std::vector<std::uint8_t> row;
  auto built = new_doc_from_fields(access_.local_actor(), id_of(9),
                                   *zql_shared::InsertFields::borrow(fields.object_ref(), true),
                                   crdt::CRDTVersion::V6, &row);
  ASSERT_TRUE(built.has_value());
  auto r = run(accumulate_write(access_.local_actor(), std::move(built->document), nullptr, access_, p, s, nullptr,
                                std::move(row)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::DocumentSizeLimitError);
}

TEST_F(BatchedWriteTest, SizeLimitErrorIsReturned) {
  db_.instance().set<std::uint64_t>(kSoftLimitParam, 1);
  db_.instance().set<std::uint64_t>(kHardLimitParam, 2);
  const auto p = prepare();
  BatchedWriteState s;
  auto r = accumulate(1, p, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::DocumentSizeLimitError);
  // The size check comes before the row is gathered, so a rejected document leaves nothing
  // pending.
  EXPECT_TRUE(s.rows.empty());
}

// The limits are the parameters' values when each document is checked, not when the batch began.
TEST_F(BatchedWriteTest, SizeLimitChangedDuringTheBatchAppliesToTheNextDocument) {
  const auto p = prepare();
  BatchedWriteState s;
  ASSERT_TRUE(accumulate(1, p, s).has_value());
  db_.instance().set<std::uint64_t>(kSoftLimitParam, 1);
  db_.instance().set<std::uint64_t>(kHardLimitParam, 2);
  auto r = accumulate(2, p, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), store::error::Error::Kind::DocumentSizeLimitError);
  // Only the first document's row is pending; the rejected second one did not disturb it.
  EXPECT_EQ(s.rows.size(), 1u);
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection::batched_write_test
