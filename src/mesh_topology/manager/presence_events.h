// What the connection manager tells presence of its connections: that one was established, and
// that one ended, and why.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "time/instant.h"
#include "transports/announce/announce.h"
#include "transports/connect/capacity.h"
#include "transports/transport/interfaces.h"

namespace zelto::mesh_topology::manager {

enum class DisconnectReason : std::uint8_t { Unknown = 0, PeerTerminated = 1 };
// "Unknown", "PeerTerminated"
std::string_view disconnect_reason_name(DisconnectReason r) noexcept;

// What the presence subsystem learns of a connection: that it was established, and that it ended.
struct ConnectionAddedEvent {
  base::PeerPubkey remote_peer;
  transports::TransportId transport_id;
  transports::ConnectionId connection_id;
  bool is_inbound = false;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  std::optional<transports::RemoteHelloAnnounce> remote_announce;
  friend bool operator==(const ConnectionAddedEvent&, const ConnectionAddedEvent&) = default;
};
struct ConnectionRemovedEvent {
  base::PeerPubkey remote_peer;
  transports::TransportId transport_id;
  transports::ConnectionId connection_id;
  bool is_inbound = false;
  bool is_permanent_failure = false;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  friend bool operator==(const ConnectionRemovedEvent&, const ConnectionRemovedEvent&) = default;
};
using PresenceEvent = std::variant<ConnectionAddedEvent, ConnectionRemovedEvent>;

}  // namespace zelto::mesh_topology::manager
