/*
 * Checks how the server is constructed, what it signs and how token keys convert to in-band keys.
 * Signed results are read back by separate code: identity tokens by Python's jwt module, which the
 * machine running the tests must have, and certificates by the in-band decoder and the signer's
 * public key. The backends passed in are placeholders, as no test here asks one a question.
 */
#include "auth/server/auth_server.h"

#include <gtest/gtest.h>

#include "auth/identity_data/in_band.h"
#include "auth/text/base64.h"
#include "runtime/runtime.h"
#include "test_support/run.h"

namespace zelto::auth::server {
namespace {

using test_support::run_python;
using test_support::shell_quote;

// Everything but the peer key is fixed input, so tests can expect "app.example" as the app name in
// what gets signed.
identity_data::IssuedIdentityData sample_identity(const keys::LocalPeerKey& peer) {
  return identity_data::IdentityData::issue_new("app.example", 42, peer.public_key(), std::string("user"),
                                                identity_data::Permission{{0xa0}}, {});
}

dto::Timestamp at(std::int64_t seconds) { return dto::Timestamp(std::chrono::seconds(seconds)); }

TEST(AuthServerConstruction, CaKeysAreTheCompressedVerifyingKeysInOrder) {
  const auto a = keys::LocalPeerKey::random();
  const auto b = keys::LocalPeerKey::random();
  // An empty verifying list is accepted and simply yields no caKeys.
  AuthServer none(std::make_shared<AllowEverybodyBackend>(), a, {}, jwt::dev_jwt_signing_key(),
                  jwt::dev_jwt_verifying_keys());
  EXPECT_TRUE(none.in_band_ca_keys().empty());
  // The server's own key a is put second on purpose: a constructor that sorted the keys or put its
  // own first would fail the comparison with b below.
  AuthServer two(std::make_shared<AllowEverybodyBackend>(), a, {b.pub_key(), a.pub_key()}, jwt::dev_jwt_signing_key(),
                 jwt::dev_jwt_verifying_keys());
  ASSERT_EQ(two.in_band_ca_keys().size(), 2u);
  for (const auto& text : two.in_band_ca_keys()) {
    // 33 bytes are 11 groups of three, and each group becomes four characters: 44.
    EXPECT_EQ(text.size(), 44u);
    // A compressed point starts with byte 2 or 3, whose upper six bits are zero, and base64 writes
    // six zero bits as 'A'.
    EXPECT_EQ(text[0], 'A');
  }
  const auto b_point = b.pub_key().to_compressed_bytes();
  EXPECT_EQ(two.in_band_ca_keys()[0], text::base64_encode(b_point));
  // Guards the initialization order in the constructor: the texts and the channel come from the
  // same vector, and both must see two keys.
  EXPECT_EQ(two.in_band_verifying_keys().borrow()->size(), 2u);
}

TEST(AuthServerConstruction, SigningKeyIsReplacedWhole) {
  auto server = make_dev_key_server(std::make_shared<AllowEverybodyBackend>());
  EXPECT_FALSE(server->signing_private_key());
  // Neither text is a PEM key, which shows that the setter stores what it gets without parsing it.
  server->set_signing_private_key("first");
  server->set_signing_private_key("second");
  EXPECT_EQ(server->signing_private_key(), "second");
}

TEST(AuthServerSigning, IdentityTokenVerifiesWithPythonJwt) {
  auto server = make_dev_key_server(std::make_shared<AllowEverybodyBackend>());
  const auto peer = keys::LocalPeerKey::random();
  const auto issued = sample_identity(peer);
  // The real time is needed because jwt.decode compares the token's times with the clock; a fixed
  // date would fail as expired.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto token = server->sign_identity_token_for(issued, now, now + std::chrono::hours(24));
  ASSERT_TRUE(token) << token.error().message();
  // Python dictionaries keep insertion order, so listing the claim keys pins the order in which
  // the token writes them, not just their presence.
  const std::string script = R"(
import json, sys, jwt
token, key = sys.argv[1], sys.argv[2]
header = jwt.get_unverified_header(token)
claims = jwt.decode(token, key, algorithms=["ES256"], audience="sync")
print(json.dumps([header, list(claims.keys()), claims["aud"], claims["iat"] - claims["nbf"],
                  claims["exp"] - claims["iat"], claims["roles"], claims["app_id"], claims["zelto_id_hash"],
                  claims["zelto_identity"]]))
)";
  const auto out = run_python(script, shell_quote(*token) + " " + shell_quote(jwt::dev_verifying_keys()[0]));
  // The numbers are differences, so they hold at any time of day: "nbf" lies 60 s before "iat",
  // and 24 hours make 86400 s. The closing line break comes from Python's print.
  const std::string expected = "[{\"typ\": \"JWT\", \"alg\": \"ES256\"}, [\"zelto_ver\", \"iss\", \"aud\", \"iat\", "
                               "\"nbf\", \"exp\", \"app_id\", \"zelto_identity\", \"zelto_id_hash\", \"roles\"], "
                               "[\"sync\", \"http\"], 60, 86400, null, \"app.example\", \"" +
                               issued.serialized_hash_b64 + "\", \"" + text::base64_encode(issued.serialized) + "\"]\n";
  EXPECT_EQ(out, expected);
}

TEST(AuthServerSigning, InBandCertificateNamesTheHolderAndTheWindow) {
  const auto in_band = keys::LocalPeerKey::random();
  AuthServer server(std::make_shared<AllowEverybodyBackend>(), in_band, {in_band.pub_key()},
                    jwt::dev_jwt_signing_key(), jwt::dev_jwt_verifying_keys());
  const auto issued = sample_identity(keys::LocalPeerKey::random());
  // The extra 400 ms test the rounding: the payload expected below starts at 1000.
  auto record = server.sign_in_band_certificate("app.example", at(1000) + std::chrono::milliseconds(400), at(5000),
                                                issued.serialized_hash);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->expiry, at(5000));
  EXPECT_EQ(record->ca_keys, server.in_band_ca_keys());
  auto bytes = text::base64_decode(record->certificate);
  ASSERT_TRUE(bytes);
  auto cert = identity_data::InBandCertificate::from_vec(*bytes);
  ASSERT_TRUE(cert);
  const auto point = in_band.pub_key().to_compressed_bytes();
  // The certificate carries the key of the signing server, not that of the identity's holder, who
  // appears in the payload by hash.
  EXPECT_EQ(cert->key, std::vector<std::uint8_t>(point.begin(), point.end()));
  EXPECT_TRUE(in_band.pub_key().verify(keys::SignaturePurpose::InBandCertificate, cert->signature, cert->payload));
  identity_data::InBandPayload expected{"app.example", 1000, 5000, issued.serialized_hash};
  // Comparing encoded bytes also pins the payload's encoding, which is what the signature covers.
  EXPECT_EQ(cert->payload, expected.encode());
}

TEST(AuthServerKeys, DevKeysLoadAsInBandKeys) {
  auto key = in_band_key_from(jwt::dev_in_band_signing_key());
  ASSERT_TRUE(key);
  auto verifying = in_band_verifying_key_from(jwt::dev_in_band_verifying_keys()[0]);
  ASSERT_TRUE(verifying);
  // The first development verifying key has to be the public half of the signing key, or
  // certificates from a development server would not verify with it.
  EXPECT_EQ(key->pub_key(), *verifying);
  // Three bytes that are no key document must come back as an error.
  EXPECT_FALSE(in_band_key_from_pkcs8(std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace zelto::auth::server
