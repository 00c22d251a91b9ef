// Repeated connect failures to one remote peer, counted per announce within a sliding window.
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

// Repeated connect failures to one remote peer, within a sliding window.
struct ConnectionFailureTracker {
  std::deque<time::Instant> recent_failures;  // oldest first
  time::Duration window{};
  std::size_t threshold = 0;
  // The threshold was reached and reported; cleared when the count drops below it.
  bool exceeded = false;
};

struct AnnounceHash {
  std::size_t operator()(const transports::RemoteDiscoveryAnnounce& a) const noexcept {
    return std::hash<std::string>{}(a.raw);
  }
};

}  // namespace zelto::mesh_topology::manager
