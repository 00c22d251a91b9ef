// Transactions addressable by id: the read registry, the write slot with its works, take,
// commit and rollback by id, the caches a rollback by id must forget, and shutdown.
#include "lume_peer_store/by_id/transactions_by_id.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/tables/store_caches.h"
#include "runtime/runtime.h"
#include "time/backend.h"

namespace zelto::lume_peer_store::by_id::transactions_by_id_test {
namespace {

using namespace ::zelto::lume_peer_store::testing;
using store::error::Error;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

// Puts transactions that are addressed by id through their life on a store: opening, lookup,
// works, commit, rollback, listing and refusal after shutdown. Handles are cheap views; what they
// register lives in the store, so an id opened through one handle is found through another. The
// write slot is a reader-writer lock: running works share it, while filling or emptying it needs
// it alone, and some tests probe it with try_read to see who holds it or waits. A write
// transaction opened here has to be committed or rolled back before the store admits the next one.
WriteTransactionContext ctx(std::string description = "zql-write-transaction") {
  return WriteTransactionContext(TxnOriginator::user(), std::move(description));
}

// Lets other tasks run between two checks of a polling loop. The result of the wait is dropped
// because the loop tests its own condition again anyway.
runtime::Task<void> pause() { (void)co_await time::delay_for(std::chrono::milliseconds(2)).wait(); }

class ByIdTest : public StoreTest {
 protected:
  // Made anew on each call over another reference to the same store, so temporary handles can be
  // used freely without losing a registration.
  StoreTransactionHandle handle() { return StoreTransactionHandle(store().retain()); }

  // Registers through a temporary handle and returns only the ids. The caller then owns the duty
  // to finish the transaction, because it keeps the single write admission until that is done.
  th::RegisteredIds open_write() {
    auto ids = run(handle().write_transaction_returning_id(ctx()));
    EXPECT_TRUE(ids.has_value());
    return *ids;
  }
};

TEST_P(ByIdTest, ReadTransactionsAreFoundByTheirOwnIdUntilRolledBack) {
  auto h = handle();
  auto a = run(h.read_transaction_returning_id(std::make_shared<const std::string>("a")));
  // A null hint is accepted, so callers of the registry must be ready to meet a record without
  // one.
  auto b = run(h.read_transaction_returning_id(nullptr));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->id, b->id);
  // Index 14 is the first digit of the third group: eight digits, a dash, four digits and another
  // dash come before it.
  EXPECT_EQ(store::error::uuid_text(a->id)[14], '4');  // version 4

  // The lookup hands out a shared reference, so the record now has two owners: the registry and
  // `held`.
  auto held = h.get_read_transaction_with_id(a->id);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*(*held)->hint, "a");
  EXPECT_EQ((*held)->txn_id, a->txn_id);

  // Rolling back while the lookup's reference is held: said at DEBUG with the two references,
  // and the holder keeps reading.
  {
    // Added beside the sinks already installed and open down to Debug, the level of the message
    // looked for. The inner block ends the capture before the later checks run.
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    EXPECT_TRUE(h.read_transaction_rollback(a->id).has_value());
    int told = 0;
    for (const auto& e : sink->events()) {
      // Other events may reach the sink too, so only the exact message is counted. The count
      // proves it is said once, and not merely that it is said.
      if (e.message != "Rolling back read transaction that is still in use.") continue;
      ++told;
      EXPECT_EQ(e.level, logging::Level::Debug);
      std::map<std::string, std::string> fields;
      for (const auto& f : e.fields) fields[f.name] = logging::format_value(f.value);
      EXPECT_EQ(fields["strong_count"], "2");
      EXPECT_NE(fields["transaction"].find(store::error::uuid_text(a->id)), std::string::npos) << fields["transaction"];
    }
    EXPECT_EQ(told, 1);
  }
  // The registry has let go of its reference, which leaves `held` as the sole owner. The count
  // that follows proves the transaction itself was not closed under its holder.
  EXPECT_EQ(held->use_count(), 1);
  EXPECT_TRUE(run(collection("items").count_with_tombstones((*held)->transaction)).has_value());
  EXPECT_TRUE(h.get_read_transaction_with_id(b->id).has_value());

  // A second rollback fails just as a lookup does, with the same kind and the id that was asked
  // for. Rollback by id is therefore not repeatable without an error.
  for (auto r : {h.get_read_transaction_with_id(a->id).error(), h.read_transaction_rollback(a->id).error()}) {
    EXPECT_EQ(r.kind(), Error::Kind::NoReadTransactionFoundWithId);
    EXPECT_EQ(r.message(), "No read transaction found with provided id: " + store::error::uuid_text(a->id));
  }
}

TEST_P(ByIdTest, WorksAndTakesRefuseIdsThatAreNotRegistered) {
  auto h = handle();
  const auto stray = th::new_v4_uuid();
  bool called = false;
  // Sets a flag when it runs, so the test can tell a refusal before the work started from a
  // failure inside it.
  auto work = [&called](WriteRecord&) -> runtime::Task<int> {
    called = true;
    co_return 1;
  };

  // With the slot empty the two entry points word their refusal differently: this one names the id
  // asked for and the active one, the next says only that nothing is active.
  auto none = run(h.with_write_transaction_with_id(stray, work));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "No active write transaction found with id " + store::error::uuid_text(stray) +
                                        ". Active write transaction id: None");
  EXPECT_EQ(run(h.with_write_transaction(stray, work)).error().message(), "No active write transaction");
  // The synchronous form takes no id, so an empty slot is the refusal to check for it here.
  EXPECT_EQ(h.with_write_transaction_sync([](const WriteRecord&) { return 0; }).error().kind(),
            Error::Kind::NoWriteTransactionActive);

  const auto w = open_write();
  // With another transaction registered, this entry point names the active id as well, wrapped in
  // "Some(...)".
  auto wrong = run(h.with_write_transaction(stray, work));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().ends_with("Some(" + store::error::uuid_text(w.id) + ")"));
  // A commit under the wrong id must leave the registered transaction where it is; the reads of
  // `w` below depend on that.
  EXPECT_FALSE(run(h.write_transaction_commit(stray)).has_value());
  EXPECT_FALSE(called);

  // Copies the values out, since the record belongs to the slot and a reference to it should not
  // outlive the work.
  auto listed = h.with_write_transaction_sync([](const WriteRecord& r) { return std::pair(r.id, *r.hint); });
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->first, w.id);
  EXPECT_EQ(listed->second, "zql-write-transaction");
  EXPECT_EQ(run(h.with_write_transaction_with_id(w.id, work)).value_or(0), 1);

  EXPECT_TRUE(run(h.write_transaction_commit(w.id)).has_value());
  // The commit emptied the slot, so the same id that worked a moment ago is now unknown and the
  // message ends in "None".
  auto again = run(h.write_transaction_rollback(w.id));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().ends_with("Active write transaction id: None"));
}

TEST_P(ByIdTest, ConcurrentWorksOnOneTransactionId) {
  const auto w = open_write();
  auto h = handle();
  auto& slot = store().transactions_by_id().write_transaction_slot;
  run([&]() -> runtime::Task<void> {
    auto rt = runtime::Handle::current();
    std::atomic<int> readers_in{0}, max_readers{0};
    std::atomic<bool> writer_in{false}, writer_ran{false}, writer_saw_readers{false};
    // Starts without permits, so both readers park inside their works while holding their read
    // guards.
    runtime::Semaphore gate(0);

    auto reader = [&]() -> runtime::Task<Result<void>> {
      co_return co_await h.with_write_transaction_with_id(w.id, [&](WriteRecord& record) -> runtime::Task<void> {
        auto guard = co_await record.transaction.read();
        // Raises max_readers to the highest count seen. The first reader lifts it from 0 to 1, the
        // second from 1 to 2; when another task changes it in between, the exchange fails, reloads
        // `seen` and the loop compares again.
        const int now = ++readers_in;
        int seen = max_readers.load();
        while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {}
        auto permit = co_await gate.acquire(1);
        // Counted down while `guard` is still held, so a writer let in after both guards are gone
        // has to find zero.
        --readers_in;
      });
    };
    auto r1 = rt.spawn("reader", reader());
    auto r2 = rt.spawn("reader", reader());
    while (readers_in.load() < 2) co_await pause();

    // A writing work waits until both reads are done.
    auto writer = rt.spawn("writer", h.with_write_transaction_with_id(w.id, [&](WriteRecord& record) -> runtime::Task<void> {
      // Set before the write guard is asked for. It tells that the work has begun, and so holds
      // its share of the slot, though it blocks on the very next step.
      writer_in = true;
      auto guard = co_await record.transaction.write();
      writer_saw_readers = readers_in.load() != 0;
      writer_ran = true;
    }));
    // The writer must hold its work before the commit starts waiting, or the commit could take
    // the transaction first and the writer would find nothing under the id.
    while (!writer_in.load()) co_await pause();
    // The commit waits for every running work; while it waits, new works fail at once.
    auto commit = rt.spawn("commit", h.write_transaction_commit(w.id));
    while (slot.try_read().has_value()) co_await pause();
    bool late_called = false;
    // Awaited in place while the gate is still shut. If this lookup queued behind the commit, the
    // test would hang, because the permits are only added further down.
    auto late = co_await h.with_write_transaction_with_id(w.id, [&](WriteRecord&) -> runtime::Task<void> {
      late_called = true;
      co_return;
    });
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), Error::Kind::NoWriteTransactionFoundWithId);
    EXPECT_FALSE(late_called);
    // The readers still hold their guards at this point, so the writer cannot have got past its
    // own.
    EXPECT_FALSE(writer_ran.load());

    // One permit for each reader. Their guards go first, then the writer runs, and only when the
    // last work has left the slot can the commit take the transaction.
    gate.add_permits(2);
    EXPECT_TRUE((co_await r1.join()).value().has_value());
    EXPECT_TRUE((co_await r2.join()).value().has_value());
    EXPECT_TRUE((co_await writer.join()).value().has_value());
    EXPECT_TRUE((co_await commit.join()).value().has_value());
    EXPECT_EQ(max_readers.load(), 2);
    EXPECT_TRUE(writer_ran.load());
    EXPECT_FALSE(writer_saw_readers.load());
  }());
  // A successful try_read shows the commit has released the lock, and the null pointer shows that
  // it took the record out.
  EXPECT_EQ(slot.try_read().value()->get(), nullptr);
}

// A writer admitted while someone still holds the slot (here on the blocking caller, where the
// on-disk store admits it in place) waits for the slot, and lands in it once it is let go.
TEST_P(ByIdTest, AWriterMeetingAHeldSlotWaitsForIt) {
  auto h = handle();
  auto& slot = store().transactions_by_id().write_transaction_slot;
  auto ids = run([&]() -> runtime::Task<Result<th::RegisteredIds>> {
    auto held = slot.try_read();
    EXPECT_TRUE(held.has_value());
    // The task is kept and not awaited yet, so that the slot can be examined while the
    // registration is under way.
    auto registering = h.write_transaction_returning_id(ctx("held"));
    EXPECT_EQ((*held)->get(), nullptr);
    // Has to come before the await: this coroutine holds the very guard that the registration
    // waits for, and would otherwise wait for itself.
    held.reset();
    co_return co_await std::move(registering);
  }());
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  auto listed = h.with_write_transaction_sync([](const WriteRecord& r) { return std::tuple(r.id, r.txn_id, *r.hint); });
  ASSERT_TRUE(listed.has_value());
  // The ids handed to the caller must be those stored in the record, even though the record
  // reached the slot late.
  EXPECT_EQ(*listed, std::tuple(ids->id, ids->txn_id, std::string("held")));
  EXPECT_TRUE(run(h.write_transaction_commit(ids->id)).has_value());
  EXPECT_EQ(slot.try_read().value()->get(), nullptr);
}

TEST_P(ByIdTest, RollbackByIdForgetsTheCachedTablesAndDocumentsOfTheTransaction) {
  commit_rows("items", {live_row("d0", 1)});
  {
    auto txn = read_txn();
    ASSERT_TRUE(run(collection("items").get(txn, string_id("d0"))).has_value());  // cached: table and document
  }
  auto& caches = store().caches();
  ASSERT_TRUE(caches.tables->get("items", std::numeric_limits<std::uint64_t>::max()).has_value());
  ASSERT_TRUE(caches.documents.contains("items", string_id("d0")));

  const auto w = open_write();
  auto h = handle();
  auto written = run(h.with_write_transaction_with_id(w.id, [&](WriteRecord& record) -> runtime::Task<Result<void>> {
    // The write guard lives until the end of this coroutine, so it is gone before the rollback
    // asks for the transaction.
    auto txn = co_await record.transaction.write();
    auto coll = collection("items");
    types::Value::Object object;
    object.insert_or_assign("x", types::Value::u64(2));
    auto r = co_await coll.insert_value_with_strategy(*txn, string_id("d0"), types::Value::object(std::move(object)),
                                                       collection::WriteStrategy::UpdateAll);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Read back inside the transaction: the uncommitted state reaches the document cache.
    auto read = co_await coll.get(*txn, string_id("d0"));
    EXPECT_TRUE(read.has_value() && read->has_value());
    co_return Result<void>{};
  }));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // Only presence is checked. What makes the entry dangerous is its content, x = 2, read through a
  // transaction that is about to be undone.
  EXPECT_TRUE(caches.documents.contains("items", string_id("d0")));

  EXPECT_TRUE(run(h.write_transaction_rollback(w.id)).has_value());
  EXPECT_FALSE(caches.tables->get("items", std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_FALSE(caches.documents.contains("items", string_id("d0")));
  // A new reader must miss both caches and go back to the committed state. "live:2" here would
  // mean that the rolled back write had leaked through the cache.
  auto txn = read_txn();
  auto doc = run(collection("items").get(txn, string_id("d0")));
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_EQ(describe(**doc), "live:1");
}

TEST_P(ByIdTest, ListingShowsTheRegisteredTransactions) {
  auto h = handle();
  auto r = run(h.read_transaction_returning_id(std::make_shared<const std::string>("zql-read-transaction")));
  ASSERT_TRUE(r.has_value());
  const auto w = open_write();
  auto listed = list_open_transactions(store());
  // Fixed positions can be checked because just one read transaction is open; among several, their
  // order would not be certain.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, r->id);
  EXPECT_EQ(*listed[0].hint, "zql-read-transaction");
  EXPECT_FALSE(listed[0].write);
  EXPECT_EQ(listed[1].id, w.id);
  EXPECT_EQ(listed[1].txn_id, w.txn_id);
  EXPECT_TRUE(listed[1].write);
  EXPECT_TRUE(run(h.write_transaction_rollback(w.id)).has_value());
  EXPECT_TRUE(h.read_transaction_rollback(r->id).has_value());
  EXPECT_TRUE(list_open_transactions(store()).empty());
}

TEST_P(ByIdTest, NothingOpensOnceTheInstanceHasShutDown) {
  auto h = handle();
  const auto w = open_write();
  // Finished before shutdown is awaited, so the refusals below come from the shutdown and not from
  // a write admission still being held.
  EXPECT_TRUE(run(h.write_transaction_rollback(w.id)).has_value());
  run(shutdown::ShutdownCompletionHandle::wait_for_shutdown_completion(take_shutdown()));
  EXPECT_EQ(run(h.read_transaction_returning_id(nullptr)).error().kind(), Error::Kind::ZeltoAlreadyShutDown);
  EXPECT_EQ(run(h.write_transaction_returning_id(ctx())).error().message(), "Zelto already shut down");
}

// Runs each test once per backend, so what is expected above must hold for both.
INSTANTIATE_TEST_SUITE_P(Backends, ByIdTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::by_id::transactions_by_id_test
