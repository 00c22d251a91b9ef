// The "system" datasource as far as the query engine serves it: the names of the engine-served
// system collections resolved to their access objects over the engine's state.
//
// The collections of requests and statements show what other requests ran and with which
// statement texts; they are served to the local host only. A datasource made for a statement
// from another peer refuses them and does not list them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zql/datasource/requests.h"
#include "zql/engine/engine.h"
#include "zql/access/store_access.h"
#include "zql/metrics/vitals.h"

namespace zelto::zql::datasource {

// What the system collections read of the engine, each shared with the engine.
struct EngineState {
  std::shared_ptr<const std::string> server_id;
  std::shared_ptr<const query_vitals::Vitals> vitals;
  std::shared_ptr<const active_requests::Cache> active_requests;
  std::shared_ptr<request_history::Cache> request_history;
  std::shared_ptr<statements::Cache> shared_statements;
};

// The members of the engine, shared with it.
EngineState engine_state(const engine::Engine& engine);

// Who runs the statements that read the datasource.
enum class Audience : std::uint8_t { Local = 0, RemotePeer = 1 };

// Whether the collection is one of those that show requests and statements.
bool shows_requests(std::string_view name);

// System collections that the store serves beside the engine's own (the listing of ZQL
// indexes), resolved by name like them.
class StoreSystemCollections {
 public:
  virtual ~StoreSystemCollections() = default;
  // The names served, in listing order.
  virtual std::vector<std::string> names() const = 0;
  // The access of a served name; null for any other.
  virtual std::shared_ptr<access::CollectionAccess> access(std::string_view name) const = 0;
};

class SystemDatasource final : public access::Datasource {
 public:
  // `store_access` is the statement's store access, which "collections" and "all_collections"
  // list; it is held weakly so that a store access may keep its system datasource. Entries of
  // other databases than `database_id` are hidden (none: every entry is shown).
  SystemDatasource(EngineState engine, std::weak_ptr<const access::StoreAccess> store_access, DatabaseId database_id,
                   Audience audience = Audience::Local);
  SystemDatasource(const engine::Engine& engine, std::weak_ptr<const access::StoreAccess> store_access,
                   DatabaseId database_id, Audience audience = Audience::Local)
      : SystemDatasource(engine_state(engine), std::move(store_access), std::move(database_id), audience) {}

  std::expected<std::shared_ptr<const access::CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const resolver::collection::Collection& collection) const override;
  std::expected<std::shared_ptr<access::CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const access::CollectionDescriptor>& descriptor) const override;
  runtime::Task<std::expected<std::vector<std::string>, errors::Error>> list_collections() const override;
  runtime::Task<std::expected<bool, errors::Error>> is_collection(std::string name) const override;

  // The collection names served, in listing order.
  std::vector<std::string> names() const;

  // The same datasource also serving these system collections, listed after those it served
  // before; a name served twice resolves to the first that serves it.
  SystemDatasource with_store_collections(std::shared_ptr<const StoreSystemCollections> store) const;

 private:
  EngineState engine_;
  std::weak_ptr<const access::StoreAccess> store_access_;
  DatabaseId database_id_;
  Audience audience_;
  std::vector<std::shared_ptr<const StoreSystemCollections>> store_;
};

}  // namespace zelto::zql::datasource
