/*
 * Drives the router with whole HTTP requests against a real AuthServer backed by a fake backend,
 * and checks status codes and exact bodies. Each test gets a fresh fixture with its own virtual
 * clock, server, client key and connection origin. Most tests fetch a challenge, sign it and log
 * in, and the certificate tests then present the resulting access token. Tests steer outcomes by
 * changing the backend's answer or the origin before sending.
 */
#include "auth/server/router.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "auth/server/dto/form.h"
#include "auth/server/dto/json.h"
#include "auth/server/server_test_util.h"

namespace zelto::auth::server {
namespace {

namespace http = boost::beast::http;
using testing::FakeBackend;
using testing::signed_login;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
// The failure body that tells the client no detail. Several different refusals share it, so tests
// using it check the status as well to tell them apart.
const std::string kInternal = R"({"result":"failure","reason":"Internal","description":"Internal server error"})";

// Member order matters: the backend is needed to build the server, and the server to build the
// routes.
class Router : public ::testing::Test {
 protected:
  Router() {
    // The clock moves first because the expiry set next is computed from it: the backend's success
    // expires 24 hours after the virtual present.
    testing::to_2030(vt);
    backend->answer = testing::success_answer(testing::now_timestamp() + std::chrono::hours(24));
    server->set_signing_private_key(jwt::dev_signing_key());
  }

  // Empty content type or authorization means that the header is not sent. The request carries the
  // fixture's current origin, and the virtual clock runs the task to its end before this returns.
  HttpResponse send(http::verb verb, std::string target, std::string body = {}, std::string_view content_type = {},
                    std::string_view authorization = {}) {
    HttpRequest request(verb, target, 11);
    if (!content_type.empty()) request.set(http::field::content_type, content_type);
    if (!authorization.empty()) request.set(http::field::authorization, authorization);
    request.body() = std::move(body);
    request.prepare_payload();
    return vt.run(routes.handle(std::move(request), origin));
  }

  // Fetches a new token through the route itself. A login uses its token up, so a test that logs
  // in repeatedly calls this each time.
  std::string challenge() {
    auto r = send(http::verb::post, "/challenge");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r[http::field::content_type], "application/json");
    auto c = dto::read_challenge_response(r.body());
    EXPECT_TRUE(c) << r.body();
    return c->token;
  }

  HttpResponse login(const dto::AuthenticateRequest& r) { return send(http::verb::post, "/login", dto::to_form(r), kForm); }

  // Performs a complete login and returns the access token that "/cert" expects in its
  // Authorization header.
  std::string sync_token() {
    auto r = login(signed_login(challenge(), peer));
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    auto answer = dto::read_authenticate_response(r.body());
    return std::get<dto::AuthenticateResponseSuccess>(*answer).access_token;
  }

  time::VirtualTime vt;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<AuthServer> server = make_dev_key_server(backend);
  AuthRouter routes = router(server);
  // Loopback unless a test says otherwise.
  RequestOrigin origin{false, boost::asio::ip::make_address("127.0.0.1")};
  // The client's key pair, which signs the challenges in this test's logins.
  keys::LocalPeerKey peer = keys::LocalPeerKey::random();
};

// "/nope" gives 404 while a known path with the wrong method gives 405. The mount prefix is not
// stripped by the router, so the full outside path is unknown to it, and a query string does not
// affect matching.
TEST_F(Router, MethodsAndPaths) {
  struct Case {
    http::verb verb;
    std::string target;
    unsigned status;
  };
  const Case cases[] = {
      {http::verb::get, "/challenge", 405},  {http::verb::put, "/login", 405},
      {http::verb::get, "/cert", 405},        {http::verb::delete_, "/http_login", 405},
      {http::verb::post, "/nope", 404},       {http::verb::post, "/_zelto/auth/challenge", 404},
      {http::verb::post, "/challenge/", 404}, {http::verb::post, "/challenge?x=1", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.verb, c.target).result_int(), c.status) << c.target;
}

TEST_F(Router, LoginAndItsReplay) {
  const auto request = signed_login(challenge(), peer);
  auto ok = login(request);
  ASSERT_EQ(ok.result_int(), 200u) << ok.body();
  EXPECT_EQ(ok[http::field::content_type], "application/json");
  auto answer = dto::read_authenticate_response(ok.body());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(std::holds_alternative<dto::AuthenticateResponseSuccess>(*answer));
  // Compares raw text because parsing would hide a change in the order or spelling of the fields.
  EXPECT_TRUE(ok.body().starts_with(R"({"result":"success","userId":"user-1","identityB64":")"));

  // The identical request carries a challenge that was already used, so it fails although the
  // signature and credentials are unchanged.
  auto replay = login(request);
  EXPECT_EQ(replay.result_int(), 400u);
  EXPECT_EQ(replay[http::field::content_type], "application/json");
  EXPECT_EQ(replay.body(), kInternal);
}

// Status and reason are mapped separately: InvalidSecret answers 401 yet names the reason
// Internal, and Upstream is reported as Internal with 500.
TEST_F(Router, BackendRefusalsByKind) {
  struct Case {
    BackendErrorKind kind;
    unsigned status;
    std::string reason;
  };
  const Case cases[] = {
      {BackendErrorKind::InvalidCredentials, 401, "InvalidCredentials"},
      {BackendErrorKind::MalformedRequest, 400, "MalformedRequest"},
      {BackendErrorKind::InvalidApp, 400, "InvalidApp"},
      {BackendErrorKind::InvalidToken, 401, "InvalidToken"},
      {BackendErrorKind::InvalidSecret, 401, "Internal"},
      {BackendErrorKind::Internal, 500, "Internal"},
      {BackendErrorKind::Upstream, 500, "Internal"},
      {BackendErrorKind::Timeout, 500, "Timeout"},
      {BackendErrorKind::UnknownRole, 400, "UnknownRole"},
      {BackendErrorKind::InvalidRoleDefinition, 500, "InvalidRoleDefinition"},
  };
  for (const auto& c : cases) {
    // The fake reads its answer when it is called, so replacing it between logins takes effect at
    // once.
    backend->answer = std::unexpected(BackendError{c.kind, std::nullopt, std::nullopt});
    auto r = login(signed_login(challenge(), peer));
    EXPECT_EQ(r.result_int(), c.status) << c.reason;
    auto failure = dto::read_authenticate_response(r.body());
    ASSERT_TRUE(failure) << r.body();
    EXPECT_EQ(dto::name(std::get<dto::AuthenticateResponseFailure>(*failure).reason), c.reason);
  }
  // With the optional details present, both reach the client even though the reason stays
  // Internal. The client info is given as b, a and expected as a, b, so the keys come out sorted.
  backend->answer = std::unexpected(BackendError{BackendErrorKind::InvalidSecret, "x", boost::json::value{{"b", 1}, {"a", 2}}});
  auto r = login(signed_login(challenge(), peer));
  EXPECT_EQ(r.result_int(), 401u);
  EXPECT_EQ(r.body(), R"({"result":"failure","reason":"Internal","description":"Internal server error",)"
                      R"("additionalDebugDescription":"x","clientInfo":{"a":2,"b":1}})");
}

TEST_F(Router, HttpLogin) {
  const std::string form = "appId=app.example&token=t&provider=p";
  auto ok = send(http::verb::post, "/http_login", form, kForm);
  ASSERT_EQ(ok.result_int(), 200u) << ok.body();
  auto answer = dto::read_http_authenticate_response(ok.body());
  ASSERT_TRUE(answer) << answer.error();
  static const std::string http_aud[] = {"http"};
  // The issued token must verify for the "http" audience, not merely be present in the answer.
  EXPECT_TRUE(jwt::verify_sync_token(answer->http_token, http_aud, jwt::dev_jwt_verifying_keys()));

  // The backend accepts this login but grants only the sync audience, so the 403 comes from the
  // server's own check and not from a backend refusal.
  auto sync_only = testing::success_answer(testing::now_timestamp() + std::chrono::hours(1));
  sync_only.audiences = {dto::Audience::sync()};
  backend->answer = sync_only;
  auto refused = send(http::verb::post, "/http_login", form, kForm);
  EXPECT_EQ(refused.result_int(), 403u);
  EXPECT_EQ(refused.body(), kInternal);
}

TEST_F(Router, FormRejections) {
  auto wrong_type = send(http::verb::post, "/login", "appId=a", "application/json");
  EXPECT_EQ(wrong_type.result_int(), 415u);
  auto no_type = send(http::verb::post, "/http_login", "appId=a");
  EXPECT_EQ(no_type.result_int(), 415u);
  // The charset parameter must not cause a 415; the request gets as far as form reading and fails
  // there on the missing provider.
  auto unreadable = send(http::verb::post, "/http_login", "appId=a&token=t", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(unreadable.result_int(), 422u);
  EXPECT_EQ(unreadable.body(), "Failed to deserialize form body: missing field `provider`");
  // One byte over the limit, the smallest body that is refused for its size.
  auto too_large = send(http::verb::post, "/login", std::string(kBodyLimit + 1, 'a'), kForm);
  EXPECT_EQ(too_large.result_int(), 413u);
  // None of these rejections may reach the backend.
  EXPECT_TRUE(backend->requests().empty());
}

// The preamble makes the reader search for the first delimiter instead of finding it at offset
// zero. The line break after each value belongs to the next delimiter, so it does not become part
// of the value.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& boundary) {
  std::string body = "preamble\r\n";
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + value + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// The answers that carry a generated private key go only over TLS or to loopback: "/cert" is
// refused elsewhere, and a login there answers without its certificate part.
TEST_F(Router, PrivateKeysOnlyOverPrivateChannels) {
  // Taken while the origin is still loopback, so every case below uses the same valid token and
  // only the channel differs.
  const auto token = sync_token();
  struct Case {
    const char* name;
    RequestOrigin origin;
    bool issued;
  };
  const Case cases[] = {
      {"IPv4 loopback", {false, boost::asio::ip::make_address("127.0.0.2")}, true},
      {"IPv6 loopback", {false, boost::asio::ip::make_address("::1")}, true},
      {"IPv4-mapped loopback", {false, boost::asio::ip::make_address("::ffff:127.0.0.1")}, true},
      {"TLS from afar", {true, boost::asio::ip::make_address("192.0.2.7")}, true},
      {"plain from afar", {false, boost::asio::ip::make_address("192.0.2.7")}, false},
      {"IPv4-mapped afar", {false, boost::asio::ip::make_address("::ffff:192.0.2.7")}, false},
      {"unknown origin", {false, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the certificate request and the login of this round go out with this origin.
    origin = c.origin;
    auto cert = send(http::verb::post, "/cert", {}, {}, token);
    EXPECT_EQ(cert.result_int(), c.issued ? 200u : 403u) << cert.body();
    EXPECT_EQ(cert.body().find("\"key\"") != std::string::npos, c.issued);
    auto request = signed_login(challenge(), peer);
    request.include_x509 = true;
    // The login must succeed on every channel; only the presence of its certificate part follows
    // the channel.
    auto answer = dto::read_authenticate_response(login(request).body());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<dto::AuthenticateResponseSuccess>(*answer));
    EXPECT_EQ(std::get<dto::AuthenticateResponseSuccess>(*answer).x509.has_value(), c.issued);
  }
  // The router without an origin knows none.
  HttpRequest request(http::verb::post, "/cert", 11);
  // Built by hand because send passes an origin. The token is valid, so the 403 can only come from
  // the unknown origin.
  request.set(http::field::authorization, token);
  request.prepare_payload();
  EXPECT_EQ(vt.run(routes.handle(std::move(request))).result_int(), 403u);
}

TEST_F(Router, CertificateRoute) {

  const auto token = sync_token();
  auto ok = send(http::verb::post, "/cert", {}, {}, token);
  ASSERT_EQ(ok.result_int(), 200u) << ok.body();
  auto answer = dto::read_issue_certificate_response(ok.body());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(ok.body().starts_with(R"({"success":{"identityData":")"));
  const auto identity_b64 = std::get<dto::IssueCertificateResponseSuccess>(*answer).identity_data;
  // The decoded identity is sent back below as a field that the server accepts.
  const auto identity = *text::base64_decode(identity_b64);

  // Without a token, or with one that has an invisible byte, the request is refused.
  auto none = send(http::verb::post, "/cert");
  EXPECT_EQ(none.result_int(), 401u);
  EXPECT_EQ(none.body(), kInternal);
  // The byte 0x7F lies just above the permitted range, so the router hands over an empty token and
  // the result matches a missing header.
  EXPECT_EQ(send(http::verb::post, "/cert", {}, {}, token + "\x7f").result_int(), 401u);
  // The space is a permitted character, so this value reaches the server whole, prefix included,
  // and is refused there.
  EXPECT_EQ(send(http::verb::post, "/cert", {}, {}, "Bearer " + token).result_int(), 401u);

  // The last "identity_data" field is the one used; other fields are skipped.
  const std::string boundary = "XyZ-42";
  // The quotes must be removed from the boundary before it is looked for in the body.
  const std::string type = "multipart/form-data; boundary=\"" + boundary + "\"";
  const std::string bytes(identity.begin(), identity.end());
  auto second = send(http::verb::post, "/cert", multipart({{"identity_data", "junk"}, {"other", "x"}, {"identity_data", bytes}}, boundary),
                     type, token);
  ASSERT_EQ(second.result_int(), 200u) << second.body();
  // The same two values in reverse order: now the junk is last, is the one used, and the request
  // fails.
  auto first = send(http::verb::post, "/cert", multipart({{"identity_data", bytes}, {"identity_data", "junk"}}, boundary), type,
                    token);
  EXPECT_EQ(first.result_int(), 401u);
  // A multipart body past the limit is a bad request.
  auto huge = send(http::verb::post, "/cert", multipart({{"identity_data", std::string(kBodyLimit, 'a')}}, boundary), type, token);
  EXPECT_EQ(huge.result_int(), 400u);
  // A body of another type is no identity data at all.
  EXPECT_EQ(send(http::verb::post, "/cert", "junk", "application/octet-stream", token).result_int(), 200u);

  // In order: no delimiter is found, a part has no closing delimiter, the headers lack the blank
  // line that ends them, and a part has no Content-Disposition.
  for (const std::string& body : {std::string("no delimiter at all"), "--" + boundary + "\r\nContent-Disposition: form-data; name=\"identity_data\"\r\n\r\nunterminated",
                                  "--" + boundary + "\r\nno header end",
                                  "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + boundary + "--"}) {
    auto r = send(http::verb::post, "/cert", body, type, token);
    EXPECT_EQ(r.result_int(), 400u) << body;
    // The multipart error's text is not shown to the client.
    EXPECT_EQ(r.body(), kInternal);
  }
}

// The media type is in mixed case and the boundary is not the first parameter, so the successful
// reads also cover name folding and the walk through the parameters.
TEST_F(Router, MultipartFieldReader) {
  const std::string type = "Multipart/Form-Data; charset=x; boundary=b";
  // The closing delimiter comes at once: a well-formed body without parts, which yields no field
  // and no error.
  auto empty = read_identity_data_field(type, "--b--");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  // The content starts right after the blank line that ends the headers, so the further line break
  // before "ab" belongs to the value, while the one after it belongs to the delimiter.
  auto one = read_identity_data_field(type, "--b\r\nContent-Disposition: form-data; name=identity_data\r\n\r\n\r\nab\r\n--b--");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, (std::vector<std::uint8_t>{'\r', '\n', 'a', 'b'}));
  EXPECT_FALSE(*read_identity_data_field("multipart/form-data", "anything"));
  // The boundary is ignored because the type is not form data; read as multipart, this cut-off
  // body would be an error.
  EXPECT_FALSE(*read_identity_data_field("text/plain; boundary=b", "--b\r\n"));
}

TEST_F(Router, AfterShutdown) {
  // Signed before the shutdown, so the 500 is due to the shutdown and not to a bad challenge.
  const auto request = signed_login(challenge(), peer);
  vt.run(server->shutdown());
  auto r = login(request);
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_EQ(r.body(), kInternal);
  // Challenges are still handed out after the shutdown; only the login is refused.
  EXPECT_EQ(send(http::verb::post, "/challenge").result_int(), 200u);
}

}  // namespace
}  // namespace zelto::auth::server
