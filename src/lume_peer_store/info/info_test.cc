// The store's facts and its sync-scope history as system information, over a store and a system
// information in memory, read back through the system information's own reads.
#include <gtest/gtest.h>

#include <optional>

#include "backend_in_memory/backend.h"
#include "configuration/types.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/info/info_worker.h"
#include "lume_peer_store/info/sync_scopes_watcher.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/test_instance.h"
#include "shutdown/coordinated_shutdown.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "system_info/records.h"
#include "system_info/test_support.h"

namespace zelto::lume_peer_store {
namespace {

using namespace std::chrono_literals;
using system_info::IndexedFolder;
using types::Value;
using Store = lume_peer_store::LumePeerStore;
namespace wtc = store_write_transaction_context;

// Fixture with a store and a system information, each over its own in-memory backend, driven by
// one test instance. Tests change the store or its parameters, wait for the payloads to be stored
// and then read them back. Members are destroyed in reverse order of declaration: the store goes
// before the system information, and the instance that runs them goes last.
class StoreInfoTest : public ::testing::Test {
 protected:
  StoreInfoTest() {
    // Uses EXPECT because an ASSERT returns from its function, which a constructor does not allow.
    auto info = run(system_info::SystemInfo::over_backend(backend_in_memory::Backend::create(), instance_.registry()));
    EXPECT_TRUE(info.has_value());
    info_.emplace(std::move(*info));
    // Subscribed before anything can publish, so that `stored` can count payloads from the very
    // first one.
    stored_ = info_->subscribe_payloads();
    service_registry::ServiceRegistry registry = instance_.registry();
    (void)registry.register_service(*info_);
    // The system information is registered first, so it is already in the registry when the store
    // opens with it.
    auto store = run(Store::open_with_backend(backend_in_memory::Backend::create(), 7, instance_.registry(),
                                              keep_.new_weak_keepalive()));
    EXPECT_TRUE(store.has_value()) << store.error().message();
    store_.emplace(std::move(*store));
  }
  // Runs before the members are destroyed, while the instance can still drive the shutdown task.
  ~StoreInfoTest() override { (void)run(info_->shutdown()); }

  template <class T>
  T run(runtime::Task<T> task) {
    return instance_.run(std::move(task));
  }
  // Waits on the one subscription that the whole test shares. Payloads returned here are used up,
  // so the next call counts from where this one stopped.
  std::vector<system_info::Payload> stored(std::size_t n) { return run(system_info::testing::wait_stored(*stored_, n)); }

  // Writes each (collection, id) as a small document, then removes the ids in `removed`.
  void write(std::vector<std::pair<std::string, std::string>> docs, std::vector<std::pair<std::string, std::string>> removed) {
    // Everything the coroutine needs comes in as a parameter, so its frame owns it. The checks are
    // EXPECT because the plain return inside an ASSERT is not allowed in a coroutine.
    run([](Store store, auto docs, auto removed) -> runtime::Task<void> {
      wtc::WriteTransactionContext context(wtc::TxnOriginator::user());
      auto txn = co_await store.write_transaction(std::move(context));
      EXPECT_TRUE(txn.has_value());
      for (const auto& doc : docs) {
        auto c = traits::collection(store, doc.first);
        auto id = types::DocumentId::from_trusted_str(doc.second);
        Value value = Value::object({{"v", Value::u64(1)}});
        auto w = co_await c->insert_value_with_strategy(*txn, std::move(id), std::move(value),
                                                        collection::WriteStrategy::UpdateAll);
        EXPECT_TRUE(w.has_value());
      }
      // Removals follow the inserts in the same transaction, so a call may remove a document it
      // has just written, as the first test does with "b1" in "boats".
      for (const auto& doc : removed) {
        auto c = traits::collection(store, doc.first);
        auto id = types::DocumentId::from_trusted_str(doc.second);
        auto r = co_await c->remove(*txn, std::move(id));
        EXPECT_TRUE(r.has_value());
      }
      auto committed = co_await std::move(*txn).commit();
      EXPECT_TRUE(committed.has_value());
    }(*store_, std::move(docs), std::move(removed)));
  }

  // A key without a value and a failed read both give nullopt, but the failed read also fails the
  // test. T must be the type the key was published with.
  template <class T>
  std::optional<T> newest(std::string_view ns, std::string key) {
    auto got = run(info_->get(ns, system_info::Folder<T>{key}));
    EXPECT_TRUE(got.has_value());
    if (!got || !*got) return std::nullopt;
    return (*got)->first;
  }

  testing::Instance instance_;
  shutdown::ShutdownCompletionHandle keep_;
  std::optional<system_info::SystemInfo> info_;
  std::optional<runtime::broadcast::Receiver<system_info::Payload>> stored_;
  std::optional<Store> store_;
};

TEST_F(StoreInfoTest, CountsIncludeTombstonesAndGoneCollectionsLoseTheirCount) {
  auto sender = info_->register_namespace(info_worker::kNamespace).value();
  // Plants a count for a collection the store has never had. It must be stored before the
  // gathering runs, because the gathering removes only the indexes it finds already stored.
  sender->send(system_info::indexed_key(info_worker::kCollectionNumDocsFolder, "gone"), Value::u64(5));
  stored(1);
  write({{"cars", "a1"}, {"cars", "a2"}, {"boats", "b1"}}, {{"boats", "b1"}});

  auto gathered = run(info_worker::gather_and_publish_once(*store_->backend(), *info_, *sender));
  ASSERT_TRUE(gathered.has_value()) << gathered.error().message();
  static const IndexedFolder<std::uint64_t> kDocs(info_worker::kCollectionNumDocsFolder);
  // The arkv flag, one count per collection with a table, and last the removal of "gone".
  for (int i = 0; i < 20; ++i) {
    // Reads one payload at a time until the removal shows up, the only one here that carries a key
    // without a value. As the gathering sends it last, the counts before it are stored by then.
    // The limit of 20 keeps a missing removal from looping forever.
    const auto next = stored(1);
    if (next.empty() || std::holds_alternative<system_info::KeyPayload>(next[0].v)) break;
  }
  const auto after = run(info_->get_indexes(info_worker::kNamespace, kDocs)).value();
  EXPECT_TRUE(after.contains("cars") && after.contains("boats"));
  EXPECT_FALSE(after.contains("gone"));
  // Two documents were written to "cars" and none removed. "boats" got one that was removed again,
  // and its row still counts.
  EXPECT_EQ(newest<std::uint64_t>(info_worker::kNamespace, "collection_num_docs[cars]"), 2u);
  EXPECT_EQ(newest<std::uint64_t>(info_worker::kNamespace, "collection_num_docs[boats]"), 1u);  // the tombstone
  // Comparing with false also proves that the flag was published, since a missing value would be
  // nullopt and not equal to false.
  EXPECT_EQ(newest<bool>(info_worker::kNamespace, "store_might_contain_arkv"), false);

  // Nothing changed: nothing is sent again, so the next payload is the marker.
  ASSERT_TRUE(run(info_worker::gather_and_publish_once(*store_->backend(), *info_, *sender)).has_value());
  // Payloads arrive in the order they were sent, so anything the second gathering had sent would
  // come before the marker.
  sender->send("marker", Value::u64(1));
  const auto next = stored(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(std::get<system_info::KeyValuePayload>(next[0].v).key_name, "marker");
}

TEST_F(StoreInfoTest, SyncScopeListsFollowEveryOrigin) {
  using store::sync_scope::SyncScope;
  auto mirror = store_->take_sync_scopes_mirror_inputs();
  ASSERT_TRUE(mirror.has_value());
  // A fixed start time, so that the startup entry's set_at can be compared exactly at the end.
  const time::DateTime started{std::chrono::milliseconds(5000)};
  // Built before the inputs are moved into the watcher, and kept because the counts and the choice
  // of an internal collection below need it.
  auto startup = sync_scopes_watcher::startup_entries(mirror->initial, started);
  ASSERT_FALSE(startup.empty());  // the internal collections' scopes
  auto sender = info_->register_namespace(system_info::kSyncScopesNamespace);
  ASSERT_TRUE(sender.has_value()) << sender.error().message();
  auto executor = instance_.registry().get<utils::TaskExecutor>();
  // The handle must stay in scope: the watcher runs only as long as it is held.
  auto watcher = sync_scopes_watcher::start(*executor, *sender, std::move(*mirror), startup);

  store_->set_sync_scope("cars", SyncScope::LocalPeerOnly);
  store_->set_sync_scope("cars", SyncScope::LumePeersOnly);
  // A publication sends the list of every collection again, not just the changed one: one payload
  // for each startup scope and one for "cars". With 3 startup scopes, for example, that is 4
  // payloads, and 8 for two settings.
  const std::size_t per_publish = startup.size() + 1;
  stored(2 * per_publish);
  static const IndexedFolder<system_info::SyncScopeEntries> kScopes(system_info::kSyncScopesFolder);
  const auto read = run(info_->get(system_info::kSyncScopesNamespace, kScopes.at("cars")));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const auto& cars = *read;
  ASSERT_TRUE(cars.has_value());
  ASSERT_EQ(cars->first.size(), 1u);  // the later SDK setting replaced the earlier one
  EXPECT_EQ(cars->first[0].scope, SyncScope::LumePeersOnly);
  EXPECT_EQ(cars->first[0].set_by, system_info::SyncScopeSetBy::Sdk);

  // A collection the store started with and the SDK then set has both, startup first.
  const std::string internal = startup.begin()->first;
  store_->set_sync_scope(internal, SyncScope::LocalPeerOnly);
  // The watcher may have published the cars changes once or twice, so the payloads counted so far
  // need not include this change's: read until the SDK's entry is there, a publish at a time.
  auto read_both = run(info_->get(system_info::kSyncScopesNamespace, kScopes.at(internal)));
  // Stops as soon as both entries are there, on a failed read, or after 20 payloads, so a change
  // that never arrives ends in a failed check below and not in an endless loop.
  for (int i = 0; i < 20 && read_both && *read_both && (*read_both)->first.size() < 2; ++i) {
    stored(1);
    read_both = run(info_->get(system_info::kSyncScopesNamespace, kScopes.at(internal)));
  }
  ASSERT_TRUE(read_both.has_value()) << read_both.error().message();
  const auto& both = *read_both;
  ASSERT_TRUE(both.has_value());
  // The SDK's setting is added beside the startup entry and does not replace it; only a later
  // setting of the same origin does that.
  ASSERT_EQ(both->first.size(), 2u);
  EXPECT_EQ(both->first[0].set_by, system_info::SyncScopeSetBy::Startup);
  EXPECT_EQ(both->first[0].set_at, system_info::DateTimeNs(started));
  EXPECT_EQ(both->first[1].set_by, system_info::SyncScopeSetBy::Sdk);
}

TEST_F(StoreInfoTest, ParameterScopesComeAndGo) {
  using store::sync_scope::SyncScope;
  auto mirror = store_->take_sync_scopes_mirror_inputs();
  ASSERT_TRUE(mirror.has_value());
  auto sender = info_->register_namespace(system_info::kSyncScopesNamespace).value();
  auto executor = instance_.registry().get<utils::TaskExecutor>();
  // Started with no startup entries, so only the parameter produces lists, and each change below
  // makes exactly one payload.
  auto watcher = sync_scopes_watcher::start(*executor, sender, std::move(*mirror), {});
  static const IndexedFolder<system_info::SyncScopeEntries> kScopes(system_info::kSyncScopesFolder);

  ASSERT_TRUE(instance_.try_set<configuration::SyncScopeMap>("user_collection_sync_scopes", {{"trucks", SyncScope::LocalPeerOnly}}));
  stored(1);
  const auto trucks = run(info_->get(system_info::kSyncScopesNamespace, kScopes.at("trucks"))).value();
  ASSERT_TRUE(trucks.has_value());
  ASSERT_EQ(trucks->first.size(), 1u);
  EXPECT_EQ(trucks->first[0].set_by, system_info::SyncScopeSetBy::AlterSystem);

  // No longer named and set by nobody else: its folder goes.
  ASSERT_TRUE(instance_.try_set<configuration::SyncScopeMap>("user_collection_sync_scopes", {}));
  // The one payload awaited here is the removal of the folder "trucks", as the empty map leaves no
  // list to send.
  stored(1);
  // No other collection was ever published, so the whole folder must be empty now.
  EXPECT_TRUE(run(info_->get_indexes(system_info::kSyncScopesNamespace, kScopes)).value().empty());
}

}  // namespace
}  // namespace zelto::lume_peer_store
