/*
 * Carries datagrams between the QUIC bus and the overlay router in both directions. Outgoing
 * transmits are taken from the caller's list and sent in order by one coroutine, which lets the
 * router choose the path for overlay destinations and uses the source address to pick the
 * interface for others. Incoming payloads are packed with their addresses, ECN bits and arrival
 * time and passed to the bus's callback. A packet that cannot be queued is logged and dropped, and
 * the rest of the batch still goes.
 */
#include "peer/network/service/router_transmitter.h"

#include <string>
#include <utility>

#include "auth/link/peer_address.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "peer/network/service/network_service.h"

namespace zelto::peer::network::service {
namespace {

// The two low bits of the traffic class carry the ECN codepoint; the six high bits stay as the
// packet builder set them.
std::uint8_t with_ecn(std::uint8_t traffic_class, std::uint8_t ecn) {
  // For example, class 0xb8 with codepoint 3 gives 0xbb. Masking the codepoint keeps a larger
  // value out of the six high bits.
  return static_cast<std::uint8_t>((traffic_class & 0xfc) | (ecn & 0x03));
}

// Contents of 3000 bytes with a segment size of 1200 give spans of 1200, 1200 and 600. Empty
// contents give one empty datagram, not none. The spans point into `t`, which must outlive them.
std::vector<std::span<const std::uint8_t>> datagrams_of(const link2::quic::Transmit& t) {
  std::span<const std::uint8_t> all(t.contents);
  std::vector<std::span<const std::uint8_t>> out;
  // A transmit with a segment size holds several datagrams of that size back to back.
  const std::size_t step = t.segment_size && *t.segment_size > 0 ? *t.segment_size : all.size();
  if (all.empty()) return {all};
  for (std::size_t at = 0; at < all.size(); at += step) out.push_back(all.subspan(at, std::min(step, all.size() - at)));
  return out;
}

// Both parameters are taken by value, so the coroutine frame keeps the router and the payload
// bytes alive across each co_await.
runtime::Task<void> send_all(std::shared_ptr<ip_router::IpRouterInner> router,
                             std::vector<link2::quic::Transmit> transmits) {
  for (const auto& t : transmits) {
    const auto destination = t.destination.address();
    if (!destination.is_v6()) zelto::panic("the QUIC bus only sends to IPv6 destinations");
    const auto dest = destination.to_v6().to_bytes();
    const bool l3 = auth::link::PeerAddress::is_overlay(dest);
    if (!l3 && !t.source) {
      // The bus gives every link-local transmit its source; one without is skipped alone.
      ZLOG_DEBUG(kNetworkTarget, "ZSOQ L2 transmit without a source address skipped");
      continue;
    }
    for (auto payload : datagrams_of(t)) {
      auto builder = l3 ? router->create_outbound_packet(dest, kDefaultHopLimit)
                        : router->create_outbound_packet_with_source(t.source->to_bytes(), dest, kDefaultHopLimit);
      if (t.ecn != 0) builder.traffic_class(with_ecn(builder.header().traffic_class, t.ecn));
      builder.udp(kOverlayUdpPort, kOverlayUdpPort).with_payload(payload);
      std::expected<void, ip_router::SendError> sent;
      if (l3) {
        sent = co_await builder.send();
      } else {
        sent = co_await builder.send_on_interface(ip_router::InterfaceId::from_interface_address(t.source->to_bytes()),
                                                  std::nullopt);
      }
      if (!sent) {
        ZLOG_DEBUG(kNetworkTarget, l3 ? "ZSOQ failed to queue L3 packets to send" : "ZSOQ failed to queue L2 packets to send",
                   logging::field("error", sent.error().message()), logging::field("packet_len", payload.size()));
      }
    }
  }
}

}  // namespace

std::optional<runtime::Task<void>> RouterTransmitter::send_transmits(std::vector<link2::quic::Transmit>& transmits) const {
  auto router = router_.lock();
  if (!router) {
    ZLOG_TRACE(kNetworkTarget, "Attempted to send packet while in shutdown");
    return std::nullopt;
  }
  // The list is emptied during this call, before the task first runs, so the caller may refill it
  // while the task is pending.
  return send_all(std::move(router), std::exchange(transmits, {}));
}

// The header's source becomes the remote end and its destination the local one. The payload is
// copied, so the datagram does not depend on the router's buffer.
void BusSink::sink(const ip_router::Ipv6Header& header, const ip_router::UdpHeader& udp, ip_router::Bytes payload) {
  using boost::asio::ip::address_v6;
  IncomingDatagram d{
      .now = link2::quic::Clock::now(),
      .remote = link2::quic::SocketAddress(address_v6(header.source), udp.source_port),
      .local = link2::quic::SocketAddress(address_v6(header.destination), udp.destination_port),
      .ecn = static_cast<std::uint8_t>(header.traffic_class & 0x03),
      .contents = link2::quic::Bytes(payload.begin(), payload.end()),
  };
  handle_(std::move(d));
}

}  // namespace zelto::peer::network::service
