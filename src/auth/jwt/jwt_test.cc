#include "auth/jwt/jwt.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "test_support/run.h"
#include "time/virtual_time.h"

namespace zelto::auth::jwt {
namespace {

using namespace std::chrono_literals;
using test_support::run_checked;
using test_support::run_python;
using test_support::shell_quote;

constexpr std::int64_t kNow = 1'700'000'000;
const UtcTime kNowTime{std::chrono::seconds(kNow)};

std::string new_private_pem(const std::string& curve = "P-256") {
  return run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " 2>/dev/null");
}
std::string public_pem_of(const std::string& private_pem) {
  return run_checked("printf '%s' " + shell_quote(private_pem) + " | openssl pkey -pubout 2>/dev/null");
}
EncodingKey signing_key(const std::string& pem) { return EncodingKey::from_ec_pem(pem).value(); }
DecodingKey verifying_key(const std::string& pem) { return DecodingKey::from_ec_pem(pem).value(); }

std::vector<std::string> audiences(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

TEST(Jwt, IdentityTokenReadsInAnOutsideVerifier) {
  const std::string priv = new_private_pem();
  // 12:34:56.789: the fraction is dropped from "iat" and from "exp".
  const UtcTime issued = kNowTime + 789ms;
  const UtcTime expiry = kNowTime + 3600s + 999ms;
  auto token = sign_new_identity_token(signing_key(priv), "auth.test", "app-1", std::nullopt, "hash-1",
                                       {Audience::Sync, Audience::Http}, issued, expiry, std::nullopt);
  ASSERT_TRUE(token.has_value());
  const std::string script = R"(
import sys, json, jwt
pub = sys.argv[1]
token = sys.argv[2]
header = jwt.get_unverified_header(token)
claims = jwt.decode(token, pub, algorithms=["ES256"], audience="http", options={"verify_exp": False})
raw = jwt.api_jws.PyJWS().decode_complete(token, pub, algorithms=["ES256"])["payload"]
print(json.dumps({"header": header, "claims": claims}, sort_keys=True))
print(raw.decode())
)";
  const std::string out = run_python(script, shell_quote(public_pem_of(priv)) + " " + shell_quote(*token));
  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, nl),
            R"({"claims": {"app_id": "app-1", "aud": ["sync", "http"], "exp": 1700003600, "iat": 1700000000, "iss": "auth.test", )"
            R"("nbf": 1699999940, "roles": null, "zelto_id_hash": "hash-1", "zelto_ver": "1"}, )"
            R"("header": {"alg": "ES256", "typ": "JWT"}})");
  // The payload as written: fixed key order, absent optional texts left out, roles null.
  EXPECT_EQ(out.substr(nl + 1),
            R"({"zelto_ver":"1","iss":"auth.test","aud":["sync","http"],"iat":1700000000,"nbf":1699999940,)"
            R"("exp":1700003600,"app_id":"app-1","zelto_id_hash":"hash-1","roles":null})"
            "\n");

  const std::vector<DecodingKey> keys{verifying_key(public_pem_of(priv))};
  auto claims = verify_sync_token(*token, audiences({"http"}), keys, kNowTime);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->iat, kNow);
  EXPECT_EQ(claims->nbf, kNow - 60);
  EXPECT_EQ(claims->app_id, "app-1");
  EXPECT_EQ(claims->zelto_identity, std::nullopt);
  EXPECT_EQ(claims->roles, std::nullopt);
}

TEST(Jwt, ChallengeTokenCarriesOnlyTheChallengeAudience) {
  const std::string priv = new_private_pem();
  auto token = sign_new_challenge_token(signing_key(priv), "auth.test", "bm9uY2U=", kNowTime, kNowTime + 60s);
  ASSERT_TRUE(token.has_value());
  const std::string out = run_python(R"(
import sys, jwt
print(jwt.api_jws.PyJWS().decode_complete(sys.argv[2], sys.argv[1], algorithms=["ES256"])["payload"].decode())
)",
                                     shell_quote(public_pem_of(priv)) + " " + shell_quote(*token));
  EXPECT_EQ(out, R"({"zelto_ver":"1","iss":"auth.test","aud":["challenge"],"nbf":1700000000,"exp":1700000060,)"
                 R"("n_b64":"bm9uY2U="})"
                 "\n");
  const std::vector<DecodingKey> keys{verifying_key(public_pem_of(priv))};
  auto claims = verify_challenge_token(*token, audiences({"challenge"}), keys, kNowTime);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->aud, std::vector<Audience>{Audience::Challenge});
  EXPECT_EQ(claims->n_b64, "bm9uY2U=");
  // A challenge token is no identity token: it has no "iat".
  auto as_sync = verify_sync_token(*token, audiences({"challenge"}), keys, kNowTime);
  ASSERT_FALSE(as_sync.has_value());
  EXPECT_EQ(as_sync.error().errors, (std::vector<JwtError>{{JwtError::Kind::Json, "missing field `iat`"}}));
}

// Tokens made by the outside signer, each with what our verifier must say of it at kNow.
TEST(Jwt, VerifierJudgesOutsideTokens) {
  const std::string priv = new_private_pem();
  const std::string other = new_private_pem();
  const std::string script = R"(
import sys, json, jwt
from jwt.api_jws import PyJWS
priv, other, now = sys.argv[1], sys.argv[2], int(sys.argv[3])
good = {"zelto_ver": "1", "iss": "i", "aud": ["sync", "http"], "iat": now, "nbf": now, "exp": now + 100}
def claims(**kw):
    c = dict(good); c.update(kw)
    return {k: v for k, v in c.items() if v is not None}
def es(c, key=priv): return jwt.encode(c, key, algorithm="ES256")
tokens = {
  "valid": es(good),
  "exp_one_second_ago": es(claims(exp=now - 1)),
  "exp_two_seconds_ago": es(claims(exp=now - 2)),
  "nbf_in_future": es(claims(nbf=now + 1000)),
  "roles": es(claims(roles=["admin", "reader"])),
  "no_exp": es(claims(exp=None)),
  "no_aud": es(claims(aud=None)),
  "aud_text": es(claims(aud="http")),
  "no_zelto_ver": es(claims(zelto_ver=None)),
  "exp_text": es(claims(exp="soon")),
  "other_key": es(good, other),
  "hs256": jwt.encode(good, "a shared secret", algorithm="HS256"),
  "none": jwt.encode(good, None, algorithm="none"),
  "duplicate_iss": PyJWS().encode(b'{"zelto_ver":"1","iss":"a","iss":"b","aud":["http"],"iat":0,"nbf":0,"exp":%d}' % (now + 100), priv, algorithm="ES256"),
  "not_a_jwt": "abc.def",
}
print(json.dumps(tokens))
)";
  const std::string out = run_python(script, shell_quote(priv) + " " + shell_quote(other) + " " + std::to_string(kNow));
  const auto tokens = boost::json::parse(out).as_object();
  const auto token = [&](const char* name) { return std::string(tokens.at(name).as_string()); };

  using K = JwtError::Kind;
  struct Case {
    const char* token;
    std::optional<JwtError> refusal;  // none: verifies
  };
  const Case cases[] = {
      {"valid", std::nullopt},
      {"exp_one_second_ago", std::nullopt},
      {"exp_two_seconds_ago", JwtError{K::ExpiredSignature, ""}},
      {"nbf_in_future", std::nullopt},
      {"roles", std::nullopt},
      {"no_exp", JwtError{K::MissingRequiredClaim, "exp"}},
      {"no_aud", JwtError{K::MissingRequiredClaim, "aud"}},
      {"aud_text", JwtError{K::Json, "invalid type for field `aud`, expected a sequence"}},
      {"no_zelto_ver", JwtError{K::Json, "missing field `zelto_ver`"}},
      {"exp_text", JwtError{K::Json, "invalid type for field `exp`, expected i64"}},
      {"other_key", JwtError{K::InvalidSignature, ""}},
      {"hs256", JwtError{K::InvalidAlgorithm, ""}},
      {"none", JwtError{K::InvalidAlgorithm, ""}},
      {"duplicate_iss", JwtError{K::Json, "duplicate field `iss`"}},
      {"not_a_jwt", JwtError{K::InvalidToken, ""}},
  };
  const std::vector<DecodingKey> keys{verifying_key(public_pem_of(priv))};
  for (const auto& c : cases) {
    auto r = verify_sync_token(token(c.token), audiences({"http"}), keys, kNowTime);
    if (!c.refusal) {
      ASSERT_TRUE(r.has_value()) << c.token << ": " << r.error().message();
      EXPECT_EQ(r->iss, "i");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.token;
    EXPECT_EQ(r.error().errors, std::vector<JwtError>{*c.refusal}) << c.token << ": " << r.error().message();
  }
  auto roles = verify_sync_token(token("roles"), audiences({"http"}), keys, kNowTime);
  EXPECT_EQ(roles->roles, (std::vector<std::string>{"admin", "reader"}));

  // Audiences: any one expected audience in the token's list is enough.
  EXPECT_TRUE(verify_sync_token(token("valid"), audiences({"challenge", "sync"}), keys, kNowTime).has_value());
  auto wrong = verify_sync_token(token("valid"), audiences({"challenge"}), keys, kNowTime);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().errors, (std::vector<JwtError>{{K::InvalidAudience, ""}}));
  EXPECT_FALSE(verify_sync_token(token("valid"), {}, keys, kNowTime).has_value());
}

TEST(Jwt, KeysAreTriedInOrderAndEveryRefusalIsKept) {
  const std::string a = new_private_pem(), b = new_private_pem(), c = new_private_pem();
  auto token = sign_new_identity_token(signing_key(c), "i", std::nullopt, std::nullopt, std::nullopt, {Audience::Sync},
                                       kNowTime, kNowTime + 10s, std::vector<std::string>{"r"});
  ASSERT_TRUE(token.has_value());
  const std::vector<DecodingKey> abc{verifying_key(public_pem_of(a)), verifying_key(public_pem_of(b)),
                                     verifying_key(public_pem_of(c))};
  auto ok = verify_sync_token(*token, audiences({"sync"}), abc, kNowTime);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->roles, std::vector<std::string>{"r"});

  const std::vector<DecodingKey> ab{abc[0], abc[1]};
  // A key that matches but finds the token expired reports that, in its place in the list.
  const std::vector<DecodingKey> acb{abc[0], abc[2], abc[1]};
  auto none = verify_sync_token(*token, audiences({"sync"}), ab, kNowTime);
  ASSERT_FALSE(none.has_value());
  const JwtError bad_sig{JwtError::Kind::InvalidSignature, ""};
  EXPECT_EQ(none.error().errors, (std::vector<JwtError>{bad_sig, bad_sig}));
  auto late = verify_sync_token(*token, audiences({"sync"}), acb, kNowTime + 12s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().errors,
            (std::vector<JwtError>{bad_sig, {JwtError::Kind::ExpiredSignature, ""}, bad_sig}));
  EXPECT_EQ(late.error().message(),
            "All decoding keys rejected the offered JWT: [InvalidSignature, ExpiredSignature, InvalidSignature]");
  EXPECT_EQ(late.error().debug(), "AllDecodingKeysRejected([InvalidSignature, ExpiredSignature, InvalidSignature])");

  auto empty = verify_sync_token(*token, audiences({"sync"}), {}, kNowTime);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().errors.empty());
  EXPECT_EQ(empty.error().message(), "All decoding keys rejected the offered JWT: []");
}

TEST(Jwt, ExpiryIsJudgedOnTheClock) {
  time::VirtualTime vt;
  const EncodingKey key = dev_jwt_signing_key();
  const auto keys = dev_jwt_verifying_keys();
  const UtcTime start = std::chrono::time_point_cast<std::chrono::nanoseconds>(time::datetime());
  auto token = sign_new_identity_token(key, "i", std::nullopt, std::nullopt, std::nullopt, {Audience::Http}, start,
                                       start + 10s, std::nullopt);
  ASSERT_TRUE(token.has_value());
  vt.advance(11s);
  EXPECT_TRUE(verify_sync_token(*token, audiences({"http"}), keys).has_value());
  vt.advance(1s);
  auto late = verify_sync_token(*token, audiences({"http"}), keys);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().errors, (std::vector<JwtError>{{JwtError::Kind::ExpiredSignature, ""}}));
}

TEST(Jwt, DevelopmentKeysAreOnePairAndASetting) {
  // The built-in verifying key is the public half of the built-in signing key, as openssl sees it.
  const DevKeys& builtin = DevKeys::builtin();
  ASSERT_EQ(builtin.verifying_keys_pem.size(), 1u);
  EXPECT_EQ(public_pem_of(dev_signing_key()), dev_verifying_keys().front());
  EXPECT_NE(dev_signing_key().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  auto token = sign_new_identity_token(dev_jwt_signing_key(), "i", std::nullopt, std::nullopt, std::nullopt,
                                       {Audience::Http}, kNowTime, kNowTime + 10s, std::nullopt);
  EXPECT_TRUE(verify_sync_token(*token, audiences({"http"}), dev_in_band_verifying_keys(), kNowTime).has_value());
  const auto message = std::vector<std::uint8_t>{1, 2, 3};
  auto sig = dev_in_band_signing_key().sign(message);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(dev_jwt_verifying_keys().front().verify(message, *sig));

  // A configured pair replaces the built-in one.
  const std::string priv = new_private_pem();
  const DevKeys own{priv, {public_pem_of(priv), dev_verifying_keys().front()}};
  auto own_token = sign_new_identity_token(dev_jwt_signing_key(own).value(), "i", std::nullopt, std::nullopt,
                                           std::nullopt, {Audience::Http}, kNowTime, kNowTime + 10s, std::nullopt);
  EXPECT_TRUE(verify_sync_token(*own_token, audiences({"http"}), dev_jwt_verifying_keys(own).value(), kNowTime));
  EXPECT_FALSE(verify_sync_token(*own_token, audiences({"http"}), dev_jwt_verifying_keys(), kNowTime));

  // Configured keys that do not load are refused, never the end of the process.
  const std::string sec1 = run_checked("printf '%s' " + shell_quote(priv) + " | openssl ec 2>/dev/null");
  const DevKeys broken[] = {
      {"not a key", {}},
      {new_private_pem("P-384"), {}},
      {priv, {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}},
      {priv, {public_pem_of(new_private_pem("P-384"))}},
  };
  EXPECT_FALSE(dev_jwt_signing_key(broken[0]).has_value());
  EXPECT_FALSE(dev_jwt_signing_key(broken[1]).has_value());
  EXPECT_FALSE(dev_jwt_verifying_keys(broken[2]).has_value());
  EXPECT_FALSE(dev_in_band_verifying_keys(broken[3]).has_value());
  // Tokens take an EC key in either text form; in-band signing only the PKCS#8 one.
  EXPECT_TRUE(dev_jwt_signing_key(DevKeys{sec1, {}}).has_value());
  EXPECT_FALSE(dev_in_band_signing_key(DevKeys{sec1, {}}).has_value());
}

}  // namespace
}  // namespace zelto::auth::jwt
