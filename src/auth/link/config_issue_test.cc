#include "auth/link/config_issue.h"

#include <gtest/gtest.h>

#include "auth/keys/peer_key.h"
#include "auth/identity_config.h"
#include "auth/keys/signed_info.h"
#include "auth/link/link_test_util.h"
#include "auth/link/parse.h"
#include "auth/link/verifier.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"

namespace zelto::auth::link {
namespace {

using namespace testing;
using test_support::hex;

const identity_data::Permission kPermission{{0xA0}};
const Der kPermissionCert{0x30, 0x00};

// A grant that records what it was given and hands back a fixed certificate.
struct RecordingGrant {
  std::shared_ptr<std::vector<Der>> roots = std::make_shared<std::vector<Der>>();
  PermissionGrant fn() const {
    return [roots = roots](const KeyPair&, const Der& root, const base::PeerPubkey&,
                           const identity_data::Permission& p) -> std::expected<Der, std::pair<bool, std::string>> {
      EXPECT_EQ(p, kPermission);
      roots->push_back(root);
      return kPermissionCert;
    };
  }
};

identity_data::IdentityData identity_for(const base::PeerPubkey& pk, std::optional<std::string> user,
                                         std::optional<std::vector<std::uint8_t>> si) {
  return identity_data::IdentityData::create("app.one", 5, pk, std::move(user), kPermission, {}, std::move(si));
}

TEST(MakeZsoqCertificateConfig, IssuesTheLinkItemsThatVerifyTogether) {
  ClockAt clock(at(2031, 3, 3));
  test_support::TempDir dir;
  auto peer = keys::LocalPeerKey::random();
  const auto& pk = peer.public_key();
  auto info = keys::SignedInfo(bytes_of("payload!"), std::vector<std::uint8_t>(64, 1));
  auto issuer_der = issuing::generate_key().value();
  RecordingGrant grant;

  struct Case {
    const char* label;
    std::optional<std::string> user;
    std::optional<std::vector<std::uint8_t>> si;
    std::string first, second;  // the hashed inputs the identity hash must be made of
  };
  const Case cases[] = {
      {"user and signed info", "user-7", info.to_encoded_vec(), "user-7", "payload!"},
      {"neither", std::nullopt, std::nullopt, "", ""},
      {"unreadable signed info", "u", std::vector<std::uint8_t>{0xFF}, "u", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = make_zsoq_certificate_config(identity_for(pk, c.user, c.si), issuer_der, pk, grant.fn());
    ASSERT_TRUE(config.has_value()) << config.error().message();
    ASSERT_EQ(config->user_certificate_chain.size(), 1u);
    ASSERT_EQ(config->trust_anchors_pem.size(), 1u);
    EXPECT_EQ(config->permission_certificates, std::vector<Der>{kPermissionCert});
    auto root = issuing::create_certificate_from_parts(config->trust_anchors_pem[0]).value();
    EXPECT_EQ(grant.roots->back(), root);

    const auto& leaf = config->user_certificate_chain[0];
    auto cert = ZsoqCertificate::parse(leaf).value();
    EXPECT_EQ(cert.public_key(), pk);
    EXPECT_TRUE(cert.is_valid_for_app_id(bytes_of("app.one")));
    EXPECT_FALSE(cert.is_valid_for_app_id(bytes_of("app.two")));
    auto salt = cert.hash_salt().value();
    auto want = test_support::run_python(
        "import hashlib,sys; d = hashlib.sha256(bytes.fromhex(sys.argv[1])).digest()[:8]; "
        "print(int.from_bytes(d, 'little'))",
        hex(bytes_of(c.first)) + hex(bytes_of(c.second)) + hex(salt));
    ASSERT_EQ(cert.hashes().size(), 1u);
    EXPECT_EQ(std::to_string(cert.hashes()[0].second) + "\n", want);

    auto common = CommonVerifier::create("app.one", std::vector<Der>{root}).value();
    auto [server, client] = common.build().value();
    EXPECT_TRUE(client.verify_client_cert(leaf, {}, utc_now()).has_value());
    EXPECT_TRUE(server.verify_server_cert(leaf, {}, "", {}, utc_now()).has_value());
  }
  // The issuer key may come as PEM text or as a loaded key; identity data without a peer key
  // takes the given one.
  auto key = KeyPair::from_pkcs8_der(issuer_der).value();
  auto pem = test_support::run_checked("openssl pkey -inform DER -in " + write_file(dir, "k.der", issuer_der));
  auto no_pk = identity_data::IdentityData(identity_data::IdentityDataFields{"app.one", 5, {}, kPermission, {}, {}, {}, {}});
  EXPECT_TRUE(make_zsoq_certificate_config(identity_for(pk, {}, {}), pem, pk, grant.fn()).has_value());
  EXPECT_TRUE(make_zsoq_certificate_config(no_pk, key, pk, grant.fn()).has_value());
}

TEST(MakeZsoqCertificateConfig, RefusalsCarryTheClientsTexts) {
  ClockAt clock(at(2031, 3, 3));
  auto pk = keys::LocalPeerKey::random().public_key();
  auto other = keys::LocalPeerKey::random().public_key();
  auto issuer_der = issuing::generate_key().value();
  RecordingGrant grant;
  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };

  EXPECT_EQ(message(make_zsoq_certificate_config(identity_for(other, {}, {}), issuer_der, pk, grant.fn())),
            "Peer Key cannot be reset for a Manual or Unit Test identity because it is specified directly");
  EXPECT_EQ(message(make_zsoq_certificate_config(identity_for(pk, {}, {}), std::vector<std::uint8_t>{1}, pk, grant.fn())),
            "Invalid Private Key");
  EXPECT_EQ(message(make_zsoq_certificate_config(identity_for(pk, {}, {}), std::string("no key"), pk, grant.fn())),
            "Invalid Private Key");
  auto not_a_key = base::PeerPubkey(std::vector<std::uint8_t>{1, 2, 3});
  auto bad = make_zsoq_certificate_config(identity_for(not_a_key, {}, {}), issuer_der, not_a_key, grant.fn());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ZsoqConfigError::Kind::PeerKey);
  EXPECT_EQ(message(bad).rfind("Peer key error: ", 0), 0u);

  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  PermissionGrant no_subauthority = [](const KeyPair&, const Der&, const base::PeerPubkey&,
                                       const identity_data::Permission&) -> std::expected<Der, std::pair<bool, std::string>> {
    return std::unexpected(std::pair<bool, std::string>(true, "Parent certificate did not have a common name"));
  };
  EXPECT_EQ(message(make_zsoq_certificate_config(identity_for(pk, {}, {}), issuer_der, pk, no_subauthority)),
            "Failed to obtain X.509 certificate from remote server");
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Error);
  EXPECT_EQ(events[0].message, "Failed to create permission subauthority: Parent certificate did not have a common name");
  PermissionGrant signing_fails = [](const KeyPair&, const Der&, const base::PeerPubkey&,
                                     const identity_data::Permission&) -> std::expected<Der, std::pair<bool, std::string>> {
    return std::unexpected(std::pair<bool, std::string>(false, "library text"));
  };
  EXPECT_EQ(message(make_zsoq_certificate_config(identity_for(pk, {}, {}), issuer_der, pk, signing_fails)),
            "Certificate config error: library text");
}

TEST(MakeZsoqCertificateConfig, TheBuiltInDevelopmentIssuerKeyIsAP256Key) {
  auto key = KeyPair::from_pkcs8_der(builtin_dev_link_issuer_key());
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->is_p256());
  EXPECT_TRUE(identity_config::ValidatedPrivateKey::try_from(builtin_dev_link_issuer_key()).has_value());
}

}  // namespace
}  // namespace zelto::auth::link
