// Two endpoints on the virtual clock, joined by a loopback transmitter that hands every datagram
// of one to the other's handle(). The entry and authenticated stages are small stand-ins: the
// entry waits for the QUIC handshake and names the peer the test chose, the authenticated stage
// answers connects and snapshot requests and counts what it saw.
#include <gtest/gtest.h>

#include <map>

#include "auth/link/peer_address.h"
#include "link2/connection/stage.h"
#include "link2/endpoint/davu_ruv.h"
#include "link2/endpoint/test_identity.h"
#include "link2/testing/certs.h"
#include "logging/test_sink.h"
#include "time/virtual_time.h"

namespace endpoint_pair_test {

using namespace zelto;
using namespace zelto::link2;
using namespace std::chrono_literals;
using boost::asio::ip::address_v6;

base::PeerPubkey key(std::uint8_t fill) { return base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, fill)); }
address_v6 overlay(const base::PeerPubkey& k) { return auth::link::PeerAddress::from(k).to_v6(); }

// What the stand-in stages of one endpoint saw.
struct Seen {
  int entries = 0;
  int authenticated = 0;
  int authenticated_aborted = 0;
  std::vector<std::string> topics;
  bool answer_snapshots = true;
  bool end_at_once = false;
  // The key the entry reports for an accepted overlay connection; by default the one of its address.
  std::optional<base::PeerPubkey> claimed;
  std::map<std::vector<std::uint8_t>, base::PeerPubkey> keys_by_address;
  std::vector<runtime::oneshot::Sender<connection::LinkSnapshot>> unanswered;
};

struct Unit {};

class AwaitHandshake final : public connection::Stage<Unit> {
 public:
  std::string_view stage_name() const override { return "test::AwaitHandshake"; }
  runtime::Task<connection::StageResult<Unit>> handle_norvel(const quic::Event& e, connection::ConnectionDriver&) override {
    if (std::holds_alternative<quic::Event::Connected>(e.kind)) co_return connection::StageStep<Unit>::done(Unit{});
    if (std::holds_alternative<quic::Event::ConnectionLost>(e.kind)) {
      co_return std::unexpected(connection::ConnectionError::unexpected_event(e, stage_name()));
    }
    co_return connection::StageStep<Unit>::stay();
  }
};

class FakeAuthenticated final : public connection::Stage<Unit, connection::ConnectionCommand> {
 public:
  FakeAuthenticated(std::shared_ptr<Seen> seen, connection::CommandReceiver commands, base::PeerPubkey peer)
      : seen_(std::move(seen)), commands_(std::move(commands)), peer_(peer) {}
  ~FakeAuthenticated() override { ++seen_->authenticated_aborted; }
  std::string_view stage_name() const override { return "test::FakeAuthenticated"; }
  runtime::Task<connection::StageResult<Unit>> startup(connection::ConnectionDriver&) override {
    if (seen_->end_at_once) co_return connection::StageStep<Unit>::done(Unit{});
    co_return connection::StageStep<Unit>::stay();
  }
  runtime::Task<connection::StageResult<Unit>> handle_norvel(const quic::Event& e, connection::ConnectionDriver&) override {
    if (std::holds_alternative<quic::Event::ConnectionLost>(e.kind)) co_return connection::StageStep<Unit>::done(Unit{});
    co_return connection::StageStep<Unit>::stay();
  }
  std::optional<connection::ConnectionCommand> next_poll(const runtime::Notify& wake) override {
    if (!watching_) {
      commands_.notify_on(wake);
      watching_ = true;
    }
    auto c = commands_.try_recv();
    if (!c) return std::nullopt;
    return std::move(*c);
  }
  runtime::Task<connection::StageResult<Unit>> on_polled(connection::ConnectionCommand c,
                                                         connection::ConnectionDriver& driver) override {
    if (auto* connect = std::get_if<connection::ConnectionCommand::Connect>(&c.kind)) {
      seen_->topics.push_back(connect->topic.str());
      connect->then(streams::Accepted{});
    } else if (auto* snap = std::get_if<connection::ConnectionCommand::Snapshot>(&c.kind)) {
      if (!seen_->answer_snapshots) {
        seen_->unanswered.push_back(std::move(snap->reply));
      } else {
        connection::LinkSnapshot row;
        row.peer = peer_;
        auto [local, remote] = driver.address(peer_);
        row.local_address = quic::SocketAddress(local, endpoint::kOverlayQuicPort);
        row.remote_address = quic::SocketAddress(remote, endpoint::kOverlayQuicPort);
        row.layer = "l3";
        row.is_client = driver.connection.side() == quic::Side::Client;
        (void)std::move(snap->reply).send(std::move(row));
      }
    }
    co_return connection::StageStep<Unit>::stay();
  }

 private:
  std::shared_ptr<Seen> seen_;
  connection::CommandReceiver commands_;
  base::PeerPubkey peer_;
  bool watching_ = false;
};

connection::StageRunners stand_in_stages(std::shared_ptr<Seen> seen) {
  connection::StageRunners s;
  s.run_entry = [seen](connection::ConnectionDriver& d, const connection::ConnectionKind& kind)
      -> runtime::Task<std::expected<connection::EntryOutcome, connection::ConnectionError>> {
    ++seen->entries;
    AwaitHandshake stage;
    auto done = co_await connection::run_stage(stage, d);
    if (!done) co_return std::unexpected(std::move(done.error()));
    connection::EntryOutcome out;
    if (const auto* c = std::get_if<connection::ClientKind>(&kind)) {
      out.peer = c->expected_peer;
    } else if (const auto* sk = std::get_if<connection::ServerKind>(&kind)) {
      std::vector<std::uint8_t> addr(sk->remote_overlay_address.begin(), sk->remote_overlay_address.end());
      out.peer = seen->claimed ? *seen->claimed : seen->keys_by_address.at(addr);
    }
    co_return out;
  };
  s.run_authenticated = [seen](connection::ConnectionDriver& d, base::PeerPubkey peer, connection::CommandReceiver rx)
      -> runtime::Task<std::expected<void, connection::ConnectionError>> {
    ++seen->authenticated;
    FakeAuthenticated stage(seen, std::move(rx), peer);
    auto r = co_await connection::run_stage(stage, d);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, connection::ConnectionError>{};
  };
  return s;
}

// Delivers each datagram to the endpoint that owns its destination address.
class Loopback final : public connection::SendTransmits {
 public:
  std::map<address_v6, std::weak_ptr<endpoint::DavuRuv>> endpoints;
  std::size_t sent = 0;
  bool drop_all = false;
  runtime::Task<void> send_transmits(std::vector<quic::Transmit>& transmits, const address_v6& source) override {
    for (auto& t : transmits) {
      ++sent;
      if (drop_all) continue;
      auto it = endpoints.find(t.destination.address().to_v6());
      if (it == endpoints.end()) continue;
      if (auto bus = it->second.lock()) {
        bus->handle(endpoint::InboundDatagram{time::Instant::now(),
                                              quic::SocketAddress(source, t.destination.port()), t.destination,
                                              t.contents, t.ecn});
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

struct Node {
  base::PeerPubkey key;
  std::shared_ptr<endpoint::testing::TestIdentity> identity;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<endpoint::DavuRuv> bus;
};

class TwoEndpoints : public ::testing::Test {
 public:
  time::VirtualTime vt;
  std::shared_ptr<Loopback> wire = std::make_shared<Loopback>();
  quic::CertifiedKey cert = link2::testing::make_self_signed("link");
  Node a{key(0xA1)}, b{key(0xB2)};

  void start(Node& n, bool with_link_certificate = true) {
    n.identity = std::make_shared<endpoint::testing::TestIdentity>(n.key, with_link_certificate);
    endpoint::DavuRuv::Options o{utils::TaskExecutor(vt.handle()), n.identity};
    o.transmitter = wire;
    o.server.tls = tls_for(cert);
    o.client.tls = tls_for(cert);
    o.stages = stand_in_stages(n.seen);
    n.bus = endpoint::DavuRuv::create(std::move(o));
    wire->endpoints[overlay(n.key)] = n.bus;
    for (Node* other : {&a, &b}) {
      auto addr = overlay(other->key).to_bytes();
      n.seen->keys_by_address[std::vector<std::uint8_t>(addr.begin(), addr.end())] = other->key;
    }
  }
  void SetUp() override {
    start(a);
    start(b);
  }
  void TearDown() override {
    for (Node* n : {&a, &b}) {
      if (n->bus) vt.run(n->bus->shutdown());
    }
    vt.run_until_idle();
  }

  // Runs until `done` holds, moving virtual time from trigger to trigger; bounded in steps.
  bool settle(const std::function<bool()>& done, int steps = 2000) {
    for (int i = 0; i < steps; ++i) {
      vt.run_until_idle();
      if (done()) return true;
      if (!vt.advance_to_next()) return done();
    }
    return done();
  }

  // A connect from `from` to `to`; the answers it received.
  struct Answers {
    int calls = 0;
    std::optional<streams::ConnectionError> rejected;
  };
  std::shared_ptr<Answers> connect(Node& from, const Node& to, const char* topic = "chat") {
    auto answers = std::make_shared<Answers>();
    from.bus->connect(endpoint::ClientTarget{to.key}, *streams::Topic::try_from(topic), streams::Reliability::Reliable,
                      true, false,
                      streams::Continuation([answers](streams::ConnectionResult r) {
                        ++answers->calls;
                        if (auto* rej = std::get_if<streams::Rejected>(&r)) answers->rejected = rej->reason;
                      }),
                      0, std::nullopt);
    return answers;
  }

  std::vector<endpoint::QuicConnectionSnapshot> snapshots(Node& n) {
    return vt.run(n.bus->connection_snapshots());
  }
};

TEST_F(TwoEndpoints, ConnectOpensTheStreamAndAnswersOnce) {
  auto answers = connect(a, b);
  ASSERT_TRUE(settle([&] { return answers->calls > 0; }));
  settle([] { return false; }, 20);
  EXPECT_EQ(answers->calls, 1);
  EXPECT_FALSE(answers->rejected);
  EXPECT_EQ(a.seen->topics, (std::vector<std::string>{"chat"}));
  EXPECT_EQ(a.seen->authenticated, 1);
  EXPECT_EQ(b.seen->authenticated, 1) << "the accepting side reached its authenticated stage too";
}

TEST_F(TwoEndpoints, BackToBackConnectsShareOneConnection) {
  auto first = connect(a, b, "one");
  auto second = connect(a, b, "two");
  ASSERT_TRUE(settle([&] { return first->calls > 0 && second->calls > 0; }));
  EXPECT_EQ(a.seen->entries, 1);
  EXPECT_EQ(b.seen->entries, 1);
  EXPECT_EQ(a.seen->topics, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(snapshots(a).size(), 1u);
}

TEST_F(TwoEndpoints, ConnectFailuresAnswerOnceWithTheirCode) {
  struct Case {
    const char* name;
    std::function<void(TwoEndpoints&)> arrange;
    streams::ConnectionError want;
  } cases[] = {
      // Spawning needs the identity's link certificate configuration.
      {"no link certificate", [](TwoEndpoints& t) { t.a.identity->zsoq_cell.first.send_replace(std::nullopt); },
       streams::ConnectionError::PeerNotFound},
      // The endpoint is gone: the command is dropped and its continuation fails.
      {"after shutdown", [](TwoEndpoints& t) { t.vt.run(t.a.bus->shutdown()); }, streams::ConnectionError::HandshakeFailed},
      // Each connection ends before its open is read; the open is dropped with it.
      {"connection ends at once", [](TwoEndpoints& t) { t.a.seen->end_at_once = true; },
       streams::ConnectionError::HandshakeFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    a = Node{key(0xA1)};
    b = Node{key(0xB2)};
    SetUp();
    c.arrange(*this);
    auto answers = connect(a, b);
    settle([&] { return answers->calls > 0; });
    settle([] { return false; }, 50);
    EXPECT_EQ(answers->calls, 1);
    EXPECT_EQ(answers->rejected, c.want);
  }
}

TEST_F(TwoEndpoints, SnapshotsListAnsweredRowsAndMarkSilentOnes) {
  EXPECT_TRUE(snapshots(a).empty()) << "no connections: answered at once";

  auto answers = connect(a, b);
  ASSERT_TRUE(settle([&] { return answers->calls > 0 && b.seen->authenticated > 0; }));
  auto rows = snapshots(a);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].responsive);
  EXPECT_EQ(rows[0].remote_peer, b.key);
  EXPECT_EQ(rows[0].side, endpoint::SnapshotSide::Client);

  b.seen->answer_snapshots = false;
  const auto before = vt.now();
  rows = snapshots(b);
  EXPECT_GE(vt.now() - before, time::Duration(500ms)) << "a silent connection is waited for 500 ms";
  EXPECT_LT(vt.now() - before, time::Duration(1s));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].responsive);
  EXPECT_FALSE(rows[0].remote_peer);
  EXPECT_EQ(rows[0].remote_address, overlay(a.key));
  EXPECT_EQ(rows[0].layer, endpoint::Layer::L3);
}

TEST_F(TwoEndpoints, DisconnectAllEndsEveryConnectionTask) {
  auto answers = connect(a, b);
  ASSERT_TRUE(settle([&] { return answers->calls > 0; }));
  a.bus->disconnect_all();
  vt.run_until_idle();
  EXPECT_EQ(a.seen->authenticated_aborted, 1);
  EXPECT_TRUE(snapshots(a).empty());

  auto again = connect(a, b, "again");
  ASSERT_TRUE(settle([&] { return again->calls > 0; }));
  EXPECT_FALSE(again->rejected);
  EXPECT_EQ(a.seen->entries, 2) << "the next connect builds a new connection";
}

TEST_F(TwoEndpoints, ShutdownAbortsConnectionsAndLeavesTheLoggedPaths) {
  logging::LogCapture logs;
  auto answers = connect(a, b);
  ASSERT_TRUE(settle([&] { return answers->calls > 0; }));
  vt.run(a.bus->shutdown());
  vt.run_until_idle();
  EXPECT_EQ(a.seen->authenticated_aborted, 1);

  a.bus->handle(endpoint::InboundDatagram{vt.now(), quic::SocketAddress(overlay(b.key), 46281),
                                          quic::SocketAddress(overlay(a.key), 46281), {1, 2, 3}, 0});
  a.bus->disconnect_all();
  EXPECT_TRUE(snapshots(a).empty());
  vt.run(a.bus->shutdown());
  EXPECT_EQ(logs.count("Dropping inbound ZSOQ datagram: endpoint driver was shut down"), 1u);
  EXPECT_EQ(logs.count("Skipping disconnect_all: endpoint driver was shut down"), 1u);
  EXPECT_EQ(logs.count("Shutting down ZSOQ endpoint driver."), 2u);
}

TEST_F(TwoEndpoints, APeerClaimingAnotherPeersAddressIsRefused) {
  // a's certificate names c, but a connects from a's own overlay address.
  b.seen->claimed = key(0xC3);
  auto answers = connect(a, b);
  settle([&] { return b.seen->entries > 0; });
  settle([] { return false; }, 50);
  EXPECT_EQ(b.seen->authenticated, 0) << "the accepting side never treats the link as authenticated";
  EXPECT_TRUE(snapshots(b).empty()) << "and it holds no connection for it";
}

}  // namespace endpoint_pair_test
