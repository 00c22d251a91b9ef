// The field-sync stages of two peers over real QUIC connections on the virtual clock: each
// connection has its own driver and event channel, and a loopback transmitter hands every
// datagram of one side to the other side's QUIC endpoint.
#include <gtest/gtest.h>

#include <map>

#include "auth/link/peer_address.h"
#include "auth/x509/issuing.h"
#include "link2/handshake/stages.h"
#include "link2/handshake/test_certs.h"
#include "time/virtual_time.h"

namespace zelto::link2::handshake {
namespace {

using boost::asio::ip::address_v6;
using connection::ConnectionDriver;
using namespace testing;

// Runs the client and server entry handshakes against each other and compares the keys, fields,
// addresses and errors that each side ends up with. make gives both sides a certificate and key,
// and run connects the client and then steps the virtual clock until both results exist or one is
// a failure. Datagrams come back through send_transmits, which feeds the receiving endpoint and
// starts the server's driver and task when the first one opens a connection. The cases bend single
// inputs, such as the dialled key or the address a peer is seen at. One port serves both sides,
// since datagrams are told apart by IP address.
constexpr std::uint16_t kPort = 46281;

// Stands in for the authenticated stage: keeps driving the connection (what the last entry stage
// wrote still has to be sent) until it is lost. With `speak`, it first writes an optional frame on
// the control stream, as the peer learns of a stream only from its first bytes.
struct Unit {};
// Returns done only on ConnectionLost and stays for every other event, so the driver's loop goes
// on after the handshake has stored its result.
class KeepDriving final : public connection::Stage<Unit> {
 public:
  explicit KeepDriving(bool speak = false) : speak_(speak) {}
  std::string_view stage_name() const override { return "test::KeepDriving"; }
  runtime::Task<connection::StageResult<Unit>> startup(ConnectionDriver& driver) override {
    if (speak_ && driver.control_stream) {
      const std::uint8_t frame[] = {0x85, 0x01};
      (void)driver.connection.write(*driver.control_stream, frame);
    }
    co_return connection::StageStep<Unit>::stay(true);
  }
  runtime::Task<connection::StageResult<Unit>> handle_norvel(const quic::Event& e, ConnectionDriver&) override {
    if (std::holds_alternative<quic::Event::ConnectionLost>(e.kind)) co_return connection::StageStep<Unit>::done({});
    co_return connection::StageStep<Unit>::stay();
  }

 private:
  bool speak_;
};

// One peer's inputs, live connection and outcome. The result stays empty until the handshake
// returns, so an unfinished handshake can be told from a refused one, which holds an error.
struct Side {
  base::PeerPubkey key;
  quic::CertifiedKey cert;
  EntryState state;
  LinkFields local, remote;  // what its driver starts with
  address_v6 address;
  std::unique_ptr<quic::Endpoint> endpoint;
  std::optional<ConnectionDriver> driver;
  std::optional<runtime::mpsc::Sender<connection::ConnectionEventMessage>> events;
  std::optional<PeerResult> result;
  // Receiving end of the driver's endpoint commands. No endpoint task reads it here, so the
  // commands stay queued for announced to inspect.
  std::optional<runtime::mpsc::Receiver<endpoint::EndpointCommand>> commands;
};

// One pair of peers. The sides outlive the virtual runtime, so that tasks still waiting when a
// case ends are dropped while what they refer to is there.
class Harness : public connection::SendTransmits {
 public:
  // Members are destroyed in reverse order of declaration, so these must stay above vt: the
  // runtime and its tasks go first, and the tasks hold references into the sides.
  Side client, server;
  time::VirtualTime vt;
  auth::link::Issuer issuer = auth::link::testing::new_issuer("app");
  // The overlay address the server sees the client at; by default the client's own.
  std::optional<std::array<std::uint8_t, 16>> claimed;
  std::optional<base::PeerPubkey> dialled;
  // Link-local connections instead of overlay ones; each side may see its peer at another address
  // than the one the datagrams come from.
  bool link = false;
  // client_seen_at is where the server sees the client, and server_seen_at where the client sees
  // the server. Unset means the datagram's own source.
  std::optional<address_v6> client_seen_at, server_seen_at;
  std::vector<runtime::JoinHandle<void>> tasks;

  // Closing the event channels ends every connection task still waiting (the endpoint is gone),
  // before what the tasks refer to goes away.
  ~Harness() override {
    // Both senders have to be dropped before the runtime runs again, because the waiting tasks
    // wake on the closed channel and finish during that last run.
    client.events.reset();
    server.events.reset();
    vt.run_until_idle();
  }

  // Results go into s because gtest's ASSERT macros need a function returning void. The two sides'
  // certificates come from the same issuer, and the same generated key is both certified and
  // handed to QUIC.
  void make(Side& s, std::string_view user, std::string_view ism, LinkFields local) {
    auto der_key = auth::issuing::generate_key();
    ASSERT_TRUE(der_key);
    auto pair = auth::KeyPair::from_pkcs8_der(*der_key);
    ASSERT_TRUE(pair);
    // The user and ism names are certified here, independently of the names in local. A case can
    // therefore certify "alice" and announce "mallory".
    auto der = issuer.sign_zsoq_certificate(bytes("app"), bytes(user), bytes(ism), auth::link::testing::point_of(*pair));
    ASSERT_TRUE(der);
    auto parsed = auth::link::ZsoqCertificate::parse(*der);
    ASSERT_TRUE(parsed);
    // Read back from the parsed certificate, so tests compare against the key the certificate
    // really carries.
    s.key = *parsed->public_key();
    s.cert = quic::CertifiedKey{{*der}, *der_key};
    s.local = std::move(local);
    s.state.own_salt = parsed->hash_salt();
    // The overlay address follows from the key. A test that wants link-local addresses must
    // overwrite it after make and before run.
    s.address = auth::link::PeerAddress::from(s.key).to_v6();
  }

  // Verification passes for any chain that is not empty, so matching the peer to a key, address or
  // user id is left to the handshake stages under test. The certificate callback holds its own
  // copy of the certificate.
  quic::TlsConfig tls(const Side& s) {
    quic::TlsConfig t;
    t.alpn = {"zelto/0"};
    t.certificate = [cert = s.cert] { return std::optional<quic::CertifiedKey>(cert); };
    t.verify = [](std::span<const quic::Bytes> chain) { return !chain.empty(); };
    return t;
  }

  // The transmitter points at the harness itself through a shared_ptr whose deleter does nothing,
  // as the harness lives on the test's stack and must not be deleted. The identity is null because
  // make fills the entry state directly.
  std::shared_ptr<const connection::EndpointShared> shared(const Side& s) {
    // The harness outlives every connection task it runs.
    return std::make_shared<const connection::EndpointShared>(connection::EndpointShared{
        .local_peer = s.key,
        .identity = nullptr,
        .executor = utils::TaskExecutor(vt.handle()),
        .transmitter = std::shared_ptr<connection::SendTransmits>(this, [](connection::SendTransmits*) {}),
        .connecting_callback = {},
        .acceptors = nullptr,
        .stages = {},
    });
  }

  // Keeps the far ends of both channels in s: the event sender for delivering datagrams, the
  // command receiver for reading announcements. The fields are copied from s, so s.local and
  // s.remote must be set before this call.
  ConnectionDriver driver_for(Side& s, quic::Connection conn, quic::ConnectionHandle handle, const Side& peer) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<connection::ConnectionEventMessage>();
    auto [ctx, crx] = runtime::mpsc::unbounded_channel<endpoint::EndpointCommand>();
    s.events = std::move(tx);
    s.commands = std::move(crx);
    std::optional<transports::InterfaceAddressPair> pair;
    // Only link connections start with an address pair; overlay ones pass none.
    if (link) pair = transports::InterfaceAddressPair{{s.address.to_bytes()}, {peer.address.to_bytes()}};
    ConnectionDriver d(std::move(conn), shared(s), std::move(ctx), std::move(rx), handle, pair);
    d.local_fields = s.local;
    d.remote_fields = s.remote;
    return d;
  }

  runtime::Task<void> send_transmits(std::vector<quic::Transmit>& transmits, const address_v6& source) override {
    for (auto& t : transmits) {
      // Anything not addressed to the server goes to the client, so the two addresses must differ.
      Side& to = t.destination.address().to_v6() == server.address ? server : client;
      auto outcome = to.endpoint->handle(time::Instant::now().to_time_point(), quic::SocketAddress(source, kPort),
                                         to.address, t.ecn, t.contents);
      if (!outcome) continue;
      if (auto* known = std::get_if<quic::Endpoint::KnownConnection>(&*outcome)) {
        // The substitute address applies only to datagrams of an established connection. With
        // client_seen_at fe80::3, the server's LinkKind is still built from the real source, and
        // the events after it carry fe80::3, which shows up as a changed peer address.
        const auto seen = (&to == &server ? client_seen_at : server_seen_at).value_or(source);
        if (to.events) (void)to.events->try_send(connection::ConnectionEventMessage{std::move(known->event), seen});
      } else if (auto* incoming = std::get_if<quic::Endpoint::NewConnection>(&*outcome)) {
        std::optional<quic::Transmit> response;
        auto accepted = to.endpoint->accept(std::move(incoming->incoming), time::Instant::now().to_time_point(), response);
        if (!accepted) continue;
        auto [handle, conn] = std::move(*accepted);
        // The driver must be in place before the task is spawned, since the task dereferences it.
        // The peer is always the client, because run gives only the server's endpoint a server
        // configuration.
        to.driver.emplace(driver_for(to, std::move(conn), handle, client));
        if (link) {
          tasks.push_back(vt.spawn("server", run_link(server, {server.address.to_bytes(), source.to_bytes()})));
        } else {
          // A claimed address replaces the client's own, which lets a case present an address that
          // does not belong to the client's certified key.
          tasks.push_back(vt.spawn("server", run_server({claimed.value_or(client.address.to_bytes())})));
        }
      }
    }
    co_return;
  }

  // kind is taken by value so that it lives in the coroutine frame; a reference to the caller's
  // temporary would dangle once the task suspends.
  runtime::Task<void> run_server(connection::ServerKind kind) {
    // Stored before the follow-up stage starts, so run can see the outcome while the connection is
    // still being driven.
    server.result = co_await run_server_handshake(*server.driver, kind, server.state);
    if (!*server.result) co_return;
    KeepDriving rest;
    auto ended = co_await connection::run_stage(rest, *server.driver);
    (void)ended;
  }
  runtime::Task<void> run_link(Side& side, connection::LinkKind kind) {
    side.result = co_await run_link_handshake(*side.driver, kind);
    if (!*side.result) co_return;
    // Of the two link sides only the client speaks; the server passes false and writes nothing
    // from this stage.
    KeepDriving rest(&side == &client);
    auto ended = co_await connection::run_stage(rest, *side.driver);
    (void)ended;
  }
  runtime::Task<void> run_client() {
    // Arguments are named first: temporaries inside a co_await are not safe with every compiler.
    const connection::ClientKind kind{dialled.value_or(server.key)};
    client.result = co_await run_client_handshake(*client.driver, kind, client.state);
    if (!*client.result) co_return;
    KeepDriving rest;
    auto ended = co_await connection::run_stage(rest, *client.driver);
    (void)ended;
  }

  // Builds both endpoints, starts the client and pumps the runtime. The server has no driver until
  // the client's first datagram arrives.
  void run() {
    quic::ServerConfig sc{tls(server), {}};
    quic::ClientConfig cc{tls(client), {}};
    server.endpoint = std::make_unique<quic::Endpoint>(quic::EndpointConfig{}, sc);
    client.endpoint = std::make_unique<quic::Endpoint>(quic::EndpointConfig{}, std::nullopt);
    // Both remote values are set before any driver exists, since driver_for copies them. The flag
    // is true for the client and false for the server, which is why the first test leaves
    // PeerMetadata out of the server's comparison.
    client.remote = LinkFields::remote_initial(client.local.value(FieldKind::ZeltoMetadata), true);
    server.remote = LinkFields::remote_initial(server.local.value(FieldKind::ZeltoMetadata), false);
    auto connected = client.endpoint->connect(time::Instant::now().to_time_point(), cc,
                                              quic::SocketAddress(server.address, kPort), "zelto");
    ASSERT_TRUE(connected);
    client.driver.emplace(driver_for(client, std::move(connected->second), connected->first, server));
    if (link) {
      tasks.push_back(vt.spawn("client", run_link(client, {client.address.to_bytes(), server.address.to_bytes()})));
    } else {
      tasks.push_back(vt.spawn("client", run_client()));
    }
    // Each round runs all ready tasks and then jumps the clock to the next timer. The bound of 400
    // rounds turns a handshake that never settles into a missing result, which the tests'
    // assertions report, instead of an endless loop.
    for (int i = 0; i < 400 && !(client.result && server.result); ++i) {
      vt.run_until_idle();
      // One refusal ends the run, so the other side may have no result by then.
      if ((client.result && !*client.result) || (server.result && !*server.result)) break;
      if (!vt.advance_to_next()) break;
    }
  }
};

TEST(LinkQuicFieldSync, BothEndsLearnEachOthersFieldsOverQuic) {
  Harness h;
  auto& client = h.client;
  auto& server = h.server;
  h.make(client, "alice", "ism-a", LinkFields::local(text("alice"), text("perm"), text("{}"), text("ism-a"), text("blk")));
  h.make(server, "bob", "ism-b", LinkFields::local(text("bob"), {}, text("{\"b\":1}"), text("ism-b"), text("blk2")));
  h.run();
  ASSERT_TRUE(client.result && server.result);
  ASSERT_TRUE(*client.result) << client.result->error().display();
  ASSERT_TRUE(*server.result) << server.result->error().display();
  EXPECT_EQ(**client.result, server.key);
  EXPECT_EQ(**server.result, client.key);
  // Each side's learned fields must equal what the other side started with, slot by slot; the
  // failure message prints the slot's number.
  for (FieldKind k : kSlotOrder) {
    EXPECT_EQ(client.driver->remote_fields.value(k), server.local.value(k)) << int(k);
    if (k != FieldKind::PeerMetadata) {
      EXPECT_EQ(server.driver->remote_fields.value(k), client.local.value(k)) << int(k);
    }
  }
  EXPECT_TRUE(client.driver->control_stream);
  EXPECT_TRUE(server.driver->control_stream);
}

TEST(LinkQuicFieldSync, RefusalsEndTheStageWithAuthenticationFailed) {
  struct Case {
    const char* name;
    bool wrong_dial;
    bool wrong_claim;
    bool client_lies;
    // The stage expected in the error. An empty name leaves that side unchecked, as the run may
    // stop before it has an outcome.
    std::string_view client_stage, server_stage;
  };
  const Case cases[] = {
      {"dialled another peer", true, false, false, kClientFieldSync1, {}},
      {"client speaks from another peer's address", false, true, false, {}, kServerFieldSync1},
      {"client's user id is not the certified one", false, false, true, {}, kServerFieldSync2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto& client = h.client;
    auto& server = h.server;
    h.make(client, "alice", "ism-a",
           LinkFields::local(text(c.client_lies ? "mallory" : "alice"), {}, {}, text("ism-a"), text("blk")));
    h.make(server, "bob", "", LinkFields::local(text("bob"), {}, {}, {}, text("blk")));
    // The client expects its own key but meets the server's certificate, so its first field-sync
    // stage must refuse.
    if (c.wrong_dial) h.dialled = client.key;
    if (c.wrong_claim) h.claimed = server.address.to_bytes();
    h.run();
    if (!c.client_stage.empty()) {
      ASSERT_TRUE(client.result && !*client.result);
      EXPECT_EQ(client.result->error(), connection::ConnectionError::authentication_failed(c.client_stage));
    }
    if (!c.server_stage.empty()) {
      ASSERT_TRUE(server.result && !*server.result);
      EXPECT_EQ(server.result->error(), connection::ConnectionError::authentication_failed(c.server_stage));
    }
  }
}

// The pair each side announced to its endpoint, if any.
std::optional<transports::InterfaceAddressPair> announced(Side& side) {
  std::optional<transports::InterfaceAddressPair> pair;
  // Drains the queue and keeps the last pair, so a second call on the same side sees only commands
  // sent since.
  while (auto c = side.commands->try_recv()) {
    if (auto* add = std::get_if<endpoint::AddIdentifier>(&*c)) pair = add->pair;
  }
  return pair;
}

TEST(LinkQuicHandshake, LinkLocalPeersLearnKeysAndOnlyTheClientFollowsItsPeer) {
  const address_v6 client_ip = boost::asio::ip::make_address_v6("fe80::1");
  const address_v6 server_ip = boost::asio::ip::make_address_v6("fe80::2");
  struct Case {
    const char* name;
    std::optional<address_v6> client_seen_at, server_seen_at;
    bool client_ok, server_ok;
  };
  // fe80::4 is link-local, so the client accepts the move and follows it; b4c9::1:2:3:4:5 is not,
  // so it refuses. The server refuses any change, even to the link-local fe80::3.
  const Case cases[] = {
      {"same addresses", std::nullopt, std::nullopt, true, true},
      {"client sees the server at another link-local address", std::nullopt,
       boost::asio::ip::make_address_v6("fe80::4"), true, true},
      {"client sees the server at an overlay address", std::nullopt,
       boost::asio::ip::make_address_v6("b4c9::1:2:3:4:5"), false, true},
      {"server sees the client at another address", boost::asio::ip::make_address_v6("fe80::3"), std::nullopt, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.link = true;
    h.make(h.client, "", "", LinkFields::local({}, {}, {}, {}, {}));
    h.make(h.server, "", "", LinkFields::local({}, {}, {}, {}, {}));
    // Replaces the overlay addresses that make derived from the keys.
    h.client.address = client_ip;
    h.server.address = server_ip;
    h.client_seen_at = c.client_seen_at;
    h.server_seen_at = c.server_seen_at;
    h.run();
    if (!c.client_ok) {
      ASSERT_TRUE(h.client.result && !*h.client.result);
      EXPECT_EQ(h.client.result->error(), connection::ConnectionError::authentication_failed(kLinkHandshakeStage));
      // Only the refusing side is checked; the comparisons below need both handshakes to have
      // succeeded.
      continue;
    }
    if (!c.server_ok) {
      ASSERT_TRUE(h.server.result && !*h.server.result);
      EXPECT_EQ(h.server.result->error(), connection::ConnectionError::authentication_failed(kLinkHandshakeStage));
      continue;
    }
    ASSERT_TRUE(h.client.result && *h.client.result);
    ASSERT_TRUE(h.server.result && *h.server.result);
    EXPECT_EQ(**h.client.result, h.server.key);
    EXPECT_EQ(**h.server.result, h.client.key);
    EXPECT_TRUE(h.client.driver->control_stream && h.server.driver->control_stream);
    // The address the client should end up with: fe80::4 in the second case, fe80::2 in the first.
    // It must appear both in the announced pair and in the driver's own link_addresses.
    const auto remote = c.server_seen_at.value_or(server_ip).to_bytes();
    auto client_pair = announced(h.client);
    ASSERT_TRUE(client_pair);
    EXPECT_EQ(client_pair->local_addr.bytes, client_ip.to_bytes());
    EXPECT_EQ(client_pair->remote_addr.bytes, remote);
    EXPECT_EQ(h.client.driver->link_addresses->remote_addr.bytes, remote);
    auto server_pair = announced(h.server);
    ASSERT_TRUE(server_pair);
    EXPECT_EQ(server_pair->remote_addr.bytes, client_ip.to_bytes());
  }
}

}  // namespace
}  // namespace zelto::link2::handshake
