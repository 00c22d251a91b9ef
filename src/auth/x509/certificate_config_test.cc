/*
 * Builds user certificates with the issuing helpers and feeds them to CertificateConfig, checking
 * what a good one yields and at which step a bad one is refused. Most bad ones start as a real
 * certificate whose DER bytes are edited in place, so they still parse as X.509 and are refused
 * for their times. The last test fixes the wording of the error messages and debug forms.
 */
#include "auth/x509/certificate_config.h"

#include <gtest/gtest.h>

#include "auth/x509/issuing.h"
#include "auth/x509/x509_test_util.h"

namespace zelto::auth::certificate_config {
namespace {

using namespace std::chrono;
using test_support::run_checked;

constexpr UtcTime at(int y, unsigned m, unsigned d) { return sys_days{year{y} / m / d}; }

// An empty string stands for a failure to read the key or write the certificate. certificate_pem
// at least writes its BEGIN and END lines, so a success is never empty.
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
  // The text survives a decode and a new encode unchanged because the same certificate_pem, with
  // the same line length, wrote it in the first place.
  EXPECT_EQ(issuing::certificate_pem(config->user_certificate().contents), pem);

  auto made = CertificateConfig::create({1, 2}, {3, 4}, pem, "not pem", {"neither", "of these"});
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, *config);
}

TEST(CertificateConfig, RefusesTheUserCertificateAtTheFirstFailingStep) {
  // A certificate whose times are not valid time texts (a month 13 and a day 32), made by
  // editing a real one byte for byte: both times have the same length as the originals.
  auto good = self_signed_pem(at(2001, 2, 3), at(2002, 3, 4));
  // value() throws when `good` holds no PEM block, so the test also ends here if the certificate
  // could not be made.
  auto der = issuing::create_certificate_from_parts(good).value();
  // Takes the bytes by value, so `der` stays intact for the next edit. Overwriting in place with a
  // text of equal length keeps the enclosing DER lengths right.
  auto edited = [](std::vector<std::uint8_t> bytes, const std::string& from, const std::string& to) {
    auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(it, bytes.end()) << from;
    if (it != bytes.end()) std::copy(to.begin(), to.end(), it);
    return bytes;
  };
  // UTCTime text is YYMMDDHHMMSSZ: 020304 is 2002-03-04, and 021304 names month 13.
  auto bad_end = edited(der, "020304000000Z", "021304000000Z");
  // Starts from bad_end, so both times are broken. The error expected for it names not_after,
  // which pins the order in which the two are checked.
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
    // Only the prefix is compared, so whatever follows it may vary.
    EXPECT_EQ(r.error().message().substr(0, c.message_start.size()), c.message_start) << r.error().message();
  }
}

TEST(CertificateConfigError, MessagesAndDebugForms) {
  EXPECT_EQ(CertificateConfigError::pem("bad").message(), "PEM error: bad");
  EXPECT_EQ(CertificateConfigError::signing(IssuingError::app_id_mismatch()).message(),
            "The issuer's Application ID does not match the requested Application ID");
  EXPECT_EQ(CertificateConfigError::signing(IssuingError::generator("library text")).message(), "library text");
  // The field name is quoted in the debug form, the timestamp is not.
  EXPECT_EQ(CertificateConfigError::invalid_validity_timestamp("not_before", "T").debug(),
            "InvalidValidityTimestamp(\"not_before\", T)");
}

}  // namespace
}  // namespace zelto::auth::certificate_config
