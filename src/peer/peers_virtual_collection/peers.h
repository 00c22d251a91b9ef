// The peers the mesh-wide presence knows, as the read-only collection system:peers: each peer's
// key, the metadata it publishes and the metadata its identity service attached. The rows come
// from PeersDataProviderService, which the mesh registers over its presence; the same service lists
// peers for the mesh's periodic key log and for diagnostics.
//
// The provider holds presence weakly: once presence is gone it lists nobody. Rows carry no id of
// their own (the engine gives them fresh ones), so a lookup by id finds nothing. The mesh announces
// the collection whenever the presence graph changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/peer_pubkey.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "types/value/value.h"
#include "zql/datasource/datasource.h"

namespace zelto::peer::subsystems::mesh {
class Presence;
}

namespace zelto::peer::peers_virtual_collection {

inline constexpr std::string_view kName = "peers";

struct PeerSnapshot {
  std::optional<boost::json::object> peer_metadata;
  std::optional<boost::json::object> identity_service_metadata;
  base::PeerPubkey peer_key;
};

// The row: "peerKey", "peerMetadata" and "identityServiceMetadata", an absent map as an empty one.
types::Value peer_row(const PeerSnapshot& snapshot);

class PeersDataProvider {
 public:
  virtual ~PeersDataProvider() = default;
  // Nothing when the provider has no data.
  virtual std::optional<std::vector<PeerSnapshot>> peers() const = 0;
};

class PresencePeersDataProvider final : public PeersDataProvider {
 public:
  explicit PresencePeersDataProvider(std::weak_ptr<const subsystems::mesh::Presence> presence)
      : presence_(std::move(presence)) {}
  // The live peers of the whole mesh, in presence's order; empty once presence is gone.
  std::optional<std::vector<PeerSnapshot>> peers() const override;

 private:
  std::weak_ptr<const subsystems::mesh::Presence> presence_;
};

class PeersDataProviderService {
 public:
  static constexpr std::string_view kServiceName = "zelto_peer::peers_virtual_collection::PeersDataProviderService";

  explicit PeersDataProviderService(std::shared_ptr<const PeersDataProvider> provider) : provider_(std::move(provider)) {}
  // Keeps presence only weakly, so that the registry holding this keeps presence no longer.
  static PeersDataProviderService from_presence(std::shared_ptr<const subsystems::mesh::Presence> presence);

  std::optional<std::vector<PeerSnapshot>> peers() const { return provider_ ? provider_->peers() : std::nullopt; }
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

 private:
  std::shared_ptr<const PeersDataProvider> provider_;
};

// The info event relating a peer key to the short prefix the logs print it under.
void log_peer_key(const base::PeerPubkey& peer_key, std::string_view label);

inline constexpr std::chrono::seconds kPeriodicPeerKeyLog{3600};

// Every hour, the key of each peer the registry's provider lists, under the label "periodic", so
// that logs kept longer than the connections they saw still relate keys to their prefixes. The
// provider is looked up at each round: none registered logs nothing. Runs until dropped.
runtime::Task<void> log_peer_keys_periodically(service_registry::ServiceRegistry registry);

class PeersCollectionAccess final : public zql::datasource::SystemCollection {
 public:
  explicit PeersCollectionAccess(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}

  // The peers as the provider lists them when the scan starts.
  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

 private:
  std::vector<PeerSnapshot> snapshots() const;
  service_registry::ServiceRegistry registry_;
};

}  // namespace zelto::peer::peers_virtual_collection
