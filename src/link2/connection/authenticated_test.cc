// The authenticated stage behind two real endpoints on the virtual clock: the host binds a topic on
// one, connects from the other, opens both candidates and exchanges messages through the host's
// stream objects.
#include "link2/connection/authenticated.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "auth/link/peer_address.h"
#include "link2/endpoint/davu_ruv.h"
#include "auth/testing/fake_identity_source.h"
#include "link2/host/send_handle.h"
#include "link2/host/stream.h"
#include "link2/host/stream_candidate.h"
#include "link2/testing/certs.h"
#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "time/virtual_time.h"

namespace authenticated_stage_test {

using namespace zelto;
using namespace zelto::link2;
using namespace std::chrono_literals;
using boost::asio::ip::address_v6;

base::PeerPubkey key(std::uint8_t fill) { return base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, fill)); }
address_v6 overlay(const base::PeerPubkey& k) { return auth::link::PeerAddress::from(k).to_v6(); }

// Entry stand-in: waits for the QUIC handshake, names the peer, and sets up the control stream as
// the real entry stages leave it (the client's first stream).
struct Unit {};
class AwaitHandshake final : public connection::Stage<Unit> {
 public:
  std::string_view stage_name() const override { return "test::AwaitHandshake"; }
  runtime::Task<connection::StageResult<Unit>> handle_norvel(const quic::Event& e,
                                                             connection::ConnectionDriver& d) override {
    if (std::holds_alternative<quic::Event::Connected>(e.kind)) {
      d.control_stream = d.connection.side() == quic::Side::Client ? d.connection.open(quic::Direction::Bidirectional)
                                                                   : std::optional(quic::StreamId{0});
      co_return connection::StageStep<Unit>::done(Unit{});
    }
    if (std::holds_alternative<quic::Event::ConnectionLost>(e.kind))
      co_return std::unexpected(connection::ConnectionError::unexpected_event(e, stage_name()));
    co_return connection::StageStep<Unit>::stay();
  }
};

struct Node {
  explicit Node(base::PeerPubkey k) : key(std::move(k)) {}
  base::PeerPubkey key;
  std::shared_ptr<endpoint::DavuRuv> bus;
  std::shared_ptr<int> authenticated_ended = std::make_shared<int>(0);
  // Set: the stage is built with host commands already queued and then ends without running.
  std::shared_ptr<std::function<void(connection::CommandSender)>> before_unrun_stage =
      std::make_shared<std::function<void(connection::CommandSender)>>();
  // Set: the entry stage's event channel is one whose sender the test holds in `events`, so that
  // the test can take the endpoint's side away while the stage waits.
  bool hold_events = false;
  std::shared_ptr<std::optional<runtime::mpsc::Sender<connection::ConnectionEventMessage>>> events =
      std::make_shared<std::optional<runtime::mpsc::Sender<connection::ConnectionEventMessage>>>();
  std::shared_ptr<std::vector<std::string>> entry_errors = std::make_shared<std::vector<std::string>>();
};

class Loopback final : public connection::SendTransmits {
 public:
  std::map<address_v6, std::weak_ptr<endpoint::DavuRuv>> endpoints;
  runtime::Task<void> send_transmits(std::vector<quic::Transmit>& transmits, const address_v6& source) override {
    for (auto& t : transmits) {
      auto it = endpoints.find(t.destination.address().to_v6());
      if (it == endpoints.end()) continue;
      if (auto bus = it->second.lock()) {
        bus->handle(endpoint::InboundDatagram{time::Instant::now(), quic::SocketAddress(source, t.destination.port()),
                                              t.destination, t.contents, t.ecn});
      }
    }
    co_return;
  }
};

quic::TlsConfig tls_for(const quic::CertifiedKey& own) {
  quic::TlsConfig tls;
  tls.alpn = {"zelto/0"};
  tls.certificate = [own] { return std::optional<quic::CertifiedKey>(own); };
  tls.verify = [](std::span<const quic::Bytes> chain) { return !chain.empty(); };
  return tls;
}

// What the host of one side holds.
struct HostSide {
  std::mutex mu;
  std::vector<std::shared_ptr<host::ConcreteStreamCandidate>> candidates;
  std::vector<std::string> received;
  std::vector<streams::StreamStatus> closes;
  std::optional<std::string> rejected;
};

class StageOverEndpoints : public ::testing::Test {
 public:
  time::VirtualTime vt;
  std::shared_ptr<Loopback> wire = std::make_shared<Loopback>();
  quic::CertifiedKey cert = link2::testing::make_self_signed("link");
  std::map<std::vector<std::uint8_t>, base::PeerPubkey> keys;
  Node a{key(0xA1)};
  Node b{key(0xB2)};

  void start(Node& n) {
    auto identity = std::make_shared<auth::testing::FakeIdentitySource>(n.key);
    identity->give_link_certificate();
    endpoint::DavuRuv::Options o{utils::TaskExecutor(vt.handle()), identity, nullptr, {}, nullptr, {}, {}, {}, {}, 16};
    o.transmitter = wire;
    o.server_tls = tls_for(cert);
    o.client_tls = tls_for(cert);
    auto* k = &keys;
    o.stages.run_entry = [k, hold = n.hold_events, events = n.events, errors = n.entry_errors](
                             connection::ConnectionDriver& d, const connection::ConnectionKind& kind)
        -> runtime::Task<std::expected<connection::EntryOutcome, connection::ConnectionError>> {
      if (hold) {
        auto channel = runtime::mpsc::unbounded_channel<connection::ConnectionEventMessage>();
        d.events = std::move(channel.second);
        events->emplace(std::move(channel.first));
      }
      AwaitHandshake stage;
      auto done = co_await connection::run_stage(stage, d);
      if (!done) {
        errors->push_back(done.error().debug());
        co_return std::unexpected(std::move(done.error()));
      }
      connection::EntryOutcome out;
      if (const auto* c = std::get_if<connection::ClientKind>(&kind)) {
        out.peer = c->expected_peer;
      } else if (const auto* s = std::get_if<connection::ServerKind>(&kind)) {
        out.peer = k->at(std::vector<std::uint8_t>(s->remote_overlay_address.begin(), s->remote_overlay_address.end()));
      }
      co_return out;
    };
    auto ended = n.authenticated_ended;
    auto unrun = n.before_unrun_stage;
    o.stages.run_authenticated = [ended, unrun](connection::ConnectionDriver& d, base::PeerPubkey peer,
                                                connection::CommandReceiver rx)
        -> runtime::Task<std::expected<void, connection::ConnectionError>> {
      if (*unrun) {
        (*unrun)(*d.command_sender);
        { connection::Authenticated stage(d, std::move(peer), std::move(rx)); }
        ++*ended;
        co_return std::expected<void, connection::ConnectionError>();
      }
      auto r = co_await connection::run_authenticated(d, std::move(peer), std::move(rx));
      ++*ended;
      co_return r;
    };
    n.bus = endpoint::DavuRuv::create(std::move(o));
    wire->endpoints[overlay(n.key)] = n.bus;
    auto addr = overlay(n.key).to_bytes();
    keys[std::vector<std::uint8_t>(addr.begin(), addr.end())] = n.key;
  }
  void SetUp() override {
    start(a);
    start(b);
  }
  void TearDown() override {
    for (Node* n : {&a, &b})
      if (n->bus) vt.run(n->bus->shutdown());
    vt.run_until_idle();
  }
  // Runs until `done` holds. Host callbacks run on the blocking pool; time moves on only once
  // they have finished, so that no expiry overtakes an answer still being computed.
  bool settle(const std::function<bool()>& done, int steps = 4000) {
    for (int i = 0; i < steps; ++i) {
      vt.run_until_idle();
      const auto limit = std::chrono::steady_clock::now() + 1s;
      while (runtime::outstanding_blocking_work() > 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
      vt.run_until_idle();
      if (done()) return true;
      if (!vt.advance_to_next()) return done();
    }
    return done();
  }
  // The host's callbacks hold their side alive: the link may call them until it ends.
  std::shared_ptr<host::IStream> open(const std::shared_ptr<HostSide>& s,
                                      const std::shared_ptr<host::ConcreteStreamCandidate>& c) {
    auto stream = c->open(host::ReceiveCallback([s](host::Inbound m) {
                            std::lock_guard l(s->mu);
                            s->received.emplace_back(m.payload->begin(), m.payload->end());
                          }),
                          std::nullopt);
    stream->add_on_close(host::CloseCallback([s](streams::StreamStatus st) {
      std::lock_guard l(s->mu);
      s->closes.push_back(st);
    }));
    return stream;
  }
};

TEST_F(StageOverEndpoints, HostStreamsCarryMessagesBothWays) {
  for (auto reliability : {streams::Reliability::Reliable, streams::Reliability::Unreliable}) {
    SCOPED_TRACE(static_cast<int>(reliability));
    auto acceptor_side = std::make_shared<HostSide>(), connector_side = std::make_shared<HostSide>();
    HostSide& acceptor = *acceptor_side;
    HostSide& connector = *connector_side;
    const char* topic = reliability == streams::Reliability::Reliable ? "chat" : "dgram";
    auto bound = b.bus->bind(topic, reliability, [acceptor_side](std::shared_ptr<host::ConcreteStreamCandidate> c) {
      std::lock_guard l(acceptor_side->mu);
      acceptor_side->candidates.push_back(std::move(c));
    });
    ASSERT_TRUE(bound.has_value());
    a.bus->connect(endpoint::ClientTarget{b.key}, *streams::Topic::try_from(topic), reliability, true, false,
                   streams::Continuation([connector_side](streams::ConnectionResult r) {
                     std::lock_guard l(connector_side->mu);
                     if (auto* ok = std::get_if<streams::Accepted>(&r))
                       connector_side->candidates.push_back(ok->candidate);
                     else
                       connector_side->rejected =
                           std::string(streams::to_string(std::get<streams::Rejected>(r).reason));
                   }),
                   0, std::nullopt);
    ASSERT_TRUE(settle([&] {
      std::lock_guard l(acceptor.mu);
      return !acceptor.candidates.empty();
    }));
    auto accepted = open(acceptor_side, acceptor.candidates[0]);
    ASSERT_TRUE(settle([&] {
      std::lock_guard l(connector.mu);
      return !connector.candidates.empty() || connector.rejected;
    }));
    ASSERT_FALSE(connector.rejected) << *connector.rejected;
    auto opened = open(connector_side, connector.candidates[0]);

    std::vector<std::string> sent;
    for (int i = 0; i < 5; ++i) sent.push_back("message " + std::to_string(i));
    std::vector<std::shared_ptr<host::ISendHandle>> handles;
    for (const auto& m : sent) handles.push_back(opened->send(host::Payload(m.begin(), m.end())));
    accepted->send(host::Payload{'o', 'k'});
    ASSERT_TRUE(settle([&] {
      std::lock_guard l(acceptor.mu), l2(connector.mu);
      return acceptor.received.size() == sent.size() && connector.received.size() == 1;
    }));
    EXPECT_EQ(acceptor.received, sent);
    EXPECT_EQ(connector.received, std::vector<std::string>{"ok"});
    for (const auto& h : handles) EXPECT_EQ(h->poll(), host::SendStatus::Sent);
    if (reliability == streams::Reliability::Unreliable) {
      // Larger than one datagram: refused by the stream object before it reaches the link.
      auto big = opened->send(host::Payload(opened->max_send_size() + 1, 'x'));
      EXPECT_EQ(big->poll(), host::SendStatus::Failed);
    }

    // The connecting host lets go of its stream: it closes as its own close, and the accepting
    // host hears that the remote closed it; each close callback runs once.
    opened.reset();
    ASSERT_TRUE(settle([&] {
      std::lock_guard l(acceptor.mu), l2(connector.mu);
      return !acceptor.closes.empty() && !connector.closes.empty();
    }));
    settle([] { return false; }, 20);
    EXPECT_EQ(connector.closes, std::vector<streams::StreamStatus>{streams::StreamStatus::ClosedByLocal});
    EXPECT_EQ(acceptor.closes, std::vector<streams::StreamStatus>{streams::StreamStatus::ClosedByRemote});
    EXPECT_EQ(accepted->current_status(), streams::StreamStatus::ClosedByRemote);
  }

}

// The endpoint's side of the event channel going away while the entry stage waits for the
// handshake ends the connection naming that stage.
TEST_F(StageOverEndpoints, AConnectionWaitingWhenItsEndpointGoesEndsWithDeadEndpoint) {
  vt.run(a.bus->shutdown());
  a.bus.reset();
  a.hold_events = true;
  start(a);
  // A peer nobody answers for: the endpoint has nothing to hand the connection, which would
  // otherwise find the channel gone and drop the connection itself.
  a.bus->connect(endpoint::ClientTarget{key(0xC3)}, *streams::Topic::try_from("chat"), streams::Reliability::Reliable,
                 false, false, streams::Continuation([](streams::ConnectionResult) {}), 0, std::nullopt);
  ASSERT_TRUE(settle([&] { return a.events->has_value(); }));
  // Nothing reaches the stage now: it waits, with the handshake's timer running.
  vt.run_until_idle();
  vt.advance(100ms);
  EXPECT_TRUE(a.entry_errors->empty());
  a.events->reset();
  ASSERT_TRUE(settle([&] { return !a.entry_errors->empty(); }));
  EXPECT_EQ(*a.entry_errors, std::vector<std::string>{"DeadEndpoint { stage: \"test::AwaitHandshake\" }"});
}

// Only a verified identity is looked at; an empty chain and a leaf that is no link certificate
// each say why they fail, where no identity yet says nothing.
TEST(PeerCertificate, NoIdentityAnEmptyChainAndAnUnreadableLeafFailEachInTheirOwnWay) {
  struct Case {
    const char* name;
    std::optional<std::vector<quic::Bytes>> identity;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases{
      {"no identity", std::nullopt, {}},
      {"an empty chain", std::vector<quic::Bytes>{}, {"Peer certificate chain is empty"}},
      {"a leaf that is no certificate", std::vector<quic::Bytes>{quic::Bytes{1, 2, 3}},
       {"Couldn't parse peer certificate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks scoped(logging::installed_sinks_and(sink));
    EXPECT_FALSE(connection::peer_certificate_and_pubkey(c.identity).has_value());
    EXPECT_EQ(sink->messages(logging::Level::Error), c.errors);
  }
}

}  // namespace authenticated_stage_test

namespace authenticated_stage_test {

TEST_F(StageOverEndpoints, ALinkWithNothingOpenEndsBetweenThirtyAndSixtySecondsLater) {
  // A connect on a topic nobody bound: the link comes up, the stream is refused, nothing is left.
  auto refused = std::make_shared<std::optional<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  a.bus->connect(endpoint::ClientTarget{b.key}, *streams::Topic::try_from("nobody"), streams::Reliability::Reliable,
                 false, false,
                 streams::Continuation([refused, mu](streams::ConnectionResult r) {
                   std::lock_guard l(*mu);
                   if (auto* no = std::get_if<streams::Rejected>(&r)) *refused = streams::to_string(no->reason);
                   else *refused = "accepted";
                 }),
                 0, std::nullopt);
  ASSERT_TRUE(settle([&] {
    std::lock_guard l(*mu);
    return refused->has_value();
  }));
  EXPECT_EQ(**refused, "ConnectionRejected");
  const auto idle_from = vt.now();
  ASSERT_TRUE(settle([&] { return *a.authenticated_ended == 1 && *b.authenticated_ended == 1; }));
  const auto idle_for = vt.now() - idle_from;
  EXPECT_GE(idle_for, 30s);
  EXPECT_LE(idle_for, 61s);
}

}  // namespace authenticated_stage_test

namespace authenticated_stage_test {

// Sends and opens the host posted that the stage never ran are settled when it ends: no send
// handle stays pending, the opened stream learns it closed and its receive callback is released.
TEST_F(StageOverEndpoints, CommandsLeftQueuedWhenTheStageEndsAreSettled) {
  std::vector<std::shared_ptr<host::ISendHandle>> handles;
  std::shared_ptr<host::IStream> opened;
  auto closes = std::make_shared<std::vector<streams::StreamStatus>>();
  auto released = std::make_shared<int>(0);
  *a.before_unrun_stage = [&, peer = b.key](connection::CommandSender commands) {
    auto candidate = std::make_shared<host::ConcreteStreamCandidate>(
        0, connection::OpenStep::ReliableAccept, commands, peer, *streams::Topic::try_from("chat"),
        streams::Reliability::Reliable, host::make_size_cell(host::kReliableFrameBudget), nullptr);
    opened = candidate->open(host::ReceiveCallback([](host::Inbound) {}, [released] { ++*released; }), std::nullopt);
    opened->add_on_close(host::CloseCallback([closes](streams::StreamStatus st) { closes->push_back(st); }));
    for (int i = 0; i < 3; ++i) handles.push_back(opened->send(host::Payload{'m'}));
  };
  a.bus->connect(endpoint::ClientTarget{b.key}, *streams::Topic::try_from("chat"), streams::Reliability::Reliable,
                 false, false, streams::Continuation([](streams::ConnectionResult) {}), 0, std::nullopt);
  ASSERT_TRUE(settle([&] { return *a.authenticated_ended == 1; }));
  ASSERT_EQ(handles.size(), 3u);
  for (const auto& h : handles) EXPECT_EQ(h->poll(), host::SendStatus::Failed);
  EXPECT_EQ(*closes, std::vector<streams::StreamStatus>{streams::StreamStatus::ClosedByRemote});
  EXPECT_EQ(*released, 1);
}

}  // namespace authenticated_stage_test
