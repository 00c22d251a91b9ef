// The query engine's access to the local document store for one statement.
//
// The access never holds a transaction object, only the id under which the store registered it
// (store_transaction_handle/transaction_handle.h): a statement may run inside a transaction the
// host opened through an earlier call, or inside one the access opens in `open` and finishes in
// `close`. Every descriptor, collection, indexer and index it hands out copies that id and reaches
// the transaction through the store's registry, so all parts of one statement read and write the
// same transaction. They must not be used after `close`.
//
//   CoreAccess access(store, services, target_version);
//   if (auto refused = access.check(statement); !refused) ...;
//   co_await access.open(zql::access::transaction_need(statement));
//   ... the engine plans and runs the statement over access ...
//   auto outcome = co_await access.close(/*commit=*/succeeded);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store_access/core_error.h"
#include "core/store_access/feature_flags.h"
#include "crdt/document/version.h"
#include "lume_peer_store/by_id/in_transaction.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/zql_access_common.h"
#include "lume_peer_store/zql_context.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store/error.h"
#include "types/ids/document_id.h"
#include "zql/access/store_access.h"
#include "zql/resolver/arguments/argument_documents.h"

namespace zelto::zql::engine {
class Engine;
}

namespace zelto::core::store_access {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;
using store::error::Uuid;

// The transaction an access refers to: its registry id and its commit id.
using lume_peer_store::by_id::TransactionKind;
using lume_peer_store::by_id::TransactionRef;

// Called with (collection name, document id) for every document an EVICT removed.
using PostEvictHook = std::function<void(std::vector<std::pair<std::string, types::DocumentId>>)>;

// What the access and every object it hands out share: shared handles and plain copies.
struct CoreState {
  Store store;
  service_registry::ServiceRegistry services;
  std::shared_ptr<const PostEvictHook> post_evict_hook;
  crdt::CRDTVersion target_crdt_version = crdt::CRDTVersion::V6;
  // Whether collection scans apply the statement's filter, LIMIT and OFFSET themselves.
  bool push_filters = false;
  TransactionRef transaction;

  // Runs a reading work on the statement's transaction (the write transaction is shared under its
  // read lock); without one, CoreError::no_transaction.
  template <class Work>
  auto read_in_transaction(Work&& work) const {
    return lume_peer_store::by_id::read_in_transaction(store, transaction, CoreError::no_transaction(),
                                                       std::forward<Work>(work), &CoreError::store);
  }
  // Runs a writing work on the statement's write transaction, held alone; without one, the store's
  // "no write transaction active".
  template <class Work>
  auto write_in_transaction(Work&& work) const {
    return lume_peer_store::by_id::write_in_transaction(
        store, transaction, CoreError::store(store::error::Error::no_write_transaction_active()),
        std::forward<Work>(work), &CoreError::store);
  }
};

// The "system" datasource is the one given in the options; without one, the access serves the
// system collections of the engine given in the options (none without an engine). Their listing of collections needs the access itself, so an access that
// offers "system:collections" is made with std::make_shared. Also a store access over the
// document store, so that store-backed internal functions reach the statement's transaction.
class CoreAccess final : public lume_peer_store::zql_access_common::StoreAccessBase,
                         public std::enable_shared_from_this<CoreAccess> {
 public:
  struct Options {
    // The host's transaction the statement runs in; the access then opens and finishes nothing.
    std::optional<TransactionRef> explicit_transaction;
    PostEvictHook post_evict_hook;
    // The same hook made shareable once by an owner of many accesses, taken in place of
    // `post_evict_hook` when set: each access then shares it instead of copying it.
    std::shared_ptr<const PostEvictHook> shared_post_evict_hook;
    // The "system" datasource in place of the engine's.
    std::shared_ptr<const zql::access::Datasource> system_datasource;
    // The engine that runs the statement, whose system collections the access serves.
    std::shared_ptr<const zql::engine::Engine> engine;
    bool push_filters = false;
    std::shared_ptr<const std::string> app_id;
    // The feature flags' parameters, subscribed to once by the owner of many accesses; without
    // it each read of the flags looks the parameters up.
    std::shared_ptr<const FeatureFlagWatch> feature_flags;
    // The statement's rows go to a host as CBOR and nowhere else.
    bool rows_read_as_cbor = false;
  };

  // `target_crdt_version` is the store's current target version (current_target_crdt_version).
  CoreAccess(Store store, service_registry::ServiceRegistry services, crdt::CRDTVersion target_crdt_version,
             Options options);
  CoreAccess(Store store, service_registry::ServiceRegistry services, crdt::CRDTVersion target_crdt_version)
      : CoreAccess(std::move(store), std::move(services), target_crdt_version, Options{}) {}

  // The version local writes must produce, read in a read transaction of its own.
  static runtime::Task<store::error::Result<crdt::CRDTVersion>> current_target_crdt_version(Store store);

  // ---- zql::access::StoreAccess
  // A collection of "default" is reached from the access's state as it is now, as the datasource
  // made from it would reach it, without making that datasource for each lookup.
  std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> collection_access(
      std::string_view datasource, const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor) const override;
  zql::flags::FeatureFlags feature_flags() const override;
  zql::flags::FeatureFlags current_feature_flags() const override { return feature_flags(); }
  // The store's count of index changes.
  std::int64_t change_counter() const override;
  bool rows_read_as_cbor() const override { return rows_read_as_cbor_; }
  zql::resolver::ArgumentDocuments* argument_documents() const override {
    return argument_documents_.empty() ? nullptr : &argument_documents_;
  }
  // The documents of the statement's arguments held as their bytes, for the one statement the
  // access runs.
  void hold_argument_documents(zql::resolver::ArgumentDocuments documents) {
    argument_documents_ = std::move(documents);
  }

  std::expected<void, zql::access::StoreError> check(const zql::resolver::Statement& statement) const override;
  runtime::Task<std::expected<void, zql::access::StoreError>> open(zql::access::TransactionNeed need) override;
  runtime::Task<std::expected<zql::access::TransactionOutcome, zql::access::StoreError>> close(bool commit) override;

  runtime::Task<std::expected<std::vector<zql::value::Item>, zql::access::StoreError>> show(
      const zql::resolver::Show& what) override;
  runtime::Task<std::expected<std::vector<zql::value::Item>, zql::access::StoreError>> alter_system(
      const zql::resolver::system_parameter::AlterSystem& statement) override;

  runtime::Task<std::expected<std::vector<types::DocumentId>, zql::access::StoreError>> insert(
      const zql::resolver::modification::Insert& statement) override;
  runtime::Task<std::expected<std::vector<types::DocumentId>, zql::access::StoreError>> update(
      const zql::resolver::modification::Update& statement, const Arguments& arguments) override;
  runtime::Task<std::expected<std::vector<types::DocumentId>, zql::access::StoreError>> remove(
      const zql::resolver::modification::Remove& statement) override;

  // ---- lume_peer_store::zql_context::LumePeerStoreAccess
  const Store& lume_peer_store() const override { return state_.store; }
  lume_peer_store::by_id::TransactionRef statement_transaction() const override;

  // The transaction the access refers to now.
  TransactionRef transaction() const noexcept { return state_.transaction; }
  bool owns_transaction() const noexcept { return owns_transaction_; }

 private:
  std::shared_ptr<const zql::access::Datasource> default_datasource() const override;
  std::shared_ptr<const zql::access::Datasource> system_datasource() const override;
  // The tasks `open` picks from.
  runtime::Task<std::expected<void, zql::access::StoreError>> open_read();
  runtime::Task<std::expected<void, zql::access::StoreError>> open_write();

  CoreState state_;
  zql::access::TransactionNeed need_ = zql::access::TransactionNeed::Read;
  bool owns_transaction_ = true;
  bool rows_read_as_cbor_ = false;
  // Decoded into the arguments or taken while the statement resolves.
  mutable zql::resolver::ArgumentDocuments argument_documents_;
  std::shared_ptr<const zql::access::Datasource> system_;
  std::shared_ptr<const zql::engine::Engine> engine_;
  std::shared_ptr<const FeatureFlagWatch> feature_flags_;
};

// The error of a store access operation as the engine carries it: the CoreError's text as the
// store's, with the index failures that statements react to marked by kind.
zql::errors::Error to_engine_error(const CoreError& e);

}  // namespace zelto::core::store_access
