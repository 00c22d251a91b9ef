/*
 * Counts the services behind each peer announcement. Every ActivePeerRefs keeps its own counts and
 * mirrors them into a registry obtained from the service registry, so its destructor can give back
 * exactly what it still holds. The mutex guards the registry's counts; an ActivePeerRefs takes no
 * lock for its own map. The gauge follows the number of distinct announcements, not the sum of
 * their counts.
 */
#include "discovery_mdns/active_peers.h"

#include <boost/container_hash/hash.hpp>

#include <random>

#include "discovery_mdns/metrics.h"

namespace zelto::discovery_mdns {

namespace {

// Drawn once and then fixed for the process: a hash that changed between calls would lose entries
// already stored.
std::size_t process_seed() {
  static const std::size_t seed = [] {
    std::random_device device;
    return (static_cast<std::size_t>(device()) << 32) ^ device();
  }();
  return seed;
}

// The sizes are unsigned, so the smaller is always subtracted from the larger.
void move_gauge(std::size_t before, std::size_t after) {
  if (after > before) mdns_metrics::ACTIVE_PEERS_GAUGE.increment(static_cast<double>(after - before));
  if (after < before) mdns_metrics::ACTIVE_PEERS_GAUGE.decrement(static_cast<double>(before - after));
}

std::uint64_t lookup(const AnnounceCounts& counts, const transports::RemoteDiscoveryAnnounce& announce) {
  const auto it = counts.find(announce);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::size_t AnnounceHash::operator()(const transports::RemoteDiscoveryAnnounce& a) const noexcept {
  std::size_t h = process_seed();
  boost::hash_combine(h, a.raw);
  // Presence is hashed as well as the value, which tells an absent version from a present 0.
  boost::hash_combine(h, a.outer_protocol_version.has_value());
  boost::hash_combine(h, a.outer_protocol_version.value_or(0));
  boost::hash_combine(h, a.network_id.has_value());
  boost::hash_combine(h, a.network_id ? a.network_id->id : 0);
  boost::hash_combine(h, a.wifi_aware_udp_port.has_value());
  boost::hash_combine(h, a.wifi_aware_udp_port.value_or(0));
  boost::hash_combine(h, a.transport_protocol.bits);
  return h;
}

ActivePeerRegistry::ActivePeerRegistry() : state_(std::make_unique<State>()) {
  mdns_metrics::ACTIVE_PEERS_GAUGE.increment(0.0);
}

ActivePeerRegistry::~ActivePeerRegistry() {
  // A registry that was moved from holds no state and must not lower the gauge.
  if (!state_) return;
  move_gauge(state_->counts.size(), 0);
}

void ActivePeerRegistry::remove(const transports::RemoteDiscoveryAnnounce& announce, std::uint64_t n) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->counts.find(announce);
  if (it == state_->counts.end()) return;
  // Erasing at n or below avoids unsigned wrap-around: from a count of 2, removing 1 leaves 1, and
  // removing 2 or more drops the entry.
  if (n >= it->second) {
    state_->counts.erase(it);
    mdns_metrics::ACTIVE_PEERS_GAUGE.decrement(1.0);
  } else {
    it->second -= n;
  }
}

std::uint64_t ActivePeerRegistry::count(const transports::RemoteDiscoveryAnnounce& announce) const {
  std::lock_guard lock(state_->mutex);
  return lookup(state_->counts, announce);
}

ActivePeerRefs::ActivePeerRefs(service_registry::ServiceRegistry& services)
    : registry_(services.get_or_register_with<ActivePeerRegistry>([] { return ActivePeerRegistry(); })) {}

ActivePeerRefs::~ActivePeerRefs() {
  for (const auto& [announce, n] : refs_) registry_->remove(announce, n);
  refs_.clear();
}

void ActivePeerRefs::add_service(transports::RemoteDiscoveryAnnounce announce) {
  ++refs_[announce];
  auto& state = *registry_->state_;
  std::lock_guard lock(state.mutex);
  const std::size_t before = state.counts.size();
  ++state.counts[std::move(announce)];
  // The size grows only for an announcement new to the registry, so further references leave the
  // gauge alone.
  move_gauge(before, state.counts.size());
}

void ActivePeerRefs::remove_service(const transports::RemoteDiscoveryAnnounce& announce) {
  const auto it = refs_.find(announce);
  // An announcement this object does not hold is ignored, so it cannot use up another holder's
  // count.
  if (it == refs_.end()) return;
  if (--it->second == 0) refs_.erase(it);
  registry_->remove(announce, 1);
}

std::uint64_t ActivePeerRefs::count(const transports::RemoteDiscoveryAnnounce& announce) const {
  return lookup(refs_, announce);
}

}  // namespace zelto::discovery_mdns
