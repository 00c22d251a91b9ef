/*
 * Builds the datasource that answers "system" and narrows it to the table in `kCollectionNames`.
 * `make_system_datasource` joins the store's index collections and then the registry's layers to
 * the engine's datasource, and wraps the result in a `SystemDataSource`. A descriptor lookup
 * checks the table first and asks the wrapped datasource after that; a listing walks the table and
 * keeps the names the wrapped datasource serves. A collection is therefore listed only when its
 * name stands in the table and the joined datasource knows it.
 */
#include "peer/system_collections/system_datasource.h"

#include <algorithm>
#include <utility>

#include "configuration/store.h"
#include "lume_peer_store/zql_index_virtual_collection.h"
#include "metrics_exporters/virtual_collection/collection.h"
#include "peer/network/virtual_collection/quic.h"
#include "peer/network/virtual_collection/routes.h"
#include "peer/peers_virtual_collection/peers.h"
#include "peer/system_collections/sync_collections.h"
#include "peer/system_collections/transport_connection.h"
#include "system_info_virtual_collection/system_info_collection.h"
#include "transports/virtual_collection/transports_info.h"
#include "zql/resolver/records/collection.h"

namespace zelto::peer::system_collections {

namespace {

// `names` and `access` must cover the same names. A collection added here also needs an entry in
// `kCollectionNames`, or `SystemDataSource` refuses it before this layer is asked.
class PeerSystemCollections final : public zql::datasource::StoreSystemCollections {
 public:
  explicit PeerSystemCollections(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}
  std::vector<std::string> names() const override {
    return {std::string(network::virtual_collection::kName), std::string(peers_virtual_collection::kName),
            std::string(transport_connection::kName)};
  }
  std::shared_ptr<zql::access::CollectionAccess> access(std::string_view name) const override {
    if (name == network::virtual_collection::kName) {
      return std::make_shared<network::virtual_collection::NetworkRoutesCollectionAccess>(registry_);
    }
    if (name == peers_virtual_collection::kName) {
      return std::make_shared<peers_virtual_collection::PeersCollectionAccess>(registry_);
    }
    if (name == transport_connection::kName) {
      return std::make_shared<transport_connection::TransportConnectionsCollectionAccess>(registry_);
    }
    // Null says that the name is not one of this layer's.
    return nullptr;
  }

 private:
  service_registry::ServiceRegistry registry_;
};

}  // namespace

std::string full_name(std::string_view name) { return "system:" + std::string(name); }

// For the name "foo", Local gives "unsupported system collection: system:foo", Observer gives
// "system:foo collection not supported", and RemotePeer gives "System collection 'system:foo' is
// not supported".
std::string unsupported_collection_text(Resolver resolver, std::string_view name) {
  switch (resolver) {
    case Resolver::Local: return "unsupported system collection: " + full_name(name);
    case Resolver::Observer: return full_name(name) + " collection not supported";
    case Resolver::RemotePeer: return "System collection '" + full_name(name) + "' is not supported";
  }
  // Reached only by a value that is none of the enumerators, since each case returns.
  return full_name(name);
}

bool in_table(std::string_view name) {
  return std::find(kCollectionNames.begin(), kCollectionNames.end(), name) != kCollectionNames.end();
}

std::vector<std::shared_ptr<const zql::datasource::StoreSystemCollections>> layer_system_collections(
    const service_registry::ServiceRegistry& registry, zql::datasource::Audience audience) {
  std::vector<std::shared_ptr<const zql::datasource::StoreSystemCollections>> out{
      std::make_shared<const transports::virtual_collection::TransportsSystemCollections>(registry),
      std::make_shared<const system_info_virtual_collection::SystemInfoSystemCollections>(registry),
      std::make_shared<const network::virtual_collection::NetworkQuicSystemCollections>(registry),
      std::make_shared<const PeerSystemCollections>(registry)};
  // The metrics layer needs the parameter store, so a registry without one yields a list without
  // that layer instead of an error.
  if (auto params = registry.try_get<configuration::ParameterStore>()) {
    out.push_back(std::make_shared<const metrics_exporters::virtual_collection::MetricsSystemCollections>(*params, audience));
  }
  // A null result is left out, so callers can hand on every element of the list without checking
  // it.
  if (auto sync = sync_system_collections(registry)) out.push_back(std::move(sync));
  return out;
}

std::shared_ptr<const zql::access::Datasource> make_system_datasource(
    const zql::engine::Engine& engine, std::weak_ptr<const zql::access::StoreAccess> access,
    const std::shared_ptr<const std::string>& app_id, lume_peer_store::lume_peer_store::LumePeerStore store,
    const service_registry::ServiceRegistry& registry, Resolver resolver) {
  // Observer shares the Local audience; here it differs from Local only in how a refusal is
  // worded.
  const auto audience =
      resolver == Resolver::RemotePeer ? zql::datasource::Audience::RemotePeer : zql::datasource::Audience::Local;
  std::shared_ptr<const std::string> database_id;
  // A null pointer and an empty id both leave `database_id` null, so the engine's datasource sees
  // a single form of "no application".
  if (app_id && !app_id->empty()) database_id = app_id;
  zql::datasource::SystemDatasource served(engine, std::move(access), std::move(database_id), audience);
  served = served.with_store_collections(
      std::make_shared<const lume_peer_store::zql_index_virtual_collection::StoreSystemCollections>(std::move(store)));
  for (auto& layer : layer_system_collections(registry, audience)) served = served.with_store_collections(std::move(layer));
  return std::make_shared<const SystemDataSource>(
      std::make_shared<const zql::datasource::SystemDatasource>(std::move(served)), resolver);
}

std::expected<std::shared_ptr<const zql::access::CollectionDescriptor>, zql_shared::EvalError>
SystemDataSource::collection_descriptor(const zql::resolver::collection::Collection& collection) const {
  // The table has the first word: a name the wrapped datasource could resolve is still refused
  // when the table lacks it.
  if (!in_table(collection.name)) {
    return std::unexpected(
        zql_shared::EvalError::internal_execution_error(unsupported_collection_text(resolver_, collection.name)));
  }
  return served_->collection_descriptor(collection);
}

std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> SystemDataSource::collection_access(
    const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor) const {
  // The table is not consulted again, because names are checked where descriptors are given out,
  // in `collection_descriptor`.
  return served_->collection_access(descriptor);
}

std::vector<std::string> SystemDataSource::names() const {
  const auto served = served_->names();
  std::vector<std::string> out;
  // Walking the table, not the served names, fixes the order and yields a name once even if two
  // layers serve it.
  for (std::string_view name : kCollectionNames) {
    if (std::find(served.begin(), served.end(), name) != served.end()) out.emplace_back(name);
  }
  return out;
}

runtime::Task<std::expected<std::vector<std::string>, zql::errors::Error>> SystemDataSource::list_collections() const {
  co_return names();
}

// Answers from `names`, not from `in_table`: a table name that nothing serves gives false here,
// while `collection_descriptor` would still pass it on to the wrapped datasource.
runtime::Task<std::expected<bool, zql::errors::Error>> SystemDataSource::is_collection(std::string name) const {
  const auto listed = names();
  co_return std::find(listed.begin(), listed.end(), name) != listed.end();
}

}  // namespace zelto::peer::system_collections
