// The news presence is fed: connections secured, joined, elected, ended; peer metadata; a
// transport gone. `apply_event` folds one into the local state.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "presence/local/state.h"

namespace zelto::presence::local {

struct PhyConnected {
  TransportId transport_id;
  ConnectionId connection_id;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  transports::RemoteHelloAnnounce announce;
  base::PeerPubkey peer_key;
  std::optional<std::string> app_id;
};
struct VirtConnJoined {
  TransportId transport_id;
  ConnectionId connection_id;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  bool is_tarvo = false;
};
struct VirtConnElectedNewConn {
  base::PeerPubkey target;
  std::optional<ConnectionId> new_conn;
  std::optional<ConnectionId> old_conn;
};
struct VirtConnDestroyed {
  base::PeerPubkey target;
};
struct Disconnected {
  TransportId transport_id;
  ConnectionId connection_id;
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  std::optional<transports::RemoteHelloAnnounce> announce;
  bool is_permanent_failure = false;
};
// Metadata is filed under the record of its connection; a sender that knows only the peer's key
// (the connection set-up reports metadata per peer) names it instead, and the record holding that
// key takes the metadata.
struct PeerVersionMetadata {
  TransportId transport_id;
  ConnectionId connection_id;
  VersionRange range;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  std::optional<base::PeerPubkey> peer_key;
};
struct PeerInfoMetadata {
  TransportId transport_id;
  ConnectionId connection_id;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  auth::keys::SignedInfo peer_info;
  std::optional<base::PeerPubkey> peer_key;
};
struct IdentityServiceInfoMetadata {
  TransportId transport_id;
  ConnectionId connection_id;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  auth::keys::SignedInfo signed_identity_service_info;
  std::optional<base::PeerPubkey> peer_key;
};
struct TransportOffline {
  TransportId transport_id;
};

using PresenceEvent = std::variant<PhyConnected, VirtConnJoined, VirtConnElectedNewConn, VirtConnDestroyed,
                                   Disconnected, PeerVersionMetadata, PeerInfoMetadata, IdentityServiceInfoMetadata,
                                   TransportOffline>;

// The categories every listener is told of for an event, whether or not the state changed.
ChangeCategories categories_of(const PresenceEvent& event) noexcept;
// Applies the event at wall-clock time `now` (milliseconds); runs under the state's write lock.
void apply_event(State& state, const PresenceEvent& event, std::uint64_t now);
std::string event_debug(const PresenceEvent& event);

}  // namespace zelto::presence::local
