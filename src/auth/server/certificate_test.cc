/*
 * Issues certificates from a server in the test process and checks them with the openssl
 * command-line tool, so that a second implementation judges the PEM and DER output. A test builds
 * an issued identity, signs a token that carries its bytes, its hash, both or neither, and runs
 * the request on virtual time. Certificates from the response go into files of a temporary
 * directory for openssl to read. Refusals are checked in the error returned and, in some tests, in
 * the log events that a capture sink collects.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "auth/server/server_test_util.h"
#include "logging/test_sink.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::auth::server {
namespace {

using test_support::run_checked;
using test_support::run_status;

class CertificateIssuance : public ::testing::Test {
 protected:
  // The members are built before this body runs, which ca_key_pem needs because it writes into
  // dir. gtest makes a fresh fixture for each test, so a test may replace the server's CA key
  // without touching the others.
  CertificateIssuance() {
    testing::to_2030(vt);
    server->set_signing_private_key(ca_key_pem());
  }

  // A CA key made by the openssl tool.
  std::string ca_key_pem() {
    const auto path = dir / "ca_key.pem";
    run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path.string() + " 2>/dev/null");
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // With with_key off, pk stays unset, the case in which the response has no zsoq_config. The
  // subauthority copies f.permission, so its line must follow the one that sets the permission.
  identity_data::IssuedIdentityData identity(bool with_key = true, bool subauthority = false) {
    identity_data::IdentityDataFields f;
    f.app_name = "app.example";
    f.site_id = 9;
    f.permission = identity_data::Permission{cbor::to_bytes(allow_everything_permission())};
    if (with_key) f.pk = peer.public_key();
    if (subauthority) f.subauthority = f.permission;
    return identity_data::IdentityData(std::move(f)).issue();
  }

  // The flags choose which claims the token carries. The hash is that of the same issued identity,
  // so a mismatch has to come from bytes passed beside the token. The 48 hours here are what the
  // expiry checks count on.
  std::string token(const identity_data::IssuedIdentityData& issued, bool with_identity, bool with_hash,
                    std::vector<dto::Audience> aud = {dto::Audience::sync()}) {
    const auto now = testing::now_timestamp();
    std::optional<std::string> identity_text;
    if (with_identity) identity_text = text::base64_encode(issued.serialized);
    auto t = jwt::sign_new_identity_token(jwt::dev_jwt_signing_key(), "1", std::string("app.example"), identity_text,
                                          with_hash ? std::optional<std::string>(issued.serialized_hash_b64) : std::nullopt,
                                          token_aud(aud), now, now + std::chrono::hours(48), std::nullopt);
    return *t;
  }

  // Audiences other than Http, challenge and unknown ones included, become Sync.
  static std::vector<jwt::Audience> token_aud(const std::vector<dto::Audience>& aud) {
    std::vector<jwt::Audience> out;
    for (const auto& a : aud) out.push_back(a.kind() == dto::Audience::Kind::Http ? jwt::Audience::Http : jwt::Audience::Sync);
    return out;
  }

  std::expected<dto::IssueCertificateResponseSuccess, AuthServerError> issue(
      std::string t, std::optional<std::vector<std::uint8_t>> bytes = std::nullopt) {
    return vt.run(server->issue_certificate_request(std::move(t), std::move(bytes)));
  }

  std::string write(std::string_view name, const std::string& text) {
    const auto path = dir / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // openssl opens it.
    std::ofstream(path) << text;
    return path.string();
  }

  test_support::TempDir dir;
  time::VirtualTime vt;
  std::shared_ptr<AuthServer> server = make_dev_key_server(std::make_shared<AllowEverybodyBackend>());
  keys::LocalPeerKey peer = keys::LocalPeerKey::random();
};

TEST_F(CertificateIssuance, CertificatesVerifyWithOpenssl) {
  const auto issued = identity();
  auto r = issue(token(issued, true, true));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->identity_data, text::base64_encode(issued.serialized));
  ASSERT_EQ(r->trust_certificates.size(), 1u);
  const std::string& ca = r->trust_certificates[0];
  // The user certificate text is a chain with the CA at its end. openssl x509 reads the first
  // certificate of a file, so the checks below look at the user's own.
  EXPECT_TRUE(r->user_certificate.ends_with(ca));
  EXPECT_FALSE(r->subauthority_certificate);
  EXPECT_TRUE(r->zsoq_config);
  EXPECT_EQ(r->expiry, std::chrono::floor<std::chrono::seconds>(testing::now_timestamp()) + std::chrono::hours(48));

  const auto ca_path = write("ca.pem", ca);
  const auto user_path = write("user.pem", r->user_certificate);
  // Without -attime openssl would check validity against the system clock, not the test's time.
  const std::string at = " -attime " + std::to_string(testing::now_seconds());
  EXPECT_EQ(run_checked("openssl verify" + at + " -CAfile " + ca_path + " " + user_path), user_path + ": OK\n");
  EXPECT_EQ(run_checked("openssl x509 -in " + ca_path + " -noout -subject"), "subject=CN = *\n");
  // The expected text is the notAfter line alone, so a basicConstraints section in the output
  // would fail the comparison too. The %e of date pads the day with a space, as openssl does, and
  // date's own newline ends the line.
  EXPECT_EQ(run_checked("openssl x509 -in " + user_path + " -noout -enddate -ext basicConstraints"),
            "notAfter=" + run_checked("date -u -d @" + std::to_string(testing::now_seconds() + 48 * 3600) +
                                      " '+%b %e %H:%M:%S %Y GMT'"));
  // The issued key is the certificate's.
  auto key = text::base64_decode(r->key);
  ASSERT_TRUE(key);
  EXPECT_LE(key->size(), 185u);
  const auto key_path = (dir / "key.der").string();
  std::ofstream(key_path, std::ios::binary).write(reinterpret_cast<const char*>(key->data()), static_cast<std::streamsize>(key->size()));
  // Both commands print a public key as PEM, so equal text means that the private key and the
  // certificate belong together.
  EXPECT_EQ(run_checked("openssl pkey -inform DER -in " + key_path + " -pubout"),
            run_checked("openssl x509 -in " + user_path + " -noout -pubkey"));
}

TEST_F(CertificateIssuance, SubauthorityCertificateIsACa) {
  auto r = issue(token(identity(true, true), true, true));
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_TRUE(r->subauthority_certificate);
  EXPECT_TRUE(r->subauthority_certificate->ends_with(r->trust_certificates[0]));
  const auto path = write("sub.pem", *r->subauthority_certificate);
  // openssl reads the first certificate here, so the match cannot come from the CA certificate
  // appended behind it.
  EXPECT_NE(run_checked("openssl x509 -in " + path + " -noout -ext basicConstraints").find("CA:TRUE"), std::string::npos);
}

TEST_F(CertificateIssuance, IdentityBytesAndTheTokensHash) {
  const auto issued = identity();
  // Bytes that hash to the token's hash are used, whatever the token carries.
  auto given = issue(token(issued, false, true), issued.serialized);
  ASSERT_TRUE(given) << given.error().debug();
  EXPECT_EQ(given->identity_data, text::base64_encode(issued.serialized));

  auto changed = issued.serialized;
  changed.back() ^= 1;
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  // One flipped bit in the last byte changes the hash. The token also carries the right identity,
  // yet the request is refused: with a hash present, wrong bytes are an error and not a reason to
  // fall back on the token's identity.
  auto mismatch = issue(token(issued, true, true), changed);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().status(), 401u);
  EXPECT_EQ(mismatch.error().message(),
            "Certificate issuing failed: Provided bearer token could not be validated: JWT identity hash does not match");
  const auto events = sink->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.level == logging::Level::Error && !e.fields.empty() &&
           logging::format_value(e.fields[0].value).find("JWT identity hash does not match") != std::string::npos &&
           !e.spans.empty() && e.spans.back() == "issue_certificate_request";
  }));

  // Without a hash in the token the given bytes are ignored and the token's identity is used.
  auto ignored = issue(token(issued, true, false), changed);
  ASSERT_TRUE(ignored) << ignored.error().debug();
  EXPECT_EQ(ignored->identity_data, text::base64_encode(issued.serialized));
}

TEST_F(CertificateIssuance, Refusals) {
  const auto issued = identity();
  struct Case {
    std::string token;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string message;
  };
  // The last two tokens carry no identity. One has a hash but no bytes come with it; the other
  // comes with good bytes but has no hash, so the bytes do not count.
  const Case cases[] = {
      {"", std::nullopt, "Failed to get claims from JWT: All decoding keys rejected the offered JWT: [InvalidToken]"},
      {token(issued, true, true, {dto::Audience::http()}), std::nullopt,
       "Failed to get claims from JWT: All decoding keys rejected the offered JWT: [InvalidAudience]"},
      {token(issued, false, true), std::nullopt, "Failed to get identity data from JWT"},
      {token(issued, false, false), issued.serialized, "Failed to get identity data from JWT"},
  };
  for (const auto& c : cases) {
    auto r = issue(c.token, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 401u);
    EXPECT_EQ(r.error().message(), "Certificate issuing failed: Provided bearer token could not be validated: " + c.message);
  }
  // These bytes are no identity either, but the hash is what the error names.
  auto garbage = issue(token(issued, false, true), std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(garbage.error().message(),
            "Certificate issuing failed: Provided bearer token could not be validated: JWT identity hash does not match");

  // No certificate-authority key: every valid request is 401.
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  // This server gets no CA key. The caller sees a 401 and the cause is read from the last log
  // event, where format_value puts quotes around the text.
  auto without = make_dev_key_server(std::make_shared<AllowEverybodyBackend>());
  auto r = vt.run(without->issue_certificate_request(token(issued, true, true), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 401u);
  const auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(logging::format_value(events.back().fields.at(0).value),
            "\"Certificate issuing failed: Service is not configured for issuing X.509 certificates\"");

  // A key that does not parse shows only now.
  server->set_signing_private_key("not a key");
  auto bad_key = issue(token(issued, true, true));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().status(), 500u);
  EXPECT_EQ(bad_key.error().to_failure().description, "Internal server error");
}

// A missing peer key costs the response its zsoq_config but not its certificates: the request
// succeeds and exactly one error event is logged.
TEST_F(CertificateIssuance, IdentityWithoutAPeerKeyGetsNoLinkConfiguration) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  auto r = issue(token(identity(false), true, true));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_FALSE(r->zsoq_config);
  const auto events = sink->events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) {
              return e.level == logging::Level::Error && e.message == "Failed to issue a ZSOQ certificate";
            }),
            1);
}

}  // namespace
}  // namespace zelto::auth::server
