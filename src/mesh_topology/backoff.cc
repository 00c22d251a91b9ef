// The chooser's memories between rounds: blocks of permanently failing peers, the cool-down after
// a failed connect, the back-off after an at-capacity refusal, and the cool-downs after an
// eviction and after the remote peer ended a connection. Each maps a key to the instant until
// which it holds; expired entries never filter and the periodic cleanup drops them.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "logging/log.h"
#include "mesh_topology/chooser.h"
#include "mesh_topology/params.h"

namespace zelto::mesh_topology {

namespace {

// Fixed in code, while the other spans in this file are read from the parameter store when an
// entry is recorded.
constexpr std::chrono::seconds kPeerTerminatedCooldown{30};

// Used for log fields only. The cast truncates, so 1500 ms is logged as 1.
std::uint64_t whole_seconds(time::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Strict on purpose: an entry that ends exactly now no longer holds. That is the exact complement
// of the `<= now` test in cleanup(), so cleanup() cannot drop an entry that would still filter. A
// key without an entry does not hold.
template <class Map>
bool holds_after(const Map& map, const typename Map::key_type& key, time::Instant now) {
  auto it = map.find(key);
  return it != map.end() && it->second > now;
}

}  // namespace

void MeshChooser::block_remote_peer(const std::optional<transports::RemoteDiscoveryAnnounce>& announce) {
  // Blocks are keyed by network id alone, so an announce without one leaves nothing to block. A
  // block then counts on all transports, unlike the memories keyed by PeerOnTransport.
  if (!announce || !announce->network_id) return;
  blocked_peers_[*announce->network_id] =
      time::Instant::now() + detail::millis_param(*params_, "mesh_chooser_peer_block_time_ms");
}

void MeshChooser::record_connect_failure(ConnectionId id) {
  // Overwrites the cool-down that choose() recorded with the connect decision. A first attempt
  // whose cool-down was waived therefore still waits the whole span once it has failed.
  connect_cooldowns_[id] =
      time::Instant::now() + detail::millis_param(*params_, "mesh_chooser_connection_retry_cooldown_ms");
}

// Erasing, rather than letting the entry expire, also makes the next connect count as a first
// attempt in choose(), which looks at whether an entry exists.
void MeshChooser::clear_connect_cooldown(ConnectionId id) { connect_cooldowns_.erase(id); }

void MeshChooser::record_at_capacity(NetworkId network_id, LegacyTransport transport) {
  const time::Duration initial = detail::seconds_param(*params_, "mesh_chooser_at_capacity_initial_backoff_secs");
  const time::Duration max = detail::seconds_param(*params_, "mesh_chooser_at_capacity_max_backoff_secs");
  const time::Instant now = time::Instant::now();
  // An existing entry is left as it is, so `initial` matters only for the first refusal; later
  // ones continue from the stored next_backoff. With 10 s and a maximum of 600 s the waits run 10,
  // 20, 40 and so on up to 600.
  auto [it, _] = at_capacity_backoffs_.try_emplace({network_id, transport}, AtCapacityBackoff{now, initial});
  const time::Duration b = it->second.next_backoff;
  // The wait counts from this refusal, not from the end of the previous wait. The maximum below
  // limits the stored next wait, not the one starting here.
  it->second.until = now + b;
  // b is capped far below the largest span, so doubling it cannot overflow.
  it->second.next_backoff = std::min<time::Duration>(2 * b, max);
  ZLOG_WARN(detail::kChooserTarget, "peer rejected connection with AtCapacity — backing off",
            logging::field("network_id", network_id.id),
            logging::field("transport", transports::legacy_transport_name(transport)),
            logging::field("backoff_secs", whole_seconds(b)),
            logging::field("next_backoff_secs", whole_seconds(it->second.next_backoff)));
}

void MeshChooser::record_evicted(NetworkId network_id, LegacyTransport transport) {
  const time::Duration cooldown = detail::seconds_param(*params_, "mesh_chooser_eviction_cooldown_secs");
  // The key includes the transport, so a peer evicted on one type can still be picked on another.
  eviction_cooldowns_[{network_id, transport}] = time::Instant::now() + cooldown;
  ZLOG_DEBUG(detail::kChooserTarget, "evicted outbound — suppressing reconnection",
             logging::field("network_id", network_id.id),
             logging::field("transport", transports::legacy_transport_name(transport)),
             logging::field("cooldown_secs", whole_seconds(cooldown)));
}

void MeshChooser::record_peer_terminated(NetworkId network_id, LegacyTransport transport) {
  peer_terminated_cooldowns_[{network_id, transport}] = time::Instant::now() + kPeerTerminatedCooldown;
  ZLOG_DEBUG(detail::kChooserTarget, "peer deliberately terminated — suppressing reconnection",
             logging::field("network_id", network_id.id),
             logging::field("transport", transports::legacy_transport_name(transport)),
             logging::field("cooldown_secs", whole_seconds(kPeerTerminatedCooldown)));
}

void MeshChooser::cleanup() {
  const time::Instant now = time::Instant::now();
  // The interval must be exceeded, not just reached. last_cleanup_ starts at construction, so the
  // first sweep also waits a full interval.
  if (now.duration_since(last_cleanup_) <= detail::millis_param(*params_, "mesh_chooser_cleanup_interval_ms")) return;
  auto expired = [now](const auto& entry) { return entry.second <= now; };
  std::erase_if(blocked_peers_, expired);
  std::erase_if(connect_cooldowns_, expired);
  // Dropping the entry also forgets its doubled next_backoff, so a refusal after the sweep starts
  // again from the initial wait.
  std::erase_if(at_capacity_backoffs_, [now](const auto& entry) { return entry.second.until <= now; });
  std::erase_if(eviction_cooldowns_, expired);
  std::erase_if(peer_terminated_cooldowns_, expired);
  last_cleanup_ = now;
}

bool MeshChooser::filtered_out(const ManagerState& manager, const DiscoveredPeerState& peer,
                               time::Instant now) const {
  if (manager.has_active_outbound_to_same_peer(peer.id)) return true;
  // A peer without a network id can be held back only by the check above and by its connect
  // cool-down, which is keyed by connection id.
  if (peer.network_id) {
    const NetworkId n = *peer.network_id;
    const PeerOnTransport key{n, manager.transport_type()};
    if (holds_after(blocked_peers_, n, now)) return true;
    // The mapped value is a struct here, so holds_after does not fit; the same strict comparison
    // is written out.
    if (auto it = at_capacity_backoffs_.find(key); it != at_capacity_backoffs_.end() && it->second.until > now) {
      return true;
    }
    if (holds_after(eviction_cooldowns_, key, now)) return true;
    if (holds_after(peer_terminated_cooldowns_, key, now)) return true;
  }
  return holds_after(connect_cooldowns_, peer.id, now);
}

}  // namespace zelto::mesh_topology
