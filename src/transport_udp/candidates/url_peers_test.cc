// Peer URLs to socket addresses, and the back-off between attempts.
#include "transport_udp/candidates/url_peers.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "test_support/run.h"
#include "time/test_pump.h"
#include "time/virtual_time.h"

namespace zelto::transport_udp::byod {
namespace {

using transports::ConnectError;
namespace ip = boost::asio::ip;

boost::urls::url url(std::string_view text) { return boost::urls::url(*boost::urls::parse_absolute_uri(text)); }

TEST(PeerUrl, LiteralsNeedNoLookupAndMissingPartsAreRefused) {
  struct Case {
    std::string_view url;
    std::optional<ip::udp::endpoint> endpoint;
    ConnectError::Kind error = ConnectError::Kind::MissingHost;
  };
  const Case cases[] = {
      {"udp://192.0.2.7:4040", ip::udp::endpoint(ip::make_address("192.0.2.7"), 4040)},
      {"udp://[fe80::1]:4040", ip::udp::endpoint(ip::make_address("fe80::1"), 4040)},
      // The scheme is never looked at.
      {"ws://127.0.0.1:1", ip::udp::endpoint(ip::make_address("127.0.0.1"), 1)},
      {"udp://192.0.2.7", std::nullopt, ConnectError::Kind::MissingPort},
      {"udp://192.0.2.7:", std::nullopt, ConnectError::Kind::MissingPort},
      {"udp://192.0.2.7:65536", std::nullopt, ConnectError::Kind::MissingPort},
      {"udp://peer.example", std::nullopt, ConnectError::Kind::MissingPort},
      {"udp://:4040", std::nullopt, ConnectError::Kind::MissingHost},
      {"udp:/only/a/path", std::nullopt, ConnectError::Kind::MissingHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_peer_url(url(c.url));
    if (!c.endpoint) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->literal.has_value());
    EXPECT_EQ(*parsed->literal, *c.endpoint);
    if (c.endpoint->address().is_v6()) {
      EXPECT_EQ(parsed->literal->address().to_v6().scope_id(), 0u);
    }
  }
}

TEST(PeerUrl, ANameTakesTheResolversFirstAddressWithTheUrlsPort) {
  // The system resolver's own first answer, asked from outside.
  const std::string expected = test_support::run_python(
      "import socket,sys\n"
      "a=socket.getaddrinfo('localhost',None,0,socket.SOCK_DGRAM)[0][4][0]\n"
      "sys.stdout.write(a)\n");
  ASSERT_FALSE(expected.empty());
  time::VirtualTime vt;
  auto h = vt.spawn("lookup", url_to_socket_addr(url("udp://localhost:4041")));
  time::testing::PumpOptions o;
  o.clock = time::testing::Clock::Stands;
  o.real_limit = std::chrono::seconds(20);
  ASSERT_TRUE(time::testing::pump_until(vt, [&] { return h.is_finished(); }, o));
  auto r = *h.blocking_join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->address().to_string(), expected);
  EXPECT_EQ(r->port(), 4041);
}

TEST(Backoff, DelaysSpreadAroundAnIntervalThatGrowsToAMinute) {
  using std::chrono::duration;
  for (std::uint64_t seed : {1u, 2u, 3u, 77u}) {
    Backoff b(seed);
    double interval = 0.5;
    for (int k = 1; k <= 40; ++k) {
      const double d = duration<double>(b.next_delay()).count();
      SCOPED_TRACE(k);
      EXPECT_GE(d, interval * 0.5 - 1e-9);
      EXPECT_LE(d, interval * 1.5 + 1e-9);
      if (k >= 13) {
        EXPECT_GE(d, 30.0 - 1e-9);
        EXPECT_LE(d, 90.0 + 1e-9);
      }
      interval = std::min(interval * 1.5, 60.0);
    }
  }
  // The first three ranges, as stated for the first attempts.
  Backoff b(5);
  const double first = duration<double>(b.next_delay()).count();
  const double second = duration<double>(b.next_delay()).count();
  const double third = duration<double>(b.next_delay()).count();
  EXPECT_TRUE(first >= 0.25 && first <= 0.75) << first;
  EXPECT_TRUE(second >= 0.375 && second <= 1.125) << second;
  EXPECT_TRUE(third >= 0.5625 && third <= 1.6875) << third;
}

}  // namespace
}  // namespace zelto::transport_udp::byod
