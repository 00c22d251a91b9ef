#include "auth/server/backend.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "auth/server/errors.h"
#include "cbor/codec.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "time/virtual_time.h"

namespace zelto::auth::server {
namespace {

using test_support::hex;
using test_support::run_python;
using test_support::unhex;

// cbor2 reads the bytes; the script prints the first and last byte and the items in order.
const char* kDecodeMap = R"(
import sys, cbor2
data = bytes.fromhex(sys.argv[1])
value = cbor2.loads(data)
print(hex(data[0]), hex(data[-1]), list(value.items()))
)";

TEST(BackendAuthenticateRequest, IsAnIndefiniteMapInFieldOrder) {
  struct Case {
    dto::Credentials credentials;
    std::string items;
  };
  const Case cases[] = {
      {dto::BasicCredentials{"ann", "pw"},
       "[('appId', 'app'), ('username', 'ann'), ('password', 'pw'), ('provider', 'prov'), ('siteId', 18446744073709551615)]"},
      {dto::ThirdPartyTokenCredentials{"tök"},
       "[('appId', 'app'), ('token', 'tök'), ('provider', 'prov'), ('siteId', 18446744073709551615)]"},
      {dto::AnonymousCredentials{std::string(300, 'x')},
       "[('appId', 'app'), ('sharedToken', '" + std::string(300, 'x') +
           "'), ('provider', 'prov'), ('siteId', 18446744073709551615)]"},
  };
  for (const auto& c : cases) {
    BackendAuthenticateRequest r{"app", c.credentials, "prov", 18446744073709551615ull};
    EXPECT_EQ(run_python(kDecodeMap, hex(r.to_cbor())), "0xbf 0xff " + c.items + "\n");
  }
  // Shortest heads: a one-byte site id, text lengths in the initial byte.
  BackendAuthenticateRequest small{"a", dto::BasicCredentials{"u", "p"}, "v", 7};
  EXPECT_EQ(hex(small.to_cbor()),
            "bf" "656170704964" "6161" "68757365726e616d65" "6175" "6870617373776f7264" "6170"
            "6870726f7669646572" "6176" "66736974654964" "07" "ff");
}

// The python script writes a definite map as a host would; keys given as name=CBOR-diagnostic.
std::vector<std::uint8_t> host_success(const std::string& dict_literal) {
  const std::string script = R"(
import sys, cbor2
print(cbor2.dumps()" + dict_literal + R"().hex())
)";
  auto out = run_python(script);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return unhex(out);
}

const std::string kPermission = R"({"qlVersion": 1, "remoteQuery": False, "receive": {"everything": True, "queriesByCollection": {}}, "send": {"everything": False, "queriesByCollection": {"tasks": ["true"]}}})";

TEST(AuthenticateSuccess, ReadsAHostAnswer) {
  auto s = AuthenticateSuccess::from_cbor(host_success(
      R"({"foo": [1, {"x": 2}], "roles": ["admin"], "permission": )" + kPermission +
      R"(, "user_id": "u1", "user_info": {"name": "Ann"}, "identity_service_metadata": {"tier": 3, "b": [True, None]},)"
      R"( "access_expires": "2025-01-31T10:00:00+02:00", "offer_refresh_until": "2025-02-01T00:00:00Z",)"
      R"( "audiences": ["sync", "Sync"], "client_info": {"k": [1.5, "v"]}, "subauthority_permissions": )" +
      kPermission + "}"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->roles, std::vector<std::string>{"admin"});
  EXPECT_TRUE(s->permission.is_zql());
  EXPECT_TRUE(s->permission.read.everything);
  EXPECT_EQ(s->permission.write.queries_by_collection.at("tasks"), std::vector<std::string>{"true"});
  EXPECT_EQ(s->user_id, "u1");
  EXPECT_EQ(s->user_info.at("name"), "Ann");
  ASSERT_TRUE(s->identity_service_metadata);
  EXPECT_EQ(boost::json::serialize(s->identity_service_metadata->at("b")), "[true,null]");
  EXPECT_EQ(s->access_expires, dto::Timestamp(std::chrono::seconds(1738310400)));
  EXPECT_TRUE(s->offer_refresh_until);
  EXPECT_EQ(s->audiences, (std::vector<dto::Audience>{dto::Audience::sync(), dto::Audience::other("Sync")}));
  EXPECT_EQ(boost::json::serialize(*s->client_info), R"({"k":[1.5E0,"v"]})");
  EXPECT_TRUE(s->subauthority_permissions);
}

TEST(AuthenticateSuccess, RefusalsNameTheField) {
  const std::string required = R"("permission": )" + kPermission +
                               R"(, "user_info": {}, "access_expires": "2025-01-31T08:00:00Z")";
  EXPECT_EQ(AuthenticateSuccess::from_cbor(host_success("{\"roles\": [], " + required + "}")).error(),
            "missing field `audiences`");
  EXPECT_EQ(AuthenticateSuccess::from_cbor(host_success("{\"audiences\": [], " + required + "}")).error(),
            "missing field `roles`");
  auto minimal = host_success("{\"roles\": [], \"audiences\": [], " + required + "}");
  EXPECT_TRUE(AuthenticateSuccess::from_cbor(minimal));
  auto trailing = minimal;
  trailing.push_back(0x00);
  EXPECT_FALSE(AuthenticateSuccess::from_cbor(trailing));

  // A repeated key, in an indefinite map as the host may also write one.
  std::vector<std::uint8_t> bytes;
  cbor::Writer w(bytes);
  w.begin_map();
  w.text("roles");
  w.array(0);
  w.text("roles");
  w.array(0);
  w.end();
  EXPECT_EQ(AuthenticateSuccess::from_cbor(bytes).error(), "duplicate field `roles`");
  EXPECT_FALSE(AuthenticateSuccess::from_cbor(host_success("[1, 2]")));
}

TEST(AllowEverybodyBackend, OnlyTheOfflinePlaygroundsAdmitsLogins) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  time::VirtualTime vt;
  vt.advance(std::chrono::hours(24 * 365 * 55));
  const BackendAuthenticateRequest request{"app", dto::AnonymousCredentials{"x"}, "p", 3};

  const AllowEverybodyBackend local;
  auto refused = vt.run(local.authenticate(request, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_kind, BackendErrorKind::InvalidCredentials);
  EXPECT_FALSE(vt.run(local.query_permissions_for_roles("app", {"r"})));
  EXPECT_TRUE(sink->events().empty());

  for (auto kind : {identity_source::IdentityType::SharedKey, identity_source::IdentityType::UnitTest,
                    identity_source::IdentityType::OnlineWithAuthentication, identity_source::IdentityType::ServerOnly}) {
    EXPECT_FALSE(AllowEverybodyBackend::admitting_everybody(kind));
  }
  auto playground = AllowEverybodyBackend::admitting_everybody(identity_source::IdentityType::OfflinePlayground);
  ASSERT_TRUE(playground);
  const auto warnings = sink->events();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);

  const auto first_call = std::chrono::time_point_cast<std::chrono::nanoseconds>(time::datetime());
  auto first = vt.run(playground->authenticate(request, std::nullopt));
  vt.advance(std::chrono::seconds(1));
  auto second = vt.run(playground->authenticate(request, base::PeerPubkey()));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->access_expires, first_call + std::chrono::seconds(31'536'000));
  EXPECT_EQ(second->access_expires - first->access_expires, std::chrono::seconds(1));
  EXPECT_TRUE(first->roles.empty());
  EXPECT_EQ(first->user_id, "");
  EXPECT_EQ(first->permission, allow_everything_permission());
  EXPECT_TRUE(first->permission.read.everything && first->permission.write.everything);
  EXPECT_TRUE(first->user_info.empty());
  EXPECT_EQ(first->audiences, (std::vector<dto::Audience>{dto::Audience::sync(), dto::Audience::http()}));
  EXPECT_FALSE(first->identity_service_metadata || first->offer_refresh_until || first->client_info ||
               first->subauthority_permissions);
  EXPECT_EQ(vt.run(playground->query_permissions_for_roles("app", {"r"})), allow_everything_permission());
  EXPECT_EQ(vt.run(playground->validate_refresh(RefreshRequest{"t"})).error(), RefreshError::Rejected);
  EXPECT_EQ(vt.run(playground->is_auth_enforced()), false);
  EXPECT_FALSE(vt.run(playground->are_light_jwts_allowed()));
  EXPECT_TRUE(vt.run(playground->persist_user_login_record(UserLoginRecord{})));
  // Admitting logins says nothing further.
  EXPECT_EQ(sink->events().size(), 1u);
}

TEST(AuthServerError, StatusTextAndFailureBody) {
  using Kind = dto::IssueCertificateError;
  struct Case {
    AuthServerError error;
    unsigned status;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {AuthServerError::backend({BackendErrorKind::InvalidSecret, "x", std::nullopt}), 401,
       "Authentication request failed: Auth Backend failed because InvalidSecret x",
       "Backend(BackendError { error_kind: InvalidSecret, error_description: Some(\"x\"), client_info: None })"},
      {AuthServerError::backend({BackendErrorKind::UnknownRole, std::nullopt, std::nullopt}), 400,
       "Authentication request failed: Auth Backend failed because UnknownRole ", ""},
      {AuthServerError::backend({BackendErrorKind::InvalidApp, std::nullopt, std::nullopt}), 400, "", ""},
      {AuthServerError::backend({BackendErrorKind::Upstream, std::nullopt, std::nullopt}), 500, "", ""},
      {AuthServerError::backend({BackendErrorKind::InvalidRoleDefinition, std::nullopt, std::nullopt}), 500, "", ""},
      {AuthServerError::refresh(RefreshError::Rejected), 401, "Refresh request failed", "Refresh(Rejected)"},
      {AuthServerError::refresh(RefreshError::MalformedRequest), 400, "", ""},
      {AuthServerError::refresh(RefreshError::Timeout), 500, "", ""},
      {AuthServerError::issue_certificate(Kind::certificate_upgrades_unavailable()), 401,
       "Certificate issuing failed: Service is not configured for issuing X.509 certificates",
       "IssueCertificate(CertificateUpgradesUnavailable)"},
      {AuthServerError::issue_certificate(Kind::internal()), 500, "Certificate issuing failed: Internal server error", ""},
      {AuthServerError::issue_certificate(Kind::invalid_token("JWT identity hash does not match")), 401,
       "Certificate issuing failed: Provided bearer token could not be validated: JWT identity hash does not match",
       "IssueCertificate(InvalidToken(\"JWT identity hash does not match\"))"},
      {AuthServerError::jwt(AuthServerError::JwtKind::FailedToCreateJwt), 500, "Error creating JWT", "Jwt(FailedToCreateJwt)"},
      {AuthServerError::jwt(AuthServerError::JwtKind::RefreshDenied), 401, "Error creating JWT", ""},
      {AuthServerError::invalid_peer_key(), 400, "Invalid peer key", "InvalidPeerKey"},
      {AuthServerError::invalid_challenge_token("Outside valid time range", "\"Outside valid time range\""), 400,
       "Invalid challenge token", "InvalidChallengeToken(\"Outside valid time range\")"},
      {AuthServerError::invalid_challenge_signature(), 400, "Invalid challenge signature", ""},
      {AuthServerError::peer_key(keys::Error::invalid_key()), 400, "Peer Key error", ""},
      {AuthServerError::unsupported_auth_language(2), 400, "Unsupported auth language version 2",
       "UnsupportedAuthLanguage(2)"},
      {AuthServerError::no_http_audience(), 403, "An HTTP token was requested but provider denied this audience",
       "NoHttpAudience"},
      {AuthServerError::until_shutdown(shutdown::UntilShutdownError("authenticate")), 500,
       "Attempted to authenticate after the Zelto instance was closed", ""},
      {AuthServerError::bad_request("incomplete multipart stream"), 400, "Request Error: incomplete multipart stream",
       "BadRequest(\"incomplete multipart stream\")"},
      {AuthServerError::other("boom"), 500, "boom", "Other(\"boom\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status(), c.status) << c.error.debug();
    if (!c.message.empty()) { EXPECT_EQ(c.error.message(), c.message); }
    if (!c.debug.empty()) { EXPECT_EQ(c.error.debug(), c.debug); }
  }
}

TEST(AuthServerError, OnlyABackendRefusalShowsItsDetail) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  const auto refusal =
      AuthServerError::backend({BackendErrorKind::InvalidSecret, "x", boost::json::value{{"b", 1}, {"a", 2}}}).to_failure();
  EXPECT_EQ(refusal.reason, dto::AuthenticateError::Internal);
  EXPECT_EQ(refusal.description, "Internal server error");
  EXPECT_EQ(refusal.additional_debug_description, "x");
  EXPECT_TRUE(refusal.client_info);
  const auto role = AuthServerError::backend({BackendErrorKind::UnknownRole, std::nullopt, std::nullopt}).to_failure();
  EXPECT_EQ(role.reason, dto::AuthenticateError::UnknownRole);
  EXPECT_EQ(role.description, "Unknown role");
  EXPECT_FALSE(role.additional_debug_description);
  EXPECT_EQ(AuthServerError::backend({BackendErrorKind::Timeout, std::nullopt, std::nullopt}).to_failure().reason,
            dto::AuthenticateError::Timeout);
  EXPECT_TRUE(sink->events().empty());

  const auto hidden = AuthServerError::no_http_audience().to_failure();
  EXPECT_EQ(hidden.reason, dto::AuthenticateError::Internal);
  EXPECT_EQ(hidden.description, "Internal server error");
  EXPECT_FALSE(hidden.additional_debug_description || hidden.client_info);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Debug);
  EXPECT_EQ(events[0].message,
            "Internal AuthServerError on authenticate: An HTTP token was requested but provider denied this audience");
}

}  // namespace
}  // namespace zelto::auth::server
