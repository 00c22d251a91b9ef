// The "system" datasource every store access answers: sixteen read-only collections that show the
// state of the peer, listed always in the same order. It owns no rows; each name resolves to the
// access of the module that owns the data: the engine's own collections, the store's indexes,
// replication, the transports, system information, metrics, presence and the overlay network.
//
// The engine's collections of requests and statements show what others ran; a datasource made for
// statements of another peer keeps refusing them (the engine's datasource decides that).
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lume_peer_store/lume_peer_store.h"
#include "service_registry/service_registry.h"
#include "zql/access/store_access.h"
#include "zql/datasource/system_datasource.h"

namespace zelto::peer::system_collections {

// In listing order.
inline constexpr std::array<std::string_view, 16> kCollectionNames = {
    "dual",        "vitals",           "active_requests", "request_history",   "transports_info",      "collections",
    "all_collections", "system_info",  "shared_statements", "metrics",         "network_routes",       "network_quic",
    "peers",       "transport_connections", "indexes",      "data_sync_info"};

// Which store access resolved the datasource: it decides how a name outside the table is refused.
enum class Resolver : std::uint8_t { Local, Observer, RemotePeer };

// "system:" followed by the name.
std::string full_name(std::string_view name);
// How each store access words a name outside the table.
std::string unsupported_collection_text(Resolver resolver, std::string_view name);

// The collections of the layers above the engine that the registry's services serve, for the
// engine's datasource to resolve: transports, system information, metrics, the overlay's routes
// and QUIC links, peers, transport connections, and replication's once the application is built.
std::vector<std::shared_ptr<const zql::datasource::StoreSystemCollections>> layer_system_collections(
    const service_registry::ServiceRegistry& registry, zql::datasource::Audience audience);

class SystemDataSource final : public zql::access::Datasource {
 public:
  // `served` resolves every name it knows (the engine's datasource with the store's and the other
  // layers' collections joined to it); this keeps to the table's names and order.
  SystemDataSource(std::shared_ptr<const zql::datasource::SystemDatasource> served, Resolver resolver)
      : served_(std::move(served)), resolver_(resolver) {}

  std::expected<std::shared_ptr<const zql::access::CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const zql::resolver::collection::Collection& collection) const override;
  std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor) const override;
  // The table's names that this datasource serves, in the table's order.
  runtime::Task<std::expected<std::vector<std::string>, zql::errors::Error>> list_collections() const override;
  runtime::Task<std::expected<bool, zql::errors::Error>> is_collection(std::string name) const override;

  std::vector<std::string> names() const;

 private:
  std::shared_ptr<const zql::datasource::SystemDatasource> served_;
  Resolver resolver_;
};

// Whether the name is one of the table's (exact, byte by byte).
bool in_table(std::string_view name);

// The datasource a store access answers "system" with: the engine's collections listing what
// `access` (held weakly) sees, the store's indexes and the registry's layers. Requests are shown
// under `app_id` (every request without one); a `RemotePeer` resolver is refused the request
// collections.
std::shared_ptr<const zql::access::Datasource> make_system_datasource(
    const zql::engine::Engine& engine, std::weak_ptr<const zql::access::StoreAccess> access,
    const std::shared_ptr<const std::string>& app_id, lume_peer_store::lume_peer_store::LumePeerStore store,
    const service_registry::ServiceRegistry& registry, Resolver resolver);

}  // namespace zelto::peer::system_collections
