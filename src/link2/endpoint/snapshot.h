#pragma once
// One row of "system:network_quic": what a connection reports of itself.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/json/object.hpp>

#include "base/peer_pubkey.h"

namespace zelto::link2::endpoint {

enum class Layer : std::uint8_t { L2, L3, Unknown };
enum class SnapshotSide : std::uint8_t { Client, Server };

struct QuicConnectionSnapshot {
  // Absent for a connection that did not answer in time (only its addresses are known then).
  std::optional<base::PeerPubkey> remote_peer;
  boost::asio::ip::address_v6 local_address;
  boost::asio::ip::address_v6 remote_address;
  Layer layer = Layer::Unknown;
  SnapshotSide side = SnapshotSide::Client;
  std::uint64_t max_mtu = 1452;
  std::chrono::nanoseconds max_idle_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(5);
  // False for a connection that did not answer within the collection's time limit.
  bool responsive = true;

  // Keys in the row's fixed order; durations as seconds with a fraction ("15.0").
  boost::json::object to_json() const;
};

}  // namespace zelto::link2::endpoint
