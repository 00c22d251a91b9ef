// Instances meeting over the overlay: each a core as a host opens it, with the overlay switched on
// and the UDP transport on veth links whose ends live in network namespaces the test makes; each
// instance's runtime threads are started inside its own namespace, so its sockets and interface
// listing are that namespace's. Three in a line, each naming the next by URL: the UDP connection
// manager's overlay link to the named neighbour becomes an L2 session, the neighbour's manager
// takes the incoming one, Babel runs over their QUIC links, the far ends learn each other through
// the middle, and a host's data stream crosses the middle.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "logging/test_sink.h"
#include "overlay_l2/fixture.h"

namespace zelto::overlay_l2 {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEchoTopic = "l2ns_echo";

// B's echo: every message on the topic goes back on the stream it came on.
struct Echo {
  std::shared_ptr<link2::host::IAcceptor> acceptor;
  std::shared_ptr<std::vector<std::shared_ptr<link2::host::IStream>>> streams =
      std::make_shared<std::vector<std::shared_ptr<link2::host::IStream>>>();
};

Echo serve_echo(std::shared_ptr<link2::host::IEndpoint> endpoint) {
  Echo echo;
  auto streams = echo.streams;
  auto bound = link2::host::bind_topic(std::move(endpoint), kEchoTopic)
                   .finish(link2::host::CandidateCallback([streams](std::shared_ptr<link2::host::IStreamCandidate> c) {
                     auto self = std::make_shared<std::weak_ptr<link2::host::IStream>>();
                     auto stream = c->open(link2::host::ReceiveCallback([self](link2::host::Inbound in) {
                                             if (auto s = self->lock(); s && in.payload)
                                               (void)link2::host::send_message(*s, *in.payload);
                                           }),
                                           std::nullopt);
                     if (!stream) return;
                     *self = stream;
                     streams->push_back(std::move(stream));
                   }));
  if (!bound) zelto::panic("binding the echo topic");
  echo.acceptor = std::move(*bound);
  return echo;
}

// Sends `message` to `peer` on the echo topic and gives what came back, or nothing within `limit`.
runtime::Task<std::optional<std::vector<std::uint8_t>>> echo_through(std::shared_ptr<link2::host::IEndpoint> endpoint,
                                                                      base::PeerPubkey peer,
                                                                      std::vector<std::uint8_t> message,
                                                                      time::Duration limit) {
  auto channel = runtime::mpsc::unbounded_channel<link2::host::SharedBytes>();
  auto inbox = std::move(channel.second);
  auto opened = co_await link2::host::ConnectionBuilder(std::move(endpoint), link2::host::ConnectTarget{peer}, kEchoTopic)
                    .on_message(std::move(channel.first))
                    .finish_async();
  if (!opened || !*opened) co_return std::nullopt;
  std::shared_ptr<link2::host::IStream> stream = *opened;
  (void)link2::host::send_message(*stream, message);
  auto receiving = [](runtime::mpsc::Receiver<link2::host::SharedBytes>& in)
      -> runtime::Task<std::optional<std::vector<std::uint8_t>>> {
    auto got = co_await in.recv();
    if (!got || !*got) co_return std::nullopt;
    co_return std::vector<std::uint8_t>((*got)->begin(), (*got)->end());
  };
  auto timer = [](time::Duration d) -> runtime::Task<std::optional<std::vector<std::uint8_t>>> {
    (void)co_await time::delay_for(d).wait();
    co_return std::nullopt;
  };
  auto first = co_await runtime::select(receiving(inbox), timer(limit));
  if (first.index != 0 || !first.first) co_return std::nullopt;
  co_return std::move(*first.first);
}

// The UDP connection manager harvests its connections on the mesh's own rounds, after the
// session is up: its table is read again after each of a bounded number of short waits.
bool wait_for_connections(Node& node, std::size_t count, int rounds = 100) {
  for (int i = 0; i < rounds; ++i) {
    if (udp_connections(node).size() >= count) return true;
    node.run([]() -> runtime::Task<void> { (void)co_await time::delay_for(100ms).wait(); }());
  }
  return udp_connections(node).size() >= count;
}

TEST(OverlayL2, ThreeInstancesInALineRunL2SessionsRoutesBabelAndADataStreamThroughTheMiddle) {
  ZELTO_RUN_IN_NETNS();
  // The connection managers build the sessions of their overlay links: none of them fails for
  // want of a session builder and tries again.
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
  logging::add_sink(sink);
  Line line;
  ASSERT_EQ(line.start(), "");
  Node& a = *line.a;
  Node& b = *line.b;
  Node& c = *line.c;
  const auto& [key_a, key_b, key_c] = std::tie(line.key_a, line.key_b, line.key_c);
  Echo echo = serve_echo(c.endpoint());

  // Each link is one connection of each side's UDP manager: the dialler's outbound one, the
  // named neighbour's inbound one, and no second session for the pair.
  ASSERT_TRUE(wait_for_connections(a, 1));
  ASSERT_TRUE(wait_for_connections(b, 2));
  ASSERT_TRUE(wait_for_connections(c, 1));
  const auto at_a = udp_connections(a);
  const auto at_b = udp_connections(b);
  const auto at_c = udp_connections(c);
  EXPECT_EQ(at_a.size(), 1u);
  EXPECT_EQ(count_connections(at_a, key_b, false), 1u);
  EXPECT_EQ(at_b.size(), 2u);
  EXPECT_EQ(count_connections(at_b, key_a, true), 1u);
  EXPECT_EQ(count_connections(at_b, key_c, false), 1u);
  EXPECT_EQ(at_c.size(), 1u);
  EXPECT_EQ(count_connections(at_c, key_b, true), 1u);

  // Each session's own route to its neighbour's /128.
  constexpr auto kDirect = peer::network::l2::kSessionRouteMetric;
  EXPECT_TRUE(has_metric(routes_to(*a.network(), key_b), kDirect)) << describe(routes_to(*a.network(), key_b));
  EXPECT_TRUE(has_metric(routes_to(*b.network(), key_a), kDirect)) << describe(routes_to(*b.network(), key_a));
  EXPECT_TRUE(has_metric(routes_to(*b.network(), key_c), kDirect)) << describe(routes_to(*b.network(), key_c));
  EXPECT_TRUE(has_metric(routes_to(*c.network(), key_b), kDirect)) << describe(routes_to(*c.network(), key_b));
  // The far ends learn each other through B from Babel alone, at the metric of Babel's routes.
  EXPECT_TRUE(wait_for_route(a, key_c, 100)) << describe(routes_to(*a.network(), key_c));
  EXPECT_TRUE(wait_for_route(c, key_a, 100)) << describe(routes_to(*c.network(), key_a));
  EXPECT_FALSE(has_metric(routes_to(*a.network(), key_c), kDirect));

  // A host's stream from A to C's key, routed through B: C's echo hands the bytes back.
  std::vector<std::uint8_t> message(3000);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto back = a.run(echo_through(a.endpoint(), key_c, message, std::chrono::seconds(20)), 30s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, message);

  // Opening the instances left the sink installed, so it heard all they logged.
  ASSERT_TRUE(logging::remove_sink(sink.get()));
  for (const auto& m : sink->messages(logging::Level::Error)) {
    EXPECT_EQ(m.find("failing to build L2 session"), std::string::npos) << m;
  }
}

// The sessions the tracker of `node` counts to `peer`.
std::uint32_t overlay_sessions(Node& node, const base::PeerPubkey& peer) {
  const auto state = node.mesh()->snapshot();
  auto it = state.overlay.find(peer);
  return it == state.overlay.end() ? 0 : it->second.sessions;
}

// Reads the count again after each of a bounded number of short waits on the instance's clock.
bool wait_for_sessions(Node& node, const base::PeerPubkey& peer, std::uint32_t count, int rounds = 100) {
  for (int i = 0; i < rounds; ++i) {
    if (overlay_sessions(node, peer) == count) return true;
    node.run([]() -> runtime::Task<void> { (void)co_await time::delay_for(100ms).wait(); }());
  }
  return overlay_sessions(node, peer) == count;
}

TEST(OverlayL2, TwoNeighboursThatNameEachOtherShareOneSession) {
  ZELTO_RUN_IN_NETNS();
  test_support::VethLink ab{"l2m", "l2n", "169.254.73.1", "169.254.73.2"};
  ASSERT_EQ(ab.error(), "");
  Node a("mutual-a", std::nullopt, {"169.254.73.2"});
  Node b("mutual-b", ab.far_pid(), {"169.254.73.1"});
  const auto key_a = a.key();
  const auto key_b = b.key();
  b.start_udp();
  a.start_udp();
  ASSERT_TRUE(a.run(overlay_up(a.mesh(), key_b, std::chrono::seconds(30)), 40s)) << a.diagnostics();
  ASSERT_TRUE(b.run(overlay_up(b.mesh(), key_a, std::chrono::seconds(30)), 40s)) << b.diagnostics();

  // Each side dialled the other: two links, each an established connection of both managers, and
  // one of them carries the session on both sides.
  ASSERT_TRUE(wait_for_connections(a, 2));
  ASSERT_TRUE(wait_for_connections(b, 2));
  ASSERT_TRUE(wait_for_sessions(a, key_b, 1)) << overlay_sessions(a, key_b);
  ASSERT_TRUE(wait_for_sessions(b, key_a, 1)) << overlay_sessions(b, key_a);
  // It stays so: the link that joined neither ends nor starts a second session.
  a.run([]() -> runtime::Task<void> { (void)co_await time::delay_for(3s).wait(); }());
  EXPECT_EQ(overlay_sessions(a, key_b), 1u);
  EXPECT_EQ(overlay_sessions(b, key_a), 1u);
  const auto at_a = udp_connections(a);
  const auto at_b = udp_connections(b);
  EXPECT_EQ(count_connections(at_a, key_b, false), 1u);
  EXPECT_EQ(count_connections(at_a, key_b, true), 1u);
  EXPECT_EQ(count_connections(at_b, key_a, false), 1u);
  EXPECT_EQ(count_connections(at_b, key_a, true), 1u);
  constexpr auto kDirect = peer::network::l2::kSessionRouteMetric;
  EXPECT_TRUE(has_metric(routes_to(*a.network(), key_b), kDirect)) << describe(routes_to(*a.network(), key_b));
  EXPECT_TRUE(has_metric(routes_to(*b.network(), key_a), kDirect)) << describe(routes_to(*b.network(), key_a));
}

}  // namespace
}  // namespace zelto::overlay_l2
