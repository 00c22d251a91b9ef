#include <gtest/gtest.h>

#include "link2/quic/quic.h"
#include "link2/testing/certs.h"
#include "link2/testing/wire.h"

namespace {

namespace lt = zelto::link2::testing;
using namespace zelto::link2::quic;
using namespace std::chrono_literals;

SocketAddress at(unsigned short port) { return SocketAddress(boost::asio::ip::address_v6::loopback(), port); }

struct Link {
  lt::Wire wire;
  lt::Peer* server;
  lt::Peer* client;
  ConnectionHandle client_handle;
  Link(const ServerConfig& server_config, const ClientConfig& client_config, std::uint64_t seed = 1) : wire(seed) {
    server = &wire.add_peer(at(4433), EndpointConfig{}, server_config);
    client = &wire.add_peer(at(5000), EndpointConfig{}, std::nullopt);
    client_handle = wire.connect(*client, client_config, at(4433));
  }
  std::optional<ConnectionHandle> server_handle() const {
    if (server->accepted.empty()) return std::nullopt;
    return server->accepted.front();
  }
  bool both_connected() const {
    auto sh = server_handle();
    return sh && client->count<Event::Connected>(client_handle) == 1 && server->count<Event::Connected>(*sh) == 1;
  }
  bool both_lost() const {
    auto sh = server_handle();
    return sh && client->count<Event::ConnectionLost>(client_handle) == 1 &&
           server->count<Event::ConnectionLost>(*sh) == 1;
  }
};

TEST(QuicHandshake, ConnectsWithClientCertificatesAndAlpn) {
  auto configs = lt::test_configs();
  Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  auto* client = link.client->connection(link.client_handle);
  auto* server = link.server->connection(*link.server_handle());
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(client->alpn(), "zelto/0");
  EXPECT_EQ(server->alpn(), "zelto/0");
  EXPECT_EQ(client->peer_certificates(), configs.server.tls.certificate()->chain);
  EXPECT_EQ(server->peer_certificates(), configs.client.tls.certificate()->chain);
  EXPECT_FALSE(client->is_handshaking());
  EXPECT_EQ(client->side(), Side::Client);
  EXPECT_EQ(server->side(), Side::Server);
}

}  // namespace
