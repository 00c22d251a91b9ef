// What the endpoint answers on its own: version negotiation, stateless resets, and the routing of
// datagrams by connection id as ids are issued and retired.

#include <gtest/gtest.h>

#include <random>

#include "link2/quic/quic.h"
#include "link2/testing/wire.h"

namespace {

namespace lt = zelto::link2::testing;
using namespace zelto::link2::quic;
using namespace std::chrono_literals;

// A long-header packet of an unknown version, padded as a client's first datagram would be.
Bytes unknown_version_packet(std::size_t size) {
  Bytes packet = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
  packet.resize(size, 0);
  return packet;
}

Bytes short_header(const Bytes& cid, std::size_t size) {
  Bytes packet = {0x40};
  packet.insert(packet.end(), cid.begin(), cid.end());
  packet.resize(size, 0x55);
  return packet;
}

struct Capture {
  std::vector<std::pair<SocketAddress, Bytes>> to_prober;
};

TEST(QuicEndpoint, VersionNegotiationForUnknownVersions) {
  struct Case {
    const char* name;
    std::size_t size;
    bool answered;
  };
  const Case cases[] = {{"full-sized first datagram", 1200, true}, {"too small to be a first datagram", 1199, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configs = lt::test_configs();
    lt::Wire wire(1);
    auto& server = wire.add_peer(lt::loopback(4433), EndpointConfig{}, configs.server);
    wire.add_peer(lt::loopback(6000), EndpointConfig{}, std::nullopt);
    std::vector<Bytes> answers;
    wire.tap = [&](const SocketAddress&, const SocketAddress& to, std::span<const std::uint8_t> data) {
      if (to == lt::loopback(6000)) answers.emplace_back(data.begin(), data.end());
    };
    wire.inject(lt::loopback(6000), lt::loopback(4433), unknown_version_packet(c.size));
    wire.run_until([] { return false; }, 1s);
    EXPECT_EQ(server.endpoint.open_connections(), 0u);
    if (!c.answered) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1u);
    const Bytes& vn = answers[0];
    ASSERT_GE(vn.size(), 1u + 4 + 1 + 4 + 1 + 8 + 4);
    EXPECT_NE(vn[0] & 0x80, 0);
    EXPECT_EQ(Bytes(vn.begin() + 1, vn.begin() + 5), (Bytes{0, 0, 0, 0}));
    // Ids swapped: the prober's source id (4 bytes of 9) comes back as the destination.
    EXPECT_EQ(vn[5], 4);
    EXPECT_EQ(Bytes(vn.begin() + 6, vn.begin() + 10), (Bytes{9, 9, 9, 9}));
    EXPECT_EQ(vn[10], 8);
    EXPECT_EQ(Bytes(vn.end() - 4, vn.end()), (Bytes{0, 0, 0, 1}));
  }
}

TEST(QuicEndpoint, StatelessResetIsAlwaysSmallerThanWhatItAnswers) {
  auto configs = lt::test_configs();
  lt::Wire wire(1);
  wire.add_peer(lt::loopback(4433), EndpointConfig{}, configs.server);
  wire.add_peer(lt::loopback(6000), EndpointConfig{}, std::nullopt);
  std::vector<Bytes> answers;
  wire.tap = [&](const SocketAddress&, const SocketAddress& to, std::span<const std::uint8_t> data) {
    if (to == lt::loopback(6000)) answers.emplace_back(data.begin(), data.end());
  };
  Bytes cid(16, 0x77);
  // The prober is an endpoint too and resets the resets it cannot place: each answer is smaller
  // than its cause, so the exchange dies out instead of looping.
  for (std::size_t size : {std::size_t{21}, std::size_t{22}, std::size_t{40}, std::size_t{1200}}) {
    SCOPED_TRACE(size);
    answers.clear();
    wire.inject(lt::loopback(6000), lt::loopback(4433), short_header(cid, size));
    EXPECT_FALSE(wire.run_until([] { return false; }, 1s));
    if (size <= 21) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_GE(answers.size(), 1u);
    EXPECT_EQ(answers[0].size(), std::min<std::size_t>(size - 1, 43));
    EXPECT_GE(answers[0].size(), 21u);
    EXPECT_EQ(answers[0][0] & 0xc0, 0x40);  // short header form with the fixed bit
    for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_LT(answers[i].size(), answers[i - 1].size());
  }
}

TEST(QuicEndpoint, ServerThatLostItsStateResetsTheClient) {
  auto configs = lt::test_configs();
  EndpointConfig endpoint;
  endpoint.stateless_reset_key = Bytes(32, 0x42);
  lt::Link link(configs.server, configs.client, 1, endpoint);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  link.wire.restart(*link.server, endpoint, configs.server);
  auto& client = *link.client_connection();
  auto id = *client.open(Direction::Bidirectional);
  ASSERT_TRUE(client.write(id, Bytes(100, 1)).has_value());
  ASSERT_TRUE(link.wire.run_until(
      [&] { return link.client->count<Event::ConnectionLost>(link.client_handle) == 1; }, 5s));
  EXPECT_EQ(link.client->last<Event::ConnectionLost>(link.client_handle)->reason, "stateless reset");
  EXPECT_GE(link.server->responses, 1u);
  ASSERT_TRUE(link.wire.run_until([&] { return link.client->endpoint.open_connections() == 0; }, 5s));
}

TEST(QuicEndpoint, IssuedAndRetiredIdsRouteDatagrams) {
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected() && !link.server->issued_ids.empty(); }, 5s));
  Bytes issued = link.server->issued_ids.back();
  auto handle = *link.server_handle();
  // From an address no connection uses, a packet for a live id goes to its connection...
  auto routed = link.server->endpoint.handle(link.wire.now(), lt::loopback(6000), std::nullopt, 0,
                                             short_header(issued, 100));
  ASSERT_TRUE(routed.has_value());
  auto* known = std::get_if<Endpoint::KnownConnection>(&*routed);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->handle, handle);
  // ...and once retired, the same id is nobody's and earns a stateless reset.
  link.server->endpoint.handle_event(handle, EndpointEvent{EndpointEvent::RetiredConnectionId{issued}});
  auto answered = link.server->endpoint.handle(link.wire.now(), lt::loopback(6000), std::nullopt, 0,
                                               short_header(issued, 100));
  ASSERT_TRUE(answered.has_value());
  EXPECT_NE(std::get_if<Endpoint::Response>(&*answered), nullptr);
  // The connection itself still works on its other ids.
  auto& client = *link.client_connection();
  auto id = *client.open(Direction::Bidirectional);
  ASSERT_TRUE(client.write(id, Bytes{5}).has_value());
  ASSERT_TRUE(client.finish(id).has_value());
  ASSERT_TRUE(link.wire.run_until(
      [&] { return link.server->count<Event::StreamReadable>(handle) >= 1; }, 5s));
  // A drained connection takes all its ids with it.
  link.server->endpoint.handle_event(handle, EndpointEvent{EndpointEvent::Drained{}});
  EXPECT_EQ(link.server->endpoint.open_connections(), 0u);
}

TEST(QuicEndpoint, ConnectRejectsBadTargets) {
  auto configs = lt::test_configs();
  Endpoint endpoint(EndpointConfig{}, std::nullopt);
  auto now = Instant(std::chrono::hours(1));
  EXPECT_EQ(endpoint.connect(now, configs.client, SocketAddress(boost::asio::ip::address_v6::any(), 4433), "x").error(),
            ConnectError::InvalidRemoteAddress);
  EXPECT_EQ(endpoint.connect(now, configs.client, lt::loopback(0), "x").error(), ConnectError::InvalidRemoteAddress);
  auto other_version = configs.client;
  other_version.version = 0x1a2a3a4a;
  EXPECT_EQ(endpoint.connect(now, other_version, lt::loopback(4433), "x").error(), ConnectError::UnsupportedVersion);
  EXPECT_EQ(endpoint.open_connections(), 0u);
}

TEST(QuicEndpoint, JunkNeverCreatesConnections) {
  auto configs = lt::test_configs();
  Endpoint endpoint(EndpointConfig{}, configs.server);
  auto now = Instant(std::chrono::hours(1));
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) {
    Bytes junk(1 + rng() % 1400);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    auto result = endpoint.handle(now, lt::loopback(6000), std::nullopt, 0, junk);
    if (result) {
      if (auto* fresh = std::get_if<Endpoint::NewConnection>(&*result)) {
        // Random bytes that happen to parse as an Initial: accepting must not crash either.
        std::optional<Transmit> response;
        auto accepted = endpoint.accept(std::move(fresh->incoming), now, response);
        if (accepted) endpoint.handle_event(accepted->first, EndpointEvent{EndpointEvent::Drained{}});
      }
    }
  }
  EXPECT_EQ(endpoint.open_connections(), 0u);
}

}  // namespace
