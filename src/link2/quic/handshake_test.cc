// Handshakes, refusals and the ends of connections over the in-memory wire.

#include <gtest/gtest.h>

#include "link2/quic/quic.h"
#include "link2/testing/certs.h"
#include "link2/testing/wire.h"

namespace {

namespace lt = zelto::link2::testing;
using namespace zelto::link2::quic;
using namespace std::chrono_literals;

TEST(QuicHandshake, ConnectsWithClientCertificatesAndAlpn) {
  auto configs = lt::test_configs();
  // Declared before the link, which is therefore destroyed first, so the callback's reference to
  // this vector stays valid for as long as the link can log.
  std::vector<std::string> key_log;
  configs.client.tls.key_log = [&](std::string_view line) { key_log.emplace_back(line); };
  lt::Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  auto* client = link.client_connection();
  auto* server = link.server_connection();
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(client->alpn(), "zelto/0");
  EXPECT_EQ(server->alpn(), "zelto/0");
  // Each side must report the chain that the other one presented, which shows that authentication
  // ran in both directions.
  EXPECT_EQ(client->peer_certificates(), configs.server.tls.certificate()->chain);
  EXPECT_EQ(server->peer_certificates(), configs.client.tls.certificate()->chain);
  EXPECT_FALSE(client->is_handshaking());
  EXPECT_EQ(client->side(), Side::Client);
  EXPECT_EQ(server->side(), Side::Server);
  EXPECT_EQ(client->remote_address(), lt::loopback(4433));
  EXPECT_EQ(server->remote_address(), lt::loopback(5000));
  EXPECT_EQ(server->local_ip(), boost::asio::ip::address_v6::loopback());
  // The data-ready event precedes Connected, once each.
  const auto& events = link.client->events.at(link.client_handle);
  // Only the first two are checked, since further events may follow by the time both sides are
  // connected.
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Event::HandshakeDataReady>(events[0].kind));
  EXPECT_TRUE(std::holds_alternative<Event::Connected>(events[1].kind));
  // TLS 1.3 secrets in the NSS key log form: label, 32-byte client random, secret.
  bool traffic_secret = false;
  for (const auto& line : key_log) {
    if (line.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) traffic_secret = true;
    // After the label come 64 hex digits for the 32-byte random and then a space, 65 characters in
    // all. substr stops at the end of the line, so a shorter line yields fewer and fails.
    EXPECT_EQ(line.substr(line.find(' ') + 1, 65).size(), 65u);
  }
  EXPECT_TRUE(traffic_secret);
}

// One way to break a working pair of configurations. change is a plain function pointer, so the
// lambdas in the table cannot capture and work only on the configuration passed in.
struct FailureCase {
  const char* name;
  void (*change)(lt::TestConfigs&);
  const char* client_reason;  // part of the client's ConnectionLost reason
  bool client_completes;       // TLS 1.3 clients finish before the server checks their certificate
};

TEST(QuicHandshake, FailuresEndBothSidesWithAnAlert) {
  const FailureCase cases[] = {
      {"client without certificate",
       [](lt::TestConfigs& c) { c.client.tls.certificate = [] { return std::optional<CertifiedKey>(); }; },
       "TLS alert", true},
      {"server refuses the client certificate",
       [](lt::TestConfigs& c) { c.server.tls.verify = [](std::span<const Bytes>) { return false; }; }, "TLS alert",
       true},
      {"client refuses the server certificate",
       [](lt::TestConfigs& c) { c.client.tls.verify = [](std::span<const Bytes>) { return false; }; }, "TLS alert",
       false},
      {"no common ALPN", [](lt::TestConfigs& c) { c.client.tls.alpn = {"other/1"}; }, "TLS alert 120", false},
      {"server without certificate",
       [](lt::TestConfigs& c) { c.server.tls.certificate = [] { return std::optional<CertifiedKey>(); }; },
       "TLS alert", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so that one case's change does not leak into the next.
    auto configs = lt::test_configs();
    c.change(configs);
    lt::Link link(configs.server, configs.client);
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_lost(); }, 10s));
    // When client_completes is set, nothing is asserted about the client's Connected event: its
    // handshake may finish before the server's rejection arrives as a later ConnectionLost.
    if (!c.client_completes) {
      EXPECT_EQ(link.client->count<Event::Connected>(link.client_handle), 0u);
    }
    // Holds in every case, including those where the client finishes first: the server does not
    // report a connection whose handshake failed.
    EXPECT_EQ(link.server->count<Event::Connected>(*link.server_handle()), 0u);
    auto* lost = link.client->last<Event::ConnectionLost>(link.client_handle);
    ASSERT_NE(lost, nullptr);
    EXPECT_NE(lost->reason.find(c.client_reason), std::string::npos) << lost->reason;
    // Both ends drain and their endpoints forget them.
    ASSERT_TRUE(link.wire.run_until(
        [&] { return link.client->endpoint.open_connections() == 0 && link.server->endpoint.open_connections() == 0; },
        10s));
  }
}

TEST(QuicHandshake, RefusedAttemptReachesTheClientAsConnectionRefused) {
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client);
  // Set before the wire first runs, so the policy is in place when the client's first packet is
  // delivered.
  link.server->policy = lt::IncomingPolicy::Refuse;
  ASSERT_TRUE(link.wire.run_until(
      [&] { return link.client->count<Event::ConnectionLost>(link.client_handle) == 1; }, 5s));
  auto* lost = link.client->last<Event::ConnectionLost>(link.client_handle);
  // 0x2 is QUIC's CONNECTION_REFUSED, a transport code and not a TLS alert, because the attempt is
  // turned away before any handshake.
  EXPECT_NE(lost->reason.find("transport error 0x2"), std::string::npos) << lost->reason;
  EXPECT_EQ(link.server->endpoint.open_connections(), 0u);
}

TEST(QuicHandshake, IgnoredAttemptTimesOutAtTheIdleLimit) {
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client);
  link.server->policy = lt::IncomingPolicy::Ignore;
  auto start = link.wire.now();
  ASSERT_TRUE(link.wire.run_until(
      [&] { return link.client->count<Event::ConnectionLost>(link.client_handle) == 1; }, 30s));
  // These are virtual seconds. The lower bound shows that the client does not give up early, the
  // upper one that its unanswered retries do not keep putting off the deadline.
  EXPECT_GE(link.wire.now() - start, 14s);
  EXPECT_LE(link.wire.now() - start, 16s);
  // Ignoring must be silent; a refusal would have ended the attempt long before the idle limit.
  EXPECT_EQ(link.server->responses, 0u);
}

TEST(QuicHandshake, ApplicationCloseCarriesItsCode) {
  auto configs = lt::test_configs();
  lt::Link link(configs.server, configs.client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
  const std::uint8_t reason[] = {'b', 'y', 'e'};
  link.client_connection()->close(link.wire.now(), 42, reason);
  // The closing side counts as closed at once, before the wire has carried anything to the server.
  EXPECT_TRUE(link.client_connection()->is_closed());
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_lost(); }, 5s));
  auto* lost = link.server->last<Event::ConnectionLost>(*link.server_handle());
  // The code and the text both have to cross the wire, so they are checked on the server, which
  // did not call close.
  EXPECT_EQ(lost->application_code, 42u);
  EXPECT_NE(lost->reason.find("bye"), std::string::npos) << lost->reason;
  ASSERT_TRUE(link.wire.run_until(
      [&] { return link.client->endpoint.open_connections() == 0 && link.server->endpoint.open_connections() == 0; },
      10s));
}

TEST(QuicHandshake, IdleTimeoutAndKeepAliveOnTheVirtualClock) {
  struct Case {
    const char* name;
    bool keep_alive;
  };
  for (const Case c : {Case{"without keep-alive", false}, Case{"with keep-alive", true}}) {
    SCOPED_TRACE(c.name);
    auto configs = lt::test_configs();
    // Keep-alive is switched off on both sides, because packets from either one would restart the
    // idle timer of both.
    if (!c.keep_alive) {
      configs.client.transport.keep_alive_interval.reset();
      configs.server.transport.keep_alive_interval.reset();
    }
    lt::Link link(configs.server, configs.client);
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 5s));
    auto start = link.wire.now();
    // Sixty seconds is about four idle periods, so with keep-alive a single early ping would not
    // be enough to last. Running into this limit is the expected result there, and run_until then
    // returns false.
    bool lost = link.wire.run_until([&] { return link.both_lost(); }, 60s);
    if (c.keep_alive) {
      EXPECT_FALSE(lost);
      EXPECT_EQ(link.client->count<Event::ConnectionLost>(link.client_handle), 0u);
    } else {
      ASSERT_TRUE(lost);
      // Counting starts once both are connected, but the last handshake packets may still be in
      // flight and restart the timer, hence a second of slack above 15.
      EXPECT_GE(link.wire.now() - start, 15s);
      EXPECT_LE(link.wire.now() - start, 16s);
      EXPECT_EQ(link.client->last<Event::ConnectionLost>(link.client_handle)->reason, "idle timeout");
      // An idle timeout has no closing exchange to wait for, so the endpoint has already dropped
      // the connection, without the further run that the other endings need.
      EXPECT_EQ(link.client->endpoint.open_connections(), 0u);
    }
  }
}

}  // namespace
