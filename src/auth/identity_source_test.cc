#include "auth/identity_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/client/client_test_env.h"
#include "auth/records/identity_cache.h"
#include "auth/testing/fake_identity_source.h"
#include "cbor/codec.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"

namespace zelto::auth::identity_source {
namespace {

using test_support::hex;
using test_support::run_checked;
using test_support::unhex;

// A P-256 key made by the openssl tool and a self-signed certificate for it, both from outside.
struct OpensslIdentity {
  std::vector<std::uint8_t> scalar;
  std::vector<std::uint8_t> cert_der;
  std::string cert_pubkey_hex;  // the certificate's SubjectPublicKeyInfo, as openssl reads it
};

OpensslIdentity openssl_identity(const test_support::TempDir& dir, const std::string& tag) {
  const std::string key = (dir.path() / (tag + ".pem")).string();
  const std::string cert = (dir.path() / (tag + ".der")).string();
  run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key + " 2>/dev/null");
  run_checked("openssl req -x509 -new -key " + key + " -subj /CN=" + tag + " -days 1 -outform DER -out " + cert +
              " 2>/dev/null");
  OpensslIdentity id;
  // The SEC1 form starts 30 77 02 01 01 04 20 and then holds the 32-byte scalar.
  const auto sec1 = unhex(run_checked("openssl ec -in " + key + " -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'"));
  id.scalar.assign(sec1.begin() + 7, sec1.begin() + 39);
  id.cert_der = unhex(run_checked("od -An -v -tx1 " + cert + " | tr -d ' \\n'"));
  id.cert_pubkey_hex = run_checked("openssl x509 -inform DER -in " + cert +
                                   " -noout -pubkey | openssl pkey -pubin -outform DER | od -An -v -tx1 | tr -d ' \\n'");
  return id;
}

// The public key openssl derives from the resolver's PKCS#8 signing key.
std::string pkcs8_pubkey_hex(const test_support::TempDir& dir, const CertifiedKey& key) {
  const std::string path = (dir.path() / "signing.der").string();
  run_checked("printf '%s' " + hex(key.key_pkcs8) + " | xxd -r -p > " + path);
  return run_checked("openssl pkey -inform DER -in " + path + " -pubout -outform DER | od -An -v -tx1 | tr -d ' \\n'");
}

TEST(IdentityType, NamesAndValuesAreFixed) {
  struct Case {
    IdentityType type;
    std::uint8_t value;
    std::string_view name;
    bool server;
  };
  const Case cases[] = {
      {IdentityType::OnlineWithAuthentication, 0, "OnlineWithAuthentication", true},
      {IdentityType::OnlinePlayground, 1, "OnlinePlayground", true},
      {IdentityType::OfflinePlayground, 2, "OfflinePlayground", false},
      {IdentityType::SharedKey, 3, "SharedKey", false},
      {IdentityType::Manual, 4, "Manual", false},
      {IdentityType::ManualV1, 5, "ManualV1", false},
      {IdentityType::ServerOnly, 6, "ServerOnly", false},
      {IdentityType::UnitTest, 7, "UnitTest", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.type), c.value);
    EXPECT_EQ(client::name(c.type), c.name);
    EXPECT_EQ(client::identity_type_from_name(c.name), c.type);
    EXPECT_EQ(client::has_auth_server(c.type), c.server) << c.name;
  }
  for (std::string_view unknown : {"", "manual", "ManualV2", "Unknown"}) {
    EXPECT_FALSE(client::identity_type_from_name(unknown).has_value()) << unknown;
  }
}

TEST(CertificateResolver, BindsTheChainOnlyToTheKeyItWasIssuedFor) {
  test_support::TempDir dir;
  const auto mine = openssl_identity(dir, "mine");
  const auto other = openssl_identity(dir, "other");
  const std::vector<std::uint8_t> intermediate = other.cert_der;

  auto scalar = mine.scalar;
  auto resolver = CertificateResolver::create({mine.cert_der, intermediate}, scalar);
  ASSERT_TRUE(resolver.has_value());
  EXPECT_EQ(scalar, std::vector<std::uint8_t>(32, 0));
  const CertifiedKey& key = *resolver->certified_key();
  EXPECT_EQ(key.chain, (std::vector<std::vector<std::uint8_t>>{mine.cert_der, intermediate}));
  // openssl reads the signing key as PKCS#8 and finds the certificate's public key in it.
  EXPECT_EQ(pkcs8_pubkey_hex(dir, key), mine.cert_pubkey_hex);

  struct Refused {
    const char* what;
    std::vector<std::vector<std::uint8_t>> chain;
    std::vector<std::uint8_t> scalar;
  };
  std::vector<std::uint8_t> garbled = mine.cert_der;
  garbled.resize(garbled.size() / 2);
  const std::vector<Refused> refused = {
      {"certificate of another key", {other.cert_der, mine.cert_der}, mine.scalar},
      {"empty chain", {}, mine.scalar},
      {"unreadable first certificate", {garbled}, mine.scalar},
      {"zero scalar", {mine.cert_der}, std::vector<std::uint8_t>(32, 0)},
      {"short scalar", {mine.cert_der}, std::vector<std::uint8_t>(mine.scalar.begin(), mine.scalar.end() - 1)},
      {"scalar above the group order", {mine.cert_der}, std::vector<std::uint8_t>(32, 0xff)},
  };
  for (const auto& r : refused) {
    auto s = r.scalar;
    EXPECT_FALSE(CertificateResolver::create(r.chain, s).has_value()) << r.what;
    EXPECT_EQ(s, std::vector<std::uint8_t>(s.size(), 0)) << r.what;
  }
}

// The client's answers through the interface. Credentials a kind issues itself are the client
// tests' subject; here: what every kind answers from construction on.
TEST(AuthClient, ReadsRightAfterConstruction) {
  client::testing::ClientEnv env;
  auto online = identity_config::OnlinePlaygroundIdentityConfig::create("a1b2c3d4-0000-4000-8000-00000000000A",
                                                                        "https://127.0.0.1:9", "p", "t");
  ASSERT_TRUE(online.has_value());
  struct Case {
    identity_config::IdentityConfig config;
    IdentityType type;
    std::string app_id;
    std::optional<std::uint64_t> site_id;
  };
  const std::vector<Case> cases = {
      {*online, IdentityType::OnlinePlayground, "a1b2c3d4-0000-4000-8000-00000000000a", std::nullopt},
      {identity_config::OfflinePlaygroundIdentityConfig{"My-App", 42}, IdentityType::OfflinePlayground, "my-app", 42},
      {identity_config::OfflinePlaygroundIdentityConfig{}, IdentityType::OfflinePlayground,
       std::string(identity_config::kDefaultOfflineAppId), std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto client = env.open(c.config, dir.path());
    ASSERT_TRUE(client);
    const IdentitySource source(client);
    SCOPED_TRACE(c.app_id);
    EXPECT_EQ(source->identity_type(), c.type);
    EXPECT_EQ(source->is_offline_playground_identity(), c.type == IdentityType::OfflinePlayground);
    EXPECT_EQ(source->app_id(), c.app_id);
    if (c.site_id) {
      EXPECT_EQ(source->current_site_id(), *c.site_id);
    }
    EXPECT_EQ(*source->site_id().borrow(), source->current_site_id());
    // The peer id, its watch and the TLV form are one key.
    const types::PeerId id = source->peer_id();
    EXPECT_EQ(*source->peer_public_key().borrow(), id.key);
    EXPECT_EQ(tlv::encode_to_vec(source->peer_public_key_tlv()), std::vector<std::uint8_t>(id.key.bytes().begin(), id.key.bytes().end()));
    EXPECT_FALSE(source->signed_peer_metadata().borrow()->has_value());
    // The online playground logs itself in: it installs a login provider of its own.
    EXPECT_EQ(source->is_login_provider_set(), c.type == IdentityType::OnlinePlayground);
    if (c.type != IdentityType::OnlinePlayground) continue;
    // No credential yet: every answer says so without failing otherwise.
    auto x509 = source->x509_public_key();
    ASSERT_FALSE(x509.has_value());
    EXPECT_EQ(x509.error().message(), "No X.509 identity");
    EXPECT_FALSE(source->user_id().has_value());
    EXPECT_FALSE(source->default_identity_data().has_value());
    EXPECT_FALSE(source->default_identity_data_encoded().has_value());
    EXPECT_FALSE(source->signed_identity_service_metadata().borrow()->has_value());
    EXPECT_TRUE(source->in_band_verifying_keys().borrow()->empty());
    // Without identity data the local peer may read and write everything.
    const Permission all = source->local_permission();
    EXPECT_TRUE(all.read.everything && all.write.everything);
    EXPECT_FALSE(all.ql_version.has_value());
    EXPECT_EQ(all.remote_query, true);
    EXPECT_TRUE(all.read.queries_by_collection.empty() && all.write.queries_by_collection.empty());
  }
}

TEST(AuthClient, ServerOnlyAnswersFromItsIdentityData) {
  client::testing::ClientEnv env;
  const auto key = keys::LocalPeerKey::random();
  Permission permission;
  permission.ql_version = types::QlKind::Zql;
  permission.read.queries_by_collection["tasks"] = {"true"};
  const std::string app(identity_data::kWildcardAppName);
  const auto issued = identity_data::IdentityData::issue_new(
      app, 77, key.public_key(), std::string("u"), identity_data::Permission{cbor::to_bytes(permission)}, {});
  auto client = env.open(identity_config::ServerOnlyIdentityConfig{issued});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->identity_type(), IdentityType::ServerOnly);
  EXPECT_EQ(client->app_id(), app);
  EXPECT_EQ(client->current_site_id(), 77u);
  ASSERT_TRUE(client->default_identity_data().has_value());
  EXPECT_EQ(*client->default_identity_data(), issued.identity_data);
  EXPECT_EQ(client->default_identity_data_encoded(), issued.serialized);
  EXPECT_EQ(client->local_permission(), permission);

  // A permission this peer cannot read grants nothing.
  const auto unreadable = identity_data::IdentityData::issue_new(app, 77, key.public_key(), std::nullopt,
                                                                 identity_data::Permission{{0xa1, 0x01, 0x02}}, {});
  auto odd = env.open(identity_config::ServerOnlyIdentityConfig{unreadable});
  ASSERT_TRUE(odd);
  const Permission none = odd->local_permission();
  EXPECT_FALSE(none.read.everything || none.write.everything);
  EXPECT_TRUE(none.read.queries_by_collection.empty() && none.write.queries_by_collection.empty());
}

TEST(AuthClient, SignsPeerInfoAndPublishesItOnce) {
  client::testing::ClientEnv env;
  auto client = env.open(identity_config::OfflinePlaygroundIdentityConfig{});
  ASSERT_TRUE(client);
  auto before = client->signed_peer_metadata();
  EXPECT_FALSE(before.has_changed());
  const std::vector<std::uint8_t> payload = {'{', '}'};
  env.run(client->set_and_sign_peer_info(payload));

  EXPECT_TRUE(before.has_changed());
  const auto signed_info = **before.borrow_and_update();
  EXPECT_FALSE(before.has_changed());
  EXPECT_EQ(signed_info.payload(), payload);
  const auto verifier = keys::RemotePeerKey::from_peer_pubkey(client->peer_id().key);
  ASSERT_TRUE(verifier.has_value());
  EXPECT_TRUE(verifier->verify(keys::SignaturePurpose::PeerInfo, signed_info.signature(), payload).has_value());
  EXPECT_FALSE(verifier->verify(keys::SignaturePurpose::Test, signed_info.signature(), payload).has_value());
  // A receiver taken afterwards has the value as current, already seen.
  auto after = client->signed_peer_metadata();
  EXPECT_FALSE(after.has_changed());
  EXPECT_EQ(**after.borrow(), signed_info);

  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  const auto sig = client->peer_key_sign(keys::SignaturePurpose::TlsKeyAttestation, bytes);
  EXPECT_TRUE(verifier->verify(keys::SignaturePurpose::TlsKeyAttestation, sig, bytes).has_value());
}

TEST(AuthClient, PeerKeyReplacementAndReset) {
  client::testing::ClientEnv env;
  test_support::TempDir dir;
  auto client = env.open(identity_config::OfflinePlaygroundIdentityConfig{"app", 5});
  ASSERT_TRUE(client);
  auto key_watch = client->peer_public_key();
  auto site_watch = client->site_id();

  // A key given in its stored form replaces the peer id; a receiver sees that once.
  const auto mine = openssl_identity(dir, "mine");
  const auto given = keys::LocalPeerKey::from_priv_key_raw_bytes(mine.scalar);
  ASSERT_TRUE(given.has_value());
  ASSERT_TRUE(env.run(client->set_peer_key(given->private_key())).has_value());
  EXPECT_EQ(client->peer_id().key, given->public_key());
  EXPECT_TRUE(key_watch.has_changed());
  EXPECT_EQ(*key_watch.borrow_and_update(), given->public_key());
  // The credentials issued again for the key keep the site id.
  EXPECT_EQ(*site_watch.borrow_and_update(), 5u);

  for (const std::vector<std::uint8_t>& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x42, 0x01},
                                               mine.scalar}) {
    auto r = env.run(client->set_peer_key(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AuthClientError::Kind::PeerKey);
    EXPECT_EQ(r.error().message().rfind("Peer key error: ", 0), 0u) << r.error().message();
  }
  EXPECT_EQ(client->peer_id().key, given->public_key());

  // The resolver is a snapshot of the key it was made with.
  auto resolver = client->get_cert_resolver({mine.cert_der});
  ASSERT_TRUE(resolver.has_value());
  auto reset = env.run(client->reset_peer_key_identity());
  ASSERT_TRUE(reset.has_value());
  EXPECT_NE(client->peer_id().key, given->public_key());
  EXPECT_TRUE(key_watch.has_changed());
  EXPECT_EQ(pkcs8_pubkey_hex(dir, *resolver->certified_key()), mine.cert_pubkey_hex);
  EXPECT_FALSE(client->get_cert_resolver({mine.cert_der}).has_value());

  // A key named by the configuration is not replaced by a reset.
  Permission all;
  all.read.everything = all.write.everything = true;
  const identity_config::UnitTestIdentityConfig unit{"app", 9, identity_data::Permission{cbor::to_bytes(all)}, *given,
                                                     std::nullopt, std::nullopt};
  auto fixed = env.open(unit);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->peer_id().key, given->public_key());
  EXPECT_EQ(fixed->current_site_id(), 9u);
  auto refused = env.run(fixed->reset_peer_key_identity());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Peer Key cannot be reset for a Manual or Unit Test identity because it is specified directly");
  EXPECT_EQ(fixed->peer_id().key, given->public_key());
}

// The client's registry answers the permission operations: a peer without certificates gets the
// compiled Nothing, bytes that are no certificate are refused, and nobody is a Grom Peer.
TEST(AuthClient, PermissionOperationsAnswerFromItsRegistry) {
  client::testing::ClientEnv env;
  auto client = env.open(identity_config::OfflinePlaygroundIdentityConfig{});
  ASSERT_TRUE(client);
  const auto stranger = keys::LocalPeerKey::random().public_key();
  auto permissions = env.run(client->get_peer_permissions(stranger));
  ASSERT_TRUE(permissions && permissions->compiled && permissions->plain);
  EXPECT_FALSE(permissions->compiled->read.everything());
  EXPECT_FALSE(env.run(client->is_grom_peer(stranger)));
  auto changes = env.run(client->subscribe_to_permission_changes());
  auto added = env.run(client->add_permission_certificate({0x30, 0x00}));
  EXPECT_FALSE(added.has_value());
  (void)changes;
}

TEST(AuthClient, NoServerNoTrustedKeys) {
  client::testing::ClientEnv env;
  auto client = env.open(identity_config::OfflinePlaygroundIdentityConfig{});
  ASSERT_TRUE(client);
  auto login = env.run(client->login(ProviderToken{"secret"}, "provider"));
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(), "Attempted login with AuthClient not configured for remote login");
  EXPECT_TRUE(env.run(client->logout()).has_value());

  // A record signed correctly by a key nobody here trusts is still refused.
  const auto authority = keys::LocalPeerKey::random();
  const auto record = keys::SignedInfo::from_unsigned_payload({'{', '}'}, authority,
                                                              keys::SignaturePurpose::IdentityServiceInfo);
  for (const auto& bytes : {record.to_encoded_vec(), std::vector<std::uint8_t>{0xff}}) {
    auto r = client->verify_identity_service_metadata(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid X.509 certificate");
  }
}

// Callers hold only the registered handle; a source of their own stands in for the client.
class FakeSource final : public auth::testing::FakeIdentitySource {
 public:
  FakeSource() { user = "user"; }
  mutable int shutdowns = 0;
  runtime::Task<shutdown::Residue> shutdown() const override {
    ++shutdowns;
    co_return shutdown::Residue{};
  }
};

TEST(IdentitySource, ForwardsToTheSourceItHolds) {
  time::VirtualTime vt;
  auto fake = std::make_shared<FakeSource>();
  const IdentitySource source(fake);
  EXPECT_EQ(source->app_id(), "fake");
  EXPECT_EQ(source->user_id(), "user");
  EXPECT_TRUE(source->is_offline_playground_identity());
  EXPECT_EQ(&source->zelto_metadata(), &fake->zelto_metadata());
  EXPECT_EQ(fake->shutdowns, 0);
  vt.run(source.shutdown());
  EXPECT_EQ(fake->shutdowns, 1);
}

}  // namespace
}  // namespace zelto::auth::identity_source
