// The connect attempt against a Python WebSocket server on loopback: what the server sees of the
// request and the first messages, the ready connection's pipe, and each way an attempt fails.
#include "transport_websocket/client/connect.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <cstdlib>

#include "sdk_version/sdk_version.h"
#include "test_support/run.h"
#include "transport_websocket/client/message_stream.h"
#include "transport_websocket/client/test_fixture.h"

namespace zelto::transport_websocket::client {
namespace {

using testing::PythonServer;
using testing::WsBed;


std::string hex_of(std::string_view text) {
  return test_support::hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

struct Conditions {
  std::mutex mu;
  std::vector<ConditionEvent> seen;
  ConditionSender sender() {
    return [this](ConditionEvent e) {
      std::lock_guard lk(mu);
      seen.push_back(e);
    };
  }
  std::vector<ConditionEvent> all() {
    std::lock_guard lk(mu);
    return seen;
  }
};

ConnectParams params_for(WsBed& bed, Conditions& conditions, std::string url,
                         std::optional<std::uint32_t> hint = std::nullopt) {
  ConnectParams p;
  p.connect_address = testing::parse_url(url);
  p.routing_hint = hint;
  p.registry = bed.registry;
  p.conditions = conditions.sender();
  p.id = transports::ConnectionId{42};
  return p;
}

std::string url_of(const PythonServer& server, std::string_view path = "/") {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

const WebsocketConnectError* own_error(const transports::ConnectError& e) {
  return dynamic_cast<const WebsocketConnectError*>(e.custom_error().get());
}

std::vector<std::pair<std::string, std::string>> headers_of(const boost::json::value& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request.at("headers").as_array()) {
    out.emplace_back(std::string(h.as_array()[0].as_string()), std::string(h.as_array()[1].as_string()));
  }
  return out;
}

std::optional<std::string> header(const boost::json::value& request, std::string_view name) {
  for (const auto& [k, v] : headers_of(request)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The query as Python's parser decodes it, in order.
std::string decoded_query(const std::string& path) {
  return test_support::run_checked(
      "/usr/bin/python3 -c 'import sys, urllib.parse as u; q = u.urlsplit(sys.argv[1]).query;"
      " print(\";\".join(k + \"=\" + v for k, v in u.parse_qsl(q)))' " +
      test_support::shell_quote(path));
}

TEST(WebsocketConnect, TheServerSeesTheRequestTheTokenAndTheHelloAndThePipeCarriesBinaryMessages) {
  WsBed bed;
  PythonServer server(bed.dir, "chatter", bed.server_hello());
  Conditions conditions;
  auto result = bed.run(connect_websocket(params_for(bed, conditions, url_of(server, "/base/"))));
  ASSERT_TRUE(result.has_value()) << result.error().message();

  auto request = server.find("request");
  ASSERT_TRUE(request.has_value());
  const std::string path(request->at("path").as_string());
  EXPECT_TRUE(path.starts_with("/base/_zelto/ws?app_id=ws+test+app&outer_protocol=50&")) << path;
  const auto sdk = sdk_version::sdk_version_copy();
  EXPECT_EQ(decoded_query(path),
            "app_id=ws test app;outer_protocol=50;zelto_protocol_min=13;zelto_protocol_max=27;sdk_platform=" +
                std::string(platform_variant_name(sdk.platform)) + ";sdk_language=" +
                std::string(language_variant_name(sdk.language)) + ";sdk_semver=" + sdk.version +
                ";sdk_core_commit=" + sdk.commit + "\n");
  EXPECT_EQ(header(*request, "X-ZELTO-PEERPUBKEY"), (*bed.auth->peer_public_key().borrow()).to_string());
  EXPECT_FALSE(header(*request, "X-ZELTO-ROUTING-HINT").has_value());
  EXPECT_FALSE(header(*request, "X-ZELTO-AUTH").has_value());

  auto messages = server.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(testing::text_of(messages[0].at("kind")), "text");
  EXPECT_EQ(testing::text_of(messages[0].at("data")), std::string(auth::client::kOfflinePlaygroundToken));
  EXPECT_EQ(testing::text_of(messages[1].at("kind")), "binary");
  auto hello = test_support::unhex(testing::text_of(messages[1].at("data")));
  auto body = std::span<const std::uint8_t>(hello).subspan(bev64::encoded_len_from_first(hello[0]));
  auto values = transports::HeaderValuesParser::parse(body);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->flags, (std::vector<std::uint8_t>{2, 5}));
  EXPECT_EQ(values->remote_site_id, std::optional<std::uint64_t>(4242));

  auto& link = std::get<transports::SecuredMessageLink>(result->link);
  EXPECT_EQ(link.app_id, "ws test app");
  EXPECT_EQ(link.remote_protocol_flags, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(link.remote_site_id, std::optional<std::uint64_t>(777));
  EXPECT_EQ(link.remote_peer_key, *bed.auth->peer_public_key().borrow());
  EXPECT_EQ(link.local_credential,
            transports::LocalCredentialSnapshot::jwt(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(auth::client::kOfflinePlaygroundToken.data()),
                auth::client::kOfflinePlaygroundToken.size())));
  EXPECT_EQ(result->settings, websocket_connection_settings());
  EXPECT_EQ(result->id.value, 42);

  // The text message and the ping produce nothing; the empty message is an empty buffer.
  auto first = bed.run(link.pipe->receive());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->empty());
  auto second = bed.run(link.pipe->receive());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(std::string((*second)->begin(), (*second)->end()), "after");
  EXPECT_EQ(bed.sink->messages(logging::Level::Debug, kClientLogTarget).size() > 0, true);
  std::size_t skipped = 0;
  for (const auto& m : bed.sink->messages(logging::Level::Debug, kClientLogTarget)) {
    skipped += m == "Unexpected WebSocket text message";
  }
  EXPECT_EQ(skipped, 1u);

  for (std::string_view m : {"one", "", "three"}) {
    auto sent = bed.run(link.pipe->send(std::vector<std::uint8_t>(m.begin(), m.end())));
    EXPECT_TRUE(sent.has_value());
  }
  ASSERT_TRUE(bed.pump_until([&] { return server.messages().size() >= 5; }));
  messages = server.messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(testing::text_of(messages[2].at("data")), hex_of("one"));
  EXPECT_EQ(testing::text_of(messages[3].at("data")), "");
  EXPECT_EQ(testing::text_of(messages[4].at("data")), hex_of("three"));
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(testing::text_of(messages[i].at("kind")), "binary");

  EXPECT_EQ(conditions.all(),
            (std::vector<ConditionEvent>{{transports::TransportCondition::Unknown, kWebsocketConditionSource},
                                         {transports::TransportCondition::Ok, kWebsocketConditionSource}}));
  EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.websocket.connection_attempts", {"established"}), 1u);
  EXPECT_EQ(bed.count_matching("histogram_record zelto.transport.websocket.connection_establishment_latency_secs"), 1u);

  // Dropping the pipe closes the connection.
  link.pipe.reset();
  EXPECT_TRUE(bed.pump_until([&] { return server.find("closed").has_value(); }));
}

TEST(WebsocketConnect, ARoutingHintGoesInQueryAndHeaderAndTheTokenInTheHeaderOnlyWhenAsked) {
  WsBed bed;
  bed.set_param("transports_websocket_include_jwt_in_header", types::Value(true));
  PythonServer server(bed.dir, "hello", bed.server_hello());
  Conditions conditions;
  auto result = bed.run(connect_websocket(params_for(bed, conditions, url_of(server, "/s?x=1"), 4000000000u)));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto request = server.find("request");
  ASSERT_TRUE(request.has_value());
  const std::string path(request->at("path").as_string());
  EXPECT_TRUE(path.starts_with("/s/_zelto/ws?x=1&app_id=")) << path;
  EXPECT_TRUE(path.ends_with("&routing_hint=4000000000")) << path;
  EXPECT_EQ(header(*request, "X-ZELTO-ROUTING-HINT"), "4000000000");
  EXPECT_EQ(header(*request, "X-ZELTO-AUTH"), std::string(auth::client::kOfflinePlaygroundToken));
  auto headers = headers_of(*request);
  auto pos = [&](std::string_view name) {
    return std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }) - headers.begin();
  };
  EXPECT_LT(pos("X-ZELTO-PEERPUBKEY"), pos("X-ZELTO-ROUTING-HINT"));
  EXPECT_LT(pos("X-ZELTO-ROUTING-HINT"), pos("X-ZELTO-AUTH"));
  auto messages = server.messages();
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(testing::text_of(messages[0].at("kind")), "text");
  EXPECT_EQ(testing::text_of(messages[0].at("data")), std::string(auth::client::kOfflinePlaygroundToken));
}

TEST(WebsocketConnect, ServersThatDoNotAnswerWithAHelloFailTheAttemptWithTheirReason) {
  struct Case {
    std::string mode;
    std::string message;
    std::string reason;
  };
  const Case cases[] = {
      {"reject", "", "http"},
      {"text_hello", "Invalid WebSocket hello message: Some(WsMessage::Text)", "handshake"},
      {"close_hello", "Invalid WebSocket hello message: Some(WsMessage::Close)", "handshake"},
      {"ping_hello", "Invalid WebSocket hello message: Some(WsMessage::Ping)", "handshake"},
      {"drop", "Invalid WebSocket hello message: None", "handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    WsBed bed;
    PythonServer server(bed.dir, c.mode, bed.server_hello());
    Conditions conditions;
    auto result = bed.run(connect_websocket(params_for(bed, conditions, url_of(server))));
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), transports::ConnectError::Kind::Custom);
    if (!c.message.empty()) { EXPECT_EQ(own_error(result.error())->message(), c.message); }
    EXPECT_FALSE(result.error().is_permanent_failure());
    EXPECT_EQ(failure_reason_label(failure_reason_of(result.error())), c.reason);
    EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.websocket.connection_failures", {c.reason}), 1u);
    EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.websocket.connection_attempts", {"failed"}), 1u);
    EXPECT_EQ(conditions.all().size(), 1u);
  }
}

TEST(WebsocketConnect, AServerThatNeverSendsItsHelloTimesOutOnTheClock) {
  WsBed bed;
  PythonServer server(bed.dir, "silent", bed.server_hello());
  Conditions conditions;
  auto h = bed.vt.spawn("connect", connect_websocket(params_for(bed, conditions, url_of(server))));
  ASSERT_TRUE(bed.pump_until([&] { return server.messages().size() >= 2; }));
  bed.vt.advance(std::chrono::seconds(19));
  bed.vt.run_until_idle();
  EXPECT_FALSE(h.is_finished());
  bed.vt.advance(std::chrono::seconds(1));
  ASSERT_TRUE(bed.pump_until([&] { return h.is_finished(); }));
  auto result = h.blocking_join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), transports::ConnectError::Kind::Timeout);
  EXPECT_EQ(bed.sink->messages(logging::Level::Warn, kClientLogTarget),
            (std::vector<std::string>{"WebSocket connect timed out"}));
  EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.websocket.connection_attempts", {"timed_out"}), 1u);
  EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.websocket.connection_failures"), 0u);
  // The dropped attempt closed its socket.
  EXPECT_TRUE(bed.pump_until([&] { return server.find("closed").has_value(); }));
}

TEST(WebsocketConnect, AttemptsRefusedBeforeAnyTrafficSayWhy) {
  {
    WsBed bed;
    Conditions conditions;
    auto result = bed.run(connect_websocket(params_for(bed, conditions, "http://127.0.0.1:1/")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(own_error(result.error())->message(), "Websocket scheme wasn't 'ws://' or 'wss://' (http)");
    EXPECT_TRUE(result.error().is_permanent_failure());
    EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.websocket.connection_failures", {"config"}), 1u);
    EXPECT_EQ(bed.sink->messages(logging::Level::Error, kClientLogTarget).size(), 1u);
  }
  {
    WsBed bed(testing::IdentityKind::SharedKey);
    Conditions conditions;
    auto result = bed.run(connect_websocket(params_for(bed, conditions, "ws://127.0.0.1:1/")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(own_error(result.error())->message(), "No JWT identity available");
    EXPECT_FALSE(result.error().is_permanent_failure());
    EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.websocket.connection_failures", {"no_jwt"}), 1u);
  }
  {
    // The token would cross the network in clear text: no connection is even tried. (0.0.0.0
    // is not loopback, and would reach this host if it were dialled.)
    WsBed bed;
    Conditions conditions;
    auto result = bed.run(connect_websocket(params_for(bed, conditions, "ws://0.0.0.0:1/")));
    ASSERT_FALSE(result.has_value());
    const auto* own = own_error(result.error());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->kind(), WebsocketConnectError::Kind::InsecureTokenTransport);
    EXPECT_EQ(failure_reason_label(failure_reason_of(result.error())), "config");
  }
  {
    // Nothing listens there: an I/O failure.
    WsBed bed;
    Conditions conditions;
    auto result = bed.run(connect_websocket(params_for(bed, conditions, "ws://127.0.0.1:1/")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(failure_reason_label(failure_reason_of(result.error())), "io");
  }
}

TEST(WebsocketConnect, MessagesOverTheBoundCloseTheConnectionAndACloseFrameEndsTheStream) {
  {
    WsBed bed;
    PythonServer server(bed.dir, "big", bed.server_hello(), "2048");
    Conditions conditions;
    auto params = params_for(bed, conditions, url_of(server));
    params.limits.max_message = 1024;
    auto result = bed.run(connect_websocket(std::move(params)));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto& pipe = std::get<transports::SecuredMessageLink>(result->link).pipe;
    auto received = bed.run(pipe->receive());
    EXPECT_FALSE(received.has_value());
    auto after = bed.run(pipe->receive());
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
    auto closed = server.wait_for([](const boost::json::value& v) { return testing::is_event(v, "closed"); });
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->at("code").as_int64(), 1009);
  }
  {
    WsBed bed;
    PythonServer server(bed.dir, "close_after", bed.server_hello());
    Conditions conditions;
    auto result = bed.run(connect_websocket(params_for(bed, conditions, url_of(server))));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    auto& pipe = std::get<transports::SecuredMessageLink>(result->link).pipe;
    auto last = bed.run(pipe->receive());
    ASSERT_TRUE(last.has_value() && last->has_value());
    EXPECT_EQ(std::string((*last)->begin(), (*last)->end()), "last");
    auto end = bed.run(pipe->receive());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
    auto closed = server.wait_for([](const boost::json::value& v) { return testing::is_event(v, "closed"); });
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->at("code").as_int64(), 1000);
    EXPECT_FALSE(bed.run(pipe->send({1, 2, 3})).has_value());
  }
}

TEST(WebsocketConnect, WssChecksTheServersNameAgainstItsCertificate) {
  WsBed bed;
  const auto cert = bed.dir.file("cert.pem");
  const auto key = bed.dir.file("key.pem");
  test_support::run_checked("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                            "/CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                            key.string() + " -out " + cert.string() + " 2>/dev/null");
  // The platform trust store of this process is the one certificate.
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  PythonServer server(bed.dir, "hello", bed.server_hello(), "0", cert.string(), key.string());
  const std::string port = std::to_string(server.port());
  Conditions conditions;
  auto right = bed.run(connect_websocket(params_for(bed, conditions, "wss://localhost:" + port + "/")));
  EXPECT_TRUE(right.has_value()) << right.error().message();

  // The same server under a name its certificate does not carry.
  auto wrong = bed.run(connect_websocket(params_for(bed, conditions, "wss://127.0.0.1:" + port + "/")));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(failure_reason_label(failure_reason_of(wrong.error())), "tls");
  ::unsetenv("SSL_CERT_FILE");
  // Only the accepted attempt reached the upgrade.
  std::size_t requests = 0;
  for (const auto& e : server.events()) requests += testing::is_event(e, "request");
  EXPECT_EQ(requests, 1u);
}

}  // namespace
}  // namespace zelto::transport_websocket::client
