// Peers handed to the transports without discovery: the system parameter
// `transports_discovered_peers` lists them, and each transport that dials by URL keeps one
// tracker that reports which of the peers of its scheme were added or removed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "types/ids/discovered_peer.h"

namespace zelto::transports {

inline constexpr std::string_view kDiscoveredPeersParameter = "transports_discovered_peers";

struct PeerChanges {
  std::vector<types::DiscoveredPeer> added;
  std::vector<types::DiscoveredPeer> removed;
  friend bool operator==(const PeerChanges&, const PeerChanges&) = default;
};

// (the records of `next` not in `previous`, the records of `previous` not in `next`).
PeerChanges diff_peers(const std::vector<types::DiscoveredPeer>& previous,
                       const std::vector<types::DiscoveredPeer>& next);

class ExternalDiscoveredPeers {
 public:
  // Watches the parameter of the registry's parameter store; the tracker keeps the peers whose
  // address has exactly this scheme ("tcp", "udp", "ws").
  ExternalDiscoveredPeers(std::string scheme, const service_registry::ServiceRegistry& registry);
  ExternalDiscoveredPeers(std::string scheme, const configuration::ParameterStore& store);

  // Waits for the parameter's next value (the first call answers with the current one) and
  // reports what changed for this scheme since the previous call. Nothing once the parameter
  // store is gone: no value can follow.
  runtime::Task<std::optional<PeerChanges>> poll();

  const std::vector<types::DiscoveredPeer>& known() const { return known_; }

 private:
  std::string scheme_;
  // Distinct records, in the order first met.
  std::vector<types::DiscoveredPeer> known_;
  runtime::watch::Receiver<configuration::DiscoveredPeerList> watch_;
  bool first_ = true;
};

}  // namespace zelto::transports
