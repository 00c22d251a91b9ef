// The store's caches driven through store transactions: a table created by a write transaction
// that does not commit never reaches the collection table cache.
#include "lume_peer_store/tables/store_caches.h"

#include <gtest/gtest.h>

#include "backend_in_memory/backend.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/test_instance.h"

namespace zelto::lume_peer_store::store_caches_test {
namespace {

using lume_peer_store::LumePeerStore;
using runtime::Task;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

WriteTransactionContext user_ctx() { return WriteTransactionContext(TxnOriginator::user(), "test"); }

// Opens stores over one in-memory backend. The instance is declared before the backend, so it is
// destroyed after the fixture has let go of its hold on the backend.
class StoreCachesTest : public ::testing::Test {
 protected:
  LumePeerStore open() {
    auto s = inst.run(LumePeerStore::open_with_backend(backend, std::nullopt, inst.registry(), {}));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }
  testing::Instance inst;
  std::shared_ptr<backend_in_memory::Backend> backend = backend_in_memory::Backend::create();
};

// What a reader sees of the collection: (cached, found by a fresh read transaction).
Task<std::pair<bool, bool>> seen(LumePeerStore store, std::string name) {
  // A new transaction each time, so the answer reflects what earlier writers committed and not
  // what one of them saw inside itself.
  auto r = co_await store.read_transaction();
  auto opened = co_await open_collection_table(store.caches(), *r, name);
  // Asked after the open, which has then had its chance to fill the cache: a false here means that
  // even a lookup by a reader left no entry.
  bool cached = store.caches().tables->get(name, r->id()).has_value();
  co_return std::pair{cached, opened.value().has_value()};
}

// Takes one collection name through the three ways a writer can end: rollback, drop and commit.
// The first two must leave no trace, or the later steps would start from a table that already
// exists.
TEST_F(StoreCachesTest, TablesOfUncommittedWritersNeverReachTheCache) {
  LumePeerStore store = open();
  // Rolled back after opening the new table inside the writer.
  inst.run([](LumePeerStore s) -> Task<void> {
    auto w = co_await s.write_transaction(user_ctx());
    EXPECT_TRUE((co_await ensure_collection_table(s.caches(), *w, "cars")).has_value());
    // The writer finds its own uncommitted table through its backend transaction.
    EXPECT_TRUE((co_await open_collection_table(s.caches(), *w, "cars")).value().has_value());
    // The successful open just above must not have cached the table, since other transactions
    // could then be handed one that is about to vanish.
    EXPECT_FALSE(s.caches().tables->get("cars", w->id()).has_value());
    // The rollback moves the transaction out of w and marks w as ended, so the destructor of w has
    // nothing left to do.
    EXPECT_TRUE((co_await std::move(*w).rollback()).has_value());
  }(store));
  EXPECT_EQ(inst.run(seen(store, "cars")), (std::pair{false, false}));

  // Dropped unfinished.
  inst.run([](LumePeerStore s) -> Task<void> {
    // Neither committed nor rolled back: when the coroutine's frame lets w go, its destructor
    // drops the backend transaction and then runs the end hooks with RolledBack, so the hook set
    // by ensure_collection_table receives false.
    auto w = co_await s.write_transaction(user_ctx());
    EXPECT_TRUE((co_await ensure_collection_table(s.caches(), *w, "cars")).has_value());
    EXPECT_TRUE((co_await open_collection_table(s.caches(), *w, "cars")).value().has_value());
  }(store));
  EXPECT_EQ(inst.run(seen(store, "cars")), (std::pair{false, false}));

  // Committed: cached by the next open, and counted.
  inst.run([](LumePeerStore s) -> Task<void> {
    auto w = co_await s.write_transaction(user_ctx());
    EXPECT_TRUE((co_await ensure_collection_table(s.caches(), *w, "cars")).has_value());
    // The commit runs the same hooks with Committed, which the table hook receives as true.
    EXPECT_TRUE((co_await std::move(*w).commit()).has_value());
  }(store));
  EXPECT_EQ(inst.run(seen(store, "cars")), (std::pair{true, true}));
  EXPECT_EQ(inst.run(collection_names(store, false)).value(), std::vector<std::string>{"cars"});
  inst.run([](LumePeerStore s) -> Task<void> {
    // The calls below go through the forms that take a store transaction and reach the backend
    // through it.
    auto r = co_await s.read_transaction();
    auto names = co_await collection_names_with_transaction(*r, false);
    auto count = co_await collection_count(*r, "cars");
    auto version = co_await target_crdt_version(s.caches(), *r);
    auto flags = co_await active_protocol_flags(s.caches(), *r);
    const std::vector<std::string> expected_names{"cars"};
    EXPECT_EQ(names.value(), expected_names);
    // A table without rows counts as 0 and is not an error.
    EXPECT_EQ(count.value(), 0u);
    // No flag row was stored, so V6 comes from the two flags that are always in force.
    EXPECT_EQ(version.value(), crdt::CRDTVersion::V6);
    EXPECT_EQ(flags.value(), (ProtocolFlagSet{ProtocolFlag::NoV2, ProtocolFlag::NoV3}));
  }(store));
}

}  // namespace
}  // namespace zelto::lume_peer_store::store_caches_test
