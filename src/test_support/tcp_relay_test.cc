// The relay the network tests break their links with: a fault here would pass for a fault of the
// code under test (or hide one), so each fault is checked on plain sockets at both ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include "test_support/ipv6_loopback.h"
#include "test_support/tcp_relay.h"
#include "test_support/threads.h"

namespace zelto::test_support {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Blocking reads give up after five seconds, so a relay that loses bytes fails the test instead
// of hanging it.
void bound_reads(tcp::socket& s) {
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Bed {
  explicit Bed(asio::ip::address loopback = asio::ip::address_v4::loopback())
      : target(io, tcp::endpoint(loopback, 0)), relay(target.local_endpoint(), loopback) {}

  // A connection through the relay: the end that dialled it and the end the target accepted.
  std::pair<tcp::socket, tcp::socket> connect() {
    tcp::socket client(io);
    client.connect(relay.endpoint());
    bound_reads(client);
    pollfd p{target.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the relay never dialled the target";
    tcp::socket server = target.accept();
    bound_reads(server);
    return {std::move(client), std::move(server)};
  }

  asio::io_context io;
  tcp::acceptor target;
  TcpRelay relay;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return v;
}

std::vector<std::uint8_t> read_exactly(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> got(n);
  boost::system::error_code ec;
  auto r = asio::read(s, asio::buffer(got), ec);
  EXPECT_FALSE(ec) << ec.message();
  got.resize(r);
  return got;
}

// What the next read gives once the peer has gone: an end or an error, never data.
boost::system::error_code read_end(tcp::socket& s) {
  std::uint8_t byte;
  boost::system::error_code ec;
  auto n = s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  return ec;
}

TEST(TcpRelay, ForwardsBothWaysAndPassesAnOrderlyEndOn) {
  Bed bed;
  auto [client, server] = bed.connect();
  const auto up = pattern(300'000);
  asio::write(client, asio::buffer(up));
  EXPECT_EQ(read_exactly(server, up.size()), up);
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_end(server), asio::error::eof);
  // The other way still carries bytes after one end finished sending.
  const auto down = pattern(1000);
  asio::write(server, asio::buffer(down));
  EXPECT_EQ(read_exactly(client, down.size()), down);
  server.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_end(client), asio::error::eof);
  EXPECT_TRUE(eventually([&] { return bed.relay.open_connections() == 0; }));
  EXPECT_EQ(bed.relay.accepted(), 1u);
  EXPECT_EQ(bed.relay.forwarded(RelayDirection::ToTarget), up.size());
  EXPECT_EQ(bed.relay.forwarded(RelayDirection::ToClient), down.size());
  EXPECT_EQ(count_threads("tcp_relay"), 1u);
}

TEST(TcpRelay, ListensOnIpv6Loopback) {
  if (auto why = no_ipv6_loopback()) GTEST_SKIP() << *why;
  Bed bed(asio::ip::address_v6::loopback());
  EXPECT_TRUE(bed.relay.endpoint().address().is_v6());
  auto [client, server] = bed.connect();
  const auto bytes = pattern(5000);
  asio::write(server, asio::buffer(bytes));
  EXPECT_EQ(read_exactly(client, bytes.size()), bytes);
}

TEST(TcpRelay, CutResetsBothEndsAndRefusingKeepsTheLinkDown) {
  Bed bed;
  auto [client, server] = bed.connect();
  bed.relay.cut();
  EXPECT_TRUE(read_end(client));
  EXPECT_TRUE(read_end(server));
  EXPECT_EQ(bed.relay.open_connections(), 0u);

  bed.relay.set_refusing(true);
  tcp::socket refused(bed.io);
  // The reset can reach this end before its connect has told it the handshake ended: the connect
  // itself then fails with it.
  boost::system::error_code connected;
  refused.connect(bed.relay.endpoint(), connected);
  if (connected) {
    EXPECT_EQ(connected, asio::error::connection_reset);
  } else {
    bound_reads(refused);
    EXPECT_EQ(read_end(refused), asio::error::connection_reset);
  }
  EXPECT_EQ(bed.relay.accepted(), 2u);

  bed.relay.set_refusing(false);
  auto [c2, s2] = bed.connect();
  const auto bytes = pattern(10);
  asio::write(c2, asio::buffer(bytes));
  EXPECT_EQ(read_exactly(s2, bytes.size()), bytes);
}

TEST(TcpRelay, StalledLinkHoldsBytesUntilResumed) {
  Bed bed;
  auto [client, server] = bed.connect();
  bed.relay.set_stalled(true);
  const auto bytes = pattern(4096);
  asio::write(client, asio::buffer(bytes));
  asio::write(server, asio::buffer(bytes));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bed.relay.forwarded(RelayDirection::ToTarget), 0u);
  EXPECT_EQ(bed.relay.forwarded(RelayDirection::ToClient), 0u);
  EXPECT_EQ(bed.relay.open_connections(), 1u);
  bed.relay.set_stalled(false);
  EXPECT_EQ(read_exactly(server, bytes.size()), bytes);
  EXPECT_EQ(read_exactly(client, bytes.size()), bytes);
}

TEST(TcpRelay, CorruptsExactlyTheByteAskedForInOneDirection) {
  Bed bed;
  auto [client, server] = bed.connect();
  const auto first = pattern(100);
  asio::write(client, asio::buffer(first));
  EXPECT_EQ(read_exactly(server, first.size()), first);
  // 1000 bytes further on than the 100 already through.
  bed.relay.corrupt_one_byte(RelayDirection::ToTarget, 1000);
  auto bytes = pattern(200'000);
  asio::write(client, asio::buffer(bytes));
  asio::write(server, asio::buffer(bytes));
  auto got = read_exactly(server, bytes.size());
  EXPECT_EQ(read_exactly(client, bytes.size()), bytes);
  ASSERT_EQ(got.size(), bytes.size());
  std::vector<std::size_t> differ;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != bytes[i]) differ.push_back(i);
  }
  ASSERT_EQ(differ, std::vector<std::size_t>{1000});
  EXPECT_EQ(got[1000], static_cast<std::uint8_t>(bytes[1000] ^ 0xff));
  // Once only.
  asio::write(client, asio::buffer(bytes));
  EXPECT_EQ(read_exactly(server, bytes.size()), bytes);
}

TEST(TcpRelay, SlowLinkKeepsToItsRate) {
  Bed bed;
  auto [client, server] = bed.connect();
  bed.relay.set_rate(100 * 1024);
  const auto bytes = pattern(30 * 1024);
  const auto start = std::chrono::steady_clock::now();
  asio::write(client, asio::buffer(bytes));
  EXPECT_EQ(read_exactly(server, bytes.size()), bytes);
  // 30 KiB at 100 KiB/s: at least about 0.3 s, less the first slice that leaves at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  bed.relay.set_rate(std::nullopt);
  asio::write(server, asio::buffer(bytes));
  EXPECT_EQ(read_exactly(client, bytes.size()), bytes);
  EXPECT_THROW(bed.relay.set_rate(0), std::invalid_argument);
}

TEST(TcpRelay, HalfOpenResetsOneEndAndSilentlySwallowsTheOther) {
  for (auto closed : {RelaySide::Client, RelaySide::Target}) {
    Bed bed;
    auto [client, server] = bed.connect();
    auto& gone = closed == RelaySide::Client ? client : server;
    auto& kept = closed == RelaySide::Client ? server : client;
    bed.relay.half_open(closed);
    EXPECT_EQ(read_end(gone), asio::error::connection_reset);
    const auto bytes = pattern(20'000);
    asio::write(kept, asio::buffer(bytes));
    EXPECT_TRUE(eventually([&] { return bed.relay.dropped() == bytes.size(); }));
    // The kept end hears neither data nor an end.
    kept.non_blocking(true);
    std::uint8_t byte;
    boost::system::error_code ec;
    kept.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_EQ(bed.relay.open_connections(), 1u);
    kept.close();
    EXPECT_TRUE(eventually([&] { return bed.relay.open_connections() == 0; }));
  }
}

TEST(TcpRelay, UnreachableTargetResetsTheDialler) {
  asio::io_context io;
  tcp::endpoint nowhere;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    nowhere = a.local_endpoint();
  }
  TcpRelay relay(nowhere);
  tcp::socket client(io);
  client.connect(relay.endpoint());
  bound_reads(client);
  EXPECT_TRUE(read_end(client));
  EXPECT_TRUE(eventually([&] { return relay.open_connections() == 0; }));
}

}  // namespace
}  // namespace zelto::test_support
