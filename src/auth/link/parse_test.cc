#include "auth/link/parse.h"

#include <gtest/gtest.h>

#include "auth/link/link_test_util.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"

namespace zelto::auth::link {
namespace {

using namespace testing;
using test_support::unhex;

// A certificate with exactly these extensions, from the generic writer (the openssl tool refuses
// to repeat an extension).
ZsoqCertificate with_extensions(std::vector<CustomExtension> exts) {
  auto key = new_key();
  CertificateParams params;
  params.common_name = "t";
  params.not_before = at(2030, 1, 1);
  params.not_after = at(2030, 2, 1);
  params.custom_extensions = std::move(exts);
  auto signer = CertificateSigner::for_params(params, key);
  EXPECT_TRUE(signer.has_value());
  auto der = write_certificate(key.get(), params, *signer);
  EXPECT_TRUE(der.has_value());
  auto cert = ZsoqCertificate::parse(*der);
  EXPECT_TRUE(cert.has_value());
  return *cert;
}

TEST(ZsoqCertificate, AppIdsAreUtf8ValuesOfTheFourArcOid) {
  const CustomExtension a{"2.33.46281.1", bytes_of("A")};
  const CustomExtension b{"2.33.46281.1", bytes_of("B")};
  const CustomExtension not_utf8{"2.33.46281.1", {0xFF, 0xFE}};
  const CustomExtension longer_oid{"2.33.46281.1.0", bytes_of("Z")};
  struct Case {
    const char* label;
    std::vector<CustomExtension> exts;
    std::vector<std::pair<std::string, bool>> checks;
  };
  const Case cases[] = {
      {"none", {}, {{"A", true}, {"anything", true}, {"", true}}},
      {"A and B", {a, b}, {{"A", true}, {"B", true}, {"C", false}, {"", false}}},
      {"only not UTF-8", {not_utf8}, {{"A", true}, {"\xFF\xFE", true}}},
      {"not UTF-8, then A", {not_utf8, a}, {{"A", true}, {"B", false}}},
      {"a longer OID is no app id", {longer_oid}, {{"A", true}, {"Z", true}}},
  };
  for (const auto& c : cases) {
    auto cert = with_extensions(c.exts);
    for (const auto& [id, want] : c.checks) {
      EXPECT_EQ(cert.is_valid_for_app_id(bytes_of(id)), want) << c.label << ": " << id;
    }
  }
}

TEST(ZsoqCertificate, OnlyANonEmptyRunOfZerosInTheFirstMarkerCounts) {
  auto marker = [](std::vector<std::uint8_t> v) { return CustomExtension{"2.33.46281.0", std::move(v)}; };
  struct Case {
    const char* label;
    std::vector<CustomExtension> exts;
    bool want;
  };
  const Case cases[] = {
      {"00", {marker({0x00})}, true},
      {"00 00", {marker({0x00, 0x00})}, true},
      {"01 00", {marker({0x01, 0x00})}, false},
      {"01", {marker({0x01})}, false},
      {"empty", {marker({})}, false},
      {"absent", {}, false},
      {"01 first, then 00", {marker({0x01}), marker({0x00})}, false},
      {"under a longer OID", {CustomExtension{"2.33.46281.0.1", {0x00}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(with_extensions(c.exts).has_link_marker(), c.want) << c.label;
}

TEST(ZsoqCertificate, HashesAreEightByteLittleEndianValuesKeyedByTheFourthArc) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  auto cert = with_extensions({
      {"2.33.46282.768", unhex("0102030405060708")},
      {"2.33.46282.769", unhex("01020304050607")},  // 7 bytes: logged and left out
      {"2.33.46282", unhex("0102030405060708")},    // three arcs: left out silently
      {"2.33.46282.5.9", unhex("ffffffffffffffff")},
      {"2.33.46283.1", unhex("0102030405060708")},
      {"2.33.46281.2", std::vector<std::uint8_t>(32, 7)},
      {"2.33.46281.2", std::vector<std::uint8_t>(3, 9)},
  });
  EXPECT_EQ(cert.hashes(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                               {768, 0x0807060504030201ull}, {5, 0xffffffffffffffffull}}));
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Invalid hash value in certificate");
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "oid");
  EXPECT_EQ(events[0].fields[1].name, "cert");
  EXPECT_EQ(cert.hash_salt(), std::vector<std::uint8_t>(32, 7));
  EXPECT_EQ(with_extensions({}).hash_salt(), std::nullopt);
}

TEST(ZsoqCertificate, ParseAndPublicKey) {
  ClockAt clock(at(2030, 1, 1));
  auto issuer = new_issuer("app");
  auto peer_key = new_key();
  auto der = issuer.sign_zsoq_certificate(bytes_of("app"), {}, {}, point_of(peer_key));
  ASSERT_TRUE(der.has_value());
  auto padded = *der;
  padded.push_back(0);
  auto cert = ZsoqCertificate::parse(padded);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->public_key(), peer_pubkey_of_point(point_of(peer_key)));
  EXPECT_TRUE(cert->has_link_marker());
  EXPECT_EQ(cert->hash_salt()->size(), 32u);
  ASSERT_EQ(cert->hashes().size(), 1u);
  EXPECT_EQ(cert->hashes()[0].first, 768u);
  EXPECT_FALSE(ZsoqCertificate::parse(std::span<const std::uint8_t>(der->data(), der->size() - 1)).has_value());
  EXPECT_FALSE(ZsoqCertificate::parse({}).has_value());
  // A certificate with another kind of key reads, but names no peer key.
  test_support::TempDir dir;
  auto out = dir.file("rsa.der").string();
  test_support::run_checked("openssl req -x509 -nodes -newkey rsa:1024 -keyout " + dir.file("k").string() +
                            " -subj /CN=r -addext 2.33.46281.0=DER:00 -outform DER -out " + out + " 2>/dev/null");
  auto rsa = ZsoqCertificate::parse(read_file(out));
  ASSERT_TRUE(rsa.has_value());
  EXPECT_TRUE(rsa->has_link_marker());
  EXPECT_EQ(rsa->public_key(), std::nullopt);
}

}  // namespace
}  // namespace zelto::auth::link
