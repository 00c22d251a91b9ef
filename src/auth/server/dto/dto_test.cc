/*
 * Pins the wire formats of the login and certificate messages: URL-encoded request forms,
 * timestamps and JSON responses. Writers are compared with exact text, so field order, null fields
 * and left-out fields are part of what is checked. Readers are checked by round trips and by
 * tables of inputs with their error texts, which also fix the error that wins when an input has
 * several faults. The sample functions build values that the tests then vary, so a change to a
 * sample alters expected texts in more than one place.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "auth/server/dto/form.h"
#include "auth/server/dto/json.h"
#include "auth/server/dto/timestamp.h"

namespace zelto::auth::server::dto {
namespace {

Timestamp at(std::int64_t seconds, std::int64_t nanos = 0) {
  return Timestamp(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// The values hold characters that form encoding must treat: space, &, =, /, + and a two-byte é.
// The site id is the largest 64-bit number, so a narrower type on the way would show.
AuthenticateRequest sample_request() {
  AuthenticateRequest r;
  r.app_id = "my app";
  r.credentials = BasicCredentials{"al ice", "p&ss=w/rd+é"};
  r.provider = "prov";
  r.site_id = 18446744073709551615ull;
  r.challenge = {"a.b.c", "sig+/=", "key=="};
  return r;
}

// The credential pairs sit between appId and provider. jwtVersion is left out while unset but
// written for 0, so the writer must test for presence and not for a nonzero value. Of *-._~ only
// the tilde is escaped, and é becomes its two UTF-8 bytes, %C3%A9.
TEST(LoginForm, WritesPairsInOrderWithTheUrlStandardSerializer) {
  auto r = sample_request();
  EXPECT_EQ(to_form(r),
            "appId=my+app&username=al+ice&password=p%26ss%3Dw%2Frd%2B%C3%A9&provider=prov&siteId=18446744073709551615&"
            "chToken=a.b.c&chSigB64=sig%2B%2F%3D&peerKeyB64=key%3D%3D&includeX509=false");
  r.jwt_version = 0;
  r.include_x509 = true;
  r.credentials = AnonymousCredentials{"*-._~"};
  EXPECT_EQ(to_form(r),
            "appId=my+app&sharedToken=*-._%7E&provider=prov&siteId=18446744073709551615&chToken=a.b.c&"
            "chSigB64=sig%2B%2F%3D&peerKeyB64=key%3D%3D&jwtVersion=0&includeX509=true");
}

TEST(LoginForm, ReadsBackWhatItWrites) {
  auto r = sample_request();
  // Absent, 0 and 255 cover no version and both ends of the byte range. The flag starts false and
  // is flipped before each write, giving true, false, true.
  for (std::optional<std::uint8_t> version : {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(0),
                                              std::optional<std::uint8_t>(255)}) {
    r.jwt_version = version;
    r.include_x509 = !r.include_x509;
    auto back = read_authenticate_request(to_form(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
  }
}

TEST(LoginForm, ReaderCases) {
  // The required fields without credentials, so that a case adds just what it is about.
  const std::string base = "appId=a&provider=p&siteId=7&chToken=t&chSigB64=s&peerKeyB64=k";
  struct Case {
    std::string body;
    std::string error;  // empty: reads
    Credentials credentials = ThirdPartyTokenCredentials{};
  };
  // Credentials are tried as username with password, then token, then sharedToken. A lone password
  // or a repeated username makes the first form not match, so the token is taken with no duplicate
  // error, while a repeated appId, siteId or chToken is an error. Missing fields are reported in a
  // fixed order: "siteId=7&token=x" lacks both appId and provider and names appId. siteId=-1 fails
  // on its digits before the missing challenge is noticed.
  const Case cases[] = {
      {base + "&username=u&password=w&token=x", "", BasicCredentials{"u", "w"}},
      {base + "&password=w&token=x", "", ThirdPartyTokenCredentials{"x"}},
      {base + "&token=x&sharedToken=y", "", ThirdPartyTokenCredentials{"x"}},
      {base + "&sharedToken=y&unknown=z", "", AnonymousCredentials{"y"}},
      {base + "&username=u&username=v&password=w&token=x", "", ThirdPartyTokenCredentials{"x"}},
      {base, "data did not match any variant of untagged enum Credentials"},
      {base + "&token=x&siteId=8", "duplicate field `siteId`"},
      {base + "&token=x&appId=b", "duplicate field `appId`"},
      {base + "&token=x&chToken=u", "duplicate field `chToken`"},
      {"provider=p&siteId=7&token=x", "missing field `appId`"},
      {"siteId=7&token=x", "missing field `appId`"},
      {"appId=a&siteId=7&token=x", "missing field `provider`"},
      {"appId=a&provider=p&token=x&chToken=t", "missing field `siteId`"},
      {"appId=a&provider=p&siteId=1&token=x&chToken=t&peerKeyB64=k", "missing field `chSigB64`"},
      {base + "&token=x&jwtVersion=256", "number too large to fit in target type"},
      {base + "&token=x&jwtVersion=x", "invalid digit found in string"},
      {"appId=a&provider=p&siteId=-1&token=x", "invalid digit found in string"},
      {base + "&token=x&includeX509=yes", "provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    auto r = read_authenticate_request(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(r->credentials, c.credentials) << c.body;
      EXPECT_FALSE(r->include_x509);
      EXPECT_FALSE(r->jwt_version);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  // An explicit 0 must read as a version that is set, unlike the absent one in the cases above.
  auto zero = read_authenticate_request(base + "&token=x&jwtVersion=0&includeX509=true");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->jwt_version, 0);
  EXPECT_TRUE(zero->include_x509);
}

// Field order is free, unknown keys are dropped, and both %20 and + read as a space. With appId
// and provider both missing, appId is reported.
TEST(HttpLoginForm, ReaderCases) {
  auto ok = read_http_authenticate_request("token=t%20x&other=1&provider=p&appId=a+b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (HttpAuthenticateRequest{"a b", "t x", "p"}));
  EXPECT_EQ(read_http_authenticate_request("appId=a&token=t&token=u&provider=p").error(), "duplicate field `token`");
  EXPECT_EQ(read_http_authenticate_request("token=t").error(), "missing field `appId`");
  EXPECT_EQ(read_http_authenticate_request("appId=a&token=t").error(), "missing field `provider`");
}

TEST(FormDecoding, EscapesPlusAndBarePercent) {
  // %41 and %4a give A and J, while %zz and the cut-off %4 stay as they stand. The empty part in
  // && yields no pair, b without = gets an empty value, and =v keeps its empty key. In c the +
  // turns into a space and %2B into a plus that is not decoded again.
  const auto pairs = form_decode("a=%41%4a%zz%4&&b&c=1+2%2B3&=v");
  const FormPairs expected = {{"a", "AJ%zz%4"}, {"b", ""}, {"c", "1 2+3"}, {"", "v"}};
  EXPECT_EQ(pairs, expected);
  // The byte FF and the lone lead byte C3 are not valid UTF-8, so each becomes U+FFFD, the bytes
  // EF BF BD, in a key as in a value. The pair C3 A9 is a whole é and stays.
  EXPECT_EQ(form_decode("k%ff=%C3%A9%C3"), (FormPairs{{"k\xEF\xBF\xBD", "\xC3\xA9\xEF\xBF\xBD"}}));
}

TEST(Timestamps, FractionDigitsAreTheFewestExactOnes) {
  // The fraction takes 0, 3, 6 or 9 digits, the shortest of these that loses nothing. 1'500 ns
  // would be exact with seven digits, .0000015, but is written with nine; 120'000 ns fits in six.
  EXPECT_EQ(format_timestamp(at(1738310400)), "2025-01-31T08:00:00Z");
  EXPECT_EQ(format_timestamp(at(1738310400, 5'000'000)), "2025-01-31T08:00:00.005Z");
  EXPECT_EQ(format_timestamp(at(1738310400, 1'500)), "2025-01-31T08:00:00.000001500Z");
  EXPECT_EQ(format_timestamp(at(1738310400, 120'000)), "2025-01-31T08:00:00.000120Z");
  EXPECT_EQ(format_timestamp(at(-1)), "1969-12-31T23:59:59Z");
  // Offsets are applied to reach UTC: 10:30 at +02:30 and 07:00 at -01:00 are both 08:00.
  // Lower-case t and z are read as well.
  EXPECT_EQ(parse_timestamp("2025-01-31T10:30:00.5+02:30"), at(1738310400, 500'000'000));
  EXPECT_EQ(parse_timestamp("2025-01-31t08:00:00z"), at(1738310400));
  EXPECT_EQ(parse_timestamp("2025-01-31T07:00:00.000000001-01:00"), at(1738310400, 1));
  // Refused are a missing offset, a day that does not exist, a point without digits, an offset
  // without its colon and a trailing space.
  for (const char* bad : {"2025-01-31T08:00:00", "2025-02-30T08:00:00Z", "2025-01-31T08:00:00.Z",
                          "2025-01-31T08:00:00+0200", "2025-01-31T08:00:00Z ", "x"}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
}

// The subauthority certificate and zsoq_config stay unset, so the writer tests show how absent
// parts come out.
IssueCertificateResponseSuccess sample_certificate() {
  IssueCertificateResponseSuccess s;
  s.identity_data = "aWQ=";
  s.key = "a2V5";
  s.user_certificate = "U";
  s.trust_certificates = {"T1", "T2"};
  s.expiry = at(1738310400);
  return s;
}

TEST(ResponseWriters, SuccessWithoutOptionalParts) {
  AuthenticateResponseSuccess s;
  s.identity_b64 = "aWQ=";
  s.access_token = "tok";
  s.access_expiry = at(1738310400, 5'000'000);
  s.audiences = {Audience::sync(), Audience::other("x")};
  // Absent values are written in two ways: userId, refreshToken, refreshExpiry and clientInfo
  // appear as null, while inBand and x509 are left out.
  EXPECT_EQ(to_json(AuthenticateResponse(s)),
            R"({"result":"success","userId":null,"identityB64":"aWQ=","accessToken":"tok",)"
            R"("accessExpiry":"2025-01-31T08:00:00.005Z","refreshToken":null,"refreshExpiry":null,)"
            R"("audiences":["sync",{"unknown":"x"}],"clientInfo":null})");
  s.user_id = "u\"1/é\n";
  s.in_band = InBand{"cert", at(0), {"k1"}};
  // The keys come in unsorted, z before a and d before c, and are expected sorted at each depth;
  // array order is kept.
  s.client_info = boost::json::parse(R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":null}})");
  s.x509 = sample_certificate();
  // The quote and the newline are escaped, the slash and é are not. Inside x509 the missing
  // subauthority certificate is null, but the missing zsoqConfig is left out.
  EXPECT_EQ(to_json(AuthenticateResponse(s)),
            "{\"result\":\"success\",\"userId\":\"u\\\"1/é\\n\",\"identityB64\":\"aWQ=\",\"accessToken\":\"tok\","
            "\"accessExpiry\":\"2025-01-31T08:00:00.005Z\",\"inBand\":{\"certificate\":\"cert\",\"expiry\":"
            "\"1970-01-01T00:00:00Z\",\"caKeys\":[\"k1\"]},\"refreshToken\":null,\"refreshExpiry\":null,"
            "\"audiences\":[\"sync\",{\"unknown\":\"x\"}],\"clientInfo\":{\"a\":{\"b\":null,\"y\":[{\"c\":2,\"d\":1}]},"
            "\"z\":1},\"x509\":{\"identityData\":\"aWQ=\",\"key\":\"a2V5\",\"userCertificate\":\"U\","
            "\"subauthorityCertificate\":null,\"trustCertificates\":[\"T1\",\"T2\"],\"expiry\":\"2025-01-31T08:00:00Z\"}}");
}

TEST(ResponseWriters, FailureChallengeHttpAndCertificate) {
  // Unset optional fields are left out of a failure, even clientInfo, which a success writes as
  // null.
  AuthenticateResponseFailure f{AuthenticateError::InvalidPeerKey, "Peer Key was not valid", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(AuthenticateResponse(f)),
            R"({"result":"failure","reason":"InvalidPeerKey","description":"Peer Key was not valid"})");
  f.additional_debug_description = "x";
  f.client_info = boost::json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(to_json(AuthenticateResponse(f)),
            R"({"result":"failure","reason":"InvalidPeerKey","description":"Peer Key was not valid",)"
            R"("additionalDebugDescription":"x","clientInfo":{"a":2,"b":1}})");
  EXPECT_EQ(to_json(ChallengeResponse{"t"}), R"({"token":"t"})");
  EXPECT_EQ(to_json(HttpAuthenticateResponseSuccess{"h", at(1, 1'000'000)}),
            R"({"httpToken":"h","tokenExpiry":"1970-01-01T00:00:01.001Z"})");
  auto s = sample_certificate();
  s.subauthority_certificate = "S";
  // Byte strings are written as arrays of numbers, an empty one as []. The keys inside zsoqConfig
  // keep snake_case, unlike those around it.
  s.zsoq_config = link::ZsoqCertificateConfig{{{48, 130}, {}}, {"P"}, {{1}}};
  EXPECT_EQ(to_json(IssueCertificateResponse(s)),
            R"({"success":{"identityData":"aWQ=","key":"a2V5","userCertificate":"U","subauthorityCertificate":"S",)"
            R"("trustCertificates":["T1","T2"],"expiry":"2025-01-31T08:00:00Z","zsoqConfig":{"user_certificate_chain":)"
            R"([[48,130],[]],"trust_anchors_pem":["P"],"permission_certificates":[[1]]}}})");
  // The outcome is the outer key here, not a result field as in the login response. A reason with
  // a value is an object, one without is a plain string.
  EXPECT_EQ(to_json(IssueCertificateResponse(IssueCertificateResponseFailure{IssueCertificateError::invalid_token("e"), "d"})),
            R"({"failure":{"reason":{"InvalidToken":"e"},"description":"d"}})");
  EXPECT_EQ(to_json(IssueCertificateResponse(IssueCertificateResponseFailure{IssueCertificateError::internal(), "d"})),
            R"({"failure":{"reason":"Internal","description":"d"}})");
}

TEST(ResponseReaders, LoginResponseReadsWhatIsWrittenAndTheArrayForm) {
  AuthenticateResponseSuccess s;
  s.user_id = "u";
  s.identity_b64 = "aWQ=";
  s.access_token = "tok";
  s.access_expiry = at(1738310400, 1'500);
  s.in_band = InBand{"cert", at(5), {"k1", "k2"}};
  s.refresh_token = "r";
  s.refresh_expiry = at(9);
  // Audience::other would break this round trip, since the reader refuses the object form in which
  // it is written.
  s.audiences = {Audience::sync(), Audience::http(), Audience::challenge()};
  s.client_info = boost::json::parse(R"({"a":[1,2]})");
  s.x509 = sample_certificate();
  auto back = read_authenticate_response(to_json(AuthenticateResponse(s)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, AuthenticateResponse(s));

  // The array form has the tag first and then the fields in written order: the three nulls after
  // the expiry are inBand, refreshToken and refreshExpiry, and the last null is clientInfo. x509
  // may be left off the end.
  auto array = read_authenticate_response(
      R"(["success",null,"aWQ=","tok","2025-01-31T08:00:00Z",null,null,null,["sync"],null])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(std::get<AuthenticateResponseSuccess>(*array).access_token, "tok");
  auto failure = read_authenticate_response(R"(["failure",{"Timeout":null},"d"])");
  ASSERT_TRUE(failure) << failure.error();
  EXPECT_EQ(std::get<AuthenticateResponseFailure>(*failure).reason, AuthenticateError::Timeout);
}

TEST(ResponseReaders, LoginResponseRefusals) {
  // The text ends with the empty audience list, so one case can cut the last two characters and
  // append another list.
  const std::string tail = R"("identityB64":"i","accessToken":"t","accessExpiry":"2025-01-31T08:00:00Z","audiences":[])";
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"{" + tail + R"(,"result":"success","extra":{"deep":[1]}})", ""},
      {R"({"result":"failure","reason":"Internal","description":"d","clientInfo":null})", ""},
      {"{" + tail + R"(,"result":"Success"})", "unknown variant `Success`, expected `success` or `failure`"},
      {"{" + tail + R"(,"result":"success","result":"success"})", "duplicate field `result`"},
      {"{" + tail + "}", "missing field `result`"},
      {"{" + tail + R"(,"accessToken":"u","result":"success"})", "duplicate field `accessToken`"},
      {R"({"result":"success","identityB64":"i","accessToken":"t","accessExpiry":"2025-01-31T08:00:00Z"})",
       "missing field `audiences`"},
      {"{" + tail.substr(0, tail.size() - 2) + R"(["sync",{"unknown":"x"}],"result":"success"})",
       "invalid type: map, expected an audience string"},
      {R"({"result":"failure","reason":"Nope","description":"d"})", ""},
      {R"({"result":"failure","reason":"InvalidApp"})", "missing field `description`"},
      {"\"success\"", "invalid type: string \"success\", expected internally tagged enum AuthenticateResponse"},
  };
  for (const auto& c : cases) {
    auto r = read_authenticate_response(c.json);
    // An empty error does not mean success for the "Nope" case. It must fail, and just the start
    // of its message is compared, so it is told apart by its text.
    if (c.error.empty() && c.json.find("Nope") == std::string::npos) {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    } else if (c.json.find("Nope") != std::string::npos) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("unknown variant `Nope`")) << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  auto read = read_authenticate_response(R"({"result":"failure","reason":"Internal","description":"d","clientInfo":null})");
  EXPECT_FALSE(std::get<AuthenticateResponseFailure>(*read).client_info);
}

TEST(ResponseReaders, CertificateResponse) {
  const std::string success = R"({"identityData":"i","key":"k","userCertificate":"u","trustCertificates":[],)"
                              R"("expiry":"2025-01-31T08:00:00Z","zsoqConfig":null})";
  auto ok = read_issue_certificate_response(R"({"success":)" + success + "}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(std::get<IssueCertificateResponseSuccess>(*ok).zsoq_config);
  EXPECT_FALSE(std::get<IssueCertificateResponseSuccess>(*ok).subauthority_certificate);

  // Seven elements fill the fields in written order, and the nested array does the same for
  // zsoqConfig: chain, anchors, permission certificates. The shorter array below stops after the
  // expiry and is accepted too.
  auto array = read_issue_certificate_response(
      R"({"success":["i","k","u","s",["t"],"2025-01-31T08:00:00Z",[[[48,130]],["P"],[]]]})");
  ASSERT_TRUE(array) << array.error();
  const auto& a = std::get<IssueCertificateResponseSuccess>(*array);
  EXPECT_EQ(a.subauthority_certificate, "s");
  ASSERT_TRUE(a.zsoq_config);
  EXPECT_EQ(a.zsoq_config->user_certificate_chain, (std::vector<std::vector<std::uint8_t>>{{48, 130}}));
  auto short_array = read_issue_certificate_response(R"({"success":["i","k","u",null,[],"2025-01-31T08:00:00Z"]})");
  EXPECT_TRUE(short_array) << short_array.error();

  auto failure = read_issue_certificate_response(R"({"failure":{"reason":{"InvalidToken":"expired"},"description":"d"}})");
  ASSERT_TRUE(failure);
  EXPECT_EQ(std::get<IssueCertificateResponseFailure>(*failure).reason, IssueCertificateError::invalid_token("expired"));
  EXPECT_EQ(std::get<IssueCertificateResponseFailure>(*failure).message(), "d");

  // Refused are both outcomes at once, no outcome, an unknown one, a bare string, InvalidToken
  // without its text and a repeated field. The std::string wrappers give the braced list one
  // element type, which the loop needs to deduce it.
  for (const std::string& bad : {R"({"success":)" + success + R"(,"failure":{"reason":"Internal","description":"d"}})",
                                std::string(R"("success")"), std::string("{}"),
                                std::string(R"({"other":{}})"),
                                std::string(R"({"failure":{"reason":"InvalidToken","description":"d"}})"),
                                std::string(R"({"success":{"identityData":"i","identityData":"j"}})")}) {
    EXPECT_FALSE(read_issue_certificate_response(bad)) << bad;
  }
  // The repeat is reported although other required fields are missing as well, so duplicates win
  // over missing fields.
  EXPECT_EQ(read_issue_certificate_response(R"({"success":{"identityData":"i","identityData":"j"}})").error(),
            "duplicate field `identityData`");
  EXPECT_EQ(read_issue_certificate_response(R"({"success":{"identityData":"i"}})").error(), "missing field `key`");
}

TEST(ResponseReaders, ChallengeAndHttpResponses) {
  // Unknown keys are skipped and a one-element array stands for the object. A bare string and text
  // after the closing brace are refused.
  EXPECT_EQ(read_challenge_response(R"({"x":1,"token":"t"})")->token, "t");
  EXPECT_EQ(read_challenge_response(R"(["t"])")->token, "t");
  EXPECT_EQ(read_challenge_response(R"({})").error(), "missing field `token`");
  EXPECT_EQ(read_challenge_response(R"({"token":"a","token":"b"})").error(), "duplicate field `token`");
  EXPECT_FALSE(read_challenge_response(R"({"token":"a"} x)"));
  EXPECT_FALSE(read_challenge_response("\"t\""));
  auto http = read_http_authenticate_response(R"({"httpToken":"h","tokenExpiry":"1970-01-01T00:00:01.001Z"})");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->token_expiry, at(1, 1'000'000));
}

TEST(Choices, AudiencesAndErrorNames) {
  // Names match in exact case. from_text keeps a name it does not know as other, while
  // read_audience refuses the object form that the writer produces for it.
  EXPECT_EQ(Audience::from_text("Sync"), Audience::other("Sync"));
  EXPECT_EQ(Audience::from_text(""), Audience::other(""));
  EXPECT_EQ(Audience::from_text("challenge"), Audience::challenge());
  EXPECT_EQ(read_audience(R"("http")"), Audience::http());
  EXPECT_FALSE(read_audience(R"({"unknown":"x"})"));

  EXPECT_EQ(read_authenticate_error(R"("InvalidChallengeSignature")"), AuthenticateError::InvalidChallengeSignature);
  EXPECT_EQ(read_authenticate_error(R"({"Internal":null})"), AuthenticateError::Internal);
  EXPECT_TRUE(read_authenticate_error(R"("internal")").error().starts_with("unknown variant `internal`"));

  EXPECT_EQ(read_issue_certificate_error(R"({"InvalidToken":"expired"})"), IssueCertificateError::invalid_token("expired"));
  EXPECT_EQ(read_issue_certificate_error(R"({"Internal":null})"), IssueCertificateError::internal());
  EXPECT_EQ(read_issue_certificate_error(R"("CertificateUpgradesUnavailable")"),
            IssueCertificateError::certificate_upgrades_unavailable());
  EXPECT_FALSE(read_issue_certificate_error(R"("InvalidToken")"));

  // The certificate tests see this same text behind "Certificate issuing failed: " in their 401
  // messages.
  EXPECT_EQ(IssueCertificateError::invalid_token("x").message(), "Provided bearer token could not be validated: x");
  EXPECT_EQ(IssueCertificateError::insufficient_permission().message(),
            "The client has insufficient permission for the requested certificate type");
  EXPECT_EQ(message(AuthenticateError::Timeout), "Internal timeout");
  EXPECT_EQ(message(AuthenticateError::InvalidCredentials), "Request did not contain valid credentials");
}

}  // namespace
}  // namespace zelto::auth::server::dto
