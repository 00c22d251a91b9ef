/*
 * Drives one SessionConfig from the outside at three depths: its hooks called directly, the same
 * hooks through the TLS configurations it hands out, and whole handshakes over an in-memory wire.
 * A shared fixture supplies two identities of one app, one of another app, and a channel that
 * stands in for the identity source's own. Each publish on that channel is followed by a run of
 * the test executor, so the watcher has swapped the inner before the next assertion. The remaining
 * tests cover the two pure steps below this: building an inner from a configuration, and turning
 * signature schemes into text that GnuTLS parses.
 */
#include "link2/crypto/session_config.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "auth/client/client_test_env.h"
#include "auth/link/parse.h"
#include "link2/testing/wire.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::link2::crypto {
namespace {

using auth::client::testing::ClientEnv;
using auth::link::SignatureScheme;
using test_support::run_checked;
using test_support::shell_quote;
namespace ic = auth::identity_config;

// Offline-playground identities: real link certificate configurations, issued by the development
// link issuer for each client's own peer key, so that identities of one app trust each other.
struct Identities {
  // Declaration order matters: the clients below are opened through `env` in their initialisers,
  // and members are destroyed in reverse order, so `env` and the directories outlive the clients.
  ClientEnv env;
  test_support::TempDir dirs[3];
  // `a` and `b` share the app name and differ only in the number, which makes them distinct peers
  // that accept each other; `foreign` differs in the app name and must be refused by both.
  std::shared_ptr<auth::client::AuthClient> a = env.open(ic::OfflinePlaygroundIdentityConfig{"app", 5}, dirs[0].path());
  std::shared_ptr<auth::client::AuthClient> b = env.open(ic::OfflinePlaygroundIdentityConfig{"app", 6}, dirs[1].path());
  std::shared_ptr<auth::client::AuthClient> foreign =
      env.open(ic::OfflinePlaygroundIdentityConfig{"other-app", 7}, dirs[2].path());
  // The link configuration channel the tests publish on, in place of the identity's own.
  std::pair<runtime::watch::Sender<std::optional<ZsoqIdentity>>, ZsoqConfigReceiver> channel =
      runtime::watch::channel<std::optional<ZsoqIdentity>>(std::nullopt);

  // The body runs before any member is destroyed, so `env` can still drive the shutdowns. The null
  // check is needed because a failed ASSERT at the top of a test returns early and still comes
  // through here.
  ~Identities() {
    for (auto* c : {&a, &b, &foreign}) {
      if (*c) env.run((*c)->shutdown());
    }
  }
  // The first `*` goes through the borrow, the second through the optional, so the client must
  // already hold a link identity. The result is returned by value and does not depend on the
  // borrow.
  static ZsoqIdentity zsoq_of(const auth::client::AuthClient& client) { return **client.zsoq_certificate_chain().borrow(); }
  static std::vector<quic::Bytes> chain_of(const auth::client::AuthClient& client) {
    return zsoq_of(client).config.user_certificate_chain;
  }
  // Subscribes a new receiver per call; `channel.second` stays unused and counts as a receiver of
  // its own, which the receiver counts further down rely on.
  std::shared_ptr<SessionConfig> start_for_a() { return SessionConfig::start(env.executor, a, channel.first.subscribe()); }
  // Sending only stores the value. The watcher is a task on the test executor, so without the run
  // to idle the assertions after a publish would still see the previous inner.
  void publish(std::optional<ZsoqIdentity> value) {
    channel.first.send_replace(std::move(value));
    env.vt.run_until_idle();
  }
};

// Absent means accepted, so one EXPECT_EQ can compare both the outcome and the kind of refusal
// without touching `error()` on a success.
std::optional<TlsError::Kind> verdict(const std::expected<void, TlsError>& r) {
  return r ? std::nullopt : std::optional<TlsError::Kind>(r.error().kind);
}

// Counts since the capture began, so the expected numbers in a test only grow.
std::size_t missing_identity_warnings(const logging::LogCapture& log) {
  return log.count(kMissingIdentityWarning);
}

// The count steps 1, 2, 3: first use with nothing published, first use after an unusable chain,
// first use after a good identity was withdrawn. The repeated calls in between must add nothing.
TEST(SessionConfig, WithoutAnIdentityEveryHookRefusesAndTheWarningComesOncePerChange) {
  Identities ids;
  ASSERT_TRUE(ids.a && ids.b && ids.foreign);
  // Captures before the config is started, so a warning logged by the start itself would show up
  // in the count as well.
  logging::LogCapture log;
  auto config = ids.start_for_a();
  // The guard is a temporary and frees the mutex at the end of the statement. Kept in a variable,
  // it would block the hooks below, since `std::mutex` cannot be locked twice by one thread.
  EXPECT_FALSE(config->lock());
  EXPECT_EQ(missing_identity_warnings(log), 1u);
  EXPECT_FALSE(config->resolve_certificate());
  EXPECT_FALSE(config->has_certificates());
  // Asked once per side because each side uses a different verifier, and both are absent together
  // with the inner.
  EXPECT_EQ(verdict(config->verify_peer_certificate(quic::Side::Server, Identities::chain_of(*ids.b), auth::utc_now())),
            TlsError::Kind::NoLocalVerifier);
  EXPECT_EQ(verdict(config->verify_peer_certificate(quic::Side::Client, Identities::chain_of(*ids.b), auth::utc_now())),
            TlsError::Kind::NoLocalVerifier);
  // Empty message, certificate and signature are enough here: the answer must be the missing
  // verifier, not a complaint about the input.
  EXPECT_EQ(verdict(config->verify_tls13_signature(quic::Side::Client, {}, {}, SignatureScheme::Ed25519, {})),
            TlsError::Kind::NoLocalVerifier);
  EXPECT_EQ(verdict(config->verify_tls12_signature(quic::Side::Server, {}, {}, SignatureScheme::Ed25519, {})),
            TlsError::Kind::NoLocalVerifier);
  EXPECT_TRUE(config->supported_signature_schemes(quic::Side::Client).empty());
  EXPECT_EQ((TlsError{TlsError::Kind::NoLocalVerifier, {}, {}}.message()), "No local verifier set");
  EXPECT_FALSE(config->hash_salt());
  // Many handshakes, one warning: the next one comes with the next change that leaves no identity.
  EXPECT_EQ(missing_identity_warnings(log), 1u);

  // B's chain cannot be paired with A's key: silently no identity at the change, one warning at
  // the next use.
  ids.publish(Identities::zsoq_of(*ids.b));
  EXPECT_EQ(missing_identity_warnings(log), 1u);
  EXPECT_FALSE(config->resolve_certificate());
  EXPECT_FALSE(config->resolve_certificate());
  EXPECT_EQ(missing_identity_warnings(log), 2u);

  // A usable identity silences it; losing it again warns once more.
  ids.publish(Identities::zsoq_of(*ids.a));
  EXPECT_TRUE(config->resolve_certificate());
  ids.publish(std::nullopt);
  EXPECT_FALSE(config->has_certificates());
  EXPECT_FALSE(config->has_certificates());
  EXPECT_EQ(missing_identity_warnings(log), 3u);
}

TEST(SessionConfig, APublishedIdentityAppliesToTheNextHandshakeWithoutRebuildingTheTlsConfigs) {
  Identities ids;
  ASSERT_TRUE(ids.a && ids.b && ids.foreign);
  auto config = ids.start_for_a();
  // Both configurations are taken while no identity exists and are never taken again in this test.
  // That the same two objects change their answers after the publish shows that the hooks look up
  // the inner at each call.
  auto server = config->server_tls_config();
  auto client = config->client_tls_config();
  EXPECT_EQ(server.alpn, std::vector<std::string>{"zelto/0"});
  EXPECT_EQ(client.alpn, std::vector<std::string>{"zelto/0"});
  EXPECT_TRUE(server.require_client_certificate);
  const auto b_chain = Identities::chain_of(*ids.b);
  EXPECT_FALSE(server.certificate());
  EXPECT_FALSE(server.verify(b_chain));
  EXPECT_FALSE(client.verify(b_chain));

  ids.publish(Identities::zsoq_of(*ids.a));
  const auto a_chain = Identities::chain_of(*ids.a);
  for (auto* tls : {&server, &client}) {
    auto presented = tls->certificate();
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented->chain, a_chain);
    EXPECT_FALSE(presented->private_key_pkcs8.empty());
  }
  struct Case {
    const char* label;
    std::vector<quic::Bytes> chain;
    bool accepted;
  };
  // The last chain is cut short: 30 03 announces a sequence of three content bytes, but only the
  // two bytes 02 01 follow. The empty chain is refused on both sides, so a client without a
  // certificate does not get in either.
  const Case cases[] = {
      {"a peer of the same app", b_chain, true},
      {"a peer of another app", Identities::chain_of(*ids.foreign), false},
      {"no certificate", {}, false},
      {"a chain that does not decode", {quic::Bytes{0x30, 0x03, 0x02, 0x01}}, false},
  };
  for (const auto& c : cases) {
    // The roles cross over: the server's configuration judges a client certificate and the
    // client's configuration a server certificate.
    EXPECT_EQ(server.verify(c.chain), c.accepted) << "client certificate: " << c.label;
    EXPECT_EQ(client.verify(c.chain), c.accepted) << "server certificate: " << c.label;
  }
  // The kinds behind the refusals.
  auto foreign = config->verify_peer_certificate(quic::Side::Server, Identities::chain_of(*ids.foreign), auth::utc_now());
  // The asserts guard what follows: `error()` on a success and reading an unset `certificate` are
  // both undefined behaviour. The TLS configuration's `verify` gives only a yes or no, so the
  // reasons are read from the config itself.
  ASSERT_FALSE(foreign);
  ASSERT_TRUE(foreign.error().certificate);
  EXPECT_EQ(foreign.error().certificate->kind, auth::link::TlsCertificateError::Kind::ApplicationVerificationFailure);
  auto none = config->verify_peer_certificate(quic::Side::Server, {}, auth::utc_now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().certificate->kind, auth::link::TlsCertificateError::Kind::NoCertificate);
  // Past the link certificate's ten days it is refused as expired.
  auto late = config->verify_peer_certificate(quic::Side::Client, b_chain, auth::utc_now() + std::chrono::days(11));
  // The time is a parameter of the hook, so expiry needs no waiting: the chain accepted above is
  // judged again as of eleven days ahead, one day past its validity.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().certificate->kind, auth::link::TlsCertificateError::Kind::Expired);
}

TEST(SessionConfig, ThePresentedKeyIsTheCertificatesAndSignsWhatTheVerifiersAccept) {
  Identities ids;
  ASSERT_TRUE(ids.a);
  // Sent directly and not through `publish`, since no config is running yet; the watcher has no
  // part in what this test checks.
  ids.channel.first.send_replace(Identities::zsoq_of(*ids.a));
  auto config = ids.start_for_a();  // built from the value current at start
  auto presented = config->resolve_certificate();
  ASSERT_TRUE(presented);
  test_support::TempDir dir;
  // Writes raw DER or message bytes and returns the path quoted for a shell command. The stream is
  // a temporary, so the file is flushed and closed before any command reads it.
  auto write = [&](const std::string& name, const quic::Bytes& bytes) {
    const auto path = dir.file(name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return shell_quote(path);
  };
  const auto key = write("key.der", presented->private_key_pkcs8);
  const auto cert = write("cert.der", presented->chain.front());
  // Both commands reduce their input to the public key in DER and print it as hex, one starting
  // from the private key, the other from the certificate. Equal text means the presented key
  // belongs to the presented certificate.
  EXPECT_EQ(run_checked("openssl pkey -inform DER -in " + key + " -pubout -outform DER | od -An -v -tx1"),
            run_checked("openssl x509 -inform DER -in " + cert + " -noout -pubkey | openssl pkey -pubin -outform DER | "
                        "od -An -v -tx1"));
  const quic::Bytes message{'h', 'a', 'n', 'd', 's', 'h', 'a', 'k', 'e'};
  const auto message_path = write("message", message);
  // The signature is made by the openssl tool from the exported key, so the verifiers are checked
  // against an independent signer.
  run_checked("openssl dgst -sha256 -keyform DER -sign " + key + " -out " + shell_quote(dir.file("sig").string()) + " " +
              message_path);
  std::ifstream in(dir.file("sig"), std::ios::binary);
  // The `{}` is the end-of-stream iterator.
  const quic::Bytes signature(std::istreambuf_iterator<char>(in), {});
  for (auto side : {quic::Side::Client, quic::Side::Server}) {
    // One signature, two claims: it holds under the P-256 with SHA-256 scheme it was made for and
    // is refused under the P-384 one, so the scheme named by the peer must fit the key and the
    // hash.
    EXPECT_TRUE(config->verify_tls13_signature(side, message, presented->chain.front(),
                                               SignatureScheme::EcdsaSecp256r1Sha256, signature));
    EXPECT_EQ(verdict(config->verify_tls13_signature(side, message, presented->chain.front(),
                                                     SignatureScheme::EcdsaSecp384r1Sha384, signature)),
              TlsError::Kind::Signature);
    // With an identity present both sides offer the full list; without one the list is empty.
    EXPECT_EQ(config->supported_signature_schemes(side).size(), auth::link::supported_signature_schemes().size());
  }
  // The salt the field sync hashes with: the local link certificate's 32 bytes.
  auto salt = config->hash_salt();
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 32u);
  // The expected salt is parsed from the first certificate of the presented chain, which ties the
  // answer to the link certificate and not to some other source.
  EXPECT_EQ(salt, auth::link::ZsoqCertificate::parse(presented->chain.front())->hash_salt());
}

TEST(SessionConfig, TheWatcherEndsWithItsConfigOrWithTheChannel) {
  Identities ids;
  ASSERT_TRUE(ids.a);
  // The watcher holds the identity source while it runs.
  const auto idle = ids.a.use_count();
  {
    auto config = ids.start_for_a();
    ids.env.vt.run_until_idle();
    // The extra reference is the watcher's. It is measured against `idle` because the count before
    // the start depends on what the fixture itself holds.
    EXPECT_EQ(ids.a.use_count(), idle + 1);
    EXPECT_EQ(ids.channel.first.receiver_count(), 2u);  // the channel's own receiver and the watcher's
  }
  // The watcher can only let go of the identity source and its receiver when it gets to run, so
  // the executor needs a turn after the config is gone.
  ids.env.vt.run_until_idle();
  EXPECT_EQ(ids.a.use_count(), idle);
  EXPECT_EQ(ids.channel.first.receiver_count(), 1u);

  // A TLS configuration keeps the config (and its watcher) alive; with the channel's sender gone
  // the watcher ends and the last inner stays.
  auto channel = runtime::watch::channel<std::optional<ZsoqIdentity>>(Identities::zsoq_of(*ids.a));
  // Held in an optional so that `reset()` can destroy the sender, and thereby close the channel,
  // at a chosen point.
  std::optional<runtime::watch::Sender<std::optional<ZsoqIdentity>>> sender(std::move(channel.first));
  // The pointer returned by `start` is a temporary, so from here on `tls` alone keeps the config
  // alive.
  auto tls = SessionConfig::start(ids.env.executor, ids.a, sender->subscribe())->server_tls_config();
  ids.env.vt.run_until_idle();
  EXPECT_EQ(ids.a.use_count(), idle + 1);
  sender.reset();
  ids.env.vt.run_until_idle();
  EXPECT_EQ(ids.a.use_count(), idle);
  EXPECT_TRUE(tls.certificate());
}

TEST(SessionConfig, TheDebugFormShowsTheInnerAndTheTaskButNoKey) {
  Identities ids;
  ASSERT_TRUE(ids.a);
  auto config = ids.start_for_a();
  // `rfind` from position 0 tests for a prefix. The text after "Some(" describes the task handle
  // and is left open.
  EXPECT_EQ(config->debug().rfind("SessionConfig { inner: Mutex { data: None }, _zsoq_config_task: Some(", 0), 0u)
      << config->debug();
  ids.publish(Identities::zsoq_of(*ids.a));
  const auto text = config->debug();
  EXPECT_NE(text.find("local_certificate: CertifiedKey { chain: 1 certificates, key: .. }"), std::string::npos) << text;
  EXPECT_NE(text.find("ServerVerifier { inner: StandardVerifier { roots: 1 }"), std::string::npos) << text;
  const auto key = test_support::hex(config->resolve_certificate()->private_key_pkcs8);
  EXPECT_EQ(text.find(key), std::string::npos);
  // A fixed config has no watcher, so the whole text is known and compared exactly.
  EXPECT_EQ(SessionConfig::fixed(std::nullopt)->debug(),
            "SessionConfig { inner: Mutex { data: None }, _zsoq_config_task: None }");
}

// Real handshakes over the in-memory wire, the TLS configurations built once per side.
TEST(SessionConfigHandshake, LinksFailWithoutAnIdentityAndConnectOnceOneIsPublished) {
  namespace lt = zelto::link2::testing;
  using namespace std::chrono_literals;
  Identities ids;
  ASSERT_TRUE(ids.a && ids.b);
  logging::LogCapture log;
  auto b_channel = runtime::watch::channel<std::optional<ZsoqIdentity>>(Identities::zsoq_of(*ids.b));
  // The server has its identity from the start, so the first link can only fail on the client's
  // side.
  auto server_config = SessionConfig::start(ids.env.executor, ids.b, b_channel.first.subscribe());
  auto client_config = ids.start_for_a();
  // Both configurations serve the failing link and the succeeding one; nothing is rebuilt in
  // between.
  const quic::ServerConfig server{server_config->server_tls_config(), {}};
  const quic::ClientConfig client{client_config->client_tls_config(), {}};
  {
    lt::Link link(server, client);
    ASSERT_TRUE(link.wire.run_until([&] { return link.both_lost(); }, 10s));
    EXPECT_EQ(link.client->count<quic::Event::Connected>(link.client_handle), 0u);
  }
  // A whole failed handshake adds one warning, although it may call several hooks.
  EXPECT_EQ(missing_identity_warnings(log), 1u);

  ids.publish(Identities::zsoq_of(*ids.a));
  lt::Link link(server, client);
  ASSERT_TRUE(link.wire.run_until([&] { return link.both_connected(); }, 10s));
  EXPECT_EQ(link.client_connection()->alpn(), "zelto/0");
  // Each end reports the other's chain, so the client sees `b` and the server sees `a`.
  EXPECT_EQ(link.client_connection()->peer_certificates(), Identities::chain_of(*ids.b));
  EXPECT_EQ(link.server_connection()->peer_certificates(), Identities::chain_of(*ids.a));
  EXPECT_EQ(missing_identity_warnings(log), 1u);
}

TEST(SessionConfigHandshake, OnlyPeersOfTheSameAppConnect) {
  namespace lt = zelto::link2::testing;
  using namespace std::chrono_literals;
  Identities ids;
  ASSERT_TRUE(ids.a && ids.b && ids.foreign);
  // Pairs each client's own configuration with its own key and needs no executor, as nothing is
  // watched. EXPECT is used because ASSERT cannot appear in a function that returns a value.
  auto fixed_for = [&](const std::shared_ptr<auth::client::AuthClient>& who) {
    auto inner = SessionConfigInner::from_config(Identities::zsoq_of(*who).config, *who);
    EXPECT_TRUE(inner.has_value());
    return SessionConfig::fixed(std::move(*inner));
  };
  auto a = fixed_for(ids.a);
  auto b = fixed_for(ids.b);
  auto foreign = fixed_for(ids.foreign);
  struct Case {
    const char* label;
    std::shared_ptr<SessionConfig> server;
    std::shared_ptr<SessionConfig> client;
    bool connects;
  };
  // The columns are server, then client. The two refused rows swap which end is foreign, so both
  // the client verifier and the server verifier face a peer of another app.
  const Case cases[] = {
      {"same app", b, a, true},
      {"a client of another app", b, foreign, false},
      {"a server of another app", foreign, a, false},
  };
  for (const auto& c : cases) {
    lt::Link link(quic::ServerConfig{c.server->server_tls_config(), {}}, quic::ClientConfig{c.client->client_tls_config(), {}});
    // A refused row waits for both ends to be lost instead of merely not connected, so it cannot
    // pass just because the handshake has not finished yet.
    const bool done = link.wire.run_until([&] { return c.connects ? link.both_connected() : link.both_lost(); }, 10s);
    EXPECT_TRUE(done) << c.label;
    // Counted at the server because in TLS 1.3 a client can finish its handshake before the server
    // has judged the client's certificate, and may thus report a connection that is then refused.
    // The handle is only read once something was accepted.
    EXPECT_EQ(link.server->accepted.empty() ? 0u : link.server->count<quic::Event::Connected>(*link.server_handle()),
              c.connects ? 1u : 0u)
        << c.label;
  }
}

// Building an inner: which configurations give one and why the others do not.
TEST(SessionConfigInner, FromConfigPairsTheChainWithTheLocalKeyAndReadsTheAnchors) {
  Identities ids;
  ASSERT_TRUE(ids.a && ids.b);
  const auto a = Identities::zsoq_of(*ids.a).config;
  const auto b = Identities::zsoq_of(*ids.b).config;
  // Replaces only the anchors in a copy of `a`, so the chain still fits the key and the anchors
  // alone decide the outcome.
  auto with_anchors = [&](std::vector<std::string> pems) {
    auto c = a;
    c.trust_anchors_pem = std::move(pems);
    return c;
  };
  const std::string anchor = a.trust_anchors_pem.front();
  // Sound base64 and sound DER, a sequence holding the integer 1, so it passes the PEM step and is
  // only refused when it is added as a root.
  const std::string not_a_certificate =
      "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";  // DER 30 03 02 01 01
  using Kind = InnerBuildError::Kind;
  struct Case {
    const char* label;
    auth::link::ZsoqCertificateConfig config;
    std::optional<Kind> want;
  };
  // An absent `want` means an inner is built. Text without a PEM block adds no anchor and is no
  // error, and neither is an empty list; only a block that was begun and cannot be decoded gives
  // TrustAnchorsPem.
  const Case cases[] = {
      {"its own configuration", a, std::nullopt},
      {"another peer's chain", b, Kind::NoCertifiedKey},
      {"no chain", [&] { auto c = a; c.user_certificate_chain.clear(); return c; }(), Kind::NoCertifiedKey},
      {"two anchors in one text, with text around them", with_anchors({"first\n" + anchor + "between\n" + anchor}),
       std::nullopt},
      {"no anchors at all", with_anchors({}), std::nullopt},
      {"an anchor text without PEM", with_anchors({"no pem here"}), std::nullopt},
      {"an anchor whose base64 is broken",
       with_anchors({"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"}), Kind::TrustAnchorsPem},
      {"an anchor that is no certificate, refused by the root store", with_anchors({not_a_certificate}),
       Kind::Verifier},
  };
  for (const auto& c : cases) {
    // The identity source is `a` in every row, which is why `b`'s otherwise valid chain finds no
    // key.
    auto inner = SessionConfigInner::from_config(c.config, *ids.a);
    EXPECT_EQ(inner ? std::nullopt : std::optional<Kind>(inner.error().kind), c.want)
        << c.label << ": " << (inner ? "" : inner.error().message());
  }
  // An anchor for another app is refused by the verifiers' own check.
  auto foreign = with_anchors(Identities::zsoq_of(*ids.foreign).config.trust_anchors_pem);
  auto refused = SessionConfigInner::from_config(foreign, *ids.a);
  ASSERT_FALSE(refused);
  // `verifier` is set only for the Verifier kind, so this also tells the refusal apart from a PEM
  // failure. The foreign anchor is a real certificate, which takes it further than the malformed
  // one above.
  ASSERT_TRUE(refused.error().verifier);
  EXPECT_EQ(refused.error().verifier->kind, auth::link::SessionConfigError::Kind::TrustAnchorNotValidForAppId);
}

// GnuTLS itself reads the priority elements back: the algorithms it then allows are the ones each
// scheme names, with the key type and hash the scheme signs with.
TEST(GnutlsSignaturePriority, RestrictsAHandshakeToTheSupportedSchemes) {
  const std::string elements = gnutls_signature_priority(auth::link::supported_signature_schemes());
  gnutls_priority_t priority = nullptr;
  const char* where = nullptr;
  // With this flag the text is appended to the library's default priorities, so it needs no base
  // keyword of its own. On a syntax error `where` points at the element that was not understood.
  ASSERT_EQ(gnutls_priority_init2(&priority, elements.c_str(), &where, GNUTLS_PRIORITY_INIT_DEF_APPEND),
            GNUTLS_E_SUCCESS)
      << elements << " at " << (where ? where : "");
  const unsigned int* list = nullptr;
  const int n = gnutls_priority_sign_list(priority, &list);
  ASSERT_GT(n, 0);
  std::vector<std::string> names;
  // The list belongs to `priority`, so the names are copied before it is released.
  for (int i = 0; i < n; ++i) names.emplace_back(gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(list[i])));
  gnutls_priority_deinit(priority);
  // The order is part of the check. Each ECDSA scheme shows up twice, once under the name bound to
  // its curve and once under the general name, for example ECDSA-SECP384R1-SHA384 and
  // ECDSA-SHA384.
  EXPECT_EQ(names, (std::vector<std::string>{"ECDSA-SECP384R1-SHA384", "ECDSA-SHA384", "ECDSA-SECP256R1-SHA256",
                                             "ECDSA-SHA256", "EdDSA-Ed25519", "RSA-PSS-RSAE-SHA512",
                                             "RSA-PSS-RSAE-SHA384", "RSA-PSS-RSAE-SHA256", "RSA-SHA512", "RSA-SHA384",
                                             "RSA-SHA256"}));
  struct Case {
    SignatureScheme scheme;
    const char* gnutls_name;
    gnutls_pk_algorithm_t pk;
    gnutls_digest_algorithm_t hash;
  };
  // Ed25519 is listed with SHA-512 because that hash is built into the algorithm.
  const Case cases[] = {
      {SignatureScheme::EcdsaSecp256r1Sha256, "SIGN-ECDSA-SECP256R1-SHA256", GNUTLS_PK_ECDSA, GNUTLS_DIG_SHA256},
      {SignatureScheme::EcdsaSecp384r1Sha384, "SIGN-ECDSA-SECP384R1-SHA384", GNUTLS_PK_ECDSA, GNUTLS_DIG_SHA384},
      {SignatureScheme::Ed25519, "SIGN-EDDSA-ED25519", GNUTLS_PK_EDDSA_ED25519, GNUTLS_DIG_SHA512},
      {SignatureScheme::RsaPssRsaeSha256, "SIGN-RSA-PSS-RSAE-SHA256", GNUTLS_PK_RSA, GNUTLS_DIG_SHA256},
      {SignatureScheme::RsaPkcs1Sha512, "SIGN-RSA-SHA512", GNUTLS_PK_RSA, GNUTLS_DIG_SHA512},
  };
  for (const auto& c : cases) {
    const auto one = gnutls_signature_priority(std::span<const SignatureScheme>(&c.scheme, 1));
    // The defaults are cleared first and the scheme added after; the other way round would remove
    // it again. Only the start is compared because a scheme may add a second name.
    EXPECT_EQ(one.rfind(std::string("-SIGN-ALL:+") + c.gnutls_name, 0), 0u) << one;
    // Drops the five characters of "SIGN-", so "SIGN-RSA-SHA512" is looked up as "RSA-SHA512".
    const auto id = gnutls_sign_get_id(std::string(c.gnutls_name).substr(5).c_str());
    ASSERT_NE(id, GNUTLS_SIGN_UNKNOWN) << c.gnutls_name;
    EXPECT_TRUE(gnutls_sign_supports_pk_algorithm(id, c.pk)) << c.gnutls_name;
    EXPECT_EQ(gnutls_sign_get_hash_algorithm(id), c.hash) << c.gnutls_name;
  }
}

}  // namespace
}  // namespace zelto::link2::crypto
