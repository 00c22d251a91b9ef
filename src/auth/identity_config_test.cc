#include "auth/identity_config.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::auth::identity_config {
namespace {

using test_support::run_checked;

// Keys made by the openssl tool, as PKCS#8 DER bytes or PEM text.
std::vector<std::uint8_t> openssl_key_der(const std::string& curve) {
  return test_support::unhex(run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve +
                                         " 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -outform DER | od -An -v -tx1 | tr -d ' \\n'"));
}

TEST(ValidatedPrivateKey, TakesOnlyP256KeysInPkcs8) {
  auto der = openssl_key_der("P-256");
  auto key = ValidatedPrivateKey::try_from(der);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->to_vec(), der);

  const std::vector<std::uint8_t> truncated(der.begin(), der.end() - 1);
  // The same kind of key in the SEC1 form instead of PKCS#8.
  const auto sec1 = test_support::unhex(run_checked(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER 2>/dev/null | od -An -v -tx1 | "
      "tr -d ' \\n'"));
  const std::vector<std::vector<std::uint8_t>> refused = {openssl_key_der("P-384"), truncated, sec1, {}, {0x30, 0x00}};
  for (const auto& bytes : refused) {
    auto r = ValidatedPrivateKey::try_from(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid Private Key");
  }
}

TEST(ValidatedPrivateKey, TextMayBeAPemBlock) {
  const std::string pem = run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
  auto key = ValidatedPrivateKey::try_from_text(pem);
  ASSERT_TRUE(key.has_value());
  const std::string der_hex = run_checked("printf '%s' " + test_support::shell_quote(pem) +
                                          " | openssl pkcs8 -topk8 -nocrypt -outform DER | od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_EQ(test_support::hex(key->to_vec()), der_hex);
  EXPECT_FALSE(ValidatedPrivateKey::try_from_text("not a key").has_value());
}

TEST(IdentityConfig, UuidTextForms) {
  for (const char* ok : {"a1b2c3d4-0000-4000-8000-00000000000A", "a1b2c3d400004000800000000000000a",
                         "{a1b2c3d4-0000-4000-8000-00000000000a}", "urn:uuid:a1b2c3d4-0000-4000-8000-00000000000a"}) {
    EXPECT_TRUE(is_uuid_text(ok)) << ok;
  }
  for (const char* bad : {"", "a1b2c3d4-0000-4000-8000-00000000000", "g1b2c3d4-0000-4000-8000-00000000000a",
                          "a1b2c3d4_0000-4000-8000-00000000000a", "{a1b2c3d4-0000-4000-8000-00000000000a"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

TEST(IdentityConfig, OnlineChecksAppIdThenUrl) {
  auto ok = OnlineWithAuthenticationIdentityConfig::create("A1B2C3D4-0000-4000-8000-00000000000A", "https://auth.example");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->app_id, "a1b2c3d4-0000-4000-8000-00000000000a");
  auto not_uuid = OnlineWithAuthenticationIdentityConfig::create("my-app", "not a url");
  ASSERT_FALSE(not_uuid.has_value());
  EXPECT_EQ(not_uuid.error().message(), "Provided App ID was not a valid UUID");
  auto bad_url = OnlineWithAuthenticationIdentityConfig::create("a1b2c3d4-0000-4000-8000-00000000000a", "/relative");
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().message(), "Url was not well-formed for making API requests");
}

TEST(IdentityConfig, SharedKeyLowerCasesAndDisplayHidesTheKey) {
  auto cfg = SharedKeyIdentityConfig::create("MyApp", openssl_key_der("P-256"), std::nullopt);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->app_id, "myapp");
  EXPECT_EQ(display(IdentityConfig(*cfg)), "SharedKey { app_id: \"myapp\", site_id: None }");
  EXPECT_EQ(SharedKeyIdentityConfig::create("x", {1, 2}, 7).error().message(), "Invalid Private Key");
}

}  // namespace
}  // namespace zelto::auth::identity_config
