// The online kinds against authentication servers: a Python stand-in over HTTPS for the odd
// answers, and this system's own server's routes on loopback for the whole road; the refresh
// schedules on the virtual clock; the additional trusted CAs; the errors and the HTTP client's
// helpers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "auth/client/builders.h"
#include "auth/client/client.h"
#include "auth/client/client_test_env.h"
#include "auth/client/online_test_env.h"
#include "auth/server/dto/json.h"
#include "auth/server/router.h"
#include "auth/server/server_test_util.h"
#include "auth/text/base64.h"
#include "auth/x509/issuing.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "test_support/http_server.h"
#include "test_support/run.h"

namespace zelto::auth::client {
namespace online_test {

namespace ic = identity_config;
namespace dto = server::dto;
using namespace std::chrono_literals;
using testing::ClientEnv;
using testing::drive_standing;
using testing::pump;
using testing::StubServer;

constexpr std::string_view kApp = "a1b2c3d4-0000-4000-8000-00000000000b";

ic::IdentityConfig online(const std::string& url) {
  auto c = ic::OnlineWithAuthenticationIdentityConfig::create(kApp, url);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return *c;
}

class CountingProvider final : public SdkLoginProvider {
 public:
  void authentication_expiring_blocking(std::chrono::nanoseconds left) const override {
    std::lock_guard l(mu);
    calls.push_back(left);
  }
  std::vector<std::chrono::nanoseconds> seen() const {
    std::lock_guard l(mu);
    return calls;
  }
  mutable std::mutex mu;
  mutable std::vector<std::chrono::nanoseconds> calls;
};

class RecordingListener final : public SdkValidityListener {
 public:
  void authentication_validity_update_blocking(bool web, bool x509) const override {
    std::lock_guard l(mu);
    updates.emplace_back(web, x509);
  }
  std::vector<std::pair<bool, bool>> seen() const {
    std::lock_guard l(mu);
    return updates;
  }
  mutable std::mutex mu;
  mutable std::vector<std::pair<bool, bool>> updates;
};

class RecordingSink final : public StateChangeSink {
 public:
  void send(std::uint8_t code) const override {
    std::lock_guard l(mu);
    codes.push_back(code);
  }
  std::vector<std::uint8_t> seen() const {
    std::lock_guard l(mu);
    return codes;
  }
  mutable std::mutex mu;
  mutable std::vector<std::uint8_t> codes;
};

// Answers as this system's own server gives them: a login success (with or without its X.509
// part) and a certificate success, signed by a server with the development keys.
struct ServerAnswers {
  explicit ServerAnswers(ClientEnv& env) : env(env) {
    backend->answer = server::testing::success_answer(server::testing::now_timestamp() + 24h);
    server->set_signing_private_key(jwt::dev_signing_key());
  }
  dto::AuthenticateResponseSuccess login(bool include_x509) {
    auto challenge = server->generate_key_challenge();
    auto request = server::testing::signed_login(*challenge, peer, std::string(kApp));
    request.include_x509 = include_x509;
    auto answer = env.run(server->handle_auth_request(request));
    EXPECT_TRUE(answer);
    return std::get<dto::AuthenticateResponseSuccess>(*answer);
  }
  dto::IssueCertificateResponseSuccess certificate(const std::string& token) {
    auto issued = env.run(server->issue_certificate_request(token, std::nullopt));
    EXPECT_TRUE(issued) << (issued ? "" : issued.error().message());
    return *issued;
  }
  ClientEnv& env;
  keys::LocalPeerKey peer = keys::LocalPeerKey::random();
  std::shared_ptr<server::testing::FakeBackend> backend = std::make_shared<server::testing::FakeBackend>();
  std::shared_ptr<server::AuthServer> server = server::make_dev_key_server(backend);
};

std::string login_json(const dto::AuthenticateResponseSuccess& s) { return dto::to_json(dto::AuthenticateResponse(s)); }
std::string cert_json(const dto::IssueCertificateResponseSuccess& s) {
  return dto::to_json(dto::IssueCertificateResponse(s));
}

// ------------------------------------------------------------------- against the Python stand-in

class OnlineStub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stub = new StubServer();
    // The client trusts the default paths: the test's authority is put there for this process.
    setenv("SSL_CERT_FILE", stub->ca().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete stub;
    stub = nullptr;
  }
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(stub->dir())) {
      const auto ext = entry.path().extension();
      if (ext == ".status" || ext == ".body" || ext == ".hold" || ext == ".stall" || entry.path().filename() == "requests.jsonl") {
        std::filesystem::remove(entry.path());
      }
    }
  }

  std::shared_ptr<AuthClient> open_client(std::string url = stub->url(),
                                          std::optional<std::filesystem::path> dir = std::nullopt) {
    auto client = env.open(online(url), dir);
    if (client) client->inner()->state_change_sink.store(sink);
    return client;
  }

  // Runs `task` with the sockets moving and virtual time standing.
  template <class T>
  T drive(runtime::Task<T> task) {
    return drive_standing(env.vt, std::move(task));
  }

  std::size_t request_count() const {
    const std::string r = stub->requests();
    return static_cast<std::size_t>(std::count(r.begin(), r.end(), '\n'));
  }

  static StubServer* stub;
  ClientEnv env;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

StubServer* OnlineStub::stub = nullptr;

TEST_F(OnlineStub, LoginWithItsCertificate) {
  ServerAnswers answers(env);
  const auto success = answers.login(true);
  ASSERT_TRUE(success.x509);
  // A challenge answered with another status is still read for its token.
  stub->answer("_zelto_auth_challenge", 500, R"({"token":"challenge-token-1"})");
  stub->answer("_zelto_auth_login", 200, login_json(success));
  auto client = open_client(stub->url("/tenant"));
  ASSERT_TRUE(client);
  auto listener = std::make_shared<RecordingListener>();
  client->set_validity_listener(listener);
  const auto before = utc_instant_now();
  auto done = drive(client->login(identity_source::UsernamePassword{"ann", "p&ss word"}, "password"));
  ASSERT_TRUE(done) << done.error().message();

  // Both routes replaced the base's last segment; no separate certificate request was needed.
  ASSERT_EQ(request_count(), 2u);
  EXPECT_EQ(stub->ask(0, "r['path'], len(b), h.get('content-length')"), "/_zelto/auth/challenge 0 0\n");
  EXPECT_EQ(stub->ask(1, "r['path'], h['content-type']"), "/_zelto/auth/login application/x-www-form-urlencoded\n");
  EXPECT_EQ(stub->ask(0, "h['x-zelto-sdk-version'] != ''"), "True\n");
  // The form: the keys in order, the credentials between the app id and the provider.
  EXPECT_EQ(stub->ask(1, "[k for k, v in urllib.parse.parse_qsl(b.decode())]"),
            "['appId', 'username', 'password', 'provider', 'siteId', 'chToken', 'chSigB64', 'peerKeyB64', "
            "'jwtVersion', 'includeX509']\n");
  EXPECT_EQ(stub->ask(1, "dict(urllib.parse.parse_qsl(b.decode()))['password'], "
                         "dict(urllib.parse.parse_qsl(b.decode()))['jwtVersion'], "
                         "dict(urllib.parse.parse_qsl(b.decode()))['includeX509'], "
                         "dict(urllib.parse.parse_qsl(b.decode()))['chToken']"),
            "p&ss word 1 true challenge-token-1\n");
  EXPECT_EQ(stub->ask(1, "dict(urllib.parse.parse_qsl(b.decode()))['siteId'].isdigit()"), "True\n");
  // The signature verifies with the key sent, over purpose 4 and the token's bytes, and under no
  // other purpose.
  EXPECT_EQ(test_support::run_python(
                "import base64, json, sys, urllib.parse, hashlib\n"
                "from cryptography.hazmat.primitives.asymmetric import ec, utils\n"
                "from cryptography.hazmat.primitives import hashes\n"
                "from cryptography.exceptions import InvalidSignature\n"
                "r = json.loads(open(sys.argv[1]).read().splitlines()[1])\n"
                "f = dict(urllib.parse.parse_qsl(base64.b64decode(r['body']).decode()))\n"
                "tlv = base64.b64decode(f['peerKeyB64'])\n"
                "point = tlv[-65:] if len(tlv) >= 65 and tlv[-65] == 4 else tlv[-33:]\n"
                "key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)\n"
                "sig = base64.b64decode(f['chSigB64'])\n"
                "der = utils.encode_dss_signature(int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big'))\n"
                "def ok(purpose):\n"
                "    try:\n"
                "        key.verify(der, purpose.to_bytes(8, 'big') + f['chToken'].encode(), ec.ECDSA(hashes.SHA256()))\n"
                "        return True\n"
                "    except InvalidSignature:\n"
                "        return False\n"
                "print(len(sig), ok(4), ok(6))\n",
                test_support::shell_quote((stub->dir() / "requests.jsonl").string())),
            "64 True False\n");

  // What the answer carried is published and cached.
  auto web = *client->web().borrow();
  ASSERT_TRUE(web);
  EXPECT_EQ(web->config.access_token, success.access_token);
  EXPECT_EQ(client->current_site_id(), 77u);  // the identity data's
  // The issue time is this client's clock when it handled the answer.
  EXPECT_GE(utc_instant(web->config.access_issued), before - 1s);
  EXPECT_LE(utc_instant(web->config.access_issued), utc_instant_now());
  EXPECT_TRUE(client->in_band().borrow()->has_value());
  EXPECT_TRUE(client->x509().borrow()->has_value());
  EXPECT_TRUE(client->zsoq_certificate_chain().borrow()->has_value());
  for (auto file : {kWebFile, kInBandFile, kX509File, kZsoqFile}) {
    EXPECT_TRUE(std::filesystem::exists(env.dir.path() / kCacheDirName / file)) << file;
  }
  EXPECT_EQ(sink->seen(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(listener->seen().back(), std::make_pair(true, true));

  // Logout forgets all of it, the link file included, and a reopened client finds nothing.
  ASSERT_TRUE(drive(client->logout()));
  EXPECT_FALSE(client->web().borrow()->has_value());
  EXPECT_FALSE(client->x509().borrow()->has_value());
  EXPECT_FALSE(client->zsoq_certificate_chain().borrow()->has_value());
  EXPECT_FALSE(client->in_band().borrow()->has_value());
  for (auto file : {kWebFile, kInBandFile, kX509File, kZsoqFile}) {
    EXPECT_FALSE(std::filesystem::exists(env.dir.path() / kCacheDirName / file)) << file;
  }
  EXPECT_EQ(listener->seen().back(), std::make_pair(false, false));
  env.run(client->shutdown());
  auto reopened = env.open(online(stub->url("/tenant")));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->zsoq_certificate_chain().borrow()->has_value());
  EXPECT_FALSE(reopened->x509().borrow()->has_value());
  env.run(reopened->shutdown());
}

// A login answer without its certificate part asks for one at "/cert": the token alone as the
// Authorization header, one multipart field with the identity data; a failure status with a good
// body is used like any other.
TEST_F(OnlineStub, SeparateCertificateRequest) {
  ServerAnswers answers(env);
  const auto success = answers.login(false);
  ASSERT_FALSE(success.x509);
  // The base path ends in "/": the routes sit below it.
  stub->answer("tenant__zelto_auth_challenge", 200, R"({"token":"t"})");
  stub->answer("tenant__zelto_auth_login", 200, login_json(success));
  stub->answer("tenant__zelto_auth_cert", 500, cert_json(answers.certificate(success.access_token)));
  auto client = open_client(stub->url("/tenant/"));

  ASSERT_TRUE(client);
  auto done = drive(client->login(identity_source::ProviderToken{"tok"}, "idp"));
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(request_count(), 3u);
  EXPECT_EQ(stub->ask(2, "r['path'], h['authorization'] == '" + success.access_token + "'"),
            "/tenant/_zelto/auth/cert True\n");
  EXPECT_EQ(stub->ask(1, "r['path']"), "/tenant/_zelto/auth/login\n");
  // The multipart body as Python's email parser reads it.
  const std::string identity_b64 = success.identity_b64;
  EXPECT_EQ(stub->ask(2, "[(p.get_param('name', header='content-disposition'), p.get_filename(), "
                         "base64.b64encode(p.get_payload(decode=True)).decode() == '" + identity_b64 + "') for p in "
                         "__import__('email').message_from_bytes(b'Content-Type: ' + h['content-type'].encode() + "
                         "b'\\r\\n\\r\\n' + b).get_payload()]"),
            "[('identity_data', None, True)]\n");
  EXPECT_TRUE(client->x509().borrow()->has_value());
  EXPECT_TRUE(std::filesystem::exists(env.dir.path() / kCacheDirName / kX509File));
  env.run(client->shutdown());
}

// The answers a login cannot use, each with its error and state-change code.
TEST_F(OnlineStub, OddAnswers) {
  ServerAnswers answers(env);
  const std::string good_login = login_json(answers.login(false));
  std::string bad_identity = good_login;
  {
    auto v = boost::json::parse(good_login);
    auto& id = v.as_object()["identityB64"];
    std::string text(id.as_string());
    // Its padding removed, or (when it needs none) its last symbol: either is refused.
    if (text.ends_with('=')) {
      text.erase(text.find_last_not_of('=') + 1);
    } else {
      text.pop_back();
    }

    id = text;
    bad_identity = boost::json::serialize(v);
  }
  struct Case {
    const char* name;
    int challenge_status;
    std::string challenge;
    int login_status;
    std::string login;
    std::string error;
    std::vector<std::uint8_t> codes;
  };
  const std::vector<Case> cases = {
      {"challenge not found", 404, R"({"token":"t"})", 0, "", "API endpoint not found", {}},
      {"challenge without token", 200, R"({"nothing":1})", 0, "", "Could not handle response from authentication server", {}},
      {"challenge not JSON", 200, "<html>", 0, "", "Could not handle response from authentication server", {}},
      {"login refused", 200, R"({"token":"t"})", 401,
       R"({"result":"failure","reason":"InvalidCredentials","description":"no such user","additionalDebugDescription":"db","clientInfo":{"a":1}})",
       "Failed to authenticate: no such user; debug: Some(\"db\"); client info: Some({\"a\":1})", {}},
      {"login not JSON", 200, R"({"token":"t"})", 200, "oops", "Could not handle response from authentication server", {}},
      {"identity without padding", 200, R"({"token":"t"})", 200, bad_identity,
       "Could not handle response from authentication server", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sink = std::make_shared<RecordingSink>();
    stub->answer("_zelto_auth_challenge", c.challenge_status, c.challenge);
    if (c.login_status) stub->answer("_zelto_auth_login", c.login_status, c.login);
    test_support::TempDir dir;
    auto client = env.open(online(stub->url()), dir.path());
    ASSERT_TRUE(client);
    client->inner()->state_change_sink.store(sink);
    auto done = drive(client->login(identity_source::SharedToken{"s"}, "p"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_EQ(sink->seen(), c.codes);
    EXPECT_FALSE(client->web().borrow()->has_value());
    env.run(client->shutdown());
  }
}

// An answer that arrives after a logout belongs to the session before it: refused, nothing
// installed, code 2.
TEST_F(OnlineStub, AnswerAfterLogoutIsOutdated) {
  ServerAnswers answers(env);
  stub->answer("_zelto_auth_challenge", 200, R"({"token":"t"})");
  stub->answer("_zelto_auth_login", 200, login_json(answers.login(true)));
  stub->flag("_zelto_auth_login", "hold");
  auto client = open_client();
  ASSERT_TRUE(client);
  auto login = env.vt.spawn("login", client->login(identity_source::SharedToken{"s"}, "p"));
  ASSERT_TRUE(pump(env.vt, [&] { return request_count() == 2; }));
  ASSERT_TRUE(drive(client->logout()));
  stub->unflag("_zelto_auth_login", "hold");
  ASSERT_TRUE(pump(env.vt, [&] { return login.is_finished(); }));
  auto done = login.blocking_join();
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().message(), "Request ignored as it related to an earlier login session, old: 0 new: 1");
  EXPECT_FALSE(client->web().borrow()->has_value());
  EXPECT_FALSE(client->x509().borrow()->has_value());
  EXPECT_FALSE(std::filesystem::exists(env.dir.path() / kCacheDirName / kWebFile));
  EXPECT_EQ(sink->seen(), std::vector<std::uint8_t>{2});
  env.run(client->shutdown());
}

// A server that takes the connection and never answers fails the request once its time is up,
// counted on the clock abstraction.
TEST_F(OnlineStub, StalledServerTimesOut) {
  stub->flag("_zelto_auth_challenge", "stall");
  auto client = open_client();
  ASSERT_TRUE(client);
  auto login = env.vt.spawn("login", client->login(identity_source::SharedToken{"s"}, "p"));
  ASSERT_TRUE(pump(env.vt, [&] { return request_count() == 1; }));
  env.vt.advance(59s);
  EXPECT_FALSE(pump(env.vt, [&] { return login.is_finished(); }, 300ms));
  env.vt.advance(2s);
  ASSERT_TRUE(pump(env.vt, [&] { return login.is_finished(); }));
  auto done = login.blocking_join();
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().kind(), AuthClientError::Kind::ConnectFailed);
  env.run(client->shutdown());
}

// A certificate whose key is not the one the answer hands over is not installed.
TEST_F(OnlineStub, MismatchedKeyIsRefused) {
  ServerAnswers answers(env);
  auto success = answers.login(false);
  auto certificate = answers.certificate(success.access_token);
  certificate.key = text::base64_encode(*issuing::generate_key());
  stub->answer("_zelto_auth_challenge", 200, R"({"token":"t"})");
  stub->answer("_zelto_auth_login", 200, login_json(success));
  stub->answer("_zelto_auth_cert", 200, cert_json(certificate));
  auto client = open_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(drive(client->login(identity_source::SharedToken{"s"}, "p")));
  auto again = drive(client->inner()->submit_certificate_request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AuthClientError::Kind::InvalidCertificate);
  EXPECT_FALSE(client->x509().borrow()->has_value());
  EXPECT_FALSE(client->zsoq_certificate_chain().borrow()->has_value());
  EXPECT_FALSE(std::filesystem::exists(env.dir.path() / kCacheDirName / kX509File));
  env.run(client->shutdown());
}

// The online playground is its own login provider: told at start that it has no token, it logs
// in with the playground token and the configured provider name.
TEST_F(OnlineStub, PlaygroundLogsItselfIn) {
  ServerAnswers answers(env);
  stub->answer("_zelto_auth_challenge", 200, R"({"token":"t"})");
  stub->answer("_zelto_auth_login", 200, login_json(answers.login(true)));
  auto config = ic::OnlinePlaygroundIdentityConfig::create(kApp, stub->url(), "__playgroundProvider", "play-token");
  ASSERT_TRUE(config);
  // An open instance's handle: without it the refresh task takes the client for shut down.
  auto client = env.run(AuthClient::create(*config, env.registry, std::make_shared<int>(1), env.dir.path(), std::nullopt));
  ASSERT_TRUE(client);
  ASSERT_TRUE(pump(env.vt, [&] { return (*client)->web().borrow()->has_value(); }));
  EXPECT_EQ(stub->ask(1, "dict(urllib.parse.parse_qsl(b.decode()))['sharedToken'], "
                         "dict(urllib.parse.parse_qsl(b.decode()))['provider']"),
            "play-token __playgroundProvider\n");
  ASSERT_TRUE(pump(env.vt, [&] { return (*client)->x509().borrow()->has_value(); }));
  env.run((*client)->shutdown());
}

// Two notifications in quick succession leave one login: the newer replaces the older, which
// never sends its login request nor reports an outcome.
TEST_F(OnlineStub, PlaygroundProviderKeepsOnlyTheNewestLogin) {
  ServerAnswers answers(env);
  stub->answer("_zelto_auth_challenge", 200, R"({"token":"t"})");
  stub->answer("_zelto_auth_login", 200, login_json(answers.login(true)));
  stub->flag("_zelto_auth_challenge", "hold");
  auto client = open_client();
  ASSERT_TRUE(client);
  AnonymousLoginProvider provider("__playgroundProvider", "play-token", client->inner());
  logging::LogCapture log;
  provider.authentication_expiring_blocking(0ns);
  ASSERT_TRUE(pump(env.vt, [&] { return request_count() == 1; }));
  provider.authentication_expiring_blocking(0ns);
  ASSERT_TRUE(pump(env.vt, [&] { return request_count() == 2; }));
  stub->unflag("_zelto_auth_challenge", "hold");
  ASSERT_TRUE(pump(env.vt, [&] { return log.has("playground mode authentication succeeded"); }));
  EXPECT_TRUE(client->web().borrow()->has_value());
  EXPECT_FALSE(pump(env.vt, [&] { return request_count() > 3; }, 500ms));
  EXPECT_EQ(stub->ask(2, "r['path']"), "/_zelto/auth/login\n");
  EXPECT_EQ(log.count("playground mode authentication succeeded"), 1u);
  EXPECT_FALSE(log.has("playground mode authentication failed"));
  env.run(client->shutdown());
}

// A cache file that cannot be removed is warned of with its error, and the removals after it
// still run; the credentials leave memory all the same.
TEST_F(OnlineStub, LogoutGoesOnPastAFailedRemoval) {
  ServerAnswers answers(env);
  stub->answer("_zelto_auth_challenge", 200, R"({"token":"t"})");
  stub->answer("_zelto_auth_login", 200, login_json(answers.login(true)));
  auto client = open_client();
  ASSERT_TRUE(client);
  auto listener = std::make_shared<RecordingListener>();
  client->set_validity_listener(listener);
  ASSERT_TRUE(drive(client->login(identity_source::SharedToken{"s"}, "p")));
  const auto cache = env.dir.path() / kCacheDirName;
  // A directory in the file's place: unlink refuses it whoever runs the test.
  ASSERT_TRUE(std::filesystem::remove(cache / kX509File));
  ASSERT_TRUE(std::filesystem::create_directory(cache / kX509File));
  const std::size_t updates = listener->seen().size();

  logging::LogCapture log;
  ASSERT_TRUE(drive(client->logout()));
  std::vector<std::string> warnings;
  for (const auto& e : log.events()) {
    if (e.level != logging::Level::Warn || e.target != "zelto_auth::client") continue;
    warnings.push_back(e.message);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].name, "error");
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"failed to remove cache file " + std::string(kX509File)});
  for (auto file : {kWebFile, kInBandFile, kZsoqFile}) EXPECT_FALSE(std::filesystem::exists(cache / file)) << file;
  EXPECT_TRUE(std::filesystem::is_directory(cache / kX509File));
  EXPECT_FALSE(client->web().borrow()->has_value());
  EXPECT_FALSE(client->x509().borrow()->has_value());
  ASSERT_EQ(listener->seen().size(), updates + 1);
  EXPECT_EQ(listener->seen().back(), std::make_pair(false, false));
  EXPECT_TRUE(log.has("logout complete"));
  env.run(client->shutdown());
}

// Without a token a certificate request sends nothing; after shutdown a login ends in order.
TEST_F(OnlineStub, NoTokenAndAfterShutdown) {
  stub->answer("_zelto_auth_challenge", 200, R"({"token":"t"})");
  auto client = open_client();
  ASSERT_TRUE(client);
  auto none = drive(client->inner()->submit_certificate_request());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), AuthClientError::Kind::ValueNotFound);
  EXPECT_EQ(request_count(), 0u);
  env.run(client->shutdown());
  auto late = drive(client->login(identity_source::SharedToken{"s"}, "p"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Attempted to get login challenge after the Zelto instance was closed");
  EXPECT_EQ(request_count(), 0u);
}

// Plain http reaches loopback addresses only: elsewhere nothing is sent (the address below is
// never dialled), on loopback the exchange goes on.
TEST_F(OnlineStub, PlainHttpToLoopbackOnly) {
  test_support::HttpTestServer http(
      [](test_support::HttpTestRequest, boost::asio::ip::address) -> boost::asio::awaitable<test_support::HttpTestResponse> {
        test_support::HttpTestResponse r{boost::beast::http::status::ok, 11};
        r.body() = R"({"token":"t"})";
        r.prepare_payload();
        co_return r;
      });
  struct Case {
    std::string url;
    bool reaches;
  };
  const Case cases[] = {{http.base_url(), true}, {"http://192.0.2.1:9/", false}, {"http://[2001:db8::1]:9/", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    test_support::TempDir own;
    auto client = open_client(c.url, own.path());
    ASSERT_TRUE(client);
    auto challenge = drive(client->inner()->get_challenge());
    EXPECT_EQ(challenge.has_value(), c.reaches);
    if (!c.reaches) { EXPECT_EQ(challenge.error().kind(), AuthClientError::Kind::ConnectFailed); }
    env.run(client->shutdown());
  }
  EXPECT_EQ(http.requests_served(), 1u);
}

// The server's certificate must name the host of the URL: the stand-in's names "localhost" only.


TEST_F(OnlineStub, HostNameIsChecked) {
  stub->answer("_zelto_auth_challenge", 200, R"({"token":"t"})");
  auto named = open_client(stub->url());
  ASSERT_TRUE(named);
  EXPECT_TRUE(drive(named->inner()->get_challenge()));
  test_support::TempDir other;
  auto by_address = open_client("https://127.0.0.1:" + std::to_string(stub->port()) + "/", other.path());
  ASSERT_TRUE(by_address);
  auto refused = drive(by_address->inner()->get_challenge());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AuthClientError::Kind::ConnectFailed);
  env.run(named->shutdown());
  env.run(by_address->shutdown());
}

// ------------------------------------------------------------- against this system's server

// The whole road on loopback through the server's router: challenge, login with the certificate
// part, and a separate certificate request; the identity token read by python3-jwt.
TEST(OnlineOwnServer, LoginAndCertificateThroughTheRouter) {
  ClientEnv env;
  auto backend = std::make_shared<server::testing::FakeBackend>();
  // The server runs on the real clock of its own thread.
  const auto real_now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  backend->answer = server::testing::success_answer(real_now + 24h);
  auto server = server::make_dev_key_server(backend);
  server->set_signing_private_key(jwt::dev_signing_key());
  const server::AuthRouter routes = server::router(server);
  // The peer's HTTP server mounts the router under "/_zelto/auth"; this one strips the prefix.
  test_support::HttpTestServer http([routes](test_support::HttpTestRequest request, boost::asio::ip::address peer) {
    std::string target(request.target());
    if (target.starts_with("/_zelto/auth")) target.erase(0, std::string_view("/_zelto/auth").size());
    request.target(target);
    return routes.handle(std::move(request), server::RequestOrigin{false, peer});
  });

  auto client = env.open(online(http.base_url()));
  ASSERT_TRUE(client);
  auto drive = [&](auto task) {
    auto handle = env.vt.spawn("own_server", std::move(task));
    EXPECT_TRUE(pump(env.vt, [&] { return handle.is_finished(); }));
    return *handle.blocking_join();
  };
  auto done = drive(client->login(identity_source::UsernamePassword{"ann", "secret"}, "password"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(http.requests_served(), 2u);
  ASSERT_EQ(backend->requests().size(), 1u);
  EXPECT_EQ(backend->requests()[0].app_id, kApp);
  // The server saw this client's own key.
  EXPECT_EQ(*backend->peer_keys()[0], client->peer_id().key);
  auto web = *client->web().borrow();
  ASSERT_TRUE(web);
  ASSERT_TRUE(client->x509().borrow()->has_value());
  const auto first_x509 = (*client->x509().borrow())->config.user_certificate_pem;

  // The token as an outside reader sees it: signed by the server's key, for "sync", with the
  // identity data the client holds.
  const std::string claims = test_support::run_python(
      "import jwt, sys, base64\n"
      "from cryptography.hazmat.primitives.serialization import load_pem_private_key\n"
      "key = load_pem_private_key(open(sys.argv[1]).read().encode(), None).public_key()\n"
      "c = jwt.decode(open(sys.argv[2]).read(), key, algorithms=['ES256'], audience='sync')\n"
      "print(c['app_id'], base64.b64decode(c['zelto_identity']).hex())\n",
      [&] {
        const auto key = env.dir.path() / "signing.pem";
        const auto token = env.dir.path() / "token.txt";
        std::ofstream(key) << jwt::dev_signing_key();
        std::ofstream(token) << web->config.access_token;
        return test_support::shell_quote(key.string()) + " " + test_support::shell_quote(token.string());
      }());
  std::string hex;
  for (auto b : web->config.identity_data_encoded) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(claims, std::string(kApp) + " " + hex + "\n");

  // A certificate request of its own at "/cert", with the multipart identity data the server
  // checks against the token's hash.
  auto renewed = drive(client->inner()->submit_certificate_request());
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(http.requests_served(), 3u);
  EXPECT_NE((*client->x509().borrow())->config.user_certificate_pem, first_x509);
  env.run(client->shutdown());
}

// ------------------------------------------------------------------- schedules on virtual time

TEST(OnlineSchedule, NextRefreshTime) {
  ClientEnv env;
  const UtcInstant now = utc_instant_now();
  for (int i = 0; i < 200; ++i) {
    // Half of a two-hour life, up to 30 s early.
    const auto t = next_refresh_time(now, now + 2h, std::nullopt);
    EXPECT_GT(t, now + 59min + 30s);
    EXPECT_LE(t, now + 1h);
    // Three days at the latest.
    const auto capped = next_refresh_time(now, now + std::chrono::days(30), std::nullopt);
    EXPECT_GT(capped, now + std::chrono::days(3) - 30s);
    EXPECT_LE(capped, now + std::chrono::days(3));
    // Expired: now, or 30 to 60 s after the last refresh.
    EXPECT_EQ(next_refresh_time(now - 2h, now - 1h, std::nullopt), now);
    const auto after_last = next_refresh_time(now - 2h, now - 1h, now - 10s);
    EXPECT_GT(after_last, now + 20s);
    EXPECT_LE(after_last, now + 50s);
    // A last refresh later than the computed time spaces the next one.
    const auto spaced = next_refresh_time(now - 2h, now + 2h, now);
    EXPECT_GT(spaced, now + 30s);
    EXPECT_LE(spaced, now + 60s);
  }
}

TEST(OnlineSchedule, ForcedRefreshDelay) {
  ClientEnv env;
  auto parameters = env.registry.get<configuration::ParameterStore>();
  for (auto reason : {RejectionReason::CredentialsExpired, RejectionReason::CredentialsPremature,
                      RejectionReason::UnspecifiedRejection}) {
    EXPECT_EQ(login_refresh_initial_delay(parameters.get(), reason), 0ns);
  }
  for (int i = 0; i < 200; ++i) {
    const auto d = login_refresh_initial_delay(parameters.get(), RejectionReason::AuthenticationRevoked);
    EXPECT_GE(d, 1ms);
    EXPECT_LE(d, 10s);
    const auto without = login_refresh_initial_delay(nullptr, RejectionReason::AuthenticationRevoked);
    EXPECT_GE(without, 1ms);
    EXPECT_LE(without, 10s);
  }
  ASSERT_TRUE(parameters->set<configuration::Milliseconds>("forced_login_refresh_jitter_ms", {1}));
  EXPECT_EQ(login_refresh_initial_delay(parameters.get(), RejectionReason::AuthenticationRevoked), 1ms);
}

// The login provider is told at once, with nothing left, while no token is cached, then every
// minute; with a token, from its refresh time on, the time left until it expires.
TEST(OnlineSchedule, LoginProviderNotifications) {
  ClientEnv env;
  // Nothing listens there: no schedule here may reach the network and wait for it.
  auto client = env.open(online("https://127.0.0.1:9/"));
  ASSERT_TRUE(client);
  client->inner()->shared_handle->store(std::make_shared<int>(1));
  auto provider = std::make_shared<CountingProvider>();
  // Each step runs with the clock standing: a step that waits on the blocking pool (cache files)
  // would otherwise let the clock jump to a schedule's next timer and add a notification.
  drive_standing(env.vt, client->set_login_provider(provider));
  auto settle = [&] { (void)pump(env.vt, [&] { return runtime::outstanding_blocking_work() == 0; }, 2s); };
  settle();
  ASSERT_EQ(provider->seen().size(), 1u);
  EXPECT_EQ(provider->seen()[0], 0ns);
  env.vt.advance(60s);
  settle();
  EXPECT_EQ(provider->seen().size(), 2u);

  // A token for two hours: nothing until its refresh time (an hour, up to 30 s early).
  const auto now = current_utc_date_time();
  const auto config = ServerAnswers(env).login(false);
  WebConfig web;
  web.identity_data_encoded = *text::base64_decode(config.identity_b64);
  web.access_token = "t";
  web.access_issued = now;
  web.access_expires = manual_identity::UtcDateTime{now.seconds + 7200, 0};
  ASSERT_TRUE(drive_standing(env.vt, client->inner()->update_web(web)));
  const std::size_t before = provider->seen().size();
  env.vt.advance(59min);
  settle();
  EXPECT_EQ(provider->seen().size(), before);
  env.vt.advance(61s);
  settle();
  ASSERT_EQ(provider->seen().size(), before + 1);
  EXPECT_GE(provider->seen().back(), 60min);
  EXPECT_LE(provider->seen().back(), 60min + 30s);
  env.vt.advance(61s);
  settle();
  EXPECT_EQ(provider->seen().size(), before + 2);

  // A forced refresh for a revoked token: the token goes, the provider is told within the jitter.
  // Counted from before the call: the new schedule's delay may be next to nothing.
  const std::size_t forced = provider->seen().size();
  drive_standing(env.vt, client->force_login_refresh(RejectionReason::AuthenticationRevoked));
  env.vt.advance(10s);
  settle();
  ASSERT_EQ(provider->seen().size(), forced + 1);
  EXPECT_EQ(provider->seen().back(), 0ns);
  env.run(client->shutdown());
}

// An X.509 identity valid to the current instant stays; a second later it is cleared and the
// listener told.
TEST(OnlineSchedule, ExpiredCertificateIsCleared) {
  ClientEnv env;
  auto client = env.open(online("https://127.0.0.1:9/"));
  ASSERT_TRUE(client);
  auto listener = std::make_shared<RecordingListener>();
  client->set_validity_listener(listener);
  const auto now = current_utc_date_time();
  auto made = certificate_config::CertificateConfig::make_dev_certificate_config(
      5, client->peer_id().key, std::string("app"), identity_data::Permission{cbor::to_bytes(Permission{})}, std::nullopt,
      std::nullopt, std::chrono::sys_seconds(std::chrono::seconds(now.seconds - 3600)),
      std::chrono::sys_seconds(std::chrono::seconds(now.seconds + 3600)));
  ASSERT_TRUE(made);
  ASSERT_TRUE(env.run(client->inner()->update_x509(x509_config_from_certificate_config(made->first))));
  auto settle = [&] { (void)pump(env.vt, [&] { return runtime::outstanding_blocking_work() == 0; }, 2s); };
  settle();
  EXPECT_EQ(listener->seen().back(), std::make_pair(false, true));
  // Up to its expiry the watcher only renews (and the renewal has no token to go with).
  const auto expires = utc_instant((*client->x509().borrow())->config.access_expires);
  env.vt.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(expires - utc_instant_now()) - 30s);
  settle();
  EXPECT_TRUE(client->x509().borrow()->has_value());
  env.vt.advance(92s);
  settle();
  EXPECT_FALSE(client->x509().borrow()->has_value());
  EXPECT_EQ(listener->seen().back(), std::make_pair(false, false));
  env.run(client->shutdown());
}

// A logout with nothing logged in tells the validity listener nothing; each removal still runs,
// and each missing file is warned of, before "logout complete".
TEST(OnlineLogout, WithNothingLoggedIn) {
  ClientEnv env;
  auto client = env.open(online("https://127.0.0.1:9/"));
  ASSERT_TRUE(client);
  auto listener = std::make_shared<RecordingListener>();
  client->set_validity_listener(listener);
  logging::LogCapture log;
  ASSERT_TRUE(env.run(client->logout()));
  std::vector<std::string> messages;
  for (const auto& e : log.events()) {
    // The X.509 refresh task logs beside the logout; only the logout's own lines count here.
    if (e.message.starts_with("logout") || e.message.starts_with("failed to remove")) messages.push_back(e.message);
  }
  std::vector<std::string> expected = {"logout requested"};
  for (auto file : {kWebFile, kX509File, kInBandFile, kZsoqFile}) {
    expected.push_back("failed to remove cache file " + std::string(file));
  }
  expected.push_back("logout complete");
  EXPECT_EQ(messages, expected);
  EXPECT_TRUE(listener->seen().empty());
  EXPECT_TRUE(std::filesystem::exists(env.dir.path() / kCacheDirName / kSiteInfoFile));
  env.run(client->shutdown());
}

// ------------------------------------------------------------------- additional trusted CAs


TEST(OnlineAdditionalCas, StartValueAppliesAndDroppedOnesGo) {
  ClientEnv env;
  auto parameters = env.registry.get<configuration::ParameterStore>();
  auto ca = issuing::create_ca_cert(jwt::dev_signing_key(), "extra");
  ASSERT_TRUE(ca);
  const std::string ca_pem = certificate_pem(*ca);
  const std::string ca_b64 = text::base64_encode(*ca);

  // Set before the client exists: it applies from the first install.
  ASSERT_TRUE(parameters->set<configuration::ValueList>("additional_p2p_trusted_ca_certs",
                                                        configuration::ValueList{types::Value(ca_b64)}));
  auto client = env.open(online("https://127.0.0.1:9/"));
  ASSERT_TRUE(client);
  auto made = certificate_config::CertificateConfig::make_dev_certificate_config(
      5, client->peer_id().key, std::string("app"), identity_data::Permission{cbor::to_bytes(Permission{})}, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(made);
  X509Config issued = x509_config_from_certificate_config(made->first);
  issued.trust_certificates_pem.push_back("-----BEGIN CERTIFICATE-----\r\nissued\r\n-----END CERTIFICATE-----\r\n");
  ASSERT_TRUE(env.run(client->inner()->update_x509(issued)));
  env.run(client->inner()->store_to_file(StoreRequest::X509));
  auto trusted = [&] { return (*client->x509().borrow())->config.trust_certificates_pem; };

  ASSERT_EQ(trusted().size(), issued.trust_certificates_pem.size() + 1);
  EXPECT_EQ(trusted().back(), ca_pem);
  // The cache keeps the issued configuration.
  auto cached = [&] {
    auto bytes = env.run(read_cache_file(*client->inner(), std::string(kX509File)));
    auto record = cbor::from_bytes<CachedIdentity<X509Config>>(*bytes);
    return record->config->trust_certificates_pem;
  };
  EXPECT_EQ(cached(), issued.trust_certificates_pem);

  // The same list again adds nothing; an empty one takes the CA away again.
  ASSERT_TRUE(parameters->set<configuration::ValueList>(
      "additional_p2p_trusted_ca_certs", configuration::ValueList{types::Value(ca_b64), types::Value(ca_b64)}));
  env.vt.run_until_idle();
  EXPECT_EQ(trusted().size(), issued.trust_certificates_pem.size() + 1);
  ASSERT_TRUE(parameters->set<configuration::ValueList>("additional_p2p_trusted_ca_certs", configuration::ValueList{}));
  env.vt.run_until_idle();
  EXPECT_EQ(trusted(), issued.trust_certificates_pem);
  env.run(client->shutdown());

  // A reopened client with the CA dropped has none of it.
  auto reopened = env.open(online("https://127.0.0.1:9/"));
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->x509().borrow()->has_value());
  EXPECT_EQ((*reopened->x509().borrow())->config.trust_certificates_pem, issued.trust_certificates_pem);
  env.run(reopened->shutdown());
}

// Each kind of bad entry is skipped with its own warning and the entries after it still count;
// the size limit is on the decoded bytes, which are not read as a certificate.
TEST(OnlineAdditionalCas, MergeSkipsBadEntriesAndKeepsGoodOnes) {
  ClientEnv env;
  auto client = env.open(online("https://127.0.0.1:9/"));
  ASSERT_TRUE(client);
  auto inner = client->inner();
  auto set_list = [&](configuration::ValueList list) {
    std::unique_lock lk(inner->additional_cas_mu);
    inner->additional_cas.certificates = std::move(list);
  };
  const std::vector<std::uint8_t> at_limit(65536, 0x30), over_limit(65537, 0x30);
  const std::vector<std::uint8_t> small = {0x30, 0x03, 0x02, 0x01, 0x07};
  const std::string bad_b64 = "not*base64";
  const std::string unpadded = text::base64_encode(small).substr(0, 6);
  ASSERT_FALSE(text::base64_decode(bad_b64));
  ASSERT_FALSE(text::base64_decode(unpadded));
  set_list(configuration::ValueList{
      types::Value(text::base64_encode(at_limit)),  // 0: added
      types::Value(text::base64_encode(over_limit)),  // 1: too long
      types::Value::u64(42),  // 2: not a text
      types::Value(bad_b64),  // 3: not base64
      types::Value::object(),  // 4: not a text
      types::Value(unpadded),  // 5: padding missing
      types::Value(text::base64_encode(small)),  // 6: already trusted
      types::Value(text::base64_encode(small)),  // 7: the same again
  });
  X509Config config;
  config.trust_certificates_pem = {"first", certificate_pem(small)};

  logging::LogCapture log;
  const X509Config merged = inner->apply_additional_cas_to_x509_config(config);
  EXPECT_EQ(merged.trust_certificates_pem,
            (std::vector<std::string>{"first", certificate_pem(small), certificate_pem(at_limit)}));
  std::vector<std::string> warnings, debugs;
  for (const auto& e : log.events()) {
    if (e.target != "zelto_auth::client") continue;
    if (e.level == logging::Level::Warn) warnings.push_back(e.message);
    if (e.level == logging::Level::Debug) debugs.push_back(e.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Skipping additional trusted CA certificate 1: size 65537 exceeds limit 65536",
                          "Skipping non-string additional trusted CA certificate at index 2",
                          "Skipping invalid base64 additional trusted CA certificate 3: " +
                              text::base64_decode(bad_b64).error().message(),
                          "Skipping non-string additional trusted CA certificate at index 4",
                          "Skipping invalid base64 additional trusted CA certificate 5: " +
                              text::base64_decode(unpadded).error().message(),
                      }));
  EXPECT_EQ(debugs, (std::vector<std::string>{"Added additional trusted CA certificate 0 to X.509 identity"}));
  env.run(client->shutdown());
}

// Past 1024 entries the count is warned of once and the rest are left out.
TEST(OnlineAdditionalCas, MergeUsesTheFirst1024Entries) {
  ClientEnv env;
  auto client = env.open(online("https://127.0.0.1:9/"));
  ASSERT_TRUE(client);
  auto inner = client->inner();
  configuration::ValueList list;
  for (std::size_t i = 0; i < 1030; ++i) {
    const std::vector<std::uint8_t> der = {0x30, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    list.push_back(types::Value(text::base64_encode(der)));
  }
  {
    std::unique_lock lk(inner->additional_cas_mu);
    inner->additional_cas.certificates = list;
  }
  logging::LogCapture log;
  const X509Config merged = inner->apply_additional_cas_to_x509_config(X509Config{});
  ASSERT_EQ(merged.trust_certificates_pem.size(), 1024u);
  EXPECT_EQ(merged.trust_certificates_pem.back(), certificate_pem(*text::base64_decode(*list[1023].if_string())));
  EXPECT_EQ(log.count("Additional trusted CA certificate count 1030 exceeds limit 1024, processing first 1024 certificates"),
            1u);
  EXPECT_TRUE(log.has("Added additional trusted CA certificate 1023 to X.509 identity"));
  EXPECT_FALSE(log.has("Added additional trusted CA certificate 1024 to X.509 identity"));
  env.run(client->shutdown());
}

// A change while no X.509 identity exists publishes nothing; the next install carries it.
TEST(OnlineAdditionalCas, ChangeWithoutIdentityWaitsForTheNextInstall) {
  ClientEnv env;
  auto parameters = env.registry.get<configuration::ParameterStore>();
  auto client = env.open(online("https://127.0.0.1:9/"));
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->x509().borrow()->has_value());
  auto ca = issuing::create_ca_cert(jwt::dev_signing_key(), "extra");
  ASSERT_TRUE(ca);
  ASSERT_TRUE(parameters->set<configuration::ValueList>("additional_p2p_trusted_ca_certs",
                                                        configuration::ValueList{types::Value(text::base64_encode(*ca))}));
  env.vt.run_until_idle();
  EXPECT_FALSE(client->x509().borrow()->has_value());

  auto made = certificate_config::CertificateConfig::make_dev_certificate_config(
      5, client->peer_id().key, std::string("app"), identity_data::Permission{cbor::to_bytes(Permission{})}, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(made);
  X509Config issued = x509_config_from_certificate_config(made->first);
  ASSERT_TRUE(env.run(client->inner()->update_x509(issued)));
  const auto trusted = (*client->x509().borrow())->config.trust_certificates_pem;
  ASSERT_EQ(trusted.size(), issued.trust_certificates_pem.size() + 1);
  EXPECT_EQ(trusted.back(), certificate_pem(*ca));
  env.run(client->shutdown());
}

// ------------------------------------------------------------------------ errors and helpers

TEST(OnlineErrors, Texts) {
  struct Case {
    AuthClientError error;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {AuthClientError::outdated_request(3, 4), "Request ignored as it related to an earlier login session, old: 3 new: 4",
       "OutdatedRequest(3, 4)"},
      {AuthClientError::authentication_failed("bad", std::nullopt, std::nullopt),
       "Failed to authenticate: bad; debug: None; client info: None",
       "AuthenticationFailed { description: \"bad\", debug_info: None, client_info: None }"},
      {AuthClientError(AuthClientError::Kind::ConnectFailed), "Could not connect to authentication server", "ConnectFailed"},
      {AuthClientError(AuthClientError::Kind::ApiEndpointNotFound), "API endpoint not found", "ApiEndpointNotFound"},
      {AuthClientError(AuthClientError::Kind::IssueCertificateFailed),
       "Failed to obtain X.509 certificate from remote server", "IssueCertificateFailed"},
      {AuthClientError::ombra("plain words"), "plain words", "Ombra(\"plain words\")"},
      {AuthClientError::tls("no trust"), "Tls error: no trust", "Tls(\"no trust\")"},
      {AuthClientError::fetla("gone"), "Error in fetla: gone", "Fetla(\"gone\")"},
      {AuthClientError(AuthClientError::Kind::InBandCertificateFailedVerification),
       "In-band certificate failed to pass verification", "InBandCertificateFailedVerification"},
      {AuthClientError(AuthClientError::Kind::NoCaKeyForInBandCert),
       "Provided in-band certificate isn't signed by any trusted public key", "NoCaKeyForInBandCert"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(OnlineErrors, HttpErrorChainIsLoggedWhole) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::add_sink(sink);
  log_fetla_error(HttpError{"first", {"second", "third"}}, "doing it");
  logging::remove_sink(sink.get());
  bool found = false;
  for (const auto& e : sink->events()) {
    if (e.level != logging::Level::Warn) continue;
    for (const auto& f : e.fields) {
      if (f.name == "error") {
        found = true;
        EXPECT_EQ(std::get<std::string>(f.value), "first; caused by: second; caused by: third");
      }
    }
  }
  EXPECT_TRUE(found);
}

// The multipart writer's body as Python's email parser and as this system's server read it,
// with content that holds CR LF and dashes.
TEST(OnlineHelpers, MultipartBody) {
  std::vector<std::uint8_t> content;
  for (int i = 0; i < 300; ++i) content.push_back(static_cast<std::uint8_t>(i * 7));
  const std::string tricky = "\r\n--zelto-\r\n--";
  content.insert(content.end(), tricky.begin(), tricky.end());
  const auto body = multipart_form_data("identity_data", content);
  auto read = server::read_identity_data_field(body.content_type, body.body);
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, content);
  test_support::TempDir dir;
  std::ofstream(dir.path() / "body", std::ios::binary) << "Content-Type: " << body.content_type << "\r\n\r\n" << body.body;
  std::ofstream(dir.path() / "content", std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                                static_cast<std::streamsize>(content.size()));
  EXPECT_EQ(test_support::run_python("import email, sys, hashlib\n"
                                     "m = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
                                     "parts = m.get_payload()\n"
                                     "print(len(parts), parts[0].get_param('name', header='content-disposition'), "
                                     "hashlib.sha256(parts[0].get_payload(decode=True)).hexdigest())\n",
                                     test_support::shell_quote((dir.path() / "body").string())),
            "1 identity_data " + test_support::run_checked("sha256sum " +
                                                           test_support::shell_quote((dir.path() / "content").string()) +
                                                           " | cut -d' ' -f1"));

}

TEST(OnlineHelpers, EndpointJoin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.example/app", "https://a.example/_zelto/auth/cert"},
      {"https://a.example/app/", "https://a.example/app/_zelto/auth/cert"},
      {"https://a.example", "https://a.example/_zelto/auth/cert"},
      {"http://127.0.0.1:8080/x/y?q=1", "http://127.0.0.1:8080/x/_zelto/auth/cert"},
  };
  for (const auto& [base, joined] : cases) {
    auto url = join_endpoint(base, "_zelto/auth/cert");
    ASSERT_TRUE(url) << base;
    EXPECT_EQ(url->buffer(), joined);
  }
  EXPECT_FALSE(join_endpoint("not a url", "_zelto/auth/cert"));
}

}  // namespace online_test
}  // namespace zelto::auth::client
