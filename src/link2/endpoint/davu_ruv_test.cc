// Two endpoints on the virtual clock, joined by a loopback transmitter that hands every datagram
// of one to the other's handle(). The entry and authenticated stages are small stand-ins: the
// entry waits for the QUIC handshake and names the peer the test chose, the authenticated stage
// answers connects and snapshot requests and counts what it saw.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "auth/link/peer_address.h"
#include "link2/connection/stage.h"
#include "link2/endpoint/davu_ruv.h"
#include "auth/testing/fake_identity_source.h"
#include "link2/endpoint/test_loopback.h"
#include "link2/handshake/fields.h"
#include "link2/testing/certs.h"
#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"
#include "time/test_pump.h"
#include "time/virtual_time.h"

namespace endpoint_pair_test {

using namespace zelto;
using namespace zelto::link2;
using namespace std::chrono_literals;
using boost::asio::ip::address_v6;

base::PeerPubkey key(std::uint8_t fill) { return base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, fill)); }
address_v6 overlay(const base::PeerPubkey& k) { return auth::link::PeerAddress::from(k).to_v6(); }
// fe80::<key byte>, the link-local address a node has on the test link.
address_v6 link_local(const base::PeerPubkey& k) {
  auto b = boost::asio::ip::make_address_v6("fe80::").to_bytes();
  b[15] = k.bytes()[0];
  return address_v6(b);
}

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
  // The permissions value the peer's entry stages deliver, if any.
  std::optional<std::vector<std::uint8_t>> remote_permissions;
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
    if (seen->remote_permissions) d.correct_metadata(1, *seen->remote_permissions);
    connection::EntryOutcome out;
    if (const auto* c = std::get_if<connection::ClientKind>(&kind)) {
      out.peer = c->expected_peer;
    } else if (const auto* sk = std::get_if<connection::ServerKind>(&kind)) {
      std::vector<std::uint8_t> addr(sk->remote_overlay_address.begin(), sk->remote_overlay_address.end());
      out.peer = seen->claimed ? *seen->claimed : seen->keys_by_address.at(addr);
    } else {
      const auto& l = std::get<connection::LinkKind>(kind);
      out.peer = seen->keys_by_address.at(std::vector<std::uint8_t>(l.remote_address.begin(), l.remote_address.end()));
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

using Loopback = endpoint::testing::Loopback;

quic::TlsConfig tls_for(const quic::CertifiedKey& own) {
  quic::TlsConfig tls;
  tls.alpn = {"zelto/0"};
  tls.certificate = [own] { return std::optional<quic::CertifiedKey>(own); };
  tls.verify = [](std::span<const quic::Bytes> chain) { return !chain.empty(); };
  return tls;
}

struct Node {
  explicit Node(base::PeerPubkey k) : key(k) {}
  base::PeerPubkey key;
  std::function<bool(const base::PeerPubkey&)> reachable;
  std::shared_ptr<const connection::ConnectingCallback> callback;
  std::size_t connecting_limit = 16;
  std::shared_ptr<auth::testing::FakeIdentitySource> identity;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<endpoint::DavuRuv> bus;
};

class TwoEndpoints : public ::testing::Test {
 public:
  time::VirtualTime vt;
  std::shared_ptr<Loopback> wire = std::make_shared<Loopback>();
  quic::CertifiedKey cert = link2::testing::make_self_signed("link");
  Node a{key(0xA1)};
  Node b{key(0xB2)};

  void start(Node& n, bool with_link_certificate = true) {
    n.identity = std::make_shared<auth::testing::FakeIdentitySource>(n.key);
    if (with_link_certificate) n.identity->give_link_certificate();
    endpoint::DavuRuv::Options o{utils::TaskExecutor(vt.handle()), n.identity, nullptr, nullptr, nullptr, nullptr,
                                 std::nullopt, std::nullopt, {}, 16};
    o.transmitter = wire;
    o.server_tls = tls_for(cert);
    o.client_tls = tls_for(cert);
    o.stages = stand_in_stages(n.seen);
    o.connecting_callback = [&n] { return n.callback; };
    o.connecting_limit = n.connecting_limit;
    o.peer_reachable = n.reachable;
    n.bus = endpoint::DavuRuv::create(std::move(o));
    wire->endpoints[overlay(n.key)] = n.bus;
    wire->endpoints[link_local(n.key)] = n.bus;
    for (Node* other : {&a, &b}) {
      auto addr = overlay(other->key).to_bytes();
      n.seen->keys_by_address[std::vector<std::uint8_t>(addr.begin(), addr.end())] = other->key;
      auto ll = link_local(other->key).to_bytes();
      n.seen->keys_by_address[std::vector<std::uint8_t>(ll.begin(), ll.end())] = other->key;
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

  // Like settle, but waits for the blocking pool's answers before moving the clock.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::NextTimer;
    o.limit = std::chrono::seconds(60);
    o.blocking_grace = grace;
    o.real_limit = std::chrono::seconds(20);
    return time::testing::pump_until(vt, done, o);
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
    a = Node(key(0xA1));
    b = Node(key(0xB2));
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

TEST_F(TwoEndpoints, LinkLocalConnectsRunAsLinksOnBothSides) {
  auto answers = std::make_shared<Answers>();
  const transports::InterfaceAddressPair pair{{link_local(a.key).to_bytes()}, {link_local(b.key).to_bytes()}};
  a.bus->connect(endpoint::LinkTarget{pair}, *streams::Topic::try_from("__babel_l2"), streams::Reliability::Unreliable,
                 false, true, streams::Continuation([answers](streams::ConnectionResult) { ++answers->calls; }), 0,
                 std::nullopt);
  ASSERT_TRUE(settle([&] { return answers->calls > 0 && b.seen->authenticated > 0; }));
  EXPECT_EQ(a.seen->topics, (std::vector<std::string>{"__babel_l2"}));
  b.seen->answer_snapshots = false;
  auto rows = snapshots(b);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].layer, endpoint::Layer::L2) << "registered under the link-local pair";
  EXPECT_EQ(rows[0].remote_address, link_local(a.key));
}

// The host's connecting callback, answering as its case says.
class Host final : public connection::ConnectingCallback {
 public:
  enum class Answer { Accept, Reject, DropReply, Block };
  explicit Host(Answer answer) : answer_(answer) {}
  ~Host() override { release(); }
  void on_connecting(connection::ConnectingRequest, runtime::oneshot::Sender<bool> reply) const override {
    ++calls;
    switch (answer_) {
      case Answer::Accept:
        (void)std::move(reply).send(true);
        break;
      case Answer::Reject:
        (void)std::move(reply).send(false);
        break;
      case Answer::DropReply:
        break;
      case Answer::Block: {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return released_; });
        break;
      }
    }
  }
  void release() const {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  mutable std::atomic<int> calls{0};

 private:
  Answer answer_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool released_ = false;
};

TEST_F(TwoEndpoints, TheConnectingCallbackDecidesAndDefaultsToReject) {
  struct Case {
    Host::Answer answer;
    bool proceeds;
    const char* logged;
  } cases[] = {
      {Host::Answer::Accept, true, nullptr},
      {Host::Answer::Reject, false, "onConnecting callback rejected the connection"},
      {Host::Answer::DropReply, false, "onConnecting callback channel was destroyed, defaulting to reject"},
      {Host::Answer::Block, false,
       "DANGER: onConnecting callback task blocked for longer than timeout and can't be cancelled. This will likely "
       "cause stability/resource exhaustion issues, please fix immediately."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    TearDown();
    a = Node(key(0xA1));
    b = Node(key(0xB2));
    auto host = std::make_shared<Host>(c.answer);
    b.callback = host;
    SetUp();
    logging::LogCapture logs;
    auto answers = connect(a, b);
    pump([&] { return host->calls > 0 && (b.seen->authenticated > 0 || logs.has("onConnecting callback rejected the connection")); },
         std::chrono::milliseconds(20));
    host->release();
    EXPECT_EQ(host->calls, 1);
    EXPECT_EQ(b.seen->authenticated, c.proceeds ? 1 : 0);
    if (c.logged) {
      EXPECT_TRUE(logs.has(c.logged)) << c.logged;
    }
  }
}

TEST_F(TwoEndpoints, ConnectingCallbacksStillRunningRefuseNewLinks) {
  TearDown();
  a = Node(key(0xA1));
  b = Node(key(0xB2));
  auto host = std::make_shared<Host>(Host::Answer::Block);
  b.callback = host;
  b.connecting_limit = 1;
  SetUp();
  logging::LogCapture logs;
  // Two links from a to b: one over the overlay, one link-local.
  auto first = connect(a, b);
  pump([&] { return host->calls > 0; }, std::chrono::milliseconds(20));
  const transports::InterfaceAddressPair pair{{link_local(a.key).to_bytes()}, {link_local(b.key).to_bytes()}};
  a.bus->connect(endpoint::LinkTarget{pair}, *streams::Topic::try_from("__babel_l2"), streams::Reliability::Unreliable,
                 false, true, streams::Continuation([](streams::ConnectionResult) {}), 0, std::nullopt);
  pump([&] { return logs.has("Too many onConnecting callbacks still running, refusing the connection"); },
       std::chrono::milliseconds(20));
  EXPECT_EQ(host->calls, 1) << "the second link never reached the host";
  EXPECT_TRUE(logs.has("Too many onConnecting callbacks still running, refusing the connection"));
  EXPECT_EQ(b.seen->authenticated, 0);
  host->release();
}

TEST_F(TwoEndpoints, PermissionCertificatesFromThePeerAreInstalledOneByOne) {
  std::vector<std::vector<std::uint8_t>> two{{0xC1, 0x01}, {0xC2, 0x02}};
  std::vector<std::uint8_t> encoded;
  handshake::PermissionsCodec::serialize(two, encoded);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> value;
    std::vector<std::vector<std::uint8_t>> added;
    const char* logged;
  } cases[] = {
      {"first refused, second still added", encoded, two, "Failed to add permission certificate from remote peer"},
      {"not a sequence", {0x05, 0x01}, {}, "Failed to deserialize permissions field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    a = Node(key(0xA1));
    b = Node(key(0xB2));
    SetUp();
    a.identity->refused = two[0];
    a.seen->remote_permissions = c.value;
    logging::LogCapture logs;
    auto answers = connect(a, b);
    ASSERT_TRUE(settle([&] { return answers->calls > 0; }));
    EXPECT_EQ(a.identity->added, c.added);
    EXPECT_TRUE(logs.has(c.logged));
    EXPECT_EQ(a.seen->authenticated, 1) << "the connection goes on";
  }
}

// A host callback that counts its calls and its release.
struct Counted {
  int calls = 0;
  int releases = 0;
  std::vector<std::optional<host::ConnectionError>> results;
};
host::ResultCallback counted_result(const std::shared_ptr<Counted>& c) {
  return host::ResultCallback(
      [c](host::ConnectionResult r) {
        ++c->calls;
        c->results.push_back(r ? std::nullopt : std::optional<host::ConnectionError>(r.error()));
      },
      [c] { ++c->releases; });
}
host::CandidateCallback counted_candidate(const std::shared_ptr<Counted>& c) {
  return host::CandidateCallback([c](std::shared_ptr<host::IStreamCandidate>) { ++c->calls; }, [c] { ++c->releases; });
}

TEST_F(TwoEndpoints, BindingATopicHoldsItUntilTheAcceptorGoes) {
  auto first = std::make_shared<Counted>(), second = std::make_shared<Counted>(), bad = std::make_shared<Counted>();
  auto bound = a.bus->bind_topic("chat", host::Reliability::Unreliable, counted_candidate(first));
  ASSERT_TRUE(bound);
  EXPECT_EQ((*bound)->reliability(), host::Reliability::Unreliable);
  EXPECT_EQ((*bound)->topic().str(), "chat");

  auto again = a.bus->bind_topic("chat", host::Reliability::Reliable, counted_candidate(second));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), host::BindError::TopicAlreadyBound);
  EXPECT_EQ(second->releases, 1) << "the refused callback is released at once";
  ASSERT_TRUE(a.bus->acceptors()->info(*streams::Topic::try_from("chat")));
  EXPECT_EQ(a.bus->acceptors()->info(*streams::Topic::try_from("chat"))->reliability, streams::Reliability::Unreliable)
      << "the first binding is untouched";

  auto invalid = a.bus->bind_topic("no-dashes", host::Reliability::Reliable, counted_candidate(bad));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), host::BindError::InvalidTopic);
  EXPECT_EQ(bad->releases, 1);

  bound->reset();
  EXPECT_EQ(first->releases, 1);
  EXPECT_FALSE(a.bus->acceptors()->info(*streams::Topic::try_from("chat")));
  auto rebound = a.bus->bind_topic("chat", host::Reliability::Reliable, counted_candidate(second));
  EXPECT_TRUE(rebound) << "a released topic can be bound again at once";
}

TEST_F(TwoEndpoints, HostConnectsAnswerOnceAndReleaseOnce) {
  TearDown();
  a = Node(key(0xA1));
  b = Node(key(0xB2));
  a.reachable = [this](const base::PeerPubkey& k) { return k == b.key; };
  SetUp();
  struct Case {
    const char* name;
    host::ConnectTarget target;
    const char* topic;
    std::optional<host::ConnectionError> want;
  } cases[] = {
      {"opened", b.key, "chat", std::nullopt},
      {"invalid topic", b.key, "", host::ConnectionError::InvalidTopic},
      {"unreachable peer", key(0xC3), "chat", host::ConnectionError::InvalidTarget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counted = std::make_shared<Counted>();
    auto handle = a.bus->connect(c.target, c.topic, host::Reliability::Reliable, false, 0, counted_result(counted),
                                 std::nullopt);
    EXPECT_TRUE(handle);
    settle([&] { return counted->calls > 0; });
    settle([] { return false; }, 20);
    EXPECT_EQ(counted->calls, 1);
    EXPECT_EQ(counted->releases, 1);
    ASSERT_EQ(counted->results.size(), 1u);
    EXPECT_EQ(counted->results[0], c.want);
  }
}

TEST_F(TwoEndpoints, LargeArgumentsAreNotedAndStillSent) {
  logging::LogCapture logs;
  for (std::size_t size : {std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    auto answers = std::make_shared<Answers>();
    a.bus->connect(endpoint::ClientTarget{b.key}, *streams::Topic::try_from("chat"), streams::Reliability::Reliable,
                   false, false, streams::Continuation([answers](streams::ConnectionResult) { ++answers->calls; }), 0,
                   std::vector<std::uint8_t>(size, 0x5A));
    ASSERT_TRUE(settle([&] { return answers->calls > 0; }));
    EXPECT_EQ(logs.count("Arguments provided to connect exceeds 1MiB."), size > 1'048'576 ? 1u : 0u) << size;
  }
}

TEST_F(TwoEndpoints, TheMetricsFollowConnectionsAndFailures) {
  auto registry = zelto::metrics::MetricsRegistry::create();
  auto registration = *zelto::metrics::global_metrics_recorder().register_exporter(registry);
  auto gauge = [&](const Node& n) {
    auto g = link2::metrics::CONNECTIONS.with_labels({zelto::metrics::Label("pubkey", n.key.to_string())});
    auto sample = registry->gauge(g.info().key);
    return sample ? sample->value : -1.0;
  };
  auto counter = [&](const zelto::metrics::MetricsCounter& c) {
    auto sample = registry->counter(c.info().key);
    return sample ? sample->value : 0;
  };

  auto answers = connect(a, b);
  ASSERT_TRUE(settle([&] { return answers->calls > 0 && b.seen->authenticated > 0; }));
  EXPECT_EQ(gauge(a), 1.0);
  EXPECT_EQ(gauge(b), 1.0);
  a.bus->disconnect_all();
  vt.run_until_idle();
  EXPECT_EQ(gauge(a), 0.0);

  const auto failed_before = counter(link2::metrics::HANDSHAKE_FAILED);
  const auto connect_failed_before = counter(link2::metrics::ENDPOINT_CONNECT_FAILED);
  b.bus->disconnect_all();
  b.seen->claimed = key(0xC3);
  auto refused = connect(a, b, "refused");
  settle([&] { return b.seen->entries > 1; });
  settle([] { return false; }, 50);
  EXPECT_EQ(counter(link2::metrics::HANDSHAKE_FAILED) - failed_before, 1u);

  a.identity->zsoq_cell.first.send_replace(std::nullopt);
  a.bus->disconnect_all();
  auto no_certificate = connect(a, b, "nocert");
  settle([&] { return no_certificate->calls > 0; });
  EXPECT_EQ(counter(link2::metrics::ENDPOINT_CONNECT_FAILED) - connect_failed_before, 1u);
  zelto::metrics::global_metrics_recorder().unregister_exporter(registration);
}

}  // namespace endpoint_pair_test
