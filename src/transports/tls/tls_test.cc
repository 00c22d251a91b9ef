#include <gtest/gtest.h>

#include <array>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "transports/tls/cache.h"
#include "transports/tls/certificates.h"
#include "transports/tls/session.h"
#include "transports/tls/test_support.h"
#include "transports/tls/verifier.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::transports::tls {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using service_registry::ServiceRegistry;

constexpr const char* kApp = "mesh.example";

struct Pair {
  std::expected<SecuredStream, Error> client;
  std::expected<SecuredStream, Error> server;
};

// Both ends of one loopback connection, each with its own instance's caches.
Pair handshake(runtime::Runtime& rt, const SessionConfig& client, const SessionConfig& server,
               ServiceRegistry client_registry = {}, ServiceRegistry server_registry = {}) {
  auto [c, s] = rt.handle().block_on(tcp_pair());
  auto server_side = rt.handle().spawn("server", new_with_stream(std::move(s), server, true, server_registry));
  auto client_result = rt.handle().block_on(new_with_stream(std::move(c), client, false, client_registry));
  auto server_result = server_side.blocking_join();
  EXPECT_TRUE(server_result.has_value());
  return Pair{std::move(client_result), std::move(*server_result)};
}

int verify_code(const std::expected<SecuredStream, Error>& r) {
  if (r || r.error().kind() != Error::Kind::Io || r.error().io()->code.category() != verify_category()) return -1;
  return r.error().io()->code.value();
}

class Events {
 public:
  Events() : sink_(std::make_shared<logging::CaptureSink>(logging::Level::Debug)), scope_(logging::installed_sinks_and(sink_)) {}
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message;
    return n;
  }
  // The first event with the message (and the field, when one is given).
  std::optional<logging::CaptureSink::Record> find(std::string_view message,
                                                   std::optional<logging::Field> with = std::nullopt) const {
    for (auto& e : sink_->events()) {
      if (e.message != message) continue;
      if (with && std::find(e.fields.begin(), e.fields.end(), *with) == e.fields.end()) continue;
      return e;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::ScopedSinks scope_;
};

constexpr std::string_view kClockEvent =
    "this device's clock may be lagging behind global time, which will prevent Zelto sync; please correct the local "
    "clock";

std::string pem_block(std::string_view label, const std::vector<std::uint8_t>& bytes) {
  return auth::text::pem_encode(label, bytes);
}

TEST(TlsConfig, RefusesUnusableMaterialWithItsText) {
  auto ca = make_ca();
  auto leaf = make_leaf(ca, kApp);
  auto other = make_leaf(ca, kApp);
  const std::string junk_cert = pem_block("CERTIFICATE", {0x30, 0x03, 0x02, 0x01, 0x01});
  struct Case {
    const char* name;
    std::vector<std::string> trust;
    std::string chain;
    std::vector<std::uint8_t> key;
    CertificateConfigError::Kind kind;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"no trust texts", {}, leaf.pem, leaf.key_der, CertificateConfigError::Kind::EmptyTrustCertificateCollection,
       "trust certificate collection contains no certificates"},
      {"second trust text empty", {ca.pem, "no certificate here"}, leaf.pem, leaf.key_der,
       CertificateConfigError::Kind::EmptyTrustCertificate, "trust certificate PEM at index 1 contains no certificates"},
      {"broken trust PEM", {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"}, leaf.pem, leaf.key_der,
       CertificateConfigError::Kind::TrustCertificatePem, "failed to parse trust certificate PEM at index 0: "},
      {"trust DER", {ca.pem, ca.pem + junk_cert}, leaf.pem, leaf.key_der, CertificateConfigError::Kind::TrustCertificateDer,
       "invalid trust certificate DER at PEM index 1, certificate index 1: "},
      {"empty chain", {ca.pem}, "", leaf.key_der, CertificateConfigError::Kind::EmptyUserCertificateChain,
       "user certificate chain PEM contains no certificates"},
      {"broken chain PEM", {ca.pem}, "-----BEGIN CERTIFICATE-----\nAAAA\n", leaf.key_der,
       CertificateConfigError::Kind::UserCertificatePem, "failed to parse user certificate chain PEM: "},
      {"chain DER", {ca.pem}, leaf.pem + junk_cert, leaf.key_der, CertificateConfigError::Kind::UserCertificateDer,
       "invalid user certificate DER at certificate index 1: "},
      {"key of another certificate", {ca.pem}, leaf.pem, other.key_der, CertificateConfigError::Kind::UserCertificateChain,
       "invalid user certificate chain or private key: "},
  };
  for (const auto& c : cases) {
    SessionConfig key(c.trust, c.key, c.chain, kApp);
    for (bool server : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (server ? " (server)" : " (client)"));
      auto r = server ? new_server_config(key) : new_client_config(key);
      ASSERT_FALSE(r.has_value());
      ASSERT_TRUE(r.error().certificate_config().has_value());
      EXPECT_EQ(r.error().certificate_config()->kind(), c.kind);
      EXPECT_EQ(r.error().message().rfind(c.text_start, 0), 0u) << r.error().message();
      EXPECT_EQ(r.error().certificate_config()->source().has_value(),
                c.text_start.back() == ' ') << "only the kinds with a source end their text with one";
    }
  }
  EXPECT_TRUE(new_client_config(session_of(ca, leaf, kApp)).has_value());
  EXPECT_TRUE(new_server_config(session_of(ca, leaf, kApp)).has_value());
}

TEST(TlsConfigCache, SharesOneConfigurationPerKeyAndKeepsNoFailure) {
  auto ca = make_ca();
  auto leaf = make_leaf(ca, kApp);
  TlsConfigCache cache(false);
  auto first = cache.get_or_build(session_of(ca, leaf, kApp));
  auto again = cache.get_or_build(session_of(ca, leaf, kApp));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get()) << "a hit";
  auto other_app = cache.get_or_build(session_of(ca, leaf, "other.example"));
  ASSERT_TRUE(other_app);
  EXPECT_NE(first->get(), other_app->get()) << "the app id is part of the key";
  EXPECT_FALSE(cache.get_or_build(SessionConfig({}, leaf.key_der, leaf.pem, kApp)).has_value());
  EXPECT_EQ(cache.size(), 2u);
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(cache.get_or_build(session_of(ca, leaf, "app" + std::to_string(i))));
  EXPECT_EQ(cache.size(), TlsConfigCache::kCapacity);
  auto rebuilt = cache.get_or_build(session_of(ca, leaf, kApp));
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->get(), first->get()) << "the oldest entries gave way";
}

TEST(DnsName, FollowsTheHostnameRules) {
  for (const char* good : {"zelto.dev", "a1b2c3d4-0000-4000-8000-000000000000", "x", "under_score.example", "1.2.3"}) {
    EXPECT_TRUE(is_valid_dns_name(good)) << good;
  }
  for (const char* bad : {"", "has space", "trailing.", ".lead", "a..b", "-a", "a-", "caf\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_dns_name(bad)) << bad;
  }
  EXPECT_FALSE(is_valid_dns_name(std::string(64, 'a')));
  EXPECT_TRUE(is_valid_dns_name(std::string(63, 'a')));
}

TEST(TlsSession, BothEndsGetThePeerCertificateAndTalk) {
  auto rt = runtime::testing::make_runtime();
  auto ca = make_ca();
  auto a = make_leaf(ca, kApp);
  auto b = make_leaf(ca, kApp);
  auto pair = handshake(rt, session_of(ca, a, kApp), session_of(ca, b, kApp));
  ASSERT_TRUE(pair.client.has_value()) << pair.client.error().message();
  ASSERT_TRUE(pair.server.has_value()) << pair.server.error().message();
  EXPECT_EQ(pair.client->peer_certificate, b.der);
  EXPECT_EQ(pair.server->peer_certificate, a.der);
  EXPECT_EQ(pair.client->stream->protocol_version(), TLS1_3_VERSION);
  auto echoed = rt.handle().block_on([&]() -> runtime::Task<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> big(100'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(co_await write_all(*pair.client->stream, big));
    EXPECT_TRUE(co_await pair.client->stream->shutdown());
    std::vector<std::uint8_t> got(big.size());
    EXPECT_TRUE(co_await read_exact(*pair.server->stream, got));
    std::uint8_t extra = 0;
    auto end = co_await pair.server->stream->read(std::span(&extra, 1));
    EXPECT_TRUE(end.has_value() && *end == 0) << "the closing alert ends the stream";
    EXPECT_EQ(got, big);
    co_return got;
  }());
  EXPECT_EQ(echoed.size(), 100'000u);
}

runtime::Task<bool> send_pattern(TlsStream* stream, std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + seed);
  // In pieces of odd sizes, so that records and reads do not line up.
  std::size_t at = 0;
  while (at < n) {
    std::size_t piece = std::min<std::size_t>(n - at, 7919);
    if (!co_await write_all(*stream, std::span<const std::uint8_t>(data).subspan(at, piece))) co_return false;
    at += piece;
  }
  co_return true;
}

runtime::Task<bool> receive_pattern(TlsStream* stream, std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> got(n);
  if (!co_await read_exact(*stream, got)) co_return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (got[i] != static_cast<std::uint8_t>(i * 31 + seed)) co_return false;
  }
  co_return true;
}

// Two sessions of one leaf certificate, handshaken over loopback.
Pair shaken_pair(runtime::Runtime& rt) {
  auto ca = make_ca();
  auto a = make_leaf(ca, kApp);
  return handshake(rt, session_of(ca, a, kApp), session_of(ca, a, kApp));
}

void expect_all_succeed(std::initializer_list<runtime::JoinHandle<bool>*> tasks) {
  for (auto* h : tasks) {
    auto r = h->blocking_join();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r) << h->name();
  }
}

TEST(TlsSession, ReadsAndWritesRunAtOnceFromDifferentTasks) {
  auto rt = runtime::testing::make_runtime(4);
  auto pair = shaken_pair(rt);
  ASSERT_TRUE(pair.client && pair.server);
  // Each side sends far more than the socket buffers hold while the other does the same: only
  // reading while writing lets both finish.
  constexpr std::size_t kBytes = 8 << 20;
  auto* c = pair.client->stream.get();
  auto* s = pair.server->stream.get();
  auto cw = rt.handle().spawn("client write", send_pattern(c, kBytes, 1));
  auto sw = rt.handle().spawn("server write", send_pattern(s, kBytes, 2));
  auto cr = rt.handle().spawn("client read", receive_pattern(c, kBytes, 2));
  auto sr = rt.handle().spawn("server read", receive_pattern(s, kBytes, 1));
  expect_all_succeed({&cw, &sw, &cr, &sr});
}

// Records carry sequence numbers: two tasks writing at once must still put the records on the
// stream in the order the library made them, or the peer fails to decrypt the first one out of
// place.
TEST(TlsSession, ConcurrentWritesLeaveInTheOrderTheyWereMade) {
  auto rt = runtime::testing::make_runtime(4);
  auto pair = shaken_pair(rt);
  ASSERT_TRUE(pair.client && pair.server);
  constexpr std::size_t kEach = 4 << 20;
  auto* c = pair.client->stream.get();
  const auto writer = [c](std::uint8_t value) -> runtime::Task<bool> {
    const std::vector<std::uint8_t> piece(7919, value);
    for (std::size_t at = 0; at < kEach; at += piece.size()) {
      const std::size_t n = std::min(piece.size(), kEach - at);
      if (!co_await write_all(*c, std::span(piece).first(n))) co_return false;
    }
    co_return true;
  };
  auto first = rt.handle().spawn("first writer", writer(0x11));
  auto second = rt.handle().spawn("second writer", writer(0x22));
  auto counts = rt.handle().block_on([s = pair.server->stream.get()]() -> runtime::Task<std::array<std::size_t, 256>> {
    std::array<std::size_t, 256> seen{};
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::size_t got = 0; got < 2 * kEach;) {
      auto n = co_await s->read(buf);
      if (!n || *n == 0) {
        ADD_FAILURE() << "the stream failed after " << got << " bytes";
        break;
      }
      for (std::size_t i = 0; i < *n; ++i) ++seen[buf[i]];
      got += *n;
    }
    co_return seen;
  }());
  expect_all_succeed({&first, &second});
  EXPECT_EQ(counts[0x11], kEach);
  EXPECT_EQ(counts[0x22], kEach);
}

TEST(TlsSession, VerifiesWithWebPkiRules) {
  auto rt = runtime::testing::make_runtime();
  auto ca = make_ca();
  auto stranger_ca = make_ca("stranger");
  auto now = auth::utc_now();
  auto good = make_leaf(ca, kApp);
  auto intermediate = make_leaf(ca, "sub-ca", now - 60s, now + 24h, /*is_ca=*/true);
  Ca sub{intermediate.key_der, intermediate.der, intermediate.pem};
  auto below_sub = make_leaf(sub, kApp);
  auto not_a_ca = make_leaf(ca, "plain");
  Ca plain{not_a_ca.key_der, not_a_ca.der, not_a_ca.pem};
  auto below_plain = make_leaf(plain, kApp);
  // The common name names the app, the DNS name does not: names come from the DNS names only.
  auto cn_only = make_leaf(ca, kApp);
  {
    auto subject = auth::KeyPair::from_pkcs8_der(cn_only.key_der);
    auth::CertificateParams params;
    params.common_name = kApp;
    params.subject_alt_name = auth::DnsName{"elsewhere.example"};
    params.not_before = now - 60s;
    params.not_after = now + 24h;
    auto signer = auth::CertificateSigner::from_certificate(ca.der, *auth::KeyPair::from_pkcs8_der(ca.key_der));
    cn_only.der = *auth::write_certificate(subject->get(), params, *signer);
    cn_only.pem = auth::issuing::certificate_pem(cn_only.der);
  }
  // An anchor is only a subject and a key: an expired trust certificate still anchors.
  auto expired_root = make_ca("old-root");
  {
    auto key = auth::KeyPair::from_pkcs8_der(expired_root.key_der);
    auth::CertificateParams params;
    params.common_name = "old-root";
    params.is_ca = true;
    params.not_before = now - 48h;
    params.not_after = now - 24h;
    auto signer = auth::CertificateSigner::for_params(params, *key);
    expired_root.der = *auth::write_certificate(key->get(), params, *signer);
    expired_root.pem = auth::issuing::certificate_pem(expired_root.der);
  }
  auto below_expired_root = make_leaf(expired_root, kApp);

  struct Case {
    const char* name;
    Leaf server;
    std::string extra_chain;
    int client_code;  // what the client reports, X509_V_OK for success
  };
  const std::vector<Case> cases = {
      {"a leaf of the trusted CA", good, "", X509_V_OK},
      {"through an intermediate", below_sub, intermediate.pem, X509_V_OK},
      {"an anchor past its validity", below_expired_root, "", X509_V_OK},
      {"another CA", make_leaf(stranger_ca, kApp), "", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"an intermediate that is no CA", below_plain, not_a_ca.pem, X509_V_ERR_INVALID_CA},
      {"another name", make_leaf(ca, "other.example"), "", X509_V_ERR_HOSTNAME_MISMATCH},
      {"the name in the common name only", cn_only, "", X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", make_leaf(ca, kApp, now - 48h, now - 24h), "", X509_V_ERR_CERT_HAS_EXPIRED},
      {"a CA as its own certificate", make_leaf(ca, kApp, now - 60s, now + 24h, /*is_ca=*/true), "",
       X509_V_ERR_INVALID_PURPOSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client trusts the three roots the cases use.
    SessionConfig client({ca.pem, expired_root.pem}, good.key_der, good.pem, kApp);
    Events events;
    // The server trusts the CA of the client's certificate.
    auto pair = handshake(rt, client, SessionConfig({ca.pem}, c.server.key_der, c.server.pem + c.extra_chain, kApp));
    if (c.client_code == X509_V_OK) {
      EXPECT_TRUE(pair.client.has_value()) << pair.client.error().message();
      EXPECT_TRUE(pair.server.has_value()) << pair.server.error().message();
      continue;
    }
    ASSERT_FALSE(pair.client.has_value());
    EXPECT_EQ(verify_code(pair.client), c.client_code) << pair.client.error().message();
    EXPECT_FALSE(pair.server.has_value()) << "the server hears the refusal";
    // Both sides log their failure; the client's says it is not the server.
    auto event = events.find("TLS handshake failed", logging::field("is_server", false));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->level, logging::Level::Debug);
    ASSERT_EQ(event->fields.size(), 2u);
    EXPECT_EQ(event->fields[0].name, "error");
    EXPECT_EQ(events.count(kClockEvent), 0u);
  }
}

TEST(TlsSession, CertificatesThatStartLaterBlameTheLocalClock) {
  auto rt = runtime::testing::make_runtime();
  auto ca = make_ca();
  auto now = auth::utc_now();
  auto good = make_leaf(ca, kApp);
  auto later = make_leaf(ca, kApp, now + 1h, now + 48h);
  for (bool later_is_server : {true, false}) {
    SCOPED_TRACE(later_is_server ? "server certificate" : "client certificate");
    Events events;
    auto pair = later_is_server ? handshake(rt, session_of(ca, good, kApp), session_of(ca, later, kApp))
                                : handshake(rt, session_of(ca, later, kApp), session_of(ca, good, kApp));
    const auto& refuser = later_is_server ? pair.client : pair.server;
    ASSERT_FALSE(refuser.has_value());
    EXPECT_TRUE(refuser.error().is_certificate_not_yet_valid()) << refuser.error().message();
    auto event = events.find(kClockEvent);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->level, logging::Level::Error);
    ASSERT_EQ(event->fields.size(), 1u);
    EXPECT_EQ(event->fields[0].name, "error");
  }
}

TEST(TlsSession, SharedKeyPeersAcceptEachOtherAndNobodyElse) {
  auto rt = runtime::testing::make_runtime();
  auto shared = *auth::issuing::generate_key();
  auto a = shared_key_session(shared, kApp);
  auto b = shared_key_session(shared, kApp);
  ASSERT_NE(a.user_certificate_pem, b.user_certificate_pem) << "each peer's certificate carries its own identity";
  auto pair = handshake(rt, a, b);
  EXPECT_TRUE(pair.client.has_value()) << pair.client.error().message();
  EXPECT_TRUE(pair.server.has_value()) << pair.server.error().message();

  auto stranger = shared_key_session(*auth::issuing::generate_key(), kApp);
  auto refused = handshake(rt, a, stranger);
  EXPECT_EQ(verify_code(refused.client), X509_V_ERR_CERT_SIGNATURE_FAILURE) << refused.client.error().message();
  ASSERT_FALSE(refused.server.has_value());
  // The refusing side names the peer by its certificate's key, as the openssl tool digests it (the
  // key's bits, the last 65 bytes of a P-256 key's DER); the refused side has heard an alert only.
  test_support::TempDir dir;
  test_support::write_file(dir.file("stranger.pem"), stranger.user_certificate_pem);
  const std::string tool_digest = test_support::run_checked(
      "openssl x509 -pubkey -noout -in " + dir.file("stranger.pem").string() +
      " | openssl pkey -pubin -outform DER | tail -c 65 | sha256sum | cut -c1-64");
  auto key = refused.client.error().refused_certificate_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(test_support::hex(*key) + "\n", tool_digest);
  EXPECT_FALSE(refused.server.error().refused_certificate_key().has_value()) << refused.server.error().message();
  // Refused again, the same peer has the same name; another stranger has another.
  EXPECT_EQ(handshake(rt, a, stranger).client.error().refused_certificate_key(), key);
  auto other = handshake(rt, a, shared_key_session(*auth::issuing::generate_key(), kApp));
  ASSERT_FALSE(other.client.has_value());
  EXPECT_NE(other.client.error().refused_certificate_key(), key);
}

TEST(TlsSession, AppIdMustBeADnsNameOnTheClientOnly) {
  auto rt = runtime::testing::make_runtime();
  auto ca = make_ca();
  auto leaf = make_leaf(ca, kApp);
  Events events;
  ServiceRegistry registry;
  auto [c, s] = rt.handle().block_on(tcp_pair());
  auto r = rt.handle().block_on(new_with_stream(std::move(c), session_of(ca, leaf, "bad app"), false, registry));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::InvalidAppId);
  EXPECT_EQ(r.error().message(), "invalid dns name");
  EXPECT_EQ(events.count("App ID \"bad app\" does not parse as a valid DNS hostname. Please choose a different App ID to "
                         "enable Zelto sync."),
            1u);
  auto pair = handshake(rt, session_of(ca, leaf, kApp), session_of(ca, leaf, "bad app"));
  EXPECT_TRUE(pair.server.has_value()) << "the server does not look at the app id";
}

TEST(TlsSession, ShutDownCachesRefuseTheirRoleOnly) {
  auto rt = runtime::testing::make_runtime();
  auto ca = make_ca();
  auto leaf = make_leaf(ca, kApp);
  ServiceRegistry registry;
  ASSERT_TRUE(handshake(rt, session_of(ca, leaf, kApp), session_of(ca, leaf, kApp), registry, registry).client);
  auto client_cache = registry.get<ClientTlsCache>();
  EXPECT_EQ(client_cache->cell().load()->size(), 1u);
  rt.handle().block_on(client_cache->shutdown());
  auto [c, s] = rt.handle().block_on(tcp_pair());
  auto r = rt.handle().block_on(new_with_stream(std::move(c), session_of(ca, leaf, kApp), false, registry));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Shutdown);
  EXPECT_EQ(r.error().message(), "Attempted to get the client TLS cache after the Zelto instance was closed");
  // A fresh client instance still reaches this instance's server.
  EXPECT_TRUE(handshake(rt, session_of(ca, leaf, kApp), session_of(ca, leaf, kApp), {}, registry).server);
  rt.handle().block_on(registry.get<ServerTlsCache>()->shutdown());
  auto [c2, s2] = rt.handle().block_on(tcp_pair());
  auto rs = rt.handle().block_on(new_with_stream(std::move(s2), session_of(ca, leaf, kApp), true, registry));
  ASSERT_FALSE(rs.has_value());
  EXPECT_EQ(rs.error().message(), "Attempted to get the server TLS cache after the Zelto instance was closed");
}

// ---- against the openssl tool ----------------------------------------------------------------

struct ToolCase {
  const char* name;
  std::string arguments;
  bool accepted;
  int server_code = -1;  // the verification code our side reports, when it refuses
  std::string text = {};  // part of our side's error text
};

// Our server against `openssl s_client`.
void run_against_s_client(runtime::Runtime& rt, const SessionConfig& server, const ToolCase& c) {
  SCOPED_TRACE(c.name);
  auto listener = rt.handle().block_on(Listener::open());
  auto port = listener->port();
  auto served = rt.handle().spawn("server", [](std::unique_ptr<Listener> l, SessionConfig key)
                                                -> runtime::Task<std::expected<SecuredStream, Error>> {
    auto stream = co_await l->accept();
    co_return co_await new_with_stream(std::move(stream), std::move(key), true, ServiceRegistry());
  }(std::move(listener), server));
  int status = 0;
  auto output = test_support::run_status("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                             " " + c.arguments + " </dev/null 2>&1",
                                         &status);
  auto result = served.blocking_join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->has_value(), c.accepted) << (result->has_value() ? std::string("accepted") : result->error().message())
                                             << "\n" << output;
  if (!c.accepted && c.server_code != -1) {
    EXPECT_EQ(verify_code(*result), c.server_code) << result->error().message();
  }
  if (!c.accepted && !c.text.empty()) {
    EXPECT_NE(result->error().message().find(c.text), std::string::npos) << result->error().message();
  }
}

// Our client against `openssl s_server`, which answers a request with a page about the session.
std::expected<SecuredStream, Error> run_against_s_server(runtime::Runtime& rt, const SessionConfig& client,
                                                         const std::string& arguments, std::string* page) {
  OpensslServer tool(arguments);
  auto r = rt.handle().block_on([](std::uint16_t port, SessionConfig key,
                                   std::string* page) -> runtime::Task<std::expected<SecuredStream, Error>> {
    auto stream = co_await connect_to(port);
    auto secured = co_await new_with_stream(std::move(stream), std::move(key), false, ServiceRegistry());
    if (!secured) co_return secured;
    // TLS 1.3 servers judge the client's certificate after the client is done: reading hears it.
    std::string_view request = "GET / HTTP/1.0\r\n\r\n";
    (void)co_await write_all(*secured->stream, std::span<const std::uint8_t>(
                                                   reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    std::vector<std::uint8_t> buf(4096);
    for (int i = 0; i < 1000; ++i) {
      auto n = co_await secured->stream->read(buf);
      if (!n) co_return std::unexpected(Error::io(IoError{n.error(), {}}));
      if (*n == 0) break;
      page->append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    secured->stream.reset();
    co_return secured;
  }(tool.port(), client, page));
  tool.finish();
  return r;
}

TEST(TlsAgainstOpenssl, ServerRefusesOldVersionsAndMissingOrBadClientCertificates) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir dir;
  auto ca = make_ca();
  auto server_leaf = make_leaf(ca, kApp);
  auto now = auth::utc_now();
  auto client_leaf = make_leaf(ca, "client.example");
  auto good = write_pem_files(dir, "good", client_leaf.pem, client_leaf.key_der, ca.pem);
  auto expired_leaf = make_leaf(ca, "client.example", now - 48h, now - 24h);
  auto expired = write_pem_files(dir, "expired", expired_leaf.pem, expired_leaf.key_der, ca.pem);
  auto later_leaf = make_leaf(ca, "client.example", now + 1h, now + 48h);
  auto later = write_pem_files(dir, "later", later_leaf.pem, later_leaf.key_der, ca.pem);
  auto stranger_ca = make_ca("stranger");
  auto stranger_leaf = make_leaf(stranger_ca, "client.example");
  auto stranger = write_pem_files(dir, "stranger", stranger_leaf.pem, stranger_leaf.key_der, stranger_ca.pem);
  auto common = std::string(" -servername ") + kApp + " -CAfile " + good.ca;
  const std::vector<ToolCase> cases = {
      {"TLS 1.3 with a trusted certificate", "-tls1_3 -cert " + good.cert + " -key " + good.key + common, true},
      {"TLS 1.2", "-tls1_2 -cert " + good.cert + " -key " + good.key + common, false, -1, "unsupported protocol"},
      {"no client certificate", "-tls1_3" + common, false, -1, "peer did not return a certificate"},
      {"an expired certificate", "-tls1_3 -cert " + expired.cert + " -key " + expired.key + common, false,
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"a certificate valid later", "-tls1_3 -cert " + later.cert + " -key " + later.key + common, false,
       X509_V_ERR_CERT_NOT_YET_VALID},
      {"a stranger's certificate", "-tls1_3 -cert " + stranger.cert + " -key " + stranger.key + common, false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    Events events;
    run_against_s_client(rt, session_of(ca, server_leaf, kApp), c);
    EXPECT_EQ(events.count(kClockEvent), c.server_code == X509_V_ERR_CERT_NOT_YET_VALID ? 1u : 0u) << c.name;
  }
}

TEST(TlsAgainstOpenssl, ClientRefusesOldVersionsWrongNamesAndBadServerCertificates) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir dir;
  auto ca = make_ca();
  auto client_leaf = make_leaf(ca, "client.example");
  auto client = session_of(ca, client_leaf, kApp);
  auto now = auth::utc_now();
  auto serve = [&](const std::string& tag, const Leaf& leaf) {
    auto f = write_pem_files(dir, tag, leaf.pem, leaf.key_der, ca.pem);
    return " -cert " + f.cert + " -key " + f.key + " -CAfile " + f.ca + " -Verify 1";
  };
  struct Case {
    const char* name;
    std::string arguments;
    int client_code;  // X509_V_OK: accepted; -1: refused without a verification code
  };
  const std::vector<Case> cases = {
      {"TLS 1.3 with the app's name", "-tls1_3" + serve("good", make_leaf(ca, kApp)), X509_V_OK},
      {"TLS 1.2 only", "-tls1_2" + serve("old", make_leaf(ca, kApp)), -1},
      {"another name", "-tls1_3" + serve("name", make_leaf(ca, "other.example")), X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", "-tls1_3" + serve("expired", make_leaf(ca, kApp, now - 48h, now - 24h)), X509_V_ERR_CERT_HAS_EXPIRED},
      {"valid later", "-tls1_3" + serve("later", make_leaf(ca, kApp, now + 1h, now + 48h)), X509_V_ERR_CERT_NOT_YET_VALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    std::string output;
    auto r = run_against_s_server(rt, client, c.arguments, &output);
    if (c.client_code == X509_V_OK) {
      EXPECT_TRUE(r.has_value()) << r.error().message() << "\n" << output;
      EXPECT_NE(output.find("TLSv1.3"), std::string::npos) << output;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << output;
    if (c.client_code != -1) {
      EXPECT_EQ(verify_code(r), c.client_code) << r.error().message();
    }
    EXPECT_EQ(events.count(kClockEvent), c.client_code == X509_V_ERR_CERT_NOT_YET_VALID ? 1u : 0u);
  }
}

TEST(TlsAgainstOpenssl, SharedKeyPeersAcceptEachOther) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir dir;
  auto shared = *auth::issuing::generate_key();
  auto ours = shared_key_session(shared, kApp);
  auto theirs = shared_key_session(shared, kApp);
  auto f = write_pem_files(dir, "theirs", theirs.user_certificate_pem, theirs.key_der, theirs.trust_certificates_pem[0]);
  run_against_s_client(rt, ours,
                       {"their certificate to our server", "-tls1_3 -cert " + f.cert + " -key " + f.key +
                                                               " -servername " + kApp, true});
  std::string output;
  auto r = run_against_s_server(rt, ours, "-tls1_3 -cert " + f.cert + " -key " + f.key + " -Verify 1", &output);
  EXPECT_TRUE(r.has_value()) << r.error().message() << "\n" << output;
  auto stranger = shared_key_session(*auth::issuing::generate_key(), kApp);
  auto s = write_pem_files(dir, "stranger", stranger.user_certificate_pem, stranger.key_der,
                           stranger.trust_certificates_pem[0]);
  run_against_s_client(rt, ours,
                       {"another shared key", "-tls1_3 -cert " + s.cert + " -key " + s.key + " -servername " + kApp,
                        false, X509_V_ERR_CERT_SIGNATURE_FAILURE});
}

}  // namespace
}  // namespace zelto::transports::tls
