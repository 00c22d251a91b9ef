// The established connections of every manager of one transport type, summed: several managers
// (one per transport instance) publish into the same per-direction gauge, and a peer with
// connections on two of them is still one established peer. The same state keeps the running
// counts of discovery events, of connections moved to disconnecting and of evicted connections,
// which the service-level indicators of the transport type read beside the totals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/peer_pubkey.h"
#include "transports/model/ids.h"

namespace zelto::mesh_topology::manager {

class EstablishedTotals {
 public:
  // The process-wide state of one transport type; a type byte above 6 shares "unit_test"'s. It is
  // process-wide because the gauges it sets are: every manager of that type, of whichever
  // instance, adds into the one sum the gauge shows, rather than each setting it to its own.
  static std::shared_ptr<EstablishedTotals> for_type(transports::LegacyTransport t);

  // Adds the change from the old to the new counts to the totals (a change that would take a total
  // below zero or past its range leaves that total as it was), and publishes them as the
  // established-connections gauge of each direction.
  void update_active_connections(std::size_t old_inbound, std::size_t old_outbound, std::size_t new_inbound,
                                 std::size_t new_outbound);
  // One more or one less established connection to `peer`.
  void add_established_peer(const base::PeerPubkey& peer);
  void remove_established_peer(const base::PeerPubkey& peer);
  std::size_t unique_established_peers() const;
  std::size_t inbound_total() const;
  std::size_t outbound_total() const;

  void note_peer_discovered() noexcept { discovered_events_.fetch_add(1, std::memory_order_relaxed); }
  void note_disconnecting() noexcept { disconnecting_.fetch_add(1, std::memory_order_relaxed); }
  void note_evicted(std::uint64_t n) noexcept { evicted_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t discovered_events() const noexcept { return discovered_events_.load(std::memory_order_relaxed); }
  std::uint64_t disconnecting_count() const noexcept { return disconnecting_.load(std::memory_order_relaxed); }
  std::uint64_t evicted_count() const noexcept { return evicted_.load(std::memory_order_relaxed); }

  explicit EstablishedTotals(transports::LegacyTransport t) : type_(t) {}

 private:
  void publish_peers_locked() const;
  transports::LegacyTransport type_;
  mutable std::mutex mutex_;
  std::size_t inbound_ = 0;
  std::size_t outbound_ = 0;
  std::map<base::PeerPubkey, std::size_t> peers_;
  std::atomic<std::uint64_t> discovered_events_{0};
  std::atomic<std::uint64_t> disconnecting_{0};
  std::atomic<std::uint64_t> evicted_{0};
};

}  // namespace zelto::mesh_topology::manager
