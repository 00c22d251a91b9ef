// What the UDP transport's tests share: the TCP transport's bed (virtual clock, registry, a recording transport
// manager, a metrics exporter) with sockets of this component on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "transport_tcp/test_fixture.h"
#include "transport_udp/socket/socket.h"
#include "transports/announce/announce.h"

namespace zelto::transport_udp::testing {

inline SocketAddr endpoint(const char* address, std::uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address(address), port);
}
inline boost::asio::ip::address_v6 v6(const char* text) { return boost::asio::ip::make_address_v6(text); }
inline transports::RemoteDiscoveryAnnounce announce(std::string raw, std::optional<std::uint32_t> network_id = {}) {
  transports::RemoteDiscoveryAnnounce a;
  a.raw = std::move(raw);
  if (network_id) a.network_id = transports::NetworkId{*network_id};
  return a;
}

class UdpBed : public transport_tcp::testing::TcpBed {
 public:
  AsyncPktInfoUdpSocket open(const char* address, std::uint16_t port = 0) {
    auto s = create_async_udp_socket(endpoint(address, port), vt.handle());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }
  std::uint16_t port_of(const AsyncPktInfoUdpSocket& s) { return s.local_addr()->port(); }

  // Waits (real sockets, time standing) for one datagram on `s`.
  std::pair<RecvMeta, std::vector<std::uint8_t>> receive(const AsyncPktInfoUdpSocket& s) {
    std::vector<std::uint8_t> buffer(65536);
    auto got = run(s.recv(buffer));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    if (!got) return {};
    buffer.resize(got->len);
    return {*got, buffer};
  }
  void send(const AsyncPktInfoUdpSocket& s, const std::vector<std::uint8_t>& bytes, SocketAddr to) {
    auto sent = run(s.send_to(bytes, to));
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().message());
  }
};

}  // namespace zelto::transport_udp::testing
