// The write operations of Collection over a real store: their events on the store's
// commit-ordered channel, and their rows as the store commits them.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "configuration/store.h"
#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/write/collection_write.h"
#include "lume_peer_store/write/collection_write_access.h"
#include "lume_peer_store/write/update_stored.h"
#include "crdt/crdt_test_util.h"

namespace zelto::lume_peer_store::collection::collection_write_store_test {
namespace {

using store::event::DatabaseEvent;
using types::DocumentId;
using types::Value;

using ::zelto::crdt::testing::json;

DocumentId id_of(std::string_view text) { return DocumentId::from_trusted_str(text); }

// The tests are parameterised by the backend and run once for each kind listed at the end of the
// file; GetParam() tells which one is in use.
class WritesThroughTheStore : public ::zelto::lume_peer_store::testing::StoreTest {
 protected:
  // The events received so far, in their debug form.
  std::vector<std::string> drain(backpress::Receiver<DatabaseEvent>& rx) {
    // try_recv does not wait, so this gives what has already arrived and takes it off the channel:
    // a second drain shows just the later events.
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) out.push_back(e->debug());
    return out;
  }
};

// Two inserts, one removal and one refused write in a single transaction; the channel must show
// the three that succeeded, in their order, framed by Started and Committed.
TEST_P(WritesThroughTheStore, EventsLeaveInWriteOrderBetweenStartAndCommit) {
  // Subscribed before the transaction begins, or its Started event would be missed.
  auto rx = store().subscribe_database_events();
  Collection cars = collection("cars");
  auto txn = write_txn();
  // commit() consumes the transaction, so the id is taken now for the expected texts below.
  const auto id = txn.id();
  for (std::string_view name : {"b", "a"}) {
    auto r = run(cars.insert_value_with_strategy(txn, id_of(name), json(R"({"x":1})"), WriteStrategy::UpdateAll));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  auto removed = run(cars.remove(txn, id_of("b")));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, id_of("b"));
  // A write that fails sends nothing.
  StoreWriteAccess access(cars, txn);
  // The reference is const, yet set() on it changes the values in force for the running store.
  const auto& params = access.parameters();
  // With both limits at one byte the document below cannot fit, so its write must be refused.
  ASSERT_TRUE(params.set<std::uint64_t>("document_size_soft_limit_bytes", 1).has_value());
  ASSERT_TRUE(params.set<std::uint64_t>("document_size_hard_limit_bytes", 1).has_value());
  // The refusal ends this write alone: the transaction goes on, and the earlier writes are
  // committed with it.
  EXPECT_FALSE(run(cars.insert_value_with_strategy(txn, id_of("c"), json(R"({"x":1})"), WriteStrategy::UpdateAll))
                   .has_value());
  // The pointer is new and still found, so the set compares the names by their text and not by
  // address.
  EXPECT_TRUE(txn.collections_changed().contains(std::make_shared<const std::string>("cars")));
  ASSERT_TRUE(run(std::move(txn).commit()).has_value());

  const std::string n = std::to_string(id);
  // Five events: Started, two inserts, one removal, Committed. The refused write of "c" adds none.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"Started(User, " + n + ")", "Modification(Insert, " + n + ", cars)",
                                                 "Modification(Insert, " + n + ", cars)",
                                                 "Modification(Remove, " + n + ", cars)", "Committed(" + n + ")"}));
  // The rows can be looked at through SQL with this backend alone. The removed "b" is still a row,
  // with tombstone 1, and s has the id of the writing transaction in both rows.
  if (GetParam() == ::zelto::lume_peer_store::testing::BackendKind::Sqlite) {
    EXPECT_EQ(sqlite_query("SELECT lower(hex(k)), tombstone, s FROM " + ::zelto::lume_peer_store::collection_table_name("cars") + " ORDER BY k;"),
              test_support::hex(id_of("a").bytes()) + "|0|" + n + "\n" + test_support::hex(id_of("b").bytes()) + "|1|" +
                  n);
  }
}

// A batch holds its events back while it collects documents; they must leave at the finish, ahead
// of Committed.
TEST_P(WritesThroughTheStore, BatchedWriteEventsLeaveAtFinishInOrder) {
  auto rx = store().subscribe_database_events();
  Collection items = collection("items");
  auto txn = write_txn();
  const std::string n = std::to_string(txn.id());
  auto prepared = run(items.prepare_batched_write(txn));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  auto actor = run(store().actor_id(txn));
  ASSERT_TRUE(actor.has_value());
  BatchedWriteState state;
  for (std::string_view name : {"z", "m", "a"}) {
    auto doc = Document::new_with(id_of(name), *actor, json(R"({"v":1})"));
    ASSERT_TRUE(doc.has_value());
    // The null pointer says that no earlier version is stored, which is why the events below are
    // inserts.
    ASSERT_TRUE(run(items.accumulate_write(*actor, std::move(*doc), nullptr, txn, *prepared, state)).has_value());
  }
  // Three documents are accumulated, yet Started is all that has been sent. This also empties the
  // receiver for the next check.
  EXPECT_EQ(drain(rx), std::vector<std::string>{"Started(User, " + n + ")"});
  ASSERT_TRUE(run(items.finish_batched_write(*prepared, state, txn, true)).has_value());
  ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  // Started was taken by the drain above, so three inserts and Committed are left.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"Modification(Insert, " + n + ", items)",
                                                 "Modification(Insert, " + n + ", items)",
                                                 "Modification(Insert, " + n + ", items)", "Committed(" + n + ")"}));

  // A transaction begun after the commit must find the documents: the batch stored its rows and
  // did not just send events.
  auto read = read_txn();
  for (std::string_view name : {"z", "m", "a"}) {
    auto d = run(items.get(read, id_of(name)));
    ASSERT_TRUE(d.has_value() && d->has_value()) << name;
  }
}

// The store watches the write parameters once; a value set while it runs reaches the next
// document's size check and the next batch's thresholds and stored format.
TEST_P(WritesThroughTheStore, ParametersSetAtRunTimeReachTheNextBatchedWrite) {
  Collection items = collection("items");
  auto txn = write_txn();
  auto actor = run(store().actor_id(txn));
  ASSERT_TRUE(actor.has_value());
  const auto& params = StoreWriteAccess(items, txn).parameters();
  // Hands the result back instead of asserting on it, since one of the calls below is expected to
  // fail.
  const auto write = [&](const PreparedBatchedWrite& p, BatchedWriteState& s, std::string_view name) {
    auto doc = Document::new_with(id_of(name), *actor, json(R"({"v":1})"));
    EXPECT_TRUE(doc.has_value());
    return run(items.accumulate_write(*actor, std::move(*doc), nullptr, txn, p, s));
  };

  auto first = run(items.prepare_batched_write(txn));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The archived format is off until the parameter is set further down.
  EXPECT_FALSE(first->archived_format);
  BatchedWriteState first_state;
  ASSERT_TRUE(write(*first, first_state, "a").has_value());
  ASSERT_TRUE(params.set<std::uint64_t>("document_size_soft_limit_bytes", 1).has_value());
  ASSERT_TRUE(params.set<std::uint64_t>("document_size_hard_limit_bytes", 1).has_value());
  // The batch was prepared before the limits fell, and "b" is refused all the same: the size check
  // goes by the limits in force at the write, not by those at the time of prepare.
  auto refused = write(*first, first_state, "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), store::error::Error::Kind::DocumentSizeLimitError) << refused.error().message();

  // The hard limit goes up before the soft one, so the soft one stays at or below it at each step:
  // 1 and 1, then 1 and 1048576, then both 1048576.
  ASSERT_TRUE(params.set<std::uint64_t>("document_size_hard_limit_bytes", 1u << 20).has_value());
  ASSERT_TRUE(params.set<std::uint64_t>("document_size_soft_limit_bytes", 1u << 20).has_value());
  ASSERT_TRUE(params.set<std::uint64_t>(kBatchMemoryParam, 1).has_value());
  // 7 has no meaning of its own; it is a value to recognise in the prepared batch below.
  ASSERT_TRUE(params.set<std::uint64_t>(kIndexFlushParam, 7).has_value());
  ASSERT_TRUE(params.set<bool>("enable_arkv_document_format", true).has_value());
  // The memory limit, the flush threshold and the format are fixed when a batch is prepared, so it
  // takes a second one to see the new values.
  auto second = run(items.prepare_batched_write(txn));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->memory_limit, 1u);
  EXPECT_EQ(second->index_flush_bytes, 7u);
  EXPECT_TRUE(second->archived_format);
  BatchedWriteState second_state;
  ASSERT_TRUE(write(*second, second_state, "c").has_value());
  // A memory limit below one document writes each document at once.
  EXPECT_TRUE(second_state.rows.empty());
}

TEST_P(WritesThroughTheStore, RemovalOfAnAbsentIdClearsItsSuppressedMark) {
  Collection cars = collection("cars");
  auto txn = write_txn();
  // Sets the mark for an id that has no document, so the removal has nothing but the mark to act
  // on.
  ASSERT_TRUE(run(store().set_suppressed_doc_flag(txn, "cars", id_of("gone"))).has_value());
  auto removed = run(cars.remove(txn, id_of("gone")));
  ASSERT_TRUE(removed.has_value());
  // The call succeeds with an empty optional: finding no document is not an error.
  EXPECT_EQ(*removed, std::nullopt);
  auto still = run(store().is_doc_suppressed(txn, "cars", id_of("gone")));
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(*still);
  // Clearing the mark is not a change of the collection, so the transaction must not list it as
  // changed.
  EXPECT_FALSE(txn.collections_changed().contains(std::make_shared<const std::string>("cars")));
}

// A change of the stored version: it sees what was committed before its transaction, writes
// nothing when it says so, and after a removal starts from an empty document that the tombstone's
// history does not swallow.
TEST_P(WritesThroughTheStore, UpdateStoredChangesTheVersionTheTransactionHolds) {
  Collection cars = collection("cars");
  const auto id = id_of("d");
  // Reads the committed state in a transaction that is dropped without a commit. "none" stands for
  // both an id that was not written and one that was removed, as get does not give a tombstone.
  const auto stored = [&] {
    auto txn = write_txn();
    auto doc = run(cars.get(txn, id));
    EXPECT_TRUE(doc.has_value());
    return doc && *doc ? boost::json::serialize((*doc)->to_untyped_json_value()) : std::string("none");
  };
  // Runs one change in its own transaction and commits it, then tells whether a version was
  // written; a failure counts as a test failure and as false.
  const auto apply = [&](std::function<std::optional<Document>(Document)> change) {
    auto txn = write_txn();
    auto written = run(update_stored(cars, txn, id, change));
    EXPECT_TRUE(written.has_value());
    EXPECT_TRUE(run(std::move(txn).commit()).has_value());
    return written.value_or(false);
  };
  const auto set = [](std::string path, std::string value) {
    // Captures copies, because the change runs after set has returned and its parameters are gone.
    return [path, value](Document doc) -> std::optional<Document> {
      EXPECT_TRUE(doc.update_at(path, json(value)).has_value());
      return doc;
    };
  };
  EXPECT_TRUE(apply(set("a", "1")));
  EXPECT_TRUE(apply(set("b", "2")));
  // "a" has survived the second change, so that change began from the version committed by the
  // first.
  EXPECT_EQ(stored(), R"({"a":1,"b":2})");
  // An empty optional from the change means leave it as it is: false comes back, and the stored
  // version stays.
  EXPECT_FALSE(apply([](Document) { return std::optional<Document>(); }));
  EXPECT_EQ(stored(), R"({"a":1,"b":2})");

  {
    auto txn = write_txn();
    // Removed and committed on its own, so the next change meets a tombstone and not a live
    // document.
    ASSERT_TRUE(run(cars.remove(txn, id)).has_value());
    ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  }
  EXPECT_EQ(stored(), "none");
  EXPECT_TRUE(apply(set("c", "3")));
  // "c" is there although the tombstone is older history of the same id, and "a" and "b" do not
  // return with it.
  EXPECT_EQ(stored(), R"({"c":3})");
}

// A channel with room for one event, held full by a subscriber that stops reading until the lag
// time-out drops it.
class WritesThroughAFullChannel : public WritesThroughTheStore {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so the store it brings up finds both values in place.
    set_param<std::uint64_t>("monotonic_sender_queue_size", 1);
    set_param<configuration::Milliseconds>("monotonic_sender_lag_timeout_ms", configuration::Milliseconds{200});
    WritesThroughTheStore::SetUp();
  }
};

// A batch's single event that meets the full channel waits for room and still leaves between the
// transaction's Started and its Committed; the row is written either way.
TEST_P(WritesThroughAFullChannel, ABatchsEventThatMeetsAFullChannelWaitsForRoom) {
  // This receiver is not read at all. Started fills its one place, so the insert's event finds the
  // channel full and must wait until the 200 ms run out and the receiver is dropped.
  auto stuck = store().subscribe_database_events();
  auto reader = store().subscribe_database_events();
  // Reads in a task of its own, because the test's thread is blocked in run() while the event
  // waits. The receiver comes as a parameter and not as a capture, so the frame does not lean on
  // the closure; reader itself must live until the join.
  auto reading = instance().handle().spawn(
      "reader", [](backpress::Receiver<DatabaseEvent>& rx) -> runtime::Task<std::vector<std::string>> {
        // Up to the transaction's end, which comes last.
        std::vector<std::string> out;
        // Three events are expected. Committed or a closed channel ends the loop sooner, so a lost
        // modification shows as a shorter list and not as a hang.
        while (out.size() < 3) {
          auto e = co_await rx.recv();
          if (!e) break;
          out.push_back(e->debug());
          if (e->as_committed() != nullptr) break;
        }
        co_return out;
      }(reader));
  Collection items = collection("items");
  auto txn = write_txn();
  const std::string n = std::to_string(txn.id());
  auto prepared = run(items.prepare_batched_write(txn));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  auto actor = run(store().actor_id(txn));
  ASSERT_TRUE(actor.has_value());
  BatchedWriteState state;
  auto doc = Document::new_with(id_of("a"), *actor, json(R"({"v":1})"));
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(run(items.accumulate_write(*actor, std::move(*doc), nullptr, txn, *prepared, state)).has_value());
  ASSERT_TRUE(run(items.finish_batched_write(*prepared, state, txn, true)).has_value());
  ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  // Joined after the commit, since the reader ends with Committed.
  auto seen = reading.blocking_join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, (std::vector<std::string>{"Started(User, " + n + ")", "Modification(Insert, " + n + ", items)",
                                             "Committed(" + n + ")"}));
  // Shows that the channel did fill up: a receiver that had kept pace would not have been dropped,
  // and the test would have proved nothing about waiting.
  EXPECT_TRUE(stuck.lagged());
  auto read = read_txn();
  auto d = run(items.get(read, id_of("a")));
  ASSERT_TRUE(d.has_value() && d->has_value());
}

// The derived fixture needs its own instantiation, as the values given to the base suite do not
// reach it. The function at the end turns the backend into a readable suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Backends, WritesThroughAFullChannel,
                         ::testing::Values(::zelto::lume_peer_store::testing::BackendKind::InMemory, ::zelto::lume_peer_store::testing::BackendKind::Sqlite),
                         [](const auto& info) {
                           return info.param == ::zelto::lume_peer_store::testing::BackendKind::InMemory ? "InMemory" : "Sqlite";
                         });

INSTANTIATE_TEST_SUITE_P(Backends, WritesThroughTheStore,
                         ::testing::Values(::zelto::lume_peer_store::testing::BackendKind::InMemory, ::zelto::lume_peer_store::testing::BackendKind::Sqlite),
                         [](const auto& info) {
                           return info.param == ::zelto::lume_peer_store::testing::BackendKind::InMemory ? "InMemory" : "Sqlite";
                         });

}  // namespace
}  // namespace zelto::lume_peer_store::collection::collection_write_store_test
