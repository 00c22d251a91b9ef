/*
 * Runs logins against an AuthServer that holds development keys and a FakeBackend, and checks what
 * comes out: tokens, identities, certificates, errors and the calls the backend recorded. A login
 * takes a challenge token from the server, signs it with a peer key, hands the request over and
 * gets a success answer or a typed error. The fake's answer has to be set before the login that
 * reads it, and its recorded requests show whether a refusal came before or after the backend was
 * asked. Outside the concurrency test, virtual time drives the server, so expiry times can be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "auth/identity_data/in_band.h"
#include "auth/server/server_test_util.h"
#include "auth/x509/issuing.h"
#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::auth::server {
namespace {

using testing::FakeBackend;
using testing::signed_login;
using testing::success_answer;

// Gives each test its own clock, backend, server and peer, so spent challenges and recorded
// backend calls do not leak between tests. The helpers cover the usual path; tests that need
// another server or the raw answer call the server through vt.run themselves.
class LoginFlow : public ::testing::Test {
 protected:
  LoginFlow() {
    // The clock moves before the answer is built, because the answer's expiry is computed from the
    // current time.
    testing::to_2030(vt);
    backend->answer = success_answer(testing::now_timestamp() + std::chrono::hours(24));
  }

  // Asks the server for a new token on each call. Tests count on this, since a login spends its
  // challenge and a reused one would be refused.
  std::string challenge() {
    auto token = server->generate_key_challenge();
    EXPECT_TRUE(token);
    return *token;
  }

  // Runs the server's coroutine to its end on virtual time and passes an error through unchanged.
  // On success the answer is a variant, and std::get throws if it holds something other than
  // AuthenticateResponseSuccess, so this helper suits only logins expected to succeed or to fail
  // with an AuthServerError.
  std::expected<dto::AuthenticateResponseSuccess, AuthServerError> login(dto::AuthenticateRequest r) {
    auto answer = vt.run(server->handle_auth_request(std::move(r)));
    if (!answer) return std::unexpected(answer.error());
    return std::get<dto::AuthenticateResponseSuccess>(*answer);
  }

  jwt::SyncTokenClaims claims(const std::string& token) {
    // Accepting either audience lets the same helper read the tokens of peer logins and the
    // HTTP-only tokens of handle_http_auth_request. The signature is checked on the way, so
    // reading claims also proves the token was signed with a development key.
    static const std::string any[] = {"sync", "http"};
    auto c = jwt::verify_sync_token(token, any, jwt::dev_jwt_verifying_keys());
    EXPECT_TRUE(c);
    return *c;
  }

  time::VirtualTime vt;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  // Members are initialised in declaration order, so backend has to stay above server; otherwise
  // make_dev_key_server would be given a pointer that does not exist yet.
  std::shared_ptr<AuthServer> server = make_dev_key_server(backend);
  keys::LocalPeerKey peer = keys::LocalPeerKey::random();
};

TEST_F(LoginFlow, ChallengeTokenClaims) {
  const auto now = testing::now_seconds();
  static const std::string aud[] = {"challenge"};
  auto c = jwt::verify_challenge_token(challenge(), aud, jwt::dev_jwt_verifying_keys());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->zelto_ver, "1");
  EXPECT_EQ(c->iss, "1");
  EXPECT_EQ(c->aud, std::vector<jwt::Audience>{jwt::Audience::Challenge});
  // The token is valid from 30 seconds before its issue until 570 seconds after it, a window of
  // 600 seconds in all.
  EXPECT_EQ(c->nbf, now - 30);
  EXPECT_EQ(c->exp, now + 570);
  // Padded base64 turns each three bytes, or part of three, into four characters, so a 32-byte
  // nonce gives 11 groups, or 44 characters.
  EXPECT_EQ(c->n_b64.size(), 44u);
  EXPECT_TRUE(text::base64_decode(c->n_b64));
  auto other = jwt::verify_challenge_token(challenge(), aud, jwt::dev_jwt_verifying_keys());
  // Two challenges taken at the same instant still differ, which keeps spending one from spending
  // the other.
  EXPECT_NE(other->n_b64, c->n_b64);
}

TEST_F(LoginFlow, SuccessfulLogin) {
  auto r = login(signed_login(challenge(), peer));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->user_id, "user-1");
  // The response names the sync audience alone, while the access token checked below carries both
  // sync and http.
  EXPECT_EQ(r->audiences, std::vector<dto::Audience>{dto::Audience::sync()});
  EXPECT_FALSE(r->refresh_token);
  EXPECT_FALSE(r->refresh_expiry);
  EXPECT_FALSE(r->x509);
  EXPECT_FALSE(r->client_info);

  auto bytes = text::base64_decode(r->identity_b64);
  ASSERT_TRUE(bytes);
  auto identity = identity_data::IdentityData::deserialize(*bytes);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->fields().app_name, "app.example");
  EXPECT_EQ(identity->fields().site_id, 77u);
  EXPECT_EQ(identity->fields().user_id, "user-1");
  EXPECT_EQ(identity->fields().user_info.at("name"), "Ann");
  EXPECT_EQ(identity->fields().pk, peer.public_key());
  // The backend's permission with the peer's built-in rules.
  const auto expected_permission =
      auth::Permission::mixin_zelto_permissions(backend->answer->permission, &peer.public_key());
  // Permissions are compared in their CBOR encoding, the form the identity carries. The expected
  // value includes rules that depend on the peer's public key, so the backend's permission alone
  // would not match.
  EXPECT_EQ(identity->fields().permission.cbor, cbor::to_bytes(expected_permission));

  const auto c = claims(r->access_token);
  EXPECT_EQ(c.zelto_identity, r->identity_b64);
  // The hash covers the decoded identity bytes, not their base64 text.
  EXPECT_EQ(c.zelto_id_hash, text::base64_encode(identity_data::IdentityData::hash_canonical_serialized_bytes(*bytes)));
  EXPECT_EQ(c.app_id, "app.example");
  EXPECT_EQ(c.aud, (std::vector<jwt::Audience>{jwt::Audience::Sync, jwt::Audience::Http}));
  EXPECT_EQ(c.iat, testing::now_seconds());
  EXPECT_FALSE(c.roles);
  // The token counts whole seconds and the response carries a timestamp; both have to name the
  // same instant, or a client would misjudge when its token ends.
  EXPECT_EQ(dto::Timestamp(std::chrono::seconds(c.exp)), r->access_expiry);

  ASSERT_TRUE(r->in_band);
  EXPECT_EQ(r->in_band->expiry, r->access_expiry);
  EXPECT_EQ(r->in_band->ca_keys, server->in_band_ca_keys());
  auto cert = identity_data::InBandCertificate::from_vec(*text::base64_decode(r->in_band->certificate));
  ASSERT_TRUE(cert);
  // The expected payload is rebuilt from the token's own iat and exp and the identity's hash.
  // Equal bytes therefore show that certificate and token cover the same identity for the same
  // period.
  const identity_data::InBandPayload payload{"app.example", c.iat, c.exp,
                                             identity_data::IdentityData::hash_canonical_serialized_bytes(*bytes)};
  EXPECT_EQ(cert->payload, payload.encode());

  const auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (BackendAuthenticateRequest{"app.example", dto::BasicCredentials{"ann", "secret"}, "password", 77}));
  EXPECT_EQ(backend->peer_keys()[0], peer.public_key());
  // The answer named no roles, so the backend is not asked for a role permission.
  EXPECT_TRUE(backend->role_queries().empty());
  const auto records = backend->persisted();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].app_id, "app.example");
  EXPECT_EQ(records[0].user_id, "user-1");
  EXPECT_EQ(records[0].peer_key, peer.public_key());
  EXPECT_EQ(records[0].access_expiry, r->access_expiry);
  // With no refresh token in the answer, the stored record expires together with the access token.
  EXPECT_EQ(records[0].record_expiry, r->access_expiry);
}

TEST_F(LoginFlow, IdentityTokenVerifiesWithPythonJwt) {
  auto r = login(signed_login(challenge(), peer));
  ASSERT_TRUE(r);
  // PyJWT checks the ES256 signature independently of the server's own reader. The time checks are
  // off because the token is stamped with virtual time while Python reads the real clock. Listing
  // the keys pins the order of the claims, and claims["roles"] would raise a KeyError if the claim
  // were left out, so the None in the output means it is present as null.
  const std::string script = R"(
import sys, jwt
claims = jwt.decode(sys.argv[1], sys.argv[2], algorithms=["ES256"], audience="http", options={"verify_exp": False, "verify_iat": False, "verify_nbf": False})
print(list(claims.keys()), claims["aud"], claims["iat"] - claims["nbf"], claims["roles"])
)";
  EXPECT_EQ(test_support::run_python(script, test_support::shell_quote(r->access_token) + " " +
                                                 test_support::shell_quote(jwt::dev_verifying_keys()[0])),
            "['zelto_ver', 'iss', 'aud', 'iat', 'nbf', 'exp', 'app_id', 'zelto_identity', 'zelto_id_hash', 'roles'] "
            "['sync', 'http'] 60 None\n");
}

TEST_F(LoginFlow, ASignedChallengeAdmitsOneLogin) {
  const auto request = signed_login(challenge(), peer);
  ASSERT_TRUE(login(request));
  auto replay = login(request);
  ASSERT_FALSE(replay);
  // A replay is reported with the same kind and status as an invalid challenge, and the request
  // count below shows that it is stopped before the backend.
  EXPECT_EQ(replay.error().kind(), AuthServerError::Kind::InvalidChallengeToken);
  EXPECT_EQ(replay.error().status(), 400u);
  EXPECT_EQ(backend->requests().size(), 1u);
  // Another peer signing the same challenge gets no second login either.
  auto other = login(signed_login(request.challenge.ch_token, keys::LocalPeerKey::random()));
  // Spending is tied to the challenge and not to the peer, so a valid signature by a new key does
  // not help.
  EXPECT_FALSE(other);
  // A login refused by the backend has spent its challenge too.
  backend->answer = std::unexpected(BackendError{BackendErrorKind::InvalidCredentials, std::nullopt, std::nullopt});
  const auto refused = signed_login(challenge(), peer);
  // The same request is sent twice: the first reaches the backend and is refused there, the second
  // already fails on its spent challenge.
  EXPECT_EQ(login(refused).error().kind(), AuthServerError::Kind::Backend);
  EXPECT_EQ(login(refused).error().kind(), AuthServerError::Kind::InvalidChallengeToken);
  // A fresh challenge still works; a challenge that failed before its signature check is not spent.
  backend->answer = success_answer(testing::now_timestamp() + std::chrono::hours(1));
  auto fresh = signed_login(challenge(), peer);
  auto unsigned_attempt = fresh;
  // Sixty-four bytes of value 1 are well-formed base64, so decoding succeeds and the attempt fails
  // later as a PeerKey error. Had that failure spent the challenge, the correctly signed request
  // below would be refused.
  unsigned_attempt.challenge.ch_sig_b64 = text::base64_encode(std::vector<std::uint8_t>(64, 1));
  EXPECT_EQ(login(unsigned_attempt).error().kind(), AuthServerError::Kind::PeerKey);
  EXPECT_TRUE(login(fresh));
}

// Checks that testing and spending a challenge is one atomic step. If two workers could both find
// it unspent, more than one login would be admitted.
TEST(LoginReplay, ConcurrentLoginsWithOneChallengeAdmitOne) {
  // Real threads: the logins race on the workers of a multi-thread runtime.
  runtime::RuntimeOptions options;
  options.worker_threads = 4;
  auto rt = runtime::Runtime::create(options);
  ASSERT_TRUE(rt);
  auto backend = std::make_shared<FakeBackend>();
  backend->answer = success_answer(testing::now_timestamp() + std::chrono::hours(1));
  auto server = make_dev_key_server(backend);
  const auto request = signed_login(*server->generate_key_challenge(), keys::LocalPeerKey::random());
  std::vector<runtime::JoinHandle<std::expected<dto::AuthenticateResponse, AuthServerError>>> logins;
  // Each call gets its own copy of the same request, so all 16 logins carry one identical
  // challenge.
  for (int i = 0; i < 16; ++i) logins.push_back(rt->handle().spawn("login", server->handle_auth_request(request)));
  int admitted = 0;
  for (auto& h : logins) {
    auto r = h.blocking_join();
    // The join has its own result around the login's result: this line checks that the task
    // finished, the next one whether the login was admitted.
    ASSERT_TRUE(r);
    if (r->has_value()) {
      ++admitted;
    } else {
      EXPECT_EQ(r->error().kind(), AuthServerError::Kind::InvalidChallengeToken);
    }
  }
  EXPECT_EQ(admitted, 1);
  // The 15 refused logins never reached the backend.
  EXPECT_EQ(backend->requests().size(), 1u);
}

TEST_F(LoginFlow, ChallengeWindowIsInclusive) {
  const auto key = jwt::dev_jwt_signing_key();
  const auto now = testing::now_timestamp();
  // Signs challenges directly with the development key, which the servers under test accept,
  // because generate_key_challenge offers no choice of window. Offsets are seconds from now.
  const auto make = [&](std::int64_t nbf_offset, std::int64_t exp_offset) {
    auto t = jwt::sign_new_challenge_token(key, "1", text::base64_encode(std::vector<std::uint8_t>(32, 7)),
                                           now + std::chrono::seconds(nbf_offset), now + std::chrono::seconds(exp_offset));
    return *t;
  };
  // Each token's nonce is the same, so each case gets its own server.
  struct Case {
    std::int64_t nbf, exp;
    bool accepted;
    std::string debug;
  };
  // Both ends count as inside, so {0, 0} is accepted at its single valid second. The last two rows
  // are refused at different stages: one second past expiry still decodes and fails the server's
  // range check, while two seconds past is rejected during decoding with ExpiredSignature.
  const Case cases[] = {
      {0, 0, true, ""},
      {-600, 0, true, ""},
      {1, 600, false, "InvalidChallengeToken(\"Outside valid time range\")"},
      {-600, -1, false, "InvalidChallengeToken(\"Outside valid time range\")"},
      {-600, -2, false, "InvalidChallengeToken(AllDecodingKeysRejected([ExpiredSignature]))"},
  };
  for (const auto& c : cases) {
    auto fresh = make_dev_key_server(backend);
    auto answer = vt.run(fresh->handle_auth_request(signed_login(make(c.nbf, c.exp), peer)));
    EXPECT_EQ(answer.has_value(), c.accepted) << c.nbf << " " << c.exp;
    if (!c.accepted) { EXPECT_EQ(answer.error().debug(), c.debug); }
  }
  // A challenge taken now is still good 570 seconds later, not 571.
  const auto kept = signed_login(challenge(), peer);
  // Two challenges are taken at the same moment because the login at 570 seconds spends the first;
  // the check at 571 needs one that is unspent, so that age is the reason for its refusal.
  const auto late = signed_login(challenge(), peer);
  vt.advance(std::chrono::seconds(570));
  EXPECT_TRUE(login(kept));
  vt.advance(std::chrono::seconds(1));
  EXPECT_EQ(login(late).error().debug(), "InvalidChallengeToken(\"Outside valid time range\")");
}

// Each case starts from a valid request and breaks one thing. Text that is not valid base64 gives
// an InvalidPeerKey or InvalidChallengeSignature error and a logged warning; bytes that decode but
// are no proper key or signature give PeerKey.
TEST_F(LoginFlow, RefusedChallengesKeysAndSignatures) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  auto good = [&] { return signed_login(challenge(), peer); };
  std::string b64 = text::base64_encode(peer.public_key().bytes());
  struct Case {
    std::function<void(dto::AuthenticateRequest&)> change;
    AuthServerError::Kind kind;
    std::string warning;
  };
  // This token is signed by the same server but for the sync and http audiences, so it shows that
  // a good signature does not make a token a challenge.
  const auto identity_token = *server->sign_new_identity_token(
      std::nullopt, "h", std::nullopt, testing::now_timestamp(), testing::now_timestamp() + std::chrono::hours(1),
      {dto::Audience::sync(), dto::Audience::http()}, std::nullopt);
  const auto sign_as = [&](keys::SignaturePurpose purpose) {
    // The purpose is captured by value because it is a parameter of the outer lambda and is gone
    // by the time the case runs. The result is a real signature by the right key over the right
    // token, wrong only in its purpose.
    return [&, purpose](dto::AuthenticateRequest& r) {
      r.challenge.ch_sig_b64 = text::base64_encode(peer.sign(purpose, testing::bytes_of(r.challenge.ch_token)));
    };
  };
  // The third case cuts the key's text at its first '=', so it relies on the encoded key having
  // padding; without any, find returns npos and the key would stay whole.
  const Case cases[] = {
      {[&](auto& r) { r = signed_login(identity_token, peer); }, AuthServerError::Kind::InvalidChallengeToken, ""},
      {[&](auto& r) { r.challenge.ch_token += "x"; }, AuthServerError::Kind::InvalidChallengeToken, ""},
      {[&](auto& r) { r.challenge.peer_key_b64 = b64.substr(0, b64.find('=')); }, AuthServerError::Kind::InvalidPeerKey,
       "Failed to decode peer key"},
      {[&](auto& r) {
         std::replace(r.challenge.peer_key_b64.begin(), r.challenge.peer_key_b64.end(), '+', '-');
         std::replace(r.challenge.peer_key_b64.begin(), r.challenge.peer_key_b64.end(), '/', '_');
         // A random key may contain neither '+' nor '/', in which case the replacements change
         // nothing. Forcing one '-' guarantees a character of the URL-safe alphabet, which the
         // decoder has to refuse.
         r.challenge.peer_key_b64[2] = '-';
       },
       AuthServerError::Kind::InvalidPeerKey, "Failed to decode peer key"},
      {[&](auto& r) { r.challenge.peer_key_b64 = text::base64_encode(std::vector<std::uint8_t>(35, 2)); },
       AuthServerError::Kind::PeerKey, ""},
      {[&](auto& r) { r.challenge.ch_sig_b64.pop_back(); }, AuthServerError::Kind::InvalidChallengeSignature,
       "Failed to decode challenge signature"},
      {[&](auto& r) {
         auto sig = *text::base64_decode(r.challenge.ch_sig_b64);
         // One byte too few here and one too many in the next case: the length has to match
         // exactly, and a trailing zero byte is not ignored.
         sig.pop_back();
         r.challenge.ch_sig_b64 = text::base64_encode(sig);
       },
       AuthServerError::Kind::PeerKey, ""},
      {[&](auto& r) {
         auto sig = *text::base64_decode(r.challenge.ch_sig_b64);
         sig.push_back(0);
         r.challenge.ch_sig_b64 = text::base64_encode(sig);
       },
       AuthServerError::Kind::PeerKey, ""},
      {sign_as(keys::SignaturePurpose::Reserved), AuthServerError::Kind::PeerKey, ""},
      {sign_as(keys::SignaturePurpose::PeerInfo), AuthServerError::Kind::PeerKey, ""},
  };
  for (const auto& c : cases) {
    auto r = good();
    c.change(r);
    // Counted after the request is built and before the login, so that only this case's events are
    // searched for the warning and an earlier case cannot satisfy it.
    auto before = sink->events().size();
    auto answer = login(r);
    ASSERT_FALSE(answer) << r.challenge.peer_key_b64;
    EXPECT_EQ(answer.error().kind(), c.kind) << answer.error().debug();
    EXPECT_EQ(answer.error().status(), 400u);
    const auto events = sink->events();
    const bool warned = std::any_of(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                                    [&](const auto& e) { return e.level == logging::Level::Warn && e.message == c.warning; });
    EXPECT_EQ(warned, !c.warning.empty()) << c.warning;
  }
  // None of these refusals got as far as the backend.
  EXPECT_TRUE(backend->requests().empty());
}

// A light token leaves the identity out of its claims. That takes both the backend's consent and a
// requested version of 1; version 0 or no version gives a full token.
TEST_F(LoginFlow, LightTokensNeedTheBackendAndAVersion) {
  struct Case {
    bool allowed;
    std::optional<std::uint8_t> version;
    bool light;
  };
  for (const Case c : {Case{true, 1, true}, Case{false, 1, false}, Case{true, 0, false}, Case{true, std::nullopt, false}}) {
    backend->light_allowed = c.allowed;
    auto request = signed_login(challenge(), peer);
    request.jwt_version = c.version;
    auto r = login(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(!claims(r->access_token).zelto_identity, c.light);
    // The response carries the identity in either case, so a client with a light token still
    // receives it.
    EXPECT_FALSE(r->identity_b64.empty());
  }
  // The backend is asked once per login, even when the requested version already rules a light
  // token out.
  EXPECT_EQ(backend->light_questions(), 4);
}

TEST_F(LoginFlow, RolesAskTheBackendForTheirPermission) {
  auto answer = success_answer(testing::now_timestamp() + std::chrono::hours(1));
  answer.roles = {"admin", "viewer"};
  backend->answer = answer;
  auth::Permission role_permission;
  role_permission.write.queries_by_collection["notes"] = {"true"};
  // This permission differs from the one in the answer, so the identity check below can tell which
  // of the two was used.
  backend->role_permission = role_permission;
  auto r = login(signed_login(challenge(), peer));
  ASSERT_TRUE(r);
  EXPECT_EQ(claims(r->access_token).roles, (std::vector<std::string>{"admin", "viewer"}));
  ASSERT_EQ(backend->role_queries().size(), 1u);
  EXPECT_EQ(backend->role_queries()[0].first, "app.example");
  EXPECT_EQ(backend->role_queries()[0].second, answer.roles);
  auto identity = identity_data::IdentityData::deserialize(*text::base64_decode(r->identity_b64));
  EXPECT_EQ(identity->fields().permission.cbor,
            cbor::to_bytes(auth::Permission::mixin_zelto_permissions(role_permission, &peer.public_key())));
  EXPECT_EQ(backend->persisted()[0].roles, answer.roles);

  // A role the backend does not know is the client's mistake: status 400 with its own reason,
  // unlike the 500 given when persisting fails upstream.
  backend->role_permission = std::unexpected(BackendError{BackendErrorKind::UnknownRole, "no such role", std::nullopt});
  auto refused = login(signed_login(challenge(), peer));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 400u);
  EXPECT_EQ(refused.error().to_failure().reason, dto::AuthenticateError::UnknownRole);
}

// The query-language number of a backend's permission, as a host writes it: 0 or none the older
// language, 1 ZQL, and a larger one a language this server cannot read, which refuses the login
// as the client's fault (400) rather than failing the backend's answer. A role's permission takes
// the place of the answer's, and its number with it.
TEST_F(LoginFlow, APermissionLanguageAboveOneIsRefusedAsUnsupported) {
  // The answers are encoded by Python's cbor2 and read by from_cbor, so the decoder is tested on
  // bytes it did not help to make. "older" writes a zero while "unset" leaves the field out. Each
  // line holds a name and a hex string, read back by whitespace, so names must not contain spaces.
  const auto answers = test_support::run_python(R"(
import cbor2
def perm(v):
    p = {"send": {"everything": True, "queriesByCollection": {}}}
    if v is not None: p["qlVersion"] = v
    return p
def answer(name, v, sub=None, roles=()):
    a = {"roles": list(roles), "audiences": ["sync", "http"], "permission": perm(v), "user_info": {},
         "access_expires": "2031-01-01T00:00:00Z"}
    if sub is not None: a["subauthority_permissions"] = perm(sub)
    print(name, cbor2.dumps(a).hex())
answer("older", 0)
answer("unset", None)
answer("zql", 1)
answer("two", 2)
answer("largest", 255)
answer("two-with-a-role", 2, roles=["admin"])
answer("subauthority-three", 1, sub=3)
answer("subauthority-zql", 0, sub=1)
)");
  // Maps each answer to the version its refusal must name, or to nothing if the login succeeds.
  // "subauthority-three" is refused for its 3 although its main permission says 1, and
  // "two-with-a-role" passes because the role's permission has replaced the one numbered 2.
  const std::map<std::string, std::optional<std::uint64_t>> refused = {
      {"older", std::nullopt},     {"unset", std::nullopt},          {"zql", std::nullopt},
      {"two", 2},                  {"largest", 255},                 {"two-with-a-role", std::nullopt},
      {"subauthority-three", 3},   {"subauthority-zql", std::nullopt},
  };
  std::istringstream lines(answers);
  std::string name, hex;
  std::size_t seen = 0;
  while (lines >> name >> hex) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(refused.contains(name));
    ++seen;
    auto decoded = AuthenticateSuccess::from_cbor(test_support::unhex(hex));
    ASSERT_TRUE(decoded) << decoded.error();
    backend->answer = *decoded;
    auto r = login(signed_login(challenge(), peer));
    auto http = vt.run(server->handle_http_auth_request({"app.example", "t", "prov"}));
    if (const auto version = refused.at(name)) {
      // A login that wrongly succeeded yields a null pointer here and fails the assertion, so both
      // the peer login and the HTTP login must be refused with the same error.
      for (const auto* e : {r ? nullptr : &r.error(), http ? nullptr : &http.error()}) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind(), AuthServerError::Kind::UnsupportedAuthLanguage);
        EXPECT_EQ(e->message(), "Unsupported auth language version " + std::to_string(*version));
        EXPECT_EQ(e->status(), 400u);
      }
    } else {
      EXPECT_TRUE(r) << r.error().debug();
      EXPECT_TRUE(http) << http.error().debug();
    }
  }
  // Without this count, a script that printed nothing would skip the loop and let the test pass.
  EXPECT_EQ(seen, refused.size());
}

TEST_F(LoginFlow, OtherAudiencesStayOutOfTheToken) {
  // Token readers know only the three audiences; a token naming another would be refused by all.
  auto answer = success_answer(testing::now_timestamp() + std::chrono::hours(1));
  answer.audiences = {dto::Audience::http(), dto::Audience::other("x"), dto::Audience::sync()};
  backend->answer = answer;
  auto r = login(signed_login(challenge(), peer));
  ASSERT_TRUE(r);
  // The unknown audience is dropped and the other two keep the order of the backend's answer, http
  // before sync.
  EXPECT_EQ(claims(r->access_token).aud, (std::vector<jwt::Audience>{jwt::Audience::Http, jwt::Audience::Sync}));
  EXPECT_EQ(r->audiences, std::vector<dto::Audience>{dto::Audience::sync()});
}

TEST_F(LoginFlow, IdentityServiceMetadataIsSignedIntoTheIdentity) {
  auto answer = success_answer(testing::now_timestamp() + std::chrono::hours(1));
  answer.identity_service_metadata = keys::MetadataMap{{"tier", boost::json::value(3)}};
  answer.client_info = boost::json::value{{"z", 1}, {"a", 2}};
  backend->answer = answer;
  auto r = login(signed_login(challenge(), peer));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->client_info, answer.client_info);
  auto identity = identity_data::IdentityData::deserialize(*text::base64_decode(r->identity_b64));
  ASSERT_TRUE(identity->fields().si);
  const std::vector<keys::RemotePeerKey> trusted = *server->in_band_verifying_keys().borrow();
  // The metadata is accepted only through a signature check against the server's own in-band keys,
  // as a reader of the identity would do it.
  auto info = identity_data::verify_identity_service_info(*identity->fields().si, trusted);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->to_map()->at("tier"), boost::json::value(3));
  EXPECT_EQ(backend->persisted()[0].identity_service_metadata, *answer.identity_service_metadata);
}

TEST_F(LoginFlow, X509IsAskedForAndNeverFailsALogin) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  auto request = signed_login(challenge(), peer);
  request.include_x509 = true;
  // The fixture's server has been given no signing private key, so no certificate can be issued.
  // The login still succeeds, and the missing certificate shows up only as an empty field and a
  // warning.
  auto without_ca = login(request);
  ASSERT_TRUE(without_ca);
  EXPECT_FALSE(without_ca->x509);
  const auto events = sink->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.level == logging::Level::Warn && e.message == "Failed to issue X.509 certificate";
  }));

  auto with_ca = make_dev_key_server(backend);
  with_ca->set_signing_private_key(jwt::dev_signing_key());
  // The challenge comes from the second server, which also handles the login, with the signing key
  // already set.
  auto again = signed_login(*with_ca->generate_key_challenge(), peer);
  again.include_x509 = true;
  auto answer = vt.run(with_ca->handle_auth_request(again));
  ASSERT_TRUE(answer);
  const auto& s = std::get<dto::AuthenticateResponseSuccess>(*answer);
  ASSERT_TRUE(s.x509);
  EXPECT_EQ(s.x509->identity_data, s.identity_b64);
  EXPECT_EQ(s.x509->expiry, s.access_expiry);
}

TEST_F(LoginFlow, BackendFailuresEndTheLogin) {
  // The credentials are accepted here, yet the login still fails, because a client must not
  // receive tokens for a login that could not be recorded.
  backend->persist_error = BackendError{BackendErrorKind::Upstream, std::nullopt, std::nullopt};
  auto r = login(signed_login(challenge(), peer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500u);
  // Cleared so that the next failure can come only from the backend's answer.
  backend->persist_error.reset();
  backend->answer = std::unexpected(BackendError{BackendErrorKind::InvalidSecret, "x", std::nullopt});
  r = login(signed_login(challenge(), peer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Authentication request failed: Auth Backend failed because InvalidSecret x");
}

// An HTTP login has no challenge and no peer key. The identity therefore has no pk, the backend is
// given no key, nothing is persisted, and the light-token question is not asked, so the token
// carries the full identity.
TEST_F(LoginFlow, HttpLogin) {
  auto r = vt.run(server->handle_http_auth_request({"app.example", "third-party", "prov"}));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->token_expiry, backend->answer->access_expires);
  const auto c = claims(r->http_token);
  // The same answer gives a peer login both audiences; here the token is narrowed to http.
  EXPECT_EQ(c.aud, std::vector<jwt::Audience>{jwt::Audience::Http});
  EXPECT_TRUE(c.zelto_identity);
  auto identity = identity_data::IdentityData::deserialize(*text::base64_decode(*c.zelto_identity));
  ASSERT_TRUE(identity);
  EXPECT_FALSE(identity->fields().pk);
  const auto request = backend->requests().back();
  EXPECT_EQ(request.credentials, dto::Credentials(dto::ThirdPartyTokenCredentials{"third-party"}));
  EXPECT_EQ(backend->peer_keys().back(), std::nullopt);
  EXPECT_TRUE(backend->persisted().empty());
  EXPECT_EQ(backend->light_questions(), 0);

  auto sync_only = success_answer(testing::now_timestamp() + std::chrono::hours(1));
  // Without http among the granted audiences there is no token to hand out, so the login is
  // refused with 403 although the backend accepted the credentials.
  sync_only.audiences = {dto::Audience::sync()};
  backend->answer = sync_only;
  auto refused = vt.run(server->handle_http_auth_request({"app.example", "t", "prov"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AuthServerError::Kind::NoHttpAudience);
  EXPECT_EQ(refused.error().status(), 403u);
}

TEST_F(LoginFlow, SyncTokensForWebSocketPeers) {
  const auto now = testing::now_timestamp();
  const auto sign = [&](std::vector<dto::Audience> aud) {
    return *server->sign_new_identity_token(std::nullopt, "h", "app", now, now + std::chrono::hours(1), aud, std::nullopt);
  };
  // Sync has to be among the audiences; http alone is not enough, and having http beside it does
  // no harm.
  EXPECT_FALSE(server->verify_token_for_ws_sync(sign({dto::Audience::http()})));
  EXPECT_TRUE(server->verify_token_for_ws_sync(sign({dto::Audience::http(), dto::Audience::sync()})));
  auto other_key = jwt::EncodingKey::from_pkcs8_der(*issuing::generate_key());
  ASSERT_TRUE(other_key);
  // This server signs with, and verifies against, a key the fixture's server does not know.
  AuthServer foreign(backend, peer, {}, *other_key, {jwt::DecodingKey::from_encoding_key(*other_key)});
  auto foreign_token = foreign.sign_new_identity_token(std::nullopt, "h", "app", now, now + std::chrono::hours(1),
                                                       {dto::Audience::sync()}, std::nullopt);
  auto refused = server->verify_token_for_ws_sync(*foreign_token);
  ASSERT_FALSE(refused);
  // One error is kept for each verifying key that was tried.
  EXPECT_EQ(refused.error().errors.size(), jwt::dev_jwt_verifying_keys().size());
  // The same token passes at the server that signed it, so the refusal above was due to the key
  // and not to the token's content.
  EXPECT_TRUE(foreign.verify_token_for_ws_sync(*foreign_token));
}

TEST_F(LoginFlow, AfterShutdownTheBackendIsGoneAndTheKeysStay) {
  // The token and the signed request are both made before shutdown, so what happens to them
  // afterwards depends only on the shutdown.
  const auto token = *server->sign_new_identity_token(std::nullopt, "h", "app", testing::now_timestamp(),
                                                      testing::now_timestamp() + std::chrono::hours(1),
                                                      {dto::Audience::sync()}, std::nullopt);
  const auto request = signed_login(challenge(), peer);
  EXPECT_EQ(vt.run(server->is_auth_enforced()), true);
  vt.run(server->shutdown());
  auto enforced = vt.run(server->is_auth_enforced());
  ASSERT_FALSE(enforced);
  EXPECT_EQ(enforced.error().message(), "Attempted to determine if auth is enforced after the Zelto instance was closed");
  auto roles = vt.run(server->query_permissions_for_roles("app", {"r"}));
  ASSERT_FALSE(roles);
  EXPECT_EQ(roles.error().message(), "Attempted to query permissions for roles after the Zelto instance was closed");
  EXPECT_EQ(roles.error().status(), 500u);
  // Verifying tokens and issuing challenges need only the server's keys, so both go on working;
  // the calls that need the backend each fail with a message of their own.
  EXPECT_TRUE(server->verify_token_for_ws_sync(token));
  EXPECT_TRUE(server->generate_key_challenge());
  EXPECT_EQ(login(request).error().message(), "Attempted to handle auth request after the Zelto instance was closed");
  EXPECT_EQ(vt.run(server->handle_http_auth_request({"a", "t", "p"})).error().message(),
            "Attempted to authenticate after the Zelto instance was closed");
}

}  // namespace
}  // namespace zelto::auth::server
