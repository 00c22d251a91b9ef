// Builders of presence inputs for tests: keys, announces, events and a local peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "presence/local/events.h"
#include "presence/local/state.h"

namespace zelto::presence::local::testing {

// The same fill and length give equal keys, so a test can name a peer by a number: key(2) is the
// four bytes 02 02 02 02.
inline base::PeerPubkey key(std::uint8_t fill, std::size_t n = 4) {
  return base::PeerPubkey(std::vector<std::uint8_t>(n, fill));
}

// Arguments left out stay unset in the announce. Without a network id, State::entry skips that
// lookup and relies on the key and connection id.
inline transports::RemoteHelloAnnounce announce(std::optional<std::uint32_t> network_id,
                                                std::optional<std::string> name = std::nullopt,
                                                std::optional<transports::AnnounceOs> os = std::nullopt,
                                                std::optional<std::uint8_t> outer = std::nullopt) {
  transports::RemoteHelloAnnounce a;
  if (network_id) a.network_id = transports::NetworkId{*network_id};
  a.device_name = std::move(name);
  a.os = os;
  a.outer_protocol_version = outer;
  return a;
}

inline LocalPeer local_peer(base::PeerPubkey k, std::string name = "me", std::uint32_t network_id = 1) {
  LocalPeer lp;
  lp.announce.device_name = std::move(name);
  lp.announce.network_id = transports::NetworkId{network_id};
  lp.announce.os = transports::AnnounceOs::Linux;
  lp.announce.outer_protocol_version = '2';
  lp.sdk_version = "4.0.0";
  // The key is captured by value, so the watch returns the same key for as long as the peer lives.
  lp.peer_key_watch = [k] { return k; };
  return lp;
}

// The announced name is fixed to "peer". A test that needs an app id sets it on the returned event
// before handing it over.
inline PhyConnected phy(std::int64_t conn, base::PeerPubkey k, std::optional<std::uint32_t> network_id,
                        transports::LegacyTransport t = transports::LegacyTransport::Tcp, std::uint64_t transport = 1) {
  return PhyConnected{TransportId{transport}, ConnectionId{conn}, t, announce(network_id, "peer"), std::move(k),
                      std::nullopt};
}

// The defaults match those of phy, so phy(3, ...) and joined(3) name the same connection on
// transport 1.
inline VirtConnJoined joined(std::int64_t conn, transports::LegacyTransport t = transports::LegacyTransport::Tcp,
                             std::uint64_t transport = 1, bool tarvo = false) {
  return VirtConnJoined{TransportId{transport}, ConnectionId{conn}, t, tarvo};
}

// Pass the transport id used when connecting, since connections are keyed by transport id and
// connection id together.
inline Disconnected disconnected(std::int64_t conn, transports::ConnectionRole role, bool permanent = false,
                                 transports::LegacyTransport t = transports::LegacyTransport::Tcp,
                                 std::uint64_t transport = 1) {
  return Disconnected{TransportId{transport}, ConnectionId{conn}, role, t, std::nullopt, permanent};
}

}  // namespace zelto::presence::local::testing
