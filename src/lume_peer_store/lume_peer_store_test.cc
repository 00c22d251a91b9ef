#include "lume_peer_store/lume_peer_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "backend_in_memory/backend.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/inner.h"
#include "backend_sqlite3/opening/builder.h"
#include "lume_peer_store/metrics.h"
#include "lume_peer_store/tables/protocol_flags.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/test_instance.h"
#include "lume_peer_store/write/local_peer.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "store/wakeup.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/backend.h"

namespace zelto::lume_peer_store::lume_peer_store::lume_peer_store_test {
namespace {

using runtime::Task;
using store::event::DatabaseEvent;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;
using testing::Instance;

WriteTransactionContext user_ctx(std::string description = "test") {
  return WriteTransactionContext(TxnOriginator::user(), std::move(description));
}

store::event::ModificationEvent modification(std::uint64_t txn, std::string collection, std::string id) {
  return {store::event::ModificationEvent::Kind::Insert, txn, std::make_shared<const std::string>(std::move(collection)),
          types::DocumentId::from_trusted_str(id), nullptr};
}

store_backend::Path epoch_path() { return store_backend::Path{store_backend::as_bytes("epoch")}; }

std::vector<std::string> split(const std::string& ids) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < ids.size()) {
    auto end = ids.find(',', start);
    if (end == std::string::npos) end = ids.size();
    out.push_back(ids.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A stored epoch that is not a CBOR unsigned integer (a text).
std::vector<std::uint8_t> garbage() { return {0x63, 'a', 'b', 'c'}; }

class StoreTest : public ::testing::Test {
 protected:
  LumePeerStore open(std::optional<std::uint64_t> site_id = std::nullopt) {
    auto s = inst.run(LumePeerStore::open_with_backend(backend, site_id, inst.registry(), {}));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }
  std::uint64_t stored_epoch(const LumePeerStore& store) {
    return inst.run([](LumePeerStore s) -> Task<std::uint64_t> {
      auto txn = co_await s.read_transaction();
      auto e = co_await s.epoch(*txn);
      co_return e.value();
    }(store));
  }

  Instance inst;
  std::shared_ptr<store_backend::Backend> backend = backend_in_memory::Backend::create();
};

// ---------------------------------------------------------------- epoch

TEST_F(StoreTest, OpeningStoresAnEpochAndReopeningKeepsIt) {
  auto first = open();
  auto epoch = stored_epoch(first);
  auto events = first.subscribe_database_events();
  // Reopening the same database writes nothing: the initial transaction rolls back.
  auto second = open();
  EXPECT_EQ(stored_epoch(second), epoch);
  auto kinds = [&] {
    std::vector<std::string> out;
    while (auto e = events.try_recv()) out.push_back(e->debug());
    return out;
  }();
  // The second store has its own channel; the first one saw nothing of it.
  EXPECT_TRUE(kinds.empty());
}

// Only an opening that has to store the epoch takes the store's write transaction: a reopening
// reads the epoch and the flags beside any writer instead of queueing behind it.
TEST_F(StoreTest, OnlyTheFirstOpeningTakesAWriteTransaction) {
  auto writers_admitted = [&] {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    (void)open();
    int n = 0;
    for (const auto& e : sink->events()) n += e.message == "Write txn pending" ? 1 : 0;
    return n;
  };
  EXPECT_EQ(writers_admitted(), 1);
  EXPECT_EQ(writers_admitted(), 0);
  EXPECT_EQ(writers_admitted(), 0);
}

// Without the local peer's key in the registry the store still opens, and says that the traces
// of its local writes will not name the peer.
TEST_F(StoreTest, OpeningWithoutTheLocalPeerKeyWarnsOnce) {
  const std::string warning =
      "identity source is unavailable; locally started propagation traces will not identify the local peer";
  auto warnings = [&] {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    (void)open();
    int n = 0;
    for (const auto& e : sink->events()) {
      if (e.message != warning) continue;
      ++n;
      EXPECT_EQ(e.level, logging::Level::Warn);
      EXPECT_EQ(e.target, "zelto_lume_peer_store::lume_peer_store");
    }
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  service_registry::ServiceRegistry registry = inst.registry();  // shares the instance's services
  ASSERT_FALSE(registry.register_inner(collection::LocalPeerKey([] { return base::PeerPubkey(); })));
  EXPECT_EQ(warnings(), 0);
}

TEST_F(StoreTest, AnUnreadableEpochFailsTheOpenInsteadOfBeingReplaced) {
  // A stored epoch that is not a CBOR unsigned integer.
  inst.run([](std::shared_ptr<store_backend::Backend> b) -> Task<void> {
    auto txn = co_await b->write_transaction();
    auto table = co_await (*txn)->open_metadata_table();
    store_backend::Metadata meta(*table);
    auto text = garbage();
    (void)co_await meta.put_raw(**txn, epoch_path(), text);
    (void)co_await (*txn)->commit();
  }(backend));
  auto s = inst.run(LumePeerStore::open_with_backend(backend, std::nullopt, inst.registry(), {}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), store::error::Error::Kind::DatabaseError);
  // Nothing was overwritten.
  auto raw = inst.run([](std::shared_ptr<store_backend::Backend> b) -> Task<std::vector<std::uint8_t>> {
    auto txn = co_await b->read_transaction();
    auto table = co_await (*txn)->open_metadata_table();
    store_backend::Metadata meta(*table);
    auto r = co_await meta.get_raw(**txn, epoch_path());
    co_return r->value();
  }(backend));
  EXPECT_EQ(raw, (std::vector<std::uint8_t>{0x63, 'a', 'b', 'c'}));
}

// The opening reads the target CRDT version from the stored protocol flags: a flag row that cannot
// be decoded fails it, and a store that opened has its target cached.
TEST_F(StoreTest, OpeningReadsTheTargetVersionFromTheStoredFlags) {
  auto opened = open();
  EXPECT_EQ(opened.caches().target_version.get(), 6);

  inst.run([](std::shared_ptr<store_backend::Backend> b) -> Task<void> {
    auto txn = co_await b->write_transaction();
    auto table = co_await (*txn)->create_collection_table(collection_table_name(kFeatureFlagsCollection));
    EXPECT_TRUE(table.has_value());
    const auto id = types::DocumentId::from_trusted_str("prefer_ovl");
    EXPECT_TRUE(co_await (*txn)->put(*table, id.bytes(), store_backend::as_bytes("damaged"), false));
    EXPECT_TRUE(co_await (*txn)->commit());
  }(backend));
  auto refused = inst.run(LumePeerStore::open_with_backend(backend, std::nullopt, inst.registry(), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), store::error::Error::Kind::DocumentError);
}

TEST_F(StoreTest, BumpsAreVisibleInTheirTransactionAndGoneAfterRollback) {
  auto store = open(7);
  auto before = stored_epoch(store);
  inst.run([](LumePeerStore s, std::uint64_t before) -> Task<void> {
    auto txn = co_await s.write_transaction(user_ctx());
    EXPECT_EQ((co_await s.epoch(*txn)).value(), before);
    EXPECT_TRUE(co_await s.bump_epoch(*txn));
    auto first = (co_await s.epoch(*txn)).value();
    EXPECT_TRUE(co_await s.bump_epoch(*txn));
    auto second = (co_await s.epoch(*txn)).value();
    EXPECT_NE(first, second);  // two random draws; equal only with probability 2^-64
    EXPECT_EQ((co_await s.actor_id(*txn)).value(), crdt::ActorId::from_siteid64_epoch64(7, second));
    EXPECT_TRUE(co_await std::move(*txn).rollback());
  }(store, before));
  EXPECT_EQ(stored_epoch(store), before);
}

TEST_F(StoreTest, WithoutSiteIdTheActorUsesSiteZero) {
  auto store = open();
  auto epoch = stored_epoch(store);
  inst.run([](LumePeerStore s, std::uint64_t epoch) -> Task<void> {
    auto txn = co_await s.read_transaction();
    EXPECT_EQ((co_await s.actor_id(*txn)).value(), crdt::ActorId::from_siteid64_epoch64(0, epoch));
  }(store, epoch));
}

TEST_F(StoreTest, SuppressedMarks) {
  auto store = open();
  inst.run([](LumePeerStore s) -> Task<void> {
    auto id = types::DocumentId::from_trusted_str("d1");
    auto txn = co_await s.write_transaction(user_ctx());
    EXPECT_FALSE((co_await s.is_doc_suppressed(*txn, "cars", id)).value());
    EXPECT_FALSE((co_await s.clear_suppressed_doc_flag(*txn, "cars", id)).value());
    EXPECT_TRUE(co_await s.set_suppressed_doc_flag(*txn, "cars", id));
    EXPECT_TRUE(co_await s.set_suppressed_doc_flag(*txn, "cars", id));
    EXPECT_TRUE((co_await s.is_doc_suppressed(*txn, "cars", id)).value());
    EXPECT_FALSE((co_await s.is_doc_suppressed(*txn, "boats", id)).value());
    EXPECT_TRUE(co_await std::move(*txn).commit());
    auto read = co_await s.read_transaction();
    EXPECT_TRUE((co_await s.is_doc_suppressed(*read, "cars", id)).value());
    auto w = co_await s.write_transaction(user_ctx());
    EXPECT_TRUE((co_await s.clear_suppressed_doc_flag(*w, "cars", id)).value());
    EXPECT_FALSE((co_await s.is_doc_suppressed(*w, "cars", id)).value());
    EXPECT_TRUE(co_await std::move(*w).commit());
  }(store));
}

TEST(StoreOnDisk, StoredEpochReadFromOutside) {
  Instance inst;
  test_support::TempDir dir("store-epoch");
  std::uint64_t epoch = 0;
  {
    auto s = inst.run(LumePeerStore::open(dir.path(), 3, std::nullopt, inst.registry(), {}));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    epoch = inst.run([](LumePeerStore s) -> Task<std::uint64_t> {
      auto txn = co_await s.read_transaction();
      co_return (co_await s.epoch(*txn)).value();
    }(*s));
  }
  // The key is the path ("epoch") in the folder encoding: 0x02, the bytes, 0x00; the value the
  // CBOR of the number.
  auto out = test_support::run_python(R"(
import sqlite3, sys, cbor2
rows = sqlite3.connect(sys.argv[1] + '/db.sql').execute('select v from __meta where k = ?', (b'\x02epoch\x00',)).fetchall()
for (v,) in rows:
    print(cbor2.loads(v))
)",
                                      dir.path().string());
  EXPECT_EQ(out, std::to_string(epoch) + "\n");
}

// A store already in the current layout is reopened without a write transaction of its own: the
// commit counter the backend keeps (read from outside) does not move.
TEST(StoreOnDisk, ReopeningCommitsNothing) {
  Instance inst;
  test_support::TempDir dir("store-reopen");
  auto commits = [&] {
    return test_support::run_python(R"(
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1] + '/db.sql').execute("select v from __zelto_internal__ where k = 'tx_id'").fetchall()
print(int.from_bytes(rows[0][0], 'little') if rows else 0)
)",
                                    dir.path().string());
  };
  auto open_and_read = [&] {
    auto s = inst.run(LumePeerStore::open(dir.path(), 3, std::nullopt, inst.registry(), {}));
    if (!s) return std::string("open failed: ") + s.error().message();
    return std::to_string(inst.run([](LumePeerStore s) -> Task<std::uint64_t> {
      auto txn = co_await s.read_transaction();
      co_return (co_await s.epoch(*txn)).value();
    }(*s)));
  };
  const std::string epoch = open_and_read();
  const std::string after_creation = commits();
  EXPECT_EQ(open_and_read(), epoch);
  EXPECT_EQ(open_and_read(), epoch);
  EXPECT_EQ(commits(), after_creation);
}

// A reopening refused for what it finds in the file (a layout it does not know, a schema that
// does not parse) keeps nothing of the file once it has failed: the path is no longer counted in
// use, and another process takes the file's exclusive lock at once.
TEST(StoreOnDisk, ARefusedReopeningLeavesTheFileFree) {
  struct Case {
    const char* what;
    const char* change;  // Python on the closed store's connection `db`
    const char* message;  // the start of the failure's message
  };
  const Case cases[] = {
      {"newer layout", "db.execute('update __meta set v = ? where k = ?', (cbor2.dumps('V9'), b'\\x02db_version\\x00'))",
       "Migration error: Failed to determine Backend version"},
      {"unreadable layout", "db.execute('update __meta set v = ? where k = ?', (b'\\xff', b'\\x02db_version\\x00'))",
       "Migration error: Failed to determine Backend version"},
      {"damaged schema",
       "db.execute('pragma writable_schema = on'); "
       "db.execute(\"update sqlite_master set sql = 'create table __meta (' where name = '__meta'\")",
       "Database error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Instance inst;
    test_support::TempDir dir("store-refused");
    std::optional<runtime::watch::Receiver<backend_sqlite3::EnvStage>> stage;
    {
      auto s = inst.run([](std::filesystem::path at, service_registry::ServiceRegistry registry,
                           std::optional<runtime::watch::Receiver<backend_sqlite3::EnvStage>>* stage)
                            -> Task<Result<LumePeerStore>> {
        auto backend = co_await backend_sqlite3::builder::Builder(std::move(at), registry).primary_store().build();
        if (!backend) co_return std::unexpected(Error(std::move(backend.error())));
        stage->emplace((*backend)->env()->stage());
        co_return co_await LumePeerStore::open_with_backend(std::move(*backend), 3, std::move(registry), {});
      }(dir.path(), inst.registry(), &stage));
      ASSERT_TRUE(s.has_value()) << s.error().message();
    }
    ASSERT_TRUE(inst.run(stage->wait_for([](const backend_sqlite3::EnvStage& at) {
                  return at == backend_sqlite3::EnvStage::Ended;
                })).has_value());
    ASSERT_EQ(test_support::run_python(std::string(R"(
import sqlite3, sys, cbor2
db = sqlite3.connect(sys.argv[1] + '/db.sql', isolation_level=None)
)") + c.change + R"(
db.close()
print('changed')
)",
                                       dir.path().string()),
              "changed\n");

    auto refused = inst.run(LumePeerStore::open(dir.path(), 3, std::nullopt, inst.registry(), {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with(c.message)) << refused.error().message();
    EXPECT_EQ(backend_sqlite3::path_refcounts::count(dir / "db.sql"), 0u);
    EXPECT_EQ(test_support::run_python(R"(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1] + '/db.sql', timeout=0, isolation_level=None)
db.execute('begin exclusive')
print('free')
)",
                                       dir.path().string()),
              "free\n");
  }
}

// The collection label of the store's metrics, which exporters write into files beside the
// store: the collection's name until an encrypted store opens in the process, then a pseudonym
// that keeps collections apart and does not hold the name, until the last encrypted store is gone.
TEST(StoreMetricLabels, AnOpenEncryptedStoreHidesCollectionNames) {
  Instance inst;
  test_support::TempDir plain_dir("store-labels-plain");
  test_support::TempDir encrypted_dir("store-labels-encrypted");
  auto label = [](std::string_view name) { return std::string(store_metrics::collection_label(name).value()); };
  auto plain = inst.run(LumePeerStore::open(plain_dir.path(), 3, std::nullopt, inst.registry(), {}));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(label("zqxcars"), "zqxcars");
  EXPECT_EQ(store_metrics::collection_label("zqxcars").key(), "collection");
  {
    auto encrypted = inst.run(LumePeerStore::open(encrypted_dir.path(), 3, backend_sqlite3::Passphrase("pass"),
                                                  inst.registry(), {}));
    ASSERT_TRUE(encrypted.has_value()) << encrypted.error().message();
    const std::string cars = label("zqxcars");
    EXPECT_EQ(cars.find("zqxcars"), std::string::npos) << cars;
    EXPECT_EQ(cars.rfind("redacted-", 0), 0u) << cars;
    EXPECT_EQ(label("zqxcars"), cars) << "one collection keeps one series";
    EXPECT_NE(label("zqxtrucks"), cars) << "two collections keep two series";
    EXPECT_NE(label(""), label("zqxtrucks"));
  }
  EXPECT_EQ(label("zqxcars"), "zqxcars");
}

// ---------------------------------------------------------------- admission and events

Task<std::uint64_t> one_writer(LumePeerStore s, int n) {
  auto txn = co_await s.write_transaction(user_ctx("writer " + std::to_string(n)));
  auto id = txn->id();
  for (int i = 0; i < 2; ++i) {
    (void)co_await txn->monotonic_sender().send(DatabaseEvent(modification(id, "c" + std::to_string(n), std::to_string(i))));
  }
  txn->mark_collection_changed("c" + std::to_string(n));
  EXPECT_TRUE(co_await std::move(*txn).commit());
  co_return id;
}

// Each writer's four events are contiguous: Started, two modifications, Committed; the ids rise.
// The last id is returned.
std::uint64_t expect_in_commit_order(const std::vector<DatabaseEvent>& seen) {
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 3 < seen.size(); i += 4) {
    EXPECT_NE(seen[i].as_started(), nullptr) << seen[i].debug();
    auto id = seen[i].txn_id();
    EXPECT_GT(id, last);
    last = id;
    EXPECT_NE(seen[i + 1].modification(), nullptr);
    EXPECT_NE(seen[i + 2].modification(), nullptr);
    EXPECT_NE(seen[i + 3].as_committed(), nullptr) << seen[i + 3].debug();
    for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(seen[i + k].txn_id(), id);
  }
  return last;
}

Task<std::vector<DatabaseEvent>> received(backpress::Receiver<DatabaseEvent>& rx, std::size_t n) {
  std::vector<DatabaseEvent> out;
  while (out.size() < n) out.push_back((co_await rx.recv()).value());
  co_return out;
}

TEST_F(StoreTest, EventsLeaveInCommitOrderUnderConcurrentWriters) {
  inst.set<std::uint64_t>("monotonic_sender_queue_size", 2);  // writers keep waiting for room
  auto store = open();
  auto events = store.subscribe_database_events();
  constexpr int kWriters = 8;
  std::vector<runtime::JoinHandle<std::uint64_t>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(inst.handle().spawn("writer", one_writer(store, i)));
  auto seen = inst.run(received(events, kWriters * 4));
  for (auto& w : writers) EXPECT_TRUE(w.blocking_join().has_value());
  ASSERT_EQ(seen.size(), std::size_t{kWriters * 4});
  const auto last = expect_in_commit_order(seen);
  auto info = store.commit_info();
  EXPECT_EQ(info.borrow()->last_commit_id, last);
  EXPECT_EQ(info.borrow()->collection_commits->size(), static_cast<std::size_t>(kWriters));
}

// On disk, writers on blocking threads are admitted and commit in place while others wait on the
// runtime's workers; with room for two events most of them wait for room as well. Their events
// still leave in commit order, each transaction's together.
TEST(StoreOnDisk, WritersInPlaceAndOnWorkersKeepCommitOrder) {
  Instance inst;
  inst.set<std::uint64_t>("monotonic_sender_queue_size", 2);
  test_support::TempDir dir("store-writers");
  auto store = inst.run(LumePeerStore::open(dir.path(), 3, std::nullopt, inst.registry(), {}));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto events = store->subscribe_database_events();
  constexpr int kWriters = 8;
  constexpr int kRounds = 5;
  auto reading = inst.handle().spawn("reader", received(events, kWriters * kRounds * 4));
  std::vector<runtime::JoinHandle<std::uint64_t>> on_workers;
  std::vector<std::thread> blocking;
  for (int i = 0; i < kWriters; ++i) {
    for (int r = 0; r < kRounds && i % 2 == 1; ++r) {
      on_workers.push_back(inst.handle().spawn("writer", one_writer(*store, i * kRounds + r)));
    }
    if (i % 2 == 0) {
      blocking.emplace_back([&, i] {
        for (int r = 0; r < kRounds; ++r) (void)inst.run(one_writer(*store, i * kRounds + r));
      });
    }
  }
  for (auto& t : blocking) t.join();
  for (auto& w : on_workers) EXPECT_TRUE(w.blocking_join().has_value());
  auto seen = reading.blocking_join();
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), std::size_t{kWriters * kRounds * 4});
  EXPECT_EQ(store->commit_info().borrow()->last_commit_id, expect_in_commit_order(*seen));
  EXPECT_EQ(store->commit_info().borrow()->collection_commits->size(), std::size_t{kWriters * kRounds});
}

// A commit that waits for nothing is over once commit() returns: its end is published and its
// writes are visible before anyone awaits the task, which needs nothing of the transaction.
TEST(StoreOnDisk, ACommitInPlaceIsPublishedBeforeItsTaskIsAwaited) {
  Instance inst;
  test_support::TempDir dir("store-commit-in-place");
  auto store = inst.run(LumePeerStore::open(dir.path(), 3, std::nullopt, inst.registry(), {}));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto events = store->subscribe_database_events();
  struct Seen {
    std::uint64_t id = 0;
    std::vector<std::string> before_await;
    bool committed = false;
    bool visible = false;
  };
  auto seen = inst.run([](LumePeerStore s, backpress::Receiver<DatabaseEvent>& rx) -> Task<Seen> {
    Seen out;
    std::optional<Task<Result<void>>> committing;
    {
      auto txn = co_await s.write_transaction(user_ctx("in place"));
      out.id = txn->id();
      EXPECT_TRUE(co_await s.set_suppressed_doc_flag(*txn, "cars", types::DocumentId::from_trusted_str("a")));
      committing.emplace(std::move(*txn).commit());
    }
    while (auto e = rx.try_recv()) out.before_await.push_back(e->debug());
    auto r = co_await std::move(*committing);
    out.committed = r.has_value();
    auto read = co_await s.read_transaction();
    auto marked = co_await s.is_doc_suppressed(*read, "cars", types::DocumentId::from_trusted_str("a"));
    out.visible = marked.value_or(false);
    co_return out;
  }(*store, events));
  ASSERT_EQ(seen.before_await.size(), 2u);
  EXPECT_EQ(seen.before_await[0], "Started(User, " + std::to_string(seen.id) + ")");
  EXPECT_TRUE(seen.before_await[1].starts_with("Committed(" + std::to_string(seen.id))) << seen.before_await[1];
  EXPECT_TRUE(seen.committed);
  EXPECT_TRUE(seen.visible);
  EXPECT_EQ(store->commit_info().borrow()->last_commit_id, seen.id);
}

// A writer admitted in place whose Started event meets a full channel (a subscriber that stopped
// reading holds it) waits for room and goes on once the lag time-out dropped that subscriber.
TEST(StoreOnDisk, AWriterWhoseStartedMeetsAFullChannelWaitsForRoom) {
  Instance inst;
  inst.set<std::uint64_t>("monotonic_sender_queue_size", 2);
  inst.set<configuration::Milliseconds>("monotonic_sender_lag_timeout_ms", configuration::Milliseconds{300});
  test_support::TempDir dir("store-started-room");
  auto store = inst.run(LumePeerStore::open(dir.path(), 3, std::nullopt, inst.registry(), {}));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto stuck = store->subscribe_database_events();
  auto reader = store->subscribe_database_events();
  auto reading = inst.handle().spawn("reader", received(reader, 8));
  // The first fills the channel with its four events; the second's Started finds it full.
  const auto first = inst.run(one_writer(*store, 0));
  const auto second = inst.run(one_writer(*store, 1));
  auto seen = reading.blocking_join();
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 8u);
  EXPECT_EQ(expect_in_commit_order(*seen), second);
  EXPECT_EQ((*seen)[0].txn_id(), first);
  EXPECT_TRUE(stuck.lagged());
}

// A subscriber that stops reading is dropped after the lag time-out; writers keep committing and
// a subscriber that reads sees every event.
TEST_F(StoreTest, ASubscriberThatNeverReadsIsDroppedAndCommitsGoOn) {
  inst.set<std::uint64_t>("monotonic_sender_queue_size", 2);
  inst.set<configuration::Milliseconds>("monotonic_sender_lag_timeout_ms", configuration::Milliseconds{300});
  auto store = open();
  auto stuck = store.subscribe_database_events();
  auto reader = store.subscribe_database_events();
  constexpr int kWriters = 10;
  auto seen = inst.handle().spawn("reader", [](backpress::Receiver<DatabaseEvent>& rx) -> Task<std::size_t> {
    std::size_t n = 0;
    while (n < kWriters * 4) {
      auto e = co_await rx.recv();
      if (!e) break;
      ++n;
    }
    co_return n;
  }(reader));
  for (int i = 0; i < kWriters; ++i) (void)inst.run(one_writer(store, i));
  EXPECT_EQ(seen.blocking_join().value(), static_cast<std::size_t>(kWriters * 4));
  EXPECT_EQ(store.commit_info().borrow()->collection_commits->size(), static_cast<std::size_t>(kWriters));
  EXPECT_TRUE(stuck.lagged());
  EXPECT_EQ(inst.run(stuck.recv()).error().kind, backpress::error::RecvError::Kind::Lagged);
  EXPECT_FALSE(reader.lagged());
}

Task<void> hold_writer(LumePeerStore s, std::shared_ptr<std::atomic<int>> stage) {
  auto txn = co_await s.write_transaction(user_ctx("second"));
  stage->store(2);
  EXPECT_TRUE(co_await std::move(*txn).commit());
}

// The parameter has no upper bound; a capacity the channel cannot take must not end the process.
TEST_F(StoreTest, AnEventQueueTooLargeForTheChannelIsCappedNotFatal) {
  inst.set<std::uint64_t>("monotonic_sender_queue_size", std::numeric_limits<std::uint64_t>::max());
  auto store = open();
  auto txn = inst.run(store.write_transaction(WriteTransactionContext(TxnOriginator::user())));
  ASSERT_TRUE(txn.has_value());
  EXPECT_TRUE(inst.run(std::move(*txn).commit()).has_value());
}

TEST_F(StoreTest, OneWriterAtATimeReadersAlongside) {
  auto store = open();
  inst.run([](LumePeerStore s, runtime::Handle rt) -> Task<void> {
    auto first = co_await s.write_transaction(user_ctx("first"));
    auto stage = std::make_shared<std::atomic<int>>(1);
    auto second = rt.spawn("second", hold_writer(s, stage));
    // Readers are admitted while the writer holds the store.
    auto r1 = co_await s.read_transaction();
    auto r2 = co_await s.read_transaction();
    EXPECT_TRUE(r1 && r2);
    EXPECT_EQ(s.write_transaction_context().waiting_count() <= 1, true);
    EXPECT_EQ(stage->load(), 1);  // the second writer cannot be in yet
    EXPECT_TRUE(co_await std::move(*first).commit());
    (void)co_await second.join();
    EXPECT_EQ(stage->load(), 2);
    EXPECT_EQ(s.write_transaction_context().waiting_count(), 0u);
  }(store, inst.handle()));
}

TEST_F(StoreTest, DroppedWriterStillEndsWithRolledBackWhenTheChannelIsFull) {
  inst.set<std::uint64_t>("monotonic_sender_queue_size", 1);
  auto store = open();
  auto events = store.subscribe_database_events();
  inst.run([](LumePeerStore s) -> Task<void> {
    auto txn = co_await s.write_transaction(user_ctx());
    // Started holds the only slot; the drop must hand RolledBack to a task.
  }(store));
  auto seen = inst.run([](LumePeerStore s, backpress::Receiver<DatabaseEvent>& rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back((co_await rx.recv())->debug());
    out.push_back((co_await rx.recv())->debug());
    // The next writer is admitted only after the rolled-back one's end was published.
    auto next = co_await s.write_transaction(user_ctx());
    out.push_back((co_await rx.recv())->debug());
    (void)co_await std::move(*next).rollback();
    out.push_back((co_await rx.recv())->debug());
    co_return out;
  }(store, events));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].starts_with("Started(User"));
  EXPECT_TRUE(seen[1].starts_with("RolledBack("));
  EXPECT_TRUE(seen[2].starts_with("Started(User"));
  EXPECT_TRUE(seen[3].starts_with("RolledBack("));
}

Task<void> commit_in_task(LumePeerStore s, std::shared_ptr<std::atomic<bool>> committing) {
  auto txn = co_await s.write_transaction(user_ctx("cancelled"));
  committing->store(true);
  (void)co_await std::move(*txn).commit();
}

// Runs a committer whose Committed event has to wait for room (Started takes the only slot) and
// cancels it meanwhile; the events then seen, up to the next writer's Started.
std::vector<std::string> cancelled_commit(testing::Instance& inst, const LumePeerStore& store) {
  auto events = store.subscribe_database_events();
  auto committing = std::make_shared<std::atomic<bool>>(false);
  auto task = inst.handle().spawn("commit", commit_in_task(store, committing));
  while (!committing->load()) std::this_thread::yield();
  task.abort();
  (void)task.blocking_join();
  return inst.run([](LumePeerStore s, backpress::Receiver<DatabaseEvent>& rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back((co_await rx.recv())->debug());
    out.push_back((co_await rx.recv())->debug());
    auto next = co_await s.write_transaction(user_ctx());
    out.push_back((co_await rx.recv())->debug());
    (void)co_await std::move(*next).rollback();
    co_return out;
  }(store, events));
}

// The commit had begun when its caller was cancelled: it completes and its end is published before
// the next writer's Started, whether the backend commit waits (in memory) or runs in place and
// only the event waits (on disk).
TEST_F(StoreTest, CancelledCommitStillPublishesItsEnd) {
  inst.set<std::uint64_t>("monotonic_sender_queue_size", 1);
  auto in_memory = open();
  test_support::TempDir dir("store-cancelled-commit");
  auto on_disk = inst.run(LumePeerStore::open(dir.path(), 3, std::nullopt, inst.registry(), {}));
  ASSERT_TRUE(on_disk.has_value()) << on_disk.error().message();
  for (const LumePeerStore* store : {&in_memory, &*on_disk}) {
    auto seen = cancelled_commit(inst, *store);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].starts_with("Started(")) << seen[0];
    EXPECT_TRUE(seen[1].starts_with("Committed(")) << seen[1];
    EXPECT_TRUE(seen[2].starts_with("Started(")) << seen[2];
  }
}

TEST_F(StoreTest, EndHooksSeeWhetherWritesBecameVisible) {
  auto store = open();
  auto outcomes = std::make_shared<std::vector<std::string>>();
  inst.run([](LumePeerStore s, std::shared_ptr<std::vector<std::string>> out) -> Task<void> {
    using Outcome = transaction::TransactionEndHooks::Outcome;
    auto note = [out](std::string tag) {
      return [out, tag](Outcome o) { out->push_back(tag + (o == Outcome::Committed ? ":committed" : ":rolled_back")); };
    };
    {
      auto t = co_await s.write_transaction(user_ctx());
      t->end_hooks().on_end(note("commit"));
      t->end_hooks().on_schema_changed([out] { out->push_back("commit:invalidated"); });
      EXPECT_TRUE(co_await std::move(*t).commit());
    }
    {
      auto t = co_await s.write_transaction(user_ctx());
      t->end_hooks().on_schema_changed([out] { out->push_back("rollback:invalidated"); });
      EXPECT_TRUE(co_await std::move(*t).rollback());
    }
    {
      auto t = co_await s.write_transaction(user_ctx());
      t->end_hooks().on_end(note("drop"));
    }
  }(store, outcomes));
  EXPECT_EQ(*outcomes, (std::vector<std::string>{"commit:committed", "rollback:invalidated", "drop:rolled_back"}));
}

TEST_F(StoreTest, ReadTransactionCarriesTheBackendId) {
  auto store = open();
  inst.run([](LumePeerStore s) -> Task<void> {
    auto w = co_await s.write_transaction(user_ctx());
    auto id = w->id();
    EXPECT_TRUE(co_await std::move(*w).commit());
    auto r = co_await s.read_transaction();
    EXPECT_EQ(r->id(), id);
    EXPECT_FALSE(r->write_timings().has_value());
  }(store));
}

TEST_F(StoreTest, MarkingCollectionsChanged) {
  auto store = open();
  inst.run([](LumePeerStore s) -> Task<void> {
    auto w = co_await s.write_transaction(user_ctx());
    w->mark_collection_changed("__collections");
    w->mark_collection_changed("a");
    w->mark_collection_changed("a");
    EXPECT_EQ(w->collections_changed().size(), 1u);
    EXPECT_EQ(w->take_collections_changed().size(), 1u);
    EXPECT_TRUE(w->collections_changed().empty());
    (void)co_await std::move(*w).rollback();
  }(store));
}

// ---------------------------------------------------------------- change listener

Task<void> write_docs(LumePeerStore s, std::string id_list, bool commit) {
  auto ids = split(id_list);
  auto txn = co_await s.write_transaction(user_ctx());
  for (auto& id : ids) (void)co_await txn->monotonic_sender().send(DatabaseEvent(modification(txn->id(), "cars", id)));
  if (commit) {
    EXPECT_TRUE(co_await std::move(*txn).commit());
  } else {
    EXPECT_TRUE(co_await std::move(*txn).rollback());
  }
}

TEST_F(StoreTest, ChangeListenerNotifiesCommitsThatChangedDocuments) {
  inst.set<std::uint64_t>("replication_change_listener_max_doc_keys", 2);
  auto store = open();
  auto& listener = store.change_listener();
  auto sub = listener.subscribe();
  auto got = inst.run([](LumePeerStore s, store::wakeup::StoreChangeListener& l,
                         reriziduv::Receiver<store::wakeup::SharedCommitEvent>& rx) -> Task<std::vector<std::string>> {
    co_await write_docs(s, "a,b,a", true);       // Known, 2
    co_await write_docs(s, "x", false);                // rolled back: nothing
    co_await write_docs(s, "", true);                    // no modification: nothing
    co_await write_docs(s, "a,b,c", true);       // more than 2: Unknown
    co_await l.flush();
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) out.push_back((co_await rx.recv()).value()->affected_docs.debug());
    co_return out;
  }(store, listener, sub));
  EXPECT_EQ(got, (std::vector<std::string>{"Known { count: 2 }", "Unknown"}));
}


// The listener, dropped from the events for lagging, comes back and reports the first commit it
// sees whole afterwards as an unknown change (it may have missed part of it, or earlier ones).
TEST_F(StoreTest, ChangeListenerDroppedForLaggingReportsAnUnknownChangeAndGoesOn) {
  auto [tx, rx] = backpress::channel<DatabaseEvent>(2);
  ASSERT_TRUE(tx.try_send(DatabaseEvent::started(TxnOriginator::user(), 1)));
  ASSERT_EQ(tx.drop_lagging(), 1u);
  store::wakeup::StoreChangeListener listener(std::move(rx), *backend_sqlite3::task_executor_of(inst.registry()),
                                              inst.params());
  auto sub = listener.subscribe();
  auto got = inst.run([](backpress::Sender<DatabaseEvent>& tx, store::wakeup::StoreChangeListener& l,
                         reriziduv::Receiver<store::wakeup::SharedCommitEvent>& rx) -> Task<std::vector<std::string>> {
    // Wait until the listener has come back for new events.
    while (tx.receiver_count() == 0) (void)co_await time::delay_for(std::chrono::milliseconds(1)).wait();
    std::vector<std::string> out;
    for (std::uint64_t txn : {2u, 3u}) {
      (void)co_await tx.send(DatabaseEvent::started(TxnOriginator::user(), txn));
      (void)co_await tx.send(DatabaseEvent(modification(txn, "cars", "a")));
      (void)co_await tx.send(DatabaseEvent::committed(txn, time::Instant::now()));
      co_await l.flush();
      auto e = (co_await rx.recv()).value();
      out.push_back(std::to_string(e->commit_id) + " " + e->affected_docs.debug());
    }
    co_return out;
  }(tx, listener, sub));
  EXPECT_EQ(got, (std::vector<std::string>{"2 Unknown", "3 Known { count: 1 }"}));
}

// A commit whose first modification carried another transaction's id is still notified, under
// the commit's id, and the disagreement is told at INFO.
TEST_F(StoreTest, ChangeListenerNotifiesUnderTheCommitsIdWhenTheIdsDisagree) {
  auto [tx, rx] = backpress::channel<DatabaseEvent>(8);
  store::wakeup::StoreChangeListener listener(std::move(rx), *backend_sqlite3::task_executor_of(inst.registry()),
                                              inst.params());
  auto sub = listener.subscribe();
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Info);
  std::optional<logging::ScopedSinks> sinks(std::in_place, logging::installed_sinks_and(sink));
  auto got = inst.run([](backpress::Sender<DatabaseEvent>& tx, store::wakeup::StoreChangeListener& l,
                         reriziduv::Receiver<store::wakeup::SharedCommitEvent>& rx) -> Task<std::string> {
    (void)co_await tx.send(DatabaseEvent(modification(7, "cars", "a")));
    (void)co_await tx.send(DatabaseEvent::committed(8, time::Instant::now()));
    co_await l.flush();
    auto e = (co_await rx.recv()).value();
    co_return std::to_string(e->commit_id) + " " + e->affected_docs.debug();
  }(tx, listener, sub));
  sinks.reset();
  EXPECT_EQ(got, "8 Known { count: 1 }");
  std::vector<std::string> told;
  for (const auto& e : sink->events()) {
    if (e.level != logging::Level::Info || !e.message.starts_with("Mismatched")) continue;
    std::string line = e.message;
    for (const auto& f : e.fields) line += " " + f.name + "=" + logging::format_value(f.value);
    told.push_back(line);
  }
  EXPECT_EQ(told, std::vector<std::string>{
                      "Mismatched commit and transaction ids; probably to do with incremental upqueries commit_id=7 "
                      "transaction=8"});
}

// Commits of many more events than the channel holds, sent while the listener takes them in
// batches: every document of each commit is reported, under the right commit, and in order.
TEST_F(StoreTest, ChangeListenerLosesNothingOfBurstsBiggerThanTheChannel) {
  inst.set<std::uint64_t>("replication_change_listener_max_doc_keys", 1000);
  auto [tx, rx] = backpress::channel<DatabaseEvent>(4);
  store::wakeup::StoreChangeListener listener(std::move(rx), *backend_sqlite3::task_executor_of(inst.registry()),
                                              inst.params());
  auto sub = listener.subscribe();
  const std::vector<std::pair<std::uint64_t, int>> commits{{1, 100}, {2, 1}, {3, 37}};
  auto got = inst.run([](backpress::Sender<DatabaseEvent>& tx, store::wakeup::StoreChangeListener& l,
                         reriziduv::Receiver<store::wakeup::SharedCommitEvent>& rx,
                         const std::vector<std::pair<std::uint64_t, int>>& commits)
                          -> Task<std::vector<std::pair<std::uint64_t, std::set<std::string>>>> {
    for (auto [txn, docs] : commits) {
      (void)co_await tx.send(DatabaseEvent::started(TxnOriginator::user(), txn));
      for (int d = 0; d < docs; ++d) {
        (void)co_await tx.send(DatabaseEvent(modification(txn, "cars", std::to_string(txn) + "-" + std::to_string(d))));
      }
      (void)co_await tx.send(DatabaseEvent::committed(txn, time::Instant::now()));
    }
    co_await l.flush();
    std::vector<std::pair<std::uint64_t, std::set<std::string>>> out;
    for (std::size_t i = 0; i < commits.size(); ++i) {
      auto e = (co_await rx.recv()).value();
      std::set<std::string> ids;
      for (const auto& [collection, id] : e->affected_docs.docs()) ids.insert(collection + "/" + id.to_string());
      out.emplace_back(e->commit_id, std::move(ids));
    }
    co_return out;
  }(tx, listener, sub, commits));
  ASSERT_EQ(got.size(), commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const auto [txn, docs] = commits[i];
    std::set<std::string> expected;
    for (int d = 0; d < docs; ++d) {
      const auto id = types::DocumentId::from_trusted_str(std::to_string(txn) + "-" + std::to_string(d));
      expected.insert("cars/" + id.to_string());
    }
    EXPECT_EQ(got[i].first, txn);
    EXPECT_EQ(got[i].second, expected) << "commit " << txn;
  }
}

// ---------------------------------------------------------------- log levels

TEST(StoreLogLevels, AcquiredAndWaitingThresholds) {
  using logging::Level;
  using std::chrono::milliseconds;
  struct Case {
    milliseconds waited;
    Level acquired, waiting;
  };
  for (auto c : std::vector<Case>{{milliseconds(9900), Level::Trace, Level::Trace},
                                  {milliseconds(10000), Level::Debug, Level::Debug},
                                  {milliseconds(30900), Level::Debug, Level::Debug},
                                  {milliseconds(31000), Level::Info, Level::Warn},
                                  {milliseconds(120999), Level::Info, Level::Warn},
                                  {milliseconds(121000), Level::Info, Level::Error},
                                  {milliseconds(200000), Level::Info, Level::Error}}) {
    EXPECT_EQ(acquired_log_level(c.waited), c.acquired) << c.waited.count();
    EXPECT_EQ(waiting_log_level(c.waited), c.waiting) << c.waited.count();
  }
  using std::chrono::seconds;
  const auto b = seconds(10), i = seconds(5);
  EXPECT_EQ(transaction::duration_trace_level(seconds(20), b, i), Level::Debug);
  EXPECT_EQ(transaction::duration_trace_level(seconds(35), b, i), Level::Info);
  EXPECT_EQ(transaction::duration_trace_level(seconds(60), b, i), Level::Warn);
  EXPECT_EQ(transaction::duration_trace_level(seconds(61), b, i), Level::Error);
}

}  // namespace
}  // namespace zelto::lume_peer_store::lume_peer_store::lume_peer_store_test
