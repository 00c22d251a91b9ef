#include "transports/network/external_peers.h"

#include <algorithm>


namespace zelto::transports {

namespace {
bool contains(const std::vector<types::DiscoveredPeer>& set, const types::DiscoveredPeer& p) {
  return std::find(set.begin(), set.end(), p) != set.end();
}
}  // namespace

PeerChanges diff_peers(const std::vector<types::DiscoveredPeer>& previous,
                       const std::vector<types::DiscoveredPeer>& next) {
  PeerChanges out;
  for (const auto& p : next)
    if (!contains(previous, p)) out.added.push_back(p);
  for (const auto& p : previous)
    if (!contains(next, p)) out.removed.push_back(p);
  return out;
}

ExternalDiscoveredPeers::ExternalDiscoveredPeers(std::string scheme, const service_registry::ServiceRegistry& registry)
    : ExternalDiscoveredPeers(std::move(scheme), *registry.get<configuration::ParameterStore>()) {}

ExternalDiscoveredPeers::ExternalDiscoveredPeers(std::string scheme, const configuration::ParameterStore& store)
    : scheme_(std::move(scheme)),
      watch_(store.watch<configuration::DiscoveredPeerList>(kDiscoveredPeersParameter)) {}

runtime::Task<std::optional<PeerChanges>> ExternalDiscoveredPeers::poll() {
  if (first_) {
    first_ = false;
  } else {
    auto changed = co_await watch_.changed();
    if (!changed) co_return std::nullopt;
  }
  std::vector<types::DiscoveredPeer> peers;
  {
    auto current = watch_.borrow_and_update();
    peers = *current;
  }
  std::vector<types::DiscoveredPeer> next;
  for (auto& p : peers) {
    if (p.address.scheme() != scheme_) continue;
    if (!contains(next, p)) next.push_back(std::move(p));
  }
  auto changes = diff_peers(known_, next);
  known_ = std::move(next);
  co_return changes;
}

}  // namespace zelto::transports
