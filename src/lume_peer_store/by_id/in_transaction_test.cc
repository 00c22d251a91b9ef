// A statement's works on the transaction it refers to by id: references that name no
// transaction, works that see the transaction's own writes, and works of one transaction at once.
#include "lume_peer_store/by_id/in_transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "lume_peer_store/collection/collection_test_support.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "time/backend.h"

namespace zelto::lume_peer_store::by_id::in_transaction_test {
namespace {

using namespace ::zelto::lume_peer_store::testing;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;
// The caller's error type: the text of the store error, or the caller's own "missing".
using Answer = std::expected<std::string, std::string>;

runtime::Task<void> pause() { (void)co_await time::delay_for(std::chrono::milliseconds(2)).wait(); }

std::string message_of(store::error::Error e) { return e.message(); }

class InTransactionTest : public StoreTest {
 protected:
  StoreTransactionHandle handle() { return StoreTransactionHandle(store().retain()); }

  TransactionRef open_write() {
    auto ids = run(handle().write_transaction_returning_id(WriteTransactionContext(TxnOriginator::user(), "zql")));
    EXPECT_TRUE(ids.has_value());
    return TransactionRef{ids->id, ids->txn_id, TransactionKind::Write};
  }
  TransactionRef open_read() {
    auto ids = run(handle().read_transaction_returning_id(nullptr));
    EXPECT_TRUE(ids.has_value());
    return TransactionRef{ids->id, ids->txn_id, TransactionKind::Read};
  }

  // A writing work that writes {"x": x} under the id.
  auto insert(std::string id, std::uint64_t x) {
    return [this, id, x](WriteTxn& txn) -> runtime::Task<Answer> {
      types::Value::Object object;
      object.insert_or_assign("x", types::Value::u64(x));
      auto written = co_await collection("items").insert_value_with_strategy(
          txn, string_id(id), types::Value::object(std::move(object)), collection::WriteStrategy::UpdateAll);
      if (!written) co_return std::unexpected(written.error().message());
      co_return std::string("written");
    };
  }

  // "live:<x>" of the document, "none" without one, read by a reading work.
  Answer read_x(const TransactionRef& ref, std::string id) {
    auto work = [this, id](auto& txn) -> runtime::Task<Answer> {
      auto doc = co_await collection("items").get(txn, string_id(id));
      if (!doc) co_return std::unexpected(doc.error().message());
      co_return *doc ? describe(**doc) : std::string("none");
    };
    return run(read_in_transaction(store(), ref, "missing", work, message_of));
  }

  // read_x in a read transaction of its own.
  Answer read_committed(std::string id) {
    const TransactionRef r = open_read();
    Answer out = read_x(r, std::move(id));
    EXPECT_TRUE(handle().read_transaction_rollback(r.id).has_value());
    return out;
  }

  // Runs insert(id, x).
  Answer write_x(const TransactionRef& ref, std::string id, std::uint64_t x) {
    return run(write_in_transaction(store(), ref, "missing", insert(id, x), message_of));
  }
};

TEST_P(InTransactionTest, WorksOnReferencesThatNameNoTransactionNeverRun) {
  const TransactionRef read = open_read();
  const TransactionRef finished = open_write();
  EXPECT_TRUE(run(handle().write_transaction_commit(finished.id)).has_value());
  const th::Uuid stray = th::new_v4_uuid();
  const std::string no_write = "No active write transaction found with id ";
  struct Case {
    const char* what;
    TransactionRef ref;
    std::string reading;  // what a reading work answers
    std::string writing;  // what a writing work answers
  };
  const Case cases[] = {
      {"no transaction", {}, "missing", "missing"},
      {"a read transaction", read, "", "missing"},
      {"an unknown read id", {stray, 0, TransactionKind::Read},
       "No read transaction found with provided id: " + store::error::uuid_text(stray), "missing"},
      {"an unknown write id", {stray, 0, TransactionKind::Write}, no_write + store::error::uuid_text(stray),
       no_write + store::error::uuid_text(stray)},
      {"a committed transaction's id", finished, no_write + store::error::uuid_text(finished.id),
       no_write + store::error::uuid_text(finished.id)},
  };
  for (bool registered : {false, true}) {
    std::optional<TransactionRef> other;
    if (registered) other = open_write();
    const std::string active =
        ". Active write transaction id: " + (other ? "Some(" + store::error::uuid_text(other->id) + ")" : "None");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (registered ? " beside a registered one" : ""));
      int ran = 0;
      auto reading = [&ran](auto&) -> runtime::Task<Answer> {
        ++ran;
        co_return std::string("read");
      };
      auto writing = [&ran](WriteTxn&) -> runtime::Task<Answer> {
        ++ran;
        co_return std::string("wrote");
      };
      auto r = run(read_in_transaction(store(), c.ref, "missing", reading, message_of));
      if (c.reading.empty()) {
        EXPECT_EQ(r, Answer("read"));
      } else {
        const bool by_write_id = c.reading.starts_with(no_write);
        EXPECT_EQ(r, Answer(std::unexpected(c.reading + (by_write_id ? active : ""))));
      }
      auto w = run(write_in_transaction(store(), c.ref, "missing", writing, message_of));
      EXPECT_EQ(w, Answer(std::unexpected(c.writing + (c.writing.starts_with(no_write) ? active : ""))));
      EXPECT_EQ(ran, c.reading.empty() ? 1 : 0);
    }
    if (other) {
      EXPECT_TRUE(run(handle().write_transaction_rollback(other->id)).has_value());
    }
  }
  EXPECT_TRUE(handle().read_transaction_rollback(read.id).has_value());
}

TEST_P(InTransactionTest, ReadingWorksSeeTheTransactionsOwnWrites) {
  commit_rows("items", {live_row("a", 1)});
  const TransactionRef w = open_write();
  EXPECT_EQ(write_x(w, "a", 2), Answer("written"));
  EXPECT_EQ(write_x(w, "b", 3), Answer("written"));
  EXPECT_EQ(read_x(w, "a"), Answer("live:2"));
  EXPECT_EQ(read_x(w, "b"), Answer("live:3"));

  // A read transaction opened meanwhile sees only what was committed.
  const TransactionRef r = open_read();
  EXPECT_EQ(read_x(r, "a"), Answer("live:1"));
  EXPECT_EQ(read_x(r, "b"), Answer("none"));
  EXPECT_TRUE(handle().read_transaction_rollback(r.id).has_value());
  EXPECT_TRUE(run(handle().write_transaction_commit(w.id)).has_value());
  EXPECT_EQ(read_committed("b"), Answer("live:3"));
}

TEST_P(InTransactionTest, AWritingWorkWaitsForAReadingWorkThatHoldsTheTransaction) {
  commit_rows("items", {live_row("a", 1)});
  const TransactionRef w = open_write();
  run([&]() -> runtime::Task<void> {
    auto rt = runtime::Handle::current();
    runtime::Semaphore gate(0);
    std::atomic<bool> holding{false};
    // A reading work that keeps the transaction until the gate opens, as a scan does while its
    // reader is slow.
    auto held = [&](auto& txn) -> runtime::Task<Answer> {
      holding = true;
      auto permit = co_await gate.acquire(1);
      auto doc = co_await collection("items").get(txn, string_id("b"));
      if (!doc) co_return std::unexpected(doc.error().message());
      co_return *doc ? describe(**doc) : std::string("none");
    };
    auto reader = rt.spawn("reader", read_in_transaction(store(), w, "missing", held, message_of));
    while (!holding.load()) co_await pause();

    // Another reading work shares the transaction with the waiting one.
    auto count = [&](auto& txn) -> runtime::Task<Answer> {
      auto n = co_await collection("items").count_with_tombstones(txn);
      if (!n) co_return std::unexpected(n.error().message());
      co_return std::to_string(*n);
    };
    EXPECT_EQ(co_await read_in_transaction(store(), w, "missing", count, message_of), Answer("1"));

    auto writer = rt.spawn("writer", write_in_transaction(store(), w, "missing", insert("b", 2), message_of));
    // The writer holds its share of the slot before the commit asks for all of it.
    for (int i = 0; i < 5; ++i) co_await pause();
    // The handle outlives the spawned commit, which runs on it after this line.
    const auto by_id = handle();
    auto commit = rt.spawn("commit", by_id.write_transaction_commit(w.id));
    for (int i = 0; i < 10; ++i) co_await pause();
    EXPECT_FALSE(writer.is_finished());
    EXPECT_FALSE(commit.is_finished());

    // The reading work never sees the write that waits for it.
    gate.add_permits(1);
    EXPECT_EQ((co_await reader.join()).value(), Answer("none"));
    EXPECT_EQ((co_await writer.join()).value(), Answer("written"));
    EXPECT_TRUE((co_await commit.join()).value().has_value());
  }());
  EXPECT_EQ(read_committed("b"), Answer("live:2"));
}

INSTANTIATE_TEST_SUITE_P(Backends, InTransactionTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::by_id::in_transaction_test
