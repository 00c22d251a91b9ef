// What the connections' ends teach the mesh chooser before its next round: the announces of the
// peers whose connects failed for good (blocked), that were at capacity, that evicted us, and that
// ended the connection themselves (each backed off on this transport type). The manager fills the
// queues as outcomes come in; the chooser's side drains each, oldest first.
#pragma once

#include <utility>
#include <vector>

#include "transports/announce/announce.h"

namespace zelto::mesh_topology::manager {

struct ChooserOutcomes {
  using Announces = std::vector<transports::RemoteDiscoveryAnnounce>;
  Announces permanent_failure;
  Announces at_capacity;
  Announces evicted;
  Announces peer_terminated;

  static Announces drain(Announces& queue) { return std::exchange(queue, {}); }
};

}  // namespace zelto::mesh_topology::manager
