// One row of what a connection manager knows, as its diagnostics list it.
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

// One row of `snapshot_connections`.
struct ConnectionSnapshot {
  enum class State : std::uint8_t { Discovered = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };
  std::optional<base::PeerPubkey> remote_peer;
  transports::DiscoveryInfo discovery_info;
  transports::ConnectionId connection_id;
  transports::LegacyTransport transport = transports::LegacyTransport::Tcp;
  State state = State::Discovered;
  bool side = false;  // true: the remote peer connected to us
  bool type = true;   // true: Candidate, false: Force
};

// "discovered", "connecting", "connected", "disconnecting"
std::string_view snapshot_state_name(ConnectionSnapshot::State s) noexcept;
// No details and the source "unknown": a row whose connection carries no discovery info.
transports::DiscoveryInfo fallback_discovery_info();

}  // namespace zelto::mesh_topology::manager
