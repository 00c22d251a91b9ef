// What the mesh chooser reads of a transport connection manager. The manager is the bookkeeper of
// one transport; the chooser only reads it, under the manager's read lock, and never holds two
// managers' locks at once. Anything more a manager knows stays with the manager.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/peer_pubkey.h"
#include "time/instant.h"
#include "transports/announce/announce.h"
#include "transports/model/ids.h"
#include "transports/transport/peer_connection.h"
#include "types/ids/discovered_peer.h"

namespace zelto::mesh_topology {

using transports::ConnectionId;
using transports::LegacyTransport;
using transports::NetworkId;
using transports::TransportId;

// A discovered peer as the chooser sees it: the network id is all it reads of the announce.
struct DiscoveredPeerState {
  ConnectionId id;
  TransportId transport_id;
  LegacyTransport transport_type = LegacyTransport::Tcp;
  std::optional<NetworkId> network_id;
  std::optional<base::PeerPubkey> peer_key;
  types::DiscoveredPeerType connection_type = types::DiscoveredPeerType::Candidate;
};

// An established connection. The network id is that of the discovery announce for an outbound
// connection and that of the mesh hello for an inbound one.
struct EstablishedConnectionState {
  ConnectionId id;
  std::optional<NetworkId> network_id;
  // When the connection was established: the age used by churn and eviction.
  time::Instant established_at;
  // Outbound connections carry the reference of the peer they were made to; one without is
  // left out of the chooser's clients.
  bool has_remote_peer = true;
};

class ManagerState {
 public:
  virtual ~ManagerState() = default;
  virtual TransportId transport_id() const = 0;
  virtual LegacyTransport transport_type() const = 0;
  // The settings of the transport's connections; they say whether a first connect attempt goes
  // without a reconnect cool-down.
  virtual transports::TransportSettings transport_settings() const = 0;
  // The discovered peers that no connection state owns.
  virtual std::vector<ConnectionId> connectable_peers() const = 0;
  // The discovered peer under the id, if it is still discovered.
  virtual std::optional<DiscoveredPeerState> discovered_peer(ConnectionId id) const = 0;
  // Whether a connecting, established or disconnecting outbound connection leads to the same
  // physical peer as the discovered peer under the id (possibly known under another id).
  virtual bool has_active_outbound_to_same_peer(ConnectionId id) const = 0;
  // Discovered peers whose connection type is Force.
  virtual std::vector<ConnectionId> forced_peer_ids() const = 0;
  // The network ids of every connecting, established and disconnecting connection; repeats
  // are allowed.
  virtual std::vector<NetworkId> active_network_ids() const = 0;
  virtual std::vector<EstablishedConnectionState> established_inbound_connections() const = 0;
  virtual std::vector<EstablishedConnectionState> established_outbound_connections() const = 0;
};

// A manager behind its reader-writer lock, as the network service keeps it.
struct GuardedManager {
  mutable std::shared_mutex lock;
  std::unique_ptr<ManagerState> state;

  explicit GuardedManager(std::unique_ptr<ManagerState> s) : state(std::move(s)) {}
};

using SharedManager = std::shared_ptr<GuardedManager>;

}  // namespace zelto::mesh_topology
