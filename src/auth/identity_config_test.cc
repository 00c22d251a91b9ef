/*
 * Builds each kind of identity configuration and checks what is refused, in which order, and what
 * the diagnostic text reveals. Private keys come from the openssl tool and manual identities from
 * a Python CBOR encoder, so many inputs and expected values are worked out independently of the
 * code being tested. Two helpers, openssl_key_der and manual_text, feed those inputs to tables of
 * cases. Tests that depend on the clock or run a shutdown task first create a VirtualTime and keep
 * it alive throughout. The host needs a shell with openssl, od, tr and xxd, and Python with cbor2.
 */
#include "auth/identity_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "time/virtual_time.h"

namespace zelto::auth::identity_config {
namespace {

using test_support::run_checked;

// Keys made by the openssl tool, as PKCS#8 DER bytes or PEM text.
std::vector<std::uint8_t> openssl_key_der(const std::string& curve) {
  // The bytes travel as hex text because DER is binary: od prints them, tr removes the spaces and
  // newlines, and unhex turns them back. The pkcs8 step with -topk8 fixes the PKCS#8 form whatever
  // genpkey wrote. A new key is generated on each call, so a test that compares bytes must keep
  // the result of one call.
  return test_support::unhex(run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve +
                                         " 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -outform DER | od -An -v -tx1 | tr -d ' \\n'"));
}

TEST(ValidatedPrivateKey, TakesOnlyP256KeysInPkcs8) {
  auto der = openssl_key_der("P-256");
  auto key = ValidatedPrivateKey::try_from(der);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->to_vec(), der);
  // The signing key is the same key: its public point is the one openssl derives from the bytes.
  const std::string spki_hex = run_checked("printf '%s' " + test_support::hex(der) +
                                           " | xxd -r -p | openssl pkey -inform DER -pubout -outform DER | od -An -v "
                                           "-tx1 | tr -d ' \\n'");
  // The public key's DER ends with the uncompressed point: one 0x04 byte, then 32 bytes each of X
  // and Y. That is 65 bytes or 130 hex digits, so for a P-256 key of 91 bytes the substring starts
  // at 182 - 130 = 52.
  EXPECT_EQ(test_support::hex(jwt::DecodingKey::from_encoding_key(key->to_signing_key()).public_point()),
            spki_hex.substr(spki_hex.size() - 130));

  // One byte short, so the outer DER length promises more content than is there.
  const std::vector<std::uint8_t> truncated(der.begin(), der.end() - 1);
  // The same kind of key in the SEC1 form instead of PKCS#8.
  const auto sec1 = test_support::unhex(run_checked(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER 2>/dev/null | od -An -v -tx1 | "
      "tr -d ' \\n'"));
  // Each entry breaks one requirement: a proper PKCS#8 key on another curve, a cut-off key, a
  // P-256 key without the PKCS#8 wrapper, no bytes, and an empty DER sequence. They all have to
  // give the same message, so a caller can't tell the reasons apart by it.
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
  // openssl converts the very same PEM text, so equal hex shows that the key keeps the decoded DER
  // and not the PEM characters. The text spans several lines and must be quoted to reach the shell
  // as one argument.
  const std::string der_hex = run_checked("printf '%s' " + test_support::shell_quote(pem) +
                                          " | openssl pkcs8 -topk8 -nocrypt -outform DER | od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_EQ(test_support::hex(key->to_vec()), der_hex);
  EXPECT_FALSE(ValidatedPrivateKey::try_from_text("not a key").has_value());
}

TEST(IdentityConfig, UuidTextForms) {
  // In order: hyphenated with an upper-case digit, 32 bare digits, braced, and with the URN
  // prefix.
  for (const char* ok : {"a1b2c3d4-0000-4000-8000-00000000000A", "a1b2c3d400004000800000000000000a",
                         "{a1b2c3d4-0000-4000-8000-00000000000a}", "urn:uuid:a1b2c3d4-0000-4000-8000-00000000000a"}) {
    EXPECT_TRUE(is_uuid_text(ok)) << ok;
  }
  // Each text is a near miss of an accepted form: empty, one digit short, a letter outside a to f,
  // an underscore where a hyphen belongs, and an opening brace without its closing one.
  for (const char* bad : {"", "a1b2c3d4-0000-4000-8000-00000000000", "g1b2c3d4-0000-4000-8000-00000000000a",
                          "a1b2c3d4_0000-4000-8000-00000000000a", "{a1b2c3d4-0000-4000-8000-00000000000a"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

TEST(IdentityConfig, OnlineChecksAppIdThenUrl) {
  auto ok = OnlineWithAuthenticationIdentityConfig::create("A1B2C3D4-0000-4000-8000-00000000000A", "https://auth.example");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->app_id, "a1b2c3d4-0000-4000-8000-00000000000a");
  // Both arguments are bad on purpose. Only the app id message comes back, which pins the order of
  // the two checks.
  auto not_uuid = OnlineWithAuthenticationIdentityConfig::create("my-app", "not a url");
  ASSERT_FALSE(not_uuid.has_value());
  EXPECT_EQ(not_uuid.error().message(), "Provided App ID was not a valid UUID");
  // With a valid app id the URL check is reached, and a path without scheme and host is refused.
  auto bad_url = OnlineWithAuthenticationIdentityConfig::create("a1b2c3d4-0000-4000-8000-00000000000a", "/relative");
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().message(), "Url was not well-formed for making API requests");
}

TEST(IdentityConfig, SharedKeyLowerCasesAndDisplayHidesTheKey) {
  auto cfg = SharedKeyIdentityConfig::create("MyApp", openssl_key_der("P-256"), std::nullopt);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->app_id, "myapp");
  EXPECT_EQ(display(IdentityConfig(*cfg)), "SharedKey { app_id: \"myapp\" }");
  EXPECT_EQ(SharedKeyIdentityConfig::create("x", {1, 2}, 7).error().message(), "Invalid Private Key");
}

// Every constructor's refusals, in the order its checks run.
TEST(IdentityConfig, ConstructorsRefuseBadInputs) {
  const std::string uuid = "a1b2c3d4-0000-4000-8000-00000000000a";
  using Make = std::function<std::optional<AuthClientError>()>;
  // The constructors return expected values of different types. Reducing each to an optional
  // error, empty on success, lets one table hold them all.
  const auto err = [](const auto& r) -> std::optional<AuthClientError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const auto online = [&](std::string app, std::string url) -> Make {
    // Captures by copy, because app and url are parameters of the outer lambda and are gone by the
    // time the table loop calls the inner one.
    return [=] { return err(OnlineWithAuthenticationIdentityConfig::create(app, url)); };
  };
  const auto playground = [&](std::string app, std::string url) -> Make {
    return [=] { return err(OnlinePlaygroundIdentityConfig::create(app, url, std::string(kPlaygroundProvider), "t")); };
  };
  const auto shared = [&](std::string app, std::vector<std::uint8_t> key) -> Make {
    return [=] { return err(SharedKeyIdentityConfig::create(app, key, std::nullopt)); };
  };
  const std::string not_uuid = "Provided App ID was not a valid UUID";
  const std::string bad_url = "Url was not well-formed for making API requests";
  const std::string bad_key = "Invalid Private Key";
  const auto p384 = openssl_key_der("P-384");
  const auto sec1 = test_support::unhex(run_checked(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER 2>/dev/null | od -An -v -tx1 | "
      "tr -d ' \\n'"));
  struct Case {
    const char* what;
    Make make;
    // Empty when the constructor has to accept the input.
    std::optional<std::string> message;
  };
  // The rows with two bad inputs expect the app id message, so swapping the checks in either
  // online constructor fails here. The shared key row with spaces in its app id shows that this
  // kind has no UUID rule.
  const Case cases[] = {
      {"online", online(uuid, "https://auth.example"), std::nullopt},
      {"online upper-case id", online("A1B2C3D4-0000-4000-8000-00000000000A", "https://auth.example"), std::nullopt},
      {"online not a uuid, bad url too", online("my-app", "not a url"), not_uuid},
      {"online empty id", online("", "https://auth.example"), not_uuid},
      {"online relative url", online(uuid, "/auth"), bad_url},
      {"online empty url", online(uuid, ""), bad_url},
      {"playground", playground(uuid, "https://auth.example"), std::nullopt},
      {"playground not a uuid, bad url too", playground("my-app", ""), not_uuid},
      {"playground relative url", playground(uuid, "auth/path"), bad_url},
      {"shared key any app id", shared("Not A UUID", openssl_key_der("P-256")), std::nullopt},
      {"shared key on P-384", shared("app", p384), bad_key},
      {"shared key in SEC1", shared("app", sec1), bad_key},
      {"shared key empty", shared("app", {}), bad_key},
  };
  for (const auto& c : cases) {
    const auto e = c.make();
    if (!c.message) {
      // The streamed text is evaluated only when the expectation fails, that is when e holds an
      // error, so reading through e is valid here.
      EXPECT_FALSE(e.has_value()) << c.what << ": " << e->message();
    } else {
      ASSERT_TRUE(e.has_value()) << c.what;
      EXPECT_EQ(e->message(), *c.message) << c.what;
    }
  }
}

TEST(IdentityConfig, DisplayWritesNoSecret) {
  const auto key = openssl_key_der("P-256");
  const IdentityConfig online =
      OnlineWithAuthenticationIdentityConfig::create("A1B2C3D4-0000-4000-8000-00000000000A", "https://auth.example/")
          .value();
  const IdentityConfig playground =
      OnlinePlaygroundIdentityConfig::create("a1b2c3d4-0000-4000-8000-00000000000a", "https://auth.example/",
                                             std::string(kPlaygroundProvider), "secret-token")
          .value();
  const IdentityConfig shared = SharedKeyIdentityConfig::create("App", key, 7).value();
  struct Case {
    // Refers to the named configurations instead of copying them, so they must stay alive as long
    // as the table.
    const IdentityConfig& config;
    const char* text;
  };
  const IdentityConfig offline_none = OfflinePlaygroundIdentityConfig{};
  // The quote inside the app id must come out escaped, and its capitals stay because the text
  // shows the id as given, not the resolved one. Site id 3 does not appear in the expected text.
  const IdentityConfig offline = OfflinePlaygroundIdentityConfig{"My\"App", 3};
  const Case cases[] = {
      {online,
       "OnlineWithAuthentication { app_id: ValidatedOnlineAppId(\"a1b2c3d4-0000-4000-8000-00000000000a\"), "
       "base_url: \"https://auth.example/\" }"},
      {playground,
       "OnlinePlayground { app_id: ValidatedOnlineAppId(\"a1b2c3d4-0000-4000-8000-00000000000a\"), "
       "base_url: \"https://auth.example/\", provider: \"__playgroundProvider\" }"},
      {offline_none, "OfflinePlayground { app_id: None }"},
      {offline, "OfflinePlayground { app_id: Some(\"My\\\"App\") }"},
      {shared, "SharedKey { app_id: \"app\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.config), c.text);
  EXPECT_EQ(display(playground).find("secret-token"), std::string::npos);
  // No run of four key bytes, in hex, shows up in the text.
  const std::string text = display(shared);
  // The text's own characters are turned into hex so that both sides of the search have the same
  // form; "SharedKey" becomes 5368617265644b6579.
  const std::string shown = test_support::hex(std::vector<std::uint8_t>(text.begin(), text.end()));
  // Adding 4 on the left avoids the unsigned wrap-around that size() - 4 would have on a short
  // key. With 138 bytes the last window starts at 134.
  for (std::size_t i = 0; i + 4 <= key.size(); ++i) {
    EXPECT_EQ(shown.find(test_support::hex(std::span(key).subspan(i, 4))), std::string::npos);
  }
}

TEST(IdentityConfig, DisplayOfTheKindsBuiltFieldByField) {
  const auto peer_key = keys::LocalPeerKey::random();
  // The duration is given in milliseconds but stored in nanoseconds, and is expected back as 1.5s.
  // The single permission byte is expected as the hex digits a0.
  const IdentityConfig unit = UnitTestIdentityConfig{
      "app", std::nullopt, identity_data::Permission{{0xa0}}, peer_key, std::chrono::milliseconds(1500),
      std::map<std::string, types::Value>{{"k", types::Value(std::string("v"))}}};
  const std::string text = display(unit);
  // The key is random, so the expected text is put together from its own debug form. This pins the
  // field names, their order and the Some and None wrapping around it.
  EXPECT_EQ(text, "UnitTestIdentityConfig { app_id: Some(\"app\"), site_id: None, permission: EncodedPermission(a0), "
                  "peer_key: " + peer_key.debug() + ", valid_for: Some(1.5s), identity_service_info: Some({\"k\": " +
                      types::Value(std::string("v")).debug_string() + "}) }");
  // The private scalar is in the stored key form after its header; none of it is shown.
  const auto stored = peer_key.private_key();
  // Taking the last 32 bytes requires a stored form at least that long. Two hex digits stand for
  // one byte, so the eight digits searched for below are the first four bytes of the scalar.
  const std::string scalar = test_support::hex(std::span(stored).last(32));
  const std::string shown = test_support::hex(std::vector<std::uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(shown.find(scalar.substr(0, 8)), std::string::npos);

  const auto issued = identity_data::IdentityData::issue_new("server-app", 1, peer_key.public_key(), std::nullopt,
                                                             identity_data::Permission{{0xa0}}, {});
  const IdentityConfig server = ServerOnlyIdentityConfig{issued};
  EXPECT_EQ(display(server), "ServerOnlyIdentityConfig(" + issued.debug() + ")");
  // Equality of this kind looks only at the serialized identity data, so a second configuration
  // built from the same issued data is equal.
  EXPECT_EQ(server, IdentityConfig(ServerOnlyIdentityConfig{issued}));
  EXPECT_EQ(unit, unit);
}

TEST(IdentityConfig, OfflinePlaygroundResolvesItsAppId) {
  EXPECT_EQ(OfflinePlaygroundIdentityConfig{}.resolved_app_id(), kDefaultOfflineAppId);
  EXPECT_EQ(kDefaultOfflineAppId.size(), 9u);
  const OfflinePlaygroundIdentityConfig mixed{"MyApp", std::nullopt};
  EXPECT_EQ(mixed.resolved_app_id(), "myapp");
  // Resolving returns a lower-cased copy and leaves the stored id alone.
  EXPECT_EQ(mixed.app_id, "MyApp");
  // Ids that differ only in case resolve to the same one, and the site id has no part in it.
  EXPECT_EQ(mixed.resolved_app_id(), (OfflinePlaygroundIdentityConfig{"MYAPP", 1}.resolved_app_id()));
}

// A manual identity in its text form, written by an outside CBOR encoder.
std::string manual_text(const std::string& expiry, bool with_x509 = false) {
  // Packs a CBOR map as base64 in lines of 64 characters between the BEGIN and END tags. The
  // script reads the expiry as its first argument and the X.509 switch as its second, which is why
  // " 1" and " 0" start with a space. With the switch on, the X.509 and JWT entries are added
  // together.
  return test_support::run_python(R"(
import sys, base64, cbor2
d = {"version": 1, "app_id": "Manual-App", "private_key": [1, 2], "expiry": sys.argv[1], "identity_data": [37, 0]}
if sys.argv[2] == "1":
    d["x509_auth"] = {"private_key": [1], "my_certificate": [2], "ca_certificates": [], "metadata": {}}
    d["jwt_auth"] = {"Static": {"jwt": "t"}}
b = base64.b64encode(cbor2.dumps(d)).decode()
print("-----BEGIN ZELTO IDENTITY-----\n" + "\n".join(b[i:i + 64] for i in range(0, len(b), 64)) + "\n-----END ZELTO IDENTITY-----")
)",
                                  test_support::shell_quote(expiry) + (with_x509 ? " 1" : " 0"));
}

TEST(IdentityConfig, ManualIdentityMustNotHaveExpired) {
  // The virtual wall clock reads the epoch until it is moved.
  time::VirtualTime vt;
  // Now is 1970-01-01T00:01:40Z, the instant the expiries below are set around.
  vt.advance(std::chrono::seconds(100));
  struct Case {
    const char* expiry;
    std::optional<std::string> message;
  };
  // An expiry equal to now already counts as expired, also when written with an offset:
  // 01:01:40+01:00 is 00:01:40Z. One nanosecond later is accepted, so the fraction must be read in
  // full and not rounded to milliseconds.
  const Case cases[] = {
      {"1970-01-01T00:01:40Z", "Invalid manual identity"},
      {"1970-01-01T01:01:40+01:00", "Invalid manual identity"},
      {"1970-01-01T00:01:39.999Z", "Invalid manual identity"},
      {"1970-01-01T00:01:40.000000001Z", std::nullopt},
      {"1970-01-01T00:01:41Z", std::nullopt},
  };
  for (const auto& c : cases) {
    // This form of create takes no time argument and reads the virtual clock, so it has to run
    // after the advance above.
    auto r = ManualIdentityConfig::create(manual_text(c.expiry));
    if (c.message) {
      ASSERT_FALSE(r.has_value()) << c.expiry;
      EXPECT_EQ(r.error().message(), *c.message) << c.expiry;
      EXPECT_EQ(r.error().kind(), AuthClientError::Kind::InvalidManualIdentity);
    } else {
      ASSERT_TRUE(r.has_value()) << c.expiry << ": " << r.error().message();
    }
  }
  // A reader's refusal is passed on as its own message.
  auto wrong = ManualIdentityConfig::create("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "Wrong tag");
  // The debug form names the wrapping kind and quotes the inner message, while message() gives the
  // inner text alone.
  EXPECT_EQ(wrong.error().debug(), "Ombra(\"Wrong tag\")");

  auto full = ManualIdentityConfig::create(manual_text("2100-01-01T00:00:00Z", true));
  ASSERT_TRUE(full.has_value());
  // The app id keeps its capitals here, unlike that of a shared key. The record has no in-band
  // entry, hence "not included", and for the other two only their presence is told, not their
  // content.
  EXPECT_EQ(display(IdentityConfig(*full)),
            "ManualIdentityV1 { app_id: \"Manual-App\", in_band: \"not included\", x509: \"included\", "
            "jwt: \"included\" }");
}

TEST(IdentityConfig, EveryKindShutsDownAtOnce) {
  time::VirtualTime vt;
  const auto peer_key = keys::LocalPeerKey::random();
  // One configuration for each alternative of the variant, in its order. A new kind needs an entry
  // here to be covered.
  const std::vector<IdentityConfig> configs{
      OnlineWithAuthenticationIdentityConfig::create("a1b2c3d4-0000-4000-8000-00000000000a", "https://a.example/").value(),
      OnlinePlaygroundIdentityConfig::create("a1b2c3d4-0000-4000-8000-00000000000a", "https://a.example/", "p", "t")
          .value(),
      OfflinePlaygroundIdentityConfig{},
      SharedKeyIdentityConfig::create("app", openssl_key_der("P-256"), std::nullopt).value(),
      ManualIdentityConfig::create(manual_text("2100-01-01T00:00:00Z", true)).value(),
      ServerOnlyIdentityConfig{identity_data::IdentityData::issue_new("a", 1, peer_key.public_key(), std::nullopt,
                                                                      identity_data::Permission{{0xa0}}, {})},
      UnitTestIdentityConfig{std::nullopt, std::nullopt, identity_data::Permission{{0xa0}}, peer_key, std::nullopt,
                             std::nullopt},
  };
  for (const auto& config : configs) {
    // The kind's payload gives one part, itself a composite of its fields; nothing is held back.
    const shutdown::Residue residue = vt.run(shutdown(config));
    // The peek gives null when the residue holds another type, so the assertion has to come before
    // parts is read.
    const auto* composite = residue.peek<shutdown::CompositeResidue>();
    ASSERT_NE(composite, nullptr) << display(config);
    ASSERT_EQ(composite->parts.size(), 1u);
    EXPECT_NE(composite->parts[0].peek<shutdown::CompositeResidue>(), nullptr) << display(config);
  }
}

TEST(AuthClientError, MessagesAndDebugForms) {
  using K = AuthClientError::Kind;
  // Index 2 should appear in both forms: within the sentence of the message and as
  // NoCaCertificate(2) in the debug text.
  const auto x509 = AuthClientError::x509_auth_v1_decode(manual_identity::X509AuthV1DecodeError::no_ca_certificate(2));
  struct Case {
    AuthClientError error;
    const char* message;
    const char* debug;
  };
  // Three shapes are covered: plain kinds with a fixed message, a wrapped error behind a prefix,
  // and one passed on with its message unchanged.
  const Case cases[] = {
      {AuthClientError(K::InvalidUrl), "Url was not well-formed for making API requests", "InvalidUrl"},
      {AuthClientError(K::AppIdNotUuid), "Provided App ID was not a valid UUID", "AppIdNotUuid"},
      {AuthClientError(K::InvalidManualIdentity), "Invalid manual identity", "InvalidManualIdentity"},
      {x509, "Invalid manual X.509 identity: X.509 trust certificate PEM at index 2 contains no certificates",
       "X509AuthV1Decode(NoCaCertificate(2))"},
      {AuthClientError(K::InvalidPrivateKey), "Invalid Private Key", "InvalidPrivateKey"},
      {AuthClientError::ombra("Unrecognized version tag"), "Unrecognized version tag",
       "Ombra(\"Unrecognized version tag\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace zelto::auth::identity_config
