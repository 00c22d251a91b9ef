// The outcome of a chooser round: which discovered peers to connect to and which connections to
// drop, each with the reason it was picked.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "mesh_topology/manager_state.h"

namespace zelto::mesh_topology {

enum class ConnectReason : std::uint8_t {
  PickedNotInLocalMesh = 0,
  PickedDifferentBipartiteGroup = 1,
  PickedFurtherHopDistance = 2,
  PickedLowerRedundancyPenalty = 3,
  PickedFewerPeerConnections = 4,
  PickedEqual = 5,
  OnlyOption = 6,
  CooldownRetry = 7,
  Forced = 8,
  Churn = 9,
};

enum class EvictReason : std::uint8_t {
  ExcessPickedHigherRedundancyPenalty = 0,
  ExcessPickedOlderConnection = 1,
  ExcessPickedFurtherHopDistance = 2,
  ExcessPickedMoreConnectedPeer = 3,
  ExcessPickedEqual = 4,
  ExcessSameBipartiteGroup = 5,
  ExcessPickedNotInLocalMesh = 6,
};

// The variant names, e.g. "PickedEqual", "ExcessSameBipartiteGroup": what the reason field of the
// decision logs shows.
std::string_view connect_reason_name(ConnectReason r) noexcept;
std::string_view evict_reason_name(EvictReason r) noexcept;

enum class DecisionKind : std::uint8_t { Connect, Disconnect };

struct MeshDecision {
  DecisionKind kind = DecisionKind::Connect;
  // The manager that carries the decision out.
  TransportId transport_id;
  LegacyTransport transport_type = LegacyTransport::Tcp;
  // A ConnectReason for Connect, an EvictReason for Disconnect.
  std::variant<ConnectReason, EvictReason> reason;
  // The discovered peer to connect to, or the connection to end.
  ConnectionId connection_id;

  std::string_view reason_name() const noexcept;
  friend bool operator==(const MeshDecision&, const MeshDecision&) = default;
};

}  // namespace zelto::mesh_topology
