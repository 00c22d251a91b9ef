#include "mesh_topology/presence.h"

#include <deque>
#include <set>
#include <utility>

namespace zelto::mesh_topology {

DistancePeers get_distance_peers(transports::NetworkId local, const PresencePeers& presence) {
  DistancePeers result;
  std::deque<std::pair<transports::NetworkId, std::uint32_t>> queue{{local, 0}};
  std::set<transports::NetworkId> visited{local};
  // Each id enters the queue once, so the walk ends after at most one visit per known peer.
  while (!queue.empty()) {
    auto [id, distance] = queue.front();
    queue.pop_front();
    result[id] = distance;
    auto it = presence.find(id);
    if (it == presence.end()) continue;
    for (const auto& [neighbour, _] : it->second) {
      if (visited.insert(neighbour).second) queue.emplace_back(neighbour, distance + 1);
    }
  }
  return result;
}

}  // namespace zelto::mesh_topology
