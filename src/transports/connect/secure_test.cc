/*
 * Exercises secure_connection and the value types around it. Most connection tests go through
 * secure_pair, which joins two instances by a loopback TCP stream, runs the server side as a
 * spawned task and the client side on the calling thread, and hands back both outcomes so that a
 * test can compare what each end saw. Further tests feed in a stub stream, a ready-made message
 * pipe or a stream under virtual time to reach paths that a real pair doesn't show. The rest check
 * error texts and their classification, the capacity counter under threads, and which credential
 * changes make a snapshot stale.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/channel.h"
#include "runtime/test_util.h"
#include "test_support/hex.h"
#include "time/virtual_time.h"
#include "transports/connect/capacity.h"
#include "transports/connect/connect_error.h"
#include "transports/connect/credential_snapshot.h"
#include "transports/connect/secure.h"
#include "transports/connect/test_support.h"
#include "transports/tls/test_support.h"
#include "auth/text/pem.h"
#include "test_support/temp_dir.h"
#include "transports/model/test_io.h"

namespace zelto::transports {
namespace {

using namespace tls::testing;
using namespace transports::testing;
using namespace std::chrono_literals;

constexpr const char* kApp = "mesh.example";

namespace ic = auth::identity_config;

// Both ends' outcomes are kept as they came, errors included, because the refusal tests compare
// the client's error with the server's.
struct Secured {
  std::expected<SecuredConnection, ConnectError> client;
  std::expected<SecuredConnection, ConnectError> server;
};

// Joins two instances and returns once both ends have finished. The capacity limit goes to the
// server side alone; the client is given none.
Secured secure_pair(runtime::Runtime& rt, const Instance& client, const Instance& server,
                    std::optional<CapacityCheck> capacity = std::nullopt) {
  auto [c, s] = rt.handle().block_on(tcp_pair());
  // The server must already be running as its own task before the client is driven, since each end
  // waits for bytes from the other. Two block_on calls in a row would leave the first waiting for
  // a peer that hasn't started.
  auto server_side = rt.handle().spawn("server", secure_connection(StreamModel{std::move(s)}, ConnectionRole::Server,
                                                                   server.announce, server.registry, capacity));
  auto client_result = rt.handle().block_on(
      secure_connection(StreamModel{std::move(c)}, ConnectionRole::Client, client.announce, client.registry, std::nullopt));
  // Two layers of result come back here: the outer one says whether the task itself ended
  // normally, the inner one whether the connection was secured. A refused connection is therefore
  // still a successful join.
  auto server_result = server_side.blocking_join();
  EXPECT_TRUE(server_result.has_value());
  return Secured{std::move(client_result), std::move(*server_result)};
}

// Gives the whole TLV as bytes, tags and length included. The hello parser stores a peer key in
// that same form, so the two can be compared directly.
std::vector<std::uint8_t> encoded(const tlv::TLV& t) {
  std::vector<std::uint8_t> out;
  tlv::encode_to_writer(t, out);
  return out;
}

std::vector<std::uint8_t> bytes_of(const base::PeerPubkey& key) {
  return std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end());
}

// Works only for a connection secured over a stream; std::get throws std::bad_variant_access if
// the connection carries a message pipe instead.
AsyncIO& stream_of(SecuredConnection& s) { return *std::get<BoxedAsyncIO>(s.io); }

ic::SharedKeyIdentityConfig shared_key(const std::vector<std::uint8_t>& key, std::uint64_t site) {
  auto c = ic::SharedKeyIdentityConfig::create(kApp, key, site);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Two instances of the identity kind secure a loopback stream and learn each other's hello.
void exchange_hellos(runtime::Runtime& rt, const Instance& a, const Instance& b, std::uint64_t a_site,
                     std::uint64_t b_site) {
  // The first instance is the client and the second the server. The checks below count on the
  // callers naming them "alpha" and "beta", leaving the first with the default flags {2, 5} and
  // giving the second {3}.
  auto r = secure_pair(rt, a, b);
  ASSERT_TRUE(r.client.has_value()) << r.client.error().message();
  ASSERT_TRUE(r.server.has_value()) << r.server.error().message();
  const auto a_x509 = a.x509();
  const auto b_x509 = b.x509();
  ASSERT_TRUE(a_x509 && b_x509);

  // The client's context describes the server, so the remote fields are checked against b, while
  // app id, transport key and local credential are checked against a.
  const auto& client = r.client->context;
  EXPECT_EQ(client.app_id, a.client->app_id());
  EXPECT_EQ(client.remote_site_id, b_site);
  EXPECT_EQ(client.remote_protocol_flags, (std::vector<std::uint8_t>{3}));
  ASSERT_TRUE(client.remote_announce.has_value());
  EXPECT_EQ(client.remote_announce->device_name, "beta");
  // The peer key arrives in the hello, whereas the certificate checked next is the peer's
  // authentication, so both are compared with b separately.
  EXPECT_EQ(bytes_of(client.remote_peer_key), encoded(b.client->peer_public_key_tlv()));
  ASSERT_TRUE(std::holds_alternative<PeerCertificate>(client.peer_authentication));
  // One side holds DER and the other a PEM chain, so the first PEM block is decoded and both are
  // rendered by the same function before they are compared.
  EXPECT_EQ(auth::issuing::certificate_pem(std::get<PeerCertificate>(client.peer_authentication).der) ,
            auth::issuing::certificate_pem(auth::text::pem_decode_first(b_x509->config.user_certificate_pem)->contents));
  // This is the local end's own TLS key, not the one the server presented.
  EXPECT_EQ(client.transport_public_key, a_x509->local_tls_public_key_tlv().value());
  ASSERT_TRUE(client.local_credential.has_value());
  // The snapshot must equal one taken afresh from a's credential, and must count as current for a
  // but not for b. Without the second check, a snapshot that matched everything would pass.
  EXPECT_EQ(*client.local_credential, LocalCredentialSnapshot::x509(a_x509->config));
  EXPECT_TRUE(client.local_credential->is_current(*a.client));
  EXPECT_FALSE(client.local_credential->is_current(*b.client));
  EXPECT_FALSE(r.client->token.has_value());

  const auto& server = r.server->context;
  // The same checks from the other end: site number, flags, device name and key now have to be
  // those of a.
  EXPECT_EQ(server.remote_site_id, a_site);
  EXPECT_EQ(server.remote_protocol_flags, (std::vector<std::uint8_t>{2, 5}));
  EXPECT_EQ(server.remote_announce->device_name, "alpha");
  EXPECT_EQ(bytes_of(server.remote_peer_key), encoded(a.client->peer_public_key_tlv()));
  EXPECT_FALSE(r.server->token.has_value()) << "no capacity check, no token";

  // The stream goes on carrying bytes after the hello.
  auto got = rt.handle().block_on([](SecuredConnection* from, SecuredConnection* to) -> runtime::Task<std::vector<std::uint8_t>> {
    // The server writes first and the client reads. If the hello reader had taken bytes beyond its
    // own message, these four would arrive short or shifted.
    std::vector<std::uint8_t> out{1, 2, 3, 4};
    EXPECT_TRUE(co_await write_all(stream_of(*from), out));
    std::vector<std::uint8_t> in(4);
    EXPECT_TRUE(co_await read_exact(stream_of(*to), in));
    co_return in;
  }(&*r.server, &*r.client));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// Both instances share one key and differ in site number, 11 and 22. Each end must report the
// other's number, so a mix-up of local and remote would show.
TEST(SecureConnection, SharedKeyInstancesExchangeHellosOverLoopback) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir da, db;
  const auto key = *auth::issuing::generate_key();
  auto a = open_instance(rt, shared_key(key, 11), da.path(), "alpha");
  auto b = open_instance(rt, shared_key(key, 22), db.path(), "beta", std::vector<std::uint8_t>{3});
  exchange_hellos(rt, a, b, 11, 22);
}

// The two configurations differ only in the site number, 31 against 32, and the ends still have to
// accept each other.
TEST(SecureConnection, OfflinePlaygroundInstancesExchangeHellosOverLoopback) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir da, db;
  auto a = open_instance(rt, ic::OfflinePlaygroundIdentityConfig{std::nullopt, 31}, da.path(), "alpha");
  auto b = open_instance(rt, ic::OfflinePlaygroundIdentityConfig{std::nullopt, 32}, db.path(), "beta",
                         std::vector<std::uint8_t>{3});
  exchange_hellos(rt, a, b, 31, 32);
}

// Each instance gets a key from its own generate_key call, so neither end's certificate verifies
// against the other's trust. The failure must come out of TLS, before any hello is exchanged.
TEST(SecureConnection, DifferentSharedKeysAreRefused) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir da, db;
  auto a = open_instance(rt, shared_key(*auth::issuing::generate_key(), 1), da.path(), "a");
  auto b = open_instance(rt, shared_key(*auth::issuing::generate_key(), 2), db.path(), "b");
  auto r = secure_pair(rt, a, b);
  ASSERT_FALSE(r.client.has_value());
  EXPECT_EQ(r.client.error().kind(), ConnectError::Kind::TLSConnectError);
  // The text has two parts: the fixed opening that ConnectError puts before TLS failures, and the
  // reason from certificate verification. For the server only the kind is checked.
  EXPECT_EQ(r.client.error().message(),
            "Connect failed because a TLS stream couldn't be established: invalid peer certificate: certificate "
            "signature failure");
  ASSERT_FALSE(r.server.has_value());
  EXPECT_EQ(r.server.error().kind(), ConnectError::Kind::TLSConnectError);
}

// Follows the count through a limit of 2: two connections take it to 2, a third is refused and
// leaves it at 2, dropping one token brings it to 1, and a fourth connection takes it back to 2.
TEST(SecureConnection, AFullServerRejectsAfterTlsAndAdmitsAgainWhenAPlaceFrees) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir da, db;
  auto a = open_instance(rt, unit_test_identity(kApp), da.path(), "a");
  auto b = open_instance(rt, unit_test_identity(kApp), db.path(), "b");
  // The check is passed by value into each connection, yet the counts below are read from this
  // object, so copies must share one counter.
  CapacityCheck capacity(2);
  // The results have to stay in scope, because each holds the token for its place and a place is
  // given back when its token goes.
  auto first = secure_pair(rt, a, b, capacity);
  auto second = secure_pair(rt, a, b, capacity);
  ASSERT_TRUE(first.server.has_value() && second.server.has_value());
  ASSERT_TRUE(first.server->token.has_value() && second.server->token.has_value());
  EXPECT_EQ(capacity.count(), 2u);

  auto third = secure_pair(rt, a, b, capacity);
  ASSERT_FALSE(third.server.has_value());
  EXPECT_EQ(third.server.error().message(), "Local peer is at capacity for this transport");
  // The two ends report the same refusal differently. The server names its own limit, while the
  // client learns of it from the rejection reason in the hello, which the header parser turns into
  // RemoteAtCapacity.
  ASSERT_FALSE(third.client.has_value());
  ASSERT_TRUE(third.client.error().hello_error().has_value());
  EXPECT_EQ(third.client.error().hello_error()->kind(), HelloError::Kind::RemoteAtCapacity);
  EXPECT_EQ(third.client.error().message(), "Remote peer is at capacity for this transport");
  // Being full is a passing state, so the error must leave room for a later attempt, which the
  // fourth connection then makes with success.
  EXPECT_FALSE(third.client.error().is_permanent_failure());
  EXPECT_EQ(capacity.count(), 2u);

  // Only the token is dropped here; the first connection object itself lives on. The place belongs
  // to the token, not to the stream.
  first.server->token.reset();
  EXPECT_EQ(capacity.count(), 1u);
  auto fourth = secure_pair(rt, a, b, capacity);
  ASSERT_TRUE(fourth.server.has_value()) << fourth.server.error().message();
  EXPECT_EQ(capacity.count(), 2u);
}

// A stream that tells, after it is gone, whether anything touched it.
class Watched final : public AsyncIO {
 public:
  // The counter is shared with the test because the stream is moved into secure_connection and may
  // be destroyed there, while the count must still be readable afterwards.
  explicit Watched(std::shared_ptr<int> touches) : touches_(std::move(touches)) {}
  // Each operation counts itself and then returns a plausible success, here zero bytes for end of
  // stream, so a stray call shows up in the count and not as a hang.
  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t>) override {
    ++*touches_;
    co_return 0;
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override {
    ++*touches_;
    co_return buf.size();
  }
  runtime::Task<std::expected<void, std::error_code>> flush() override {
    ++*touches_;
    co_return std::expected<void, std::error_code>{};
  }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    ++*touches_;
    co_return std::expected<void, std::error_code>{};
  }

 private:
  std::shared_ptr<int> touches_;
};

TEST(SecureConnection, FailsBeforeTouchingTheStreamWithoutAnX509Credential) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir dir;
  // An online identity that has not logged in has no certificate yet; its login goes to a closed
  // port on loopback and fails.
  auto online = ic::OnlinePlaygroundIdentityConfig::create("a1b2c3d4-0000-4000-8000-000000000000",
                                                           "https://127.0.0.1:9", "provider", "token");
  ASSERT_TRUE(online.has_value());
  // Opening must still succeed although the login fails; open_instance panics otherwise. What is
  // missing is the certificate, which the next check makes sure of, so that the refusals below
  // have the intended cause.
  auto a = open_instance(rt, *online, dir.path(), "a");
  ASSERT_FALSE(a.x509().has_value());
  auto touches = std::make_shared<int>(0);
  // Both roles are tried, each with a fresh stream and a fresh limit of 1, so neither a full
  // server nor the earlier turn can be the reason for the error. One counter covers both turns.
  for (auto role : {ConnectionRole::Client, ConnectionRole::Server}) {
    auto r = rt.handle().block_on(secure_connection(StreamModel{std::make_unique<Watched>(touches)}, role, a.announce,
                                                    a.registry, CapacityCheck(1)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "No X.509 identity available");
  }
  // Zero touches means the credential is looked for before the handshake: a peer would have
  // received no byte from this end.
  EXPECT_EQ(*touches, 0);
}

// The server's chooser fails while the client's works, so the two ends fail for different reasons:
// the server with its chooser's error, the client because no hello arrives.
TEST(SecureConnection, ProtocolChooserFailureReleasesTheServersPlace) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir da, db;
  auto a = open_instance(rt, unit_test_identity(kApp), da.path(), "a");
  // The instance opens normally with this error inside it, because FixedChooser only hands it out
  // when the flags are asked for.
  auto b = open_instance(rt, unit_test_identity(kApp), db.path(), "b",
                         std::unexpected(ProtocolChooserError("no sync sessions")));
  CapacityCheck capacity(1);
  auto r = secure_pair(rt, a, b, capacity);
  ASSERT_FALSE(r.server.has_value());
  EXPECT_EQ(r.server.error().message(), "Protocol chooser error: no sync sessions");
  // With a limit of 1, a place that stayed taken after the failure would shut out the next
  // connection, so the count has to be back at zero.
  EXPECT_EQ(capacity.count(), 0u);
  ASSERT_FALSE(r.client.has_value()) << "the client's hello read ends with the stream";
  // The kind shows how far the client got: TLS was done, and the hello was the step that failed.
  // The hello reader reports an end of stream at its length prefix as a hello error.
  EXPECT_EQ(r.client.error().kind(), ConnectError::Kind::ConnectionHello);
}

// A model that is already authenticated needs neither TLS nor a hello. Its pipe, app id, flags,
// site number and credentials must come out as they went in, and no place may be taken.
TEST(SecureConnection, AnAuthenticatedConnectionPassesThroughUnchanged) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir dir;
  auto a = open_instance(rt, unit_test_identity(kApp), dir.path(), "a");
  struct Pipe final : MessagePipe {
    runtime::Task<std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>> receive() override {
      co_return std::nullopt;
    }
    runtime::Task<std::expected<void, std::error_code>> send(std::vector<std::uint8_t>) override {
      co_return std::expected<void, std::error_code>{};
    }
  };
  BoxedMessagePipe pipe = std::make_unique<Pipe>();
  // The address is kept so that the test can tell the very same pipe from a wrapper around it.
  auto* raw = pipe.get();
  // A limit of 0 has no place to give. The connection succeeding all the same, without a token,
  // shows that the limit isn't applied on this path.
  CapacityCheck full(0);
  // The two turns cover a peer credential that is present, which becomes PeerCredential with the
  // same bytes, and one that is absent, which becomes NoPeerAuthentication.
  for (auto credential : {std::optional<std::vector<std::uint8_t>>({9, 9}), std::optional<std::vector<std::uint8_t>>()}) {
    AuthenticatedModel model;
    model.pipe = std::move(pipe);
    model.app_id = "websocket-app";
    model.remote_protocol_flags = {4};
    model.peer_credential = credential;
    model.remote_site_id = 5;
    model.remote_peer_key = base::PeerPubkey::from_bytes(std::vector<std::uint8_t>{1, 2});
    model.local_credential = LocalCredentialSnapshot::jwt(std::vector<std::uint8_t>{'t'});
    auto r = rt.handle().block_on(secure_connection(std::move(model), ConnectionRole::Server, a.announce, a.registry, full));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(std::holds_alternative<BoxedMessagePipe>(r->io));
    EXPECT_EQ(std::get<BoxedMessagePipe>(r->io).get(), raw);
    EXPECT_FALSE(r->token.has_value());
    EXPECT_EQ(r->context.app_id, "websocket-app");
    EXPECT_EQ(r->context.remote_site_id, 5u);
    EXPECT_EQ(r->context.remote_protocol_flags, std::vector<std::uint8_t>{4});
    if (credential) {
      ASSERT_TRUE(std::holds_alternative<PeerCredential>(r->context.peer_authentication));
      EXPECT_EQ(std::get<PeerCredential>(r->context.peer_authentication).bytes, *credential);
    } else {
      EXPECT_TRUE(std::holds_alternative<NoPeerAuthentication>(r->context.peer_authentication));
    }
    EXPECT_EQ(r->context.local_credential, LocalCredentialSnapshot::jwt(std::vector<std::uint8_t>{'t'}));
    // The pipe was moved into the model, so it has to be taken back out of the result for the
    // second turn.
    pipe = std::move(std::get<BoxedMessagePipe>(r->io));
  }
  EXPECT_EQ(full.count(), 0u);
}

// Runs on virtual time, so the instance is put together by hand here; open_instance needs a real
// runtime.
TEST(SecureConnection, GivesUpAfterTheConnectionManagersLimit) {
  time::VirtualTime vt;
  service_registry::ServiceRegistry registry;
  // The empty directory does no harm, because open_client uses neither directory nor registry for
  // a unit-test identity.
  auto client = vt.run(transports::testing::detail::open_client(unit_test_identity(kApp), registry, {}));
  ASSERT_TRUE(client.has_value());
  // The identity source and the chooser are registered so that the attempt doesn't end early for
  // lack of either and the time limit is what stops it.
  registry.register_inner(auth::identity_source::IdentitySource(*client));
  registry.register_inner(ProtocolVersionChooser(std::make_shared<FixedChooser>(std::vector<std::uint8_t>{})));
  const auto start = vt.now();
  auto r = vt.run(secure_connection_within_limit(StreamModel{std::make_unique<SilentIO>()}, ConnectionRole::Client,
                                                 LocalAnnounceData{}, registry, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ConnectError::Kind::Timeout);
  EXPECT_EQ(r.error().message(), "Connect failed to complete before a timeout deadline was reached");
  EXPECT_FALSE(r.error().is_permanent_failure());
  // An exact comparison works because the clock is virtual; a real clock would read somewhat past
  // the ten seconds.
  EXPECT_EQ(vt.now(), start + time::Duration(10s));
}

// Pins the exact wording of the errors, then a sample of the answers to whether a failure is
// permanent and whether the peer ended the connection.
TEST(ConnectError, Texts) {
  // Both predicates return true so that the checks further down can tell that ConnectError asks
  // the custom error instead of using an answer of its own.
  struct Custom final : CustomConnectionError {
    std::string message() const override { return "link lost"; }
    std::string debug() const override { return "Custom"; }
    bool is_permanent_failure() const override { return true; }
    bool is_peer_terminated() const override { return true; }
  };
  using K = ConnectError::Kind;
  // Where a cause is wrapped, its own text follows a fixed opening. Hello errors differ among
  // themselves: a rejection by the peer stands alone, while a header that couldn't be parsed gets
  // the opening about a parse failure. The IO case builds its expectation from the platform's own
  // message, since that wording varies.
  const std::vector<std::pair<ConnectError, std::string>> cases = {
      {ConnectError::of(K::NoX509IdentityAvailable), "No X.509 identity available"},
      {ConnectError::io(std::make_error_code(std::errc::connection_refused)),
       "Connect failed because of an IO Error: " + std::make_error_code(std::errc::connection_refused).message()},
      {ConnectError::tls(tls::Error::no_peer_certificate()),
       "Connect failed because a TLS stream couldn't be established: No peer certificate found"},
      {ConnectError::hello(HelloError::remote_at_capacity()), "Remote peer is at capacity for this transport"},
      {ConnectError::hello(HelloError::unknown_rejection_reason(2)),
       "Remote peer rejected connection with unknown reason code 2"},
      {ConnectError::hello(HelloError::no_remote_announce()),
       "Mesh hello header parse failure: No remote announce found in header"},
      {ConnectError::of(K::LocalAtCapacity), "Local peer is at capacity for this transport"},
      {ConnectError::of(K::Timeout), "Connect failed to complete before a timeout deadline was reached"},
      {ConnectError::auth_client(auth::AuthClientError(auth::AuthClientError::Kind::InvalidPrivateKey)),
       "AuthClient error: Invalid Private Key"},
      {ConnectError::protocol_chooser(ProtocolChooserError("x")), "Protocol chooser error: x"},
      {ConnectError::custom(std::make_shared<Custom>()), "Custom Transport Error: link lost"},
      {ConnectError::of(K::MissingHost), "Connect address is missing a host value"},
      {ConnectError::of(K::HostLookupFailed), "Failed to resolve the IP address for the host"},
      {ConnectError::of(K::MissingPort), "Connect address is missing a port value"},
      {ConnectError::of(K::NotifyCandidate), "Failed to notify candidate"},
      {ConnectError::of(K::RegisterOverlay), "Failed to register overlay"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);

  // A different protocol version won't change on a retry, so it is permanent; a missing announce
  // and a timeout are not.
  EXPECT_TRUE(ConnectError::hello(HelloError::incompatible_outer_protocol_version(49, 50)).is_permanent_failure());
  EXPECT_FALSE(ConnectError::hello(HelloError::no_remote_announce()).is_permanent_failure());
  EXPECT_FALSE(ConnectError::of(K::Timeout).is_permanent_failure());
  EXPECT_TRUE(ConnectError::custom(std::make_shared<Custom>()).is_permanent_failure());
  EXPECT_TRUE(ConnectError::custom(std::make_shared<Custom>()).is_peer_terminated());
  EXPECT_FALSE(ConnectError::hello(HelloError::remote_at_capacity()).is_peer_terminated());

  using M = ManagerConnectError::Kind;
  // The number appears bare between backticks in the messages, but inside its type name in the
  // debug form at the end.
  const ConnectionId id{42};
  EXPECT_EQ(ManagerConnectError::of(M::UnknownPeer, id).message(), "Attempted to connect to unknown peer `42`.");
  EXPECT_EQ(ManagerConnectError::of(M::AlreadyConnecting, id).message(), "Already connecting to `42`.");
  EXPECT_EQ(ManagerConnectError::of(M::AlreadyEstablished, id).message(), "Already established connection to `42`.");
  EXPECT_EQ(ManagerConnectError::of(M::Disconnecting, id).message(), "Connection `42` is disconnecting.");
  EXPECT_EQ(ManagerConnectError::of(M::BleThrottled, id).message(),
            "Outbound BLE connect to `42` throttled (in-flight cap or rate limit).");
  EXPECT_EQ(ManagerConnectError::instance_closed(shutdown::UntilShutdownError("connect")).message(),
            "Attempted to connect after the Zelto instance was closed");
  EXPECT_EQ(NoSuchEstablishedConnection{id}.debug(), "NoSuchEstablishedConnection(ConnectionId(42))");
}

// Eight threads compete for five places. Nobody gives a place back during the race, so exactly
// five must win, and the other three use up their 1000 tries.
TEST(CapacityCheck, NeverAdmitsPastTheLimitUnderContention) {
  CapacityCheck capacity(5);
  std::atomic<int> admitted{0};
  // Sized before the threads start, so the vector never reallocates, and each thread writes only
  // its own slot. That makes a lock needless.
  std::vector<std::optional<CapacityToken>> held(8);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop goes on changing its variable
      // while the threads run.
      threads.emplace_back([&, t] {
        // A thread stops once it holds a token, so one thread can't take several places and the
        // number admitted equals the number of filled slots.
        for (int i = 0; i < 1000 && !held[t]; ++i) {
          if (auto token = capacity.try_acquire()) {
            held[t] = std::move(token);
            admitted.fetch_add(1);
          }
        }
      });
    }
    // Joining comes before any read of the slots, and also before the thread objects are
    // destroyed, since destroying a joinable std::thread terminates the program.
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(admitted.load(), 5);
  EXPECT_EQ(capacity.count(), 5u);
  // Destroying the tokens is what returns the places; the empty slots of the three losing threads
  // contribute nothing.
  held.clear();
  EXPECT_EQ(capacity.count(), 0u);
}

// A snapshot stands for the certificate chain and the trust list. Each case changes one thing from
// the same starting credential, so a wrong answer points at the part responsible.
TEST(LocalCredentialSnapshot, FollowsTheChainAndTrustButNotTheKey) {
  auth::X509Config credential;
  credential.key_der = {1, 2, 3};
  credential.user_certificate_pem = "chain";
  credential.trust_certificates_pem = {"t1", "t2"};
  auto snapshot = LocalCredentialSnapshot::x509(credential);
  EXPECT_EQ(snapshot.form(), LocalCredentialSnapshot::Form::X509);
  EXPECT_TRUE(snapshot.is_current(credential, std::nullopt));
  auto new_key = credential;
  new_key.key_der = {4};
  EXPECT_TRUE(snapshot.is_current(new_key, std::nullopt));
  auto new_chain = credential;
  new_chain.user_certificate_pem = "chain2";
  EXPECT_FALSE(snapshot.is_current(new_chain, std::nullopt));
  auto merged = credential;
  // Plain joining would give the same bytes for both lists. With lengths in front, the first reads
  // 2 "t1" 2 "t2" and this one 4 "t1t2", so the digests differ.
  merged.trust_certificates_pem = {"t1t2"};
  EXPECT_FALSE(snapshot.is_current(merged, std::nullopt)) << "each trust text is length-prefixed";
  // The token text equals the chain text on purpose: a snapshot of one form must not match a
  // credential of the other, even when the characters agree.
  EXPECT_FALSE(snapshot.is_current(std::nullopt, "chain"));

  auto token = LocalCredentialSnapshot::jwt(std::vector<std::uint8_t>{'a', 'b'});
  EXPECT_TRUE(token.is_current(std::nullopt, "ab"));
  // A token snapshot is compared with the token alone, so having an X.509 credential at hand helps
  // neither when the token has changed nor when there is none.
  EXPECT_FALSE(token.is_current(credential, "abc"));
  EXPECT_FALSE(token.is_current(credential, std::nullopt));

  // The digest is plain BLAKE3 over the documented input.
  auto expected = test_support::run_checked(
      "python3 -c \"import sys,struct; d=b'zelto.transports.credential.snap\\0'; "
      "sys.stdout.buffer.write(d+b'x509\\0'+struct.pack('<Q',5)+b'chain'+struct.pack('<Q',2)+b't1'+"
      "struct.pack('<Q',2)+b't2')\" | b3sum --no-names");
  // The expected input is a zero-terminated context text, a zero-terminated form name, then the
  // chain and each trust text, each after its length as eight little-endian bytes. The key isn't
  // part of it. The command needs python3 and b3sum on the machine, and the newline is added
  // because b3sum ends its line with one.
  EXPECT_EQ(test_support::hex(snapshot.digest()) + "\n", expected);
}

}  // namespace
}  // namespace zelto::transports
