// A document store on the SQLite backend (the in-memory one has no ZQL indexes), documents stored
// from JSON text, statements run end to end through a session over the store as the host's do,
// and the `sqlite3` tool asked about the same JSON.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/lume_peer_store.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "test_support/sqlite_oracle.h"
#include "test_support/temp_dir.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/access/collection_access.h"
#include "zql/resolver/records/collection.h"
#include "zql/value/item.h"
#include "zql_shared/collection_change_notifier.h"
#include "zql_store/zql_driver.h"

namespace zelto::zql_store::testing {

inline types::Value json(std::string_view text) {
  auto v = types::Value::from_json_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : types::Value();
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = run(backend_sqlite3::Backend::builder(dir_.path() / "db", instance_.registry()).build());
    ASSERT_TRUE(built.has_value()) << built.error().debug();
    backend_ = std::move(*built);
    auto store = run(Store::open_with_backend(backend_, 7, instance_.registry(), shutdown_.new_weak_keepalive()));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_.emplace(std::move(*store));
    // The oracle's rows keep each collection's document under its alias.
    instance_.set<bool>("zql_use_legacy_projection", false);
    // Index definitions tell the observers of the index listing.
    (void)services_.register_service(zql_shared::CollectionChangeNotifier());
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
    backend_.reset();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return instance_.run(std::move(task));
  }

  // Stores the JSON objects, each with its "_id", in one committed write transaction.
  void put(std::string_view collection, const std::vector<std::string>& objects) {
    run(put_task(*store_, std::string(collection), objects));
  }

  // A fresh store access, its transaction not opened yet.
  std::shared_ptr<CoreAccess> core() { return run(core_access(*store_, services_)); }

  // The collection's access over a store access that opened the transaction `need` asks for.
  std::shared_ptr<zql::access::CollectionAccess> access(
      const std::shared_ptr<CoreAccess>& core, const std::string& name,
      zql::access::TransactionNeed need = zql::access::TransactionNeed::Read) {
    auto opened = run(core->open(need));
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    zql::resolver::collection::Collection c;
    c.datasource = "default";
    c.name = name;
    c.alias = name;
    // As statements resolve it while SELECT is not strict: fields of undeclared type read their
    // latest variant, maps included.
    c.on_unknown_field_type = zql_shared::OnUnknownType::LatestVariant;
    auto datasource = core->datasource("default");
    auto descriptor = datasource->collection_descriptor(c);
    EXPECT_TRUE(descriptor.has_value());
    auto access = datasource->collection_access(*descriptor);
    EXPECT_TRUE(access.has_value());
    return *access;
  }

  // The fixture's one session, made at its first statement; as an instance's, it keeps the
  // statements' "seen" state between statements.
  const core::session::Session& session() {
    if (!session_) session_.emplace(run(session_of(*store_, services_)));
    return *session_;
  }

  std::expected<Outcome, std::string> zql(std::string text, Arguments arguments = {}) {
    return run(run_statement(session(), std::move(text), std::move(arguments)));
  }

  // Creates the index in a committed transaction of its own.
  void create_index(const std::string& collection, const std::string& name, const std::string& path) {
    auto own = core();
    auto indexer = access(own, collection, zql::access::TransactionNeed::IndexDefinition)->indexer();
    auto created = run(indexer->create_index(name, {zql_shared::IndexKey{zql_shared::IndexPath::top_level(path)}}));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    ASSERT_TRUE(run(own->close(true)).has_value());
  }

  // The stored document as an object with "_id"; null when there is none.
  types::Value stored(const std::string& collection, const types::Value& id) {
    auto own = core();
    auto found = run(access(own, collection)->get_by_id({id}));
    EXPECT_TRUE(found.has_value());
    EXPECT_TRUE(run(own->close(false)).has_value());
    if (!found || found->empty()) return types::Value();
    return types::Value::object(*found->front().to_value_object());
  }

  // The store's local actor, which stamps the documents its writes build.
  crdt::ActorId local_actor() { return run(actor_task(*store_)); }

  static runtime::Task<crdt::ActorId> actor_task(Store store) {
    auto txn = co_await store.write_transaction(store_write_transaction_context::WriteTransactionContext(
        store_write_transaction_context::TxnOriginator::user()));
    EXPECT_TRUE(txn.has_value());
    auto actor = co_await store.actor_id(*txn);
    EXPECT_TRUE(actor.has_value());
    co_return *actor;
  }

  static runtime::Task<void> put_task(Store store, std::string collection, std::vector<std::string> objects) {
    auto txn = co_await store.write_transaction(store_write_transaction_context::WriteTransactionContext(
        store_write_transaction_context::TxnOriginator::user()));
    EXPECT_TRUE(txn.has_value());
    auto actor = co_await store.actor_id(*txn);
    EXPECT_TRUE(actor.has_value());
    auto coll = lume_peer_store::traits::collection(store, collection);
    EXPECT_TRUE(coll.has_value());
    for (const auto& text : objects) {
      auto object = json(text).object_ref();
      auto id = zql::value::to_id(object.at("_id"));
      EXPECT_TRUE(id.has_value()) << text;
      object.erase("_id");
      auto doc = store::document::Document::new_with(*id, *actor, types::Value::object(std::move(object)));
      EXPECT_TRUE(doc.has_value()) << text;
      EXPECT_TRUE((co_await coll->insert(*txn, std::move(*doc))).has_value()) << text;
    }
    EXPECT_TRUE((co_await std::move(*txn).commit()).has_value());
  }

  backend_sqlite3::testing::Instance instance_;
  test_support::TempDir dir_{"zelto-zql-store"};
  shutdown::ShutdownCompletionHandle shutdown_;
  std::shared_ptr<store_backend::Backend> backend_;
  std::optional<Store> store_;
  std::optional<core::session::Session> session_;
  service_registry::ServiceRegistry services_ = instance_.registry();
};

// SQLite's answer to `query` over tables of one column `doc` holding the JSON objects given, as
// one value: the query must produce one row of one JSON text (json_group_array and the like).
inline types::Value sqlite_json(const test_support::SqliteTables& tables, const std::string& query) {
  return json(test_support::sqlite_json_text(tables, query));
}

// The value as JSON text read back, so that values from both sides compare by their JSON form.
inline types::Value normalised(const types::Value& v) { return json(types::to_json_string(v)); }

// The rows sorted by their JSON text, for results whose order no clause fixes.
inline std::vector<std::string> sorted_texts(const std::vector<types::Value>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(types::to_json_string(normalised(r)));
  std::ranges::sort(out);
  return out;
}

}  // namespace zelto::zql_store::testing
