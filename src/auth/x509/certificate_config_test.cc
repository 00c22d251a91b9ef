#include "auth/x509/certificate_config.h"

#include <gtest/gtest.h>

#include "auth/x509/issuing.h"
#include "auth/x509/x509.h"
#include "auth/x509/x509_test_util.h"

namespace zelto::auth::certificate_config {
namespace {

using namespace std::chrono;
using test_support::run_checked;

constexpr UtcTime at(int y, unsigned m, unsigned d) { return sys_days{year{y} / m / d}; }

std::string self_signed_pem(UtcTime not_before, UtcTime not_after) {
  auto key = KeyPair::from_pem(testing::openssl_p256_pem());
  if (!key) return {};
  auto der = issuing::create_self_signed_cert(*key, "hash", "app", not_before, not_after);
  return der ? issuing::certificate_pem(*der) : std::string();
}

TEST(CertificateConfig, KeepsTheRawFieldsAndReadsOnlyTheUserCertificate) {
  auto pem = self_signed_pem(at(2001, 2, 3), at(2002, 3, 4));
  ASSERT_FALSE(pem.empty());
  // Neither the other certificates nor the key are read, and an expired certificate is taken.
  RawCertificateConfig raw{{1, 2}, {3, 4}, pem, "not pem", {"neither", "of these"}};
  auto config = CertificateConfig::try_from(raw);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->raw(), raw);
  EXPECT_EQ(config->not_before(), at(2001, 2, 3));
  EXPECT_EQ(config->not_after(), at(2002, 3, 4));
  EXPECT_EQ(config->user_certificate().label, "CERTIFICATE");
  EXPECT_EQ(issuing::certificate_pem(config->user_certificate().contents), pem);

  auto made = CertificateConfig::create({1, 2}, {3, 4}, pem, "not pem", {"neither", "of these"});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, *config);
}

TEST(CertificateConfig, RefusesTheUserCertificateAtTheFirstFailingStep) {
  // A certificate whose times are not valid time texts (a month 13 and a day 32), made by
  // editing a real one byte for byte: both times have the same length as the originals.
  auto good = self_signed_pem(at(2001, 2, 3), at(2002, 3, 4));
  auto der = issuing::create_certificate_from_parts(good).value();
  auto edited = [](std::vector<std::uint8_t> bytes, const std::string& from, const std::string& to) {
    auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(it, bytes.end()) << from;
    if (it != bytes.end()) std::copy(to.begin(), to.end(), it);
    return bytes;
  };
  auto bad_end = edited(der, "020304000000Z", "021304000000Z");
  auto bad_both = edited(bad_end, "010203000000Z", "010232000000Z");
  auto bad_start = edited(der, "010203000000Z", "010232000000Z");

  struct Case {
    const char* label;
    std::string pem;
    CertificateConfigError::Kind kind;
    std::string message_start;
  };
  const Case cases[] = {
      {"not PEM", "just text", CertificateConfigError::Kind::PemParsing, "PEM parsing error: "},
      {"PEM of no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       CertificateConfigError::Kind::X509Parsing, "X.509 parsing error: "},
      {"end not a time", issuing::certificate_pem(bad_end), CertificateConfigError::Kind::InvalidValidityTimestamp,
       "Invalid validity timestamp on field 'not_after', timestamp: '021304000000Z'"},
      {"end and start not times", issuing::certificate_pem(bad_both),
       CertificateConfigError::Kind::InvalidValidityTimestamp,
       "Invalid validity timestamp on field 'not_after', timestamp: '021304000000Z'"},
      {"start not a time", issuing::certificate_pem(bad_start), CertificateConfigError::Kind::InvalidValidityTimestamp,
       "Invalid validity timestamp on field 'not_before', timestamp: '010232000000Z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = CertificateConfig::try_from(RawCertificateConfig{{}, {}, c.pem, std::nullopt, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message().substr(0, c.message_start.size()), c.message_start) << r.error().message();
  }
}

TEST(CertificateConfigError, MessagesAndDebugForms) {
  EXPECT_EQ(CertificateConfigError::pem("bad").message(), "PEM error: bad");
  EXPECT_EQ(CertificateConfigError::signing(IssuingError::app_id_mismatch()).message(),
            "The issuer's Application ID does not match the requested Application ID");
  EXPECT_EQ(CertificateConfigError::signing(IssuingError::generator("library text")).message(), "library text");
  EXPECT_EQ(CertificateConfigError::invalid_validity_timestamp("not_before", "T").debug(),
            "InvalidValidityTimestamp(\"not_before\", T)");
}

}  // namespace
}  // namespace zelto::auth::certificate_config

namespace zelto::auth::certificate_config {
namespace {

using namespace std::chrono;

const identity_data::Permission kPermission{{0xA0}};  // an empty map

base::PeerPubkey some_peer_key() {
  auto key = KeyPair::from_pem(testing::openssl_p256_pem());
  return peer_pubkey_of_point(*EncodedP256::from_point(*key->p256_public_point()));
}

std::vector<std::uint8_t> pkcs8(const std::string& algorithm_args) {
  return test_support::unhex(test_support::run_checked("openssl genpkey " + algorithm_args +
                                                       " 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -outform DER | "
                                                       "od -An -v -tx1 | tr -d ' \\n'"));
}

TEST(MakeCertificateConfig, IssuesIdentityDataAndASelfSignedCertificateThatTrustsItself) {
  test_support::TempDir dir;
  auto peer = some_peer_key();
  auto key = pkcs8("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  struct Case {
    std::optional<std::string> app;
    std::string want_name;
  };
  for (const auto& c : {Case{"my.app", "my.app"}, Case{std::nullopt, "zelto.app"}}) {
    SCOPED_TRACE(c.want_name);
    auto made = CertificateConfig::make_certificate_config(7, peer, c.app, key, {"first", "second"}, kPermission,
                                                           std::vector<std::uint8_t>{1, 2}, std::nullopt,
                                                           sys_days{year{2020} / 1 / 1}, std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    const auto& [config, identity] = *made;
    EXPECT_EQ(identity->app_name, c.want_name);
    EXPECT_EQ(identity->site_id, 7u);
    EXPECT_EQ(identity->pk, peer);
    EXPECT_EQ(identity->user_id, std::nullopt);
    EXPECT_EQ(config.identity_data(), identity);
    EXPECT_EQ(config.key_der(), key);
    EXPECT_EQ(config.subauthority_certificate_pem(), std::nullopt);
    // Earlier anchors stay; the new certificate is the last one.
    EXPECT_EQ(config.trust_certificates_pem(),
              (std::vector<std::string>{"first", "second", config.user_certificate_pem()}));
    EXPECT_EQ(config.not_before(), sys_days{year{2020} / 1 / 1});
    EXPECT_EQ(config.not_after(), sys_days{year{4096} / 1 / 1});

    auto path = testing::write_file(dir, "c.der", config.user_certificate().contents);
    auto d = testing::describe(path);
    EXPECT_EQ(testing::line_value(d, "subject"), "CN=" + c.want_name);
    auto parsed = x509::parse(config.user_certificate().contents);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->identity_data_hash,
              issuing::base64_standard(identity_data::IdentityData::hash_canonical_serialized_bytes(
                  config.identity_data_encoded())));
    // The certificate's key is the configuration's key.
    auto key_path = testing::write_file(dir, "k.der", key);
    EXPECT_EQ(test_support::run_checked("openssl x509 -inform DER -in " + path + " -noout -pubkey"),
              test_support::run_checked("openssl pkey -inform DER -in " + key_path + " -pubout"));
  }
}

TEST(MakeCertificateConfig, HostValuesThatCannotBeUsedAreErrorsNotStops) {
  auto peer = some_peer_key();
  auto p256 = pkcs8("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  auto kind = [](const auto& r) { return r ? std::optional<CertificateConfigError::Kind>() : r.error().kind(); };
  EXPECT_EQ(kind(CertificateConfig::make_certificate_config(1, peer, "app", std::vector<std::uint8_t>{0x30, 0x00}, {},
                                                            kPermission, std::nullopt, std::nullopt, std::nullopt,
                                                            std::nullopt)),
            CertificateConfigError::Kind::SigningError);
  EXPECT_EQ(kind(CertificateConfig::make_certificate_config(1, peer, "caf\xC3\xA9", p256, {}, kPermission, std::nullopt,
                                                            std::nullopt, std::nullopt, std::nullopt)),
            CertificateConfigError::Kind::SigningError);
  // A subauthority for the wildcard app is refused by the identity data.
  EXPECT_EQ(kind(CertificateConfig::make_certificate_config(1, peer, std::string(identity_data::kWildcardAppName), p256,
                                                            {}, kPermission, std::nullopt, kPermission, std::nullopt,
                                                            std::nullopt)),
            CertificateConfigError::Kind::SigningError);
  auto sub = CertificateConfig::make_certificate_config(1, peer, "app", p256, {}, kPermission, std::nullopt, kPermission,
                                                        std::nullopt, std::nullopt);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->second->subauthority, kPermission);
}

TEST(MakeDevCertificateConfig, UsesTheDevelopmentKeySetting) {
  auto peer = some_peer_key();
  auto dev = CertificateConfig::make_dev_certificate_config(3, peer, "dev.app", kPermission, std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt);
  ASSERT_TRUE(dev.has_value()) << dev.error().message();
  EXPECT_EQ(dev->first.key_der(), CertificateDefaults::builtin().dev_certificate_key_der);
  EXPECT_EQ(dev->first.key_der().size(), 138u);
  EXPECT_EQ(dev->first.trust_certificates_pem().size(), 1u);

  auto other = CertificateDefaults::builtin();
  other.dev_certificate_key_der = pkcs8("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  auto mine = CertificateConfig::make_dev_certificate_config(3, peer, "dev.app", kPermission, std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt, other);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->first.key_der(), other.dev_certificate_key_der);

  for (const auto& bad : {pkcs8("-algorithm EC -pkeyopt ec_paramgen_curve:P-384"), std::vector<std::uint8_t>{1, 2, 3}}) {
    other.dev_certificate_key_der = bad;
    auto r = CertificateConfig::make_dev_certificate_config(3, peer, "dev.app", kPermission, std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt, other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CertificateConfigError::Kind::SigningError);
  }
}

}  // namespace
}  // namespace zelto::auth::certificate_config
