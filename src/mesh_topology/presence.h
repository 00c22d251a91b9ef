// The presence picture of the mesh that the chooser ranks peers by: for every multihop peer its
// neighbours and the links each connection runs over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "base/peer_pubkey.h"
#include "transports/announce/announce.h"

namespace zelto::mesh_topology {

// One connection of a multihop peer to a neighbour, with the links it runs over in the order of
// their wire keys "l", "g", "w", "t", "a", "h", "m".
struct PeerConnections {
  static constexpr std::size_t kLinkCount = 7;
  // The first two links ("l", "g") are the local-network ones; the other five are radio links.
  static constexpr std::size_t kFirstRadioLink = 2;

  std::optional<base::PeerPubkey> peer;
  std::array<bool, kLinkCount> links{};

  bool runs_over_radio_link() const {
    for (std::size_t i = kFirstRadioLink; i < kLinkCount; ++i) {
      if (links[i]) return true;
    }
    return false;
  }
};

// Network id -> (neighbour network id -> that connection).
using PresencePeers = std::map<transports::NetworkId, std::map<transports::NetworkId, PeerConnections>>;
// Network id -> hop distance from the local peer.
using DistancePeers = std::map<transports::NetworkId, std::uint32_t>;

// Breadth-first hop distances from `local` over the neighbours of `presence`; `local` is at 0.
DistancePeers get_distance_peers(transports::NetworkId local, const PresencePeers& presence);

}  // namespace zelto::mesh_topology
