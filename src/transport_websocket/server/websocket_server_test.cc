// The HTTP server against clients nobody here wrote: curl (HTTP/1.1, HTTP/2 over TLS and in the
// clear), openssl s_client for the TLS handshake, python's websockets for the sync endpoint over
// HTTP/1.1 and python's h2 for the sync endpoint over an HTTP/2 extended CONNECT. The server runs
// on the virtual clock; each client runs on a thread of its own while the test drives the runtime.
#include "transport_websocket/server/websocket_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "auth/client/client.h"
#include "auth/server/auth_server.h"
#include "auth/server/backend.h"
#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "transport_tcp/test_fixture.h"
#include "transport_websocket/http/h2.h"
#include "transport_websocket/http/routes.h"
#include "transport_websocket/server/sync_endpoint.h"
#include "transports/connect/test_support.h"
#include "transports/hello/hello.h"

namespace zelto::transport_websocket::server {
namespace {

using test_support::shell_quote;

struct Outcome {
  std::string out;
  int code = -1;
};

class HttpBed : public ::testing::Test {
 protected:
  explicit HttpBed(std::string app_id = "http.example") {
    auto client = bed.run(auth::client::AuthClient::create(
        auth::identity_config::OfflinePlaygroundIdentityConfig{std::move(app_id), std::nullopt}, bed.registry,
        std::nullopt, dir.path(), std::nullopt));
    EXPECT_TRUE(client.has_value());
    auth = *client;
    EXPECT_TRUE(bed.registry.register_service(auth::identity_source::IdentitySource(auth)).has_value());
    EXPECT_TRUE(bed.registry
                    .register_service(transports::ProtocolVersionChooser(
                        std::make_shared<transports::testing::FixedChooser>(std::vector<std::uint8_t>{2, 3})))
                    .has_value());
  }

  WebsocketServer start(bool websocket = true, bool health = true, std::optional<http::TlsSource> tls = std::nullopt,
                        std::optional<std::string> address = std::string("127.0.0.1:0"),
                        std::shared_ptr<const auth::server::AuthServer> auth_server = nullptr) {
    auto server = WebsocketServer::create(transports::LocalAnnounceData{}, address, websocket, health, std::move(tls),
                                          bed.manager, std::move(auth_server), bed.registry);
    EXPECT_TRUE(server.has_value());
    base = "127.0.0.1:" + std::to_string(server->local_address().port());
    return std::move(*server);
  }

  // Runs `command` on a thread while the runtime turns; virtual time stands unless `then` moves it.
  Outcome client(const std::string& command, const std::function<void()>& meanwhile = {}) {
    Outcome o;
    std::atomic<bool> done{false};
    std::thread t([&] {
      int status = 0;
      o.out = test_support::run_status(command + " 2>&1", &status);
      o.code = test_support::exit_code(status);
      done = true;
    });
    if (meanwhile) meanwhile();
    EXPECT_TRUE(bed.pump_until([&] { return done.load(); }, 200000));
    t.join();
    return o;
  }

  Outcome python(const std::string& script, const std::string& arg = "") {
    const auto path = dir / "client.py";
    test_support::write_file(path, script);
    return client("/usr/bin/python3 " + shell_quote(path.string()) + " " + arg);
  }

  // A mesh hello as a client writes it, as hex.
  std::string client_hello_hex() {
    auto bytes = transports::HeaderBuilder()
                     .outer_protocol_version(transports::kOuterProtocolVersion)
                     .protocol_flags(std::vector<std::uint8_t>{2})
                     .local_announce(transports::LocalAnnounceData{})
                     .local_site_id(77)
                     .local_public_key(auth->peer_public_key_tlv())
                     .encode();
    EXPECT_TRUE(bytes.has_value());
    return test_support::hex(*bytes);
  }

  // On the one connection of a client that stops reading: sends `count` messages of `size` bytes
  // until no send completes for a while, then lets the client go (it waits for `go` to exist) and
  // waits for the send to end. Returns the bytes taken when the sends stalled; `ended` receives the
  // send's outcome.
  std::size_t send_until_stalled(std::size_t size, int count, const std::filesystem::path& go,
                                 std::optional<std::expected<void, std::error_code>>& ended) {
    if (!bed.pump_until([&] { return bed.fake->connection_count() == 1; }, 200000)) {
      ADD_FAILURE() << "no connection";
      return 0;
    }
    auto* link = std::get_if<transports::SecuredMessageLink>(&bed.fake->connections[0].link);
    if (link == nullptr) {
      ADD_FAILURE() << "not a message link";
      return 0;
    }
    auto accepted = std::make_shared<std::size_t>(0);
    auto send_all = [](transports::MessagePipe& pipe, std::size_t size, int count,
                       std::shared_ptr<std::size_t> taken) -> runtime::Task<std::expected<void, std::error_code>> {
      for (int i = 0; i < count; ++i) {
        auto sent = co_await pipe.send(std::vector<std::uint8_t>(size, 0x5a));
        if (!sent) co_return sent;
        *taken += size;
      }
      co_return std::expected<void, std::error_code>{};
    };
    auto sending = bed.vt.spawn("send_all", send_all(*link->pipe, size, count, accepted));
    // Taken until the buffers are full: then no send completes for a while.
    std::size_t seen = 0;
    int still = 0;
    EXPECT_TRUE(bed.pump_until(
        [&] {
          if (sending.is_finished()) return true;
          still = *accepted == seen ? still + 1 : 0;
          seen = *accepted;
          return still == 300;
        },
        200000));
    const std::size_t stalled_at = *accepted;
    EXPECT_FALSE(sending.is_finished()) << "every send was taken";
    test_support::write_file(go, "");
    if (!bed.pump_until([&] { return sending.is_finished(); }, 200000)) {
      ADD_FAILURE() << "the send never ended";
      return stalled_at;
    }
    auto joined = sending.blocking_join();
    EXPECT_TRUE(joined.has_value());
    if (joined) ended = std::move(*joined);
    return stalled_at;
  }

  test_support::TempDir dir{"http-server"};
  transport_tcp::testing::TcpBed bed;
  std::shared_ptr<auth::client::AuthClient> auth;
  logging::LogCapture logs;

  // The named field of the first event with `message`.
  std::optional<logging::FieldValue> field_value(std::string_view message, std::string_view name) const {
    for (const auto& e : logs.events()) {
      if (e.message != message) continue;
      for (const auto& f : e.fields)
        if (f.name == name) return f.value;
    }
    return std::nullopt;
  }
  std::string field_of(std::string_view message, std::string_view name) const {
    auto v = field_value(message, name);
    const auto* s = v ? std::get_if<std::string>(&*v) : nullptr;
    return s ? *s : std::string("<none>");
  }
  // The level of the "ws" span around the attempt's first event.
  std::optional<logging::Level> ws_span_level() const {
    for (const auto& e : logs.events()) {
      if (e.message != "websocket server: upgraded connection") continue;
      for (std::size_t i = 0; i < e.spans.size(); ++i)
        if (e.spans[i] == "ws") return e.span_levels[i];
    }
    return std::nullopt;
  }
  std::string base;
};

std::string curl(const std::string& flags, const std::string& url) {
  return "curl -s -o /dev/null -w '%{http_code} %{http_version}' --max-time 20 " + flags + " " + shell_quote(url);
}

TEST_F(HttpBed, RoutesAndMethodsOnBothProtocols) {
  auto server = start();
  struct Case {
    std::string args;
    std::string path;
    std::string status;
  };
  const Case cases[] = {
      {"", "/healthz", "200"},        {"-I", "/healthz", "200"},   {"-X POST", "/healthz", "405"},
      {"", "/nowhere", "404"},        {"", "/healthz/", "404"},    {"", "/_zelto/auth/login", "404"},
      {"", "/_zelto/ws", "426"},      {"-X POST", "/_zelto/ws", "405"},
  };
  for (const auto* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(proto) + " " + c.args + " " + c.path);
      auto o = client(curl(std::string(proto) + " " + c.args, "http://" + base + c.path));
      const bool h2 = std::string_view(proto) == "--http2-prior-knowledge";
      // A WebSocket over HTTP/2 is a CONNECT; any other method there is refused as such.
      const std::string want = h2 && c.path == "/_zelto/ws" ? "405" : c.status;
      EXPECT_EQ(o.out, want + (h2 ? " 2" : " 1.1"));
    }
  }
  auto body = client("curl -s --http2-prior-knowledge http://" + base + "/healthz");
  EXPECT_EQ(body.out, "ok");
  // nghttp speaks HTTP/2 alone: its status line for the health answer.
  auto ng = client("nghttp -v http://" + base + "/healthz | grep -c ':status: 200'");
  EXPECT_EQ(ng.out, "1\n");
}

TEST_F(HttpBed, AuthenticationRoutesUnderTheirPrefix) {
  auto server = start(true, true, std::nullopt, std::string("127.0.0.1:0"),
                      auth::server::make_dev_key_server(std::make_shared<auth::server::AllowEverybodyBackend>()));
  for (const auto* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(proto);
    auto challenge = client("curl -s --max-time 20 " + std::string(proto) + " -X POST http://" + base +
                            "/_zelto/auth/challenge | jq -r 'type'");
    EXPECT_EQ(challenge.out, "object\n");
    EXPECT_EQ(client(curl(proto, "http://" + base + "/_zelto/auth/challenge")).out.substr(0, 3), "405");
    EXPECT_EQ(client(curl(std::string(proto) + " -X POST", "http://" + base + "/_zelto/auth/nope")).out.substr(0, 3), "404");
    EXPECT_EQ(client(curl(std::string(proto) + " -X POST", "http://" + base + "/_zelto/authx")).out.substr(0, 3), "404");
    // The server tells the routes the request came from loopback: the certificate route takes it
    // up (and refuses the empty form) instead of refusing it for where it came from.
    EXPECT_NE(client(curl(std::string(proto) + " -X POST", "http://" + base + "/_zelto/auth/cert")).out.substr(0, 3),
              "403");
  }
}

TEST_F(HttpBed, SwitchedOffRoutesAnswer404) {
  auto server = start(false, false);
  for (const auto* path : {"/healthz", "/_zelto/ws"}) {
    auto o = client(curl("--http1.1 -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                         "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='",
                         "http://" + base + path));
    EXPECT_EQ(o.out, "404 1.1") << path;
  }
}

TEST_F(HttpBed, CorsPreflightFromAnyOrigin) {
  auto server = start();
  for (const auto* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    auto o = client("curl -s -D - -o /dev/null " + std::string(proto) +
                    " -X OPTIONS -H 'Origin: https://elsewhere.example' -H 'Access-Control-Request-Method: POST' "
                    "http://" + base + "/healthz | tr -d '\\r' | tr 'A-Z' 'a-z' | grep ^access-control | sort");
    EXPECT_EQ(o.out, "access-control-allow-methods: get,post,head\naccess-control-allow-origin: *\n") << proto;
  }
}

TEST_F(HttpBed, BodyLimit) {
  auto server = start();
  test_support::write_file(dir / "at-limit", std::string(http::kBodyLimit, 'a'));
  test_support::write_file(dir / "over-limit", std::string(http::kBodyLimit + 1, 'a'));
  for (const auto* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    auto at = client(curl(std::string(proto) + " --data-binary @" + (dir / "at-limit").string(), "http://" + base + "/nowhere"));
    EXPECT_EQ(at.out.substr(0, 3), "404") << proto;
    auto over =
        client(curl(std::string(proto) + " --data-binary @" + (dir / "over-limit").string(), "http://" + base + "/nowhere"));
    EXPECT_EQ(over.out.substr(0, 3), "413") << proto;
  }
}

TEST_F(HttpBed, BindFailures) {
  auto bad = WebsocketServer::create(transports::LocalAnnounceData{}, std::string("not an address"), true, true,
                                     std::nullopt, bed.manager, nullptr, bed.registry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), transport_tcp::TcpError::Kind::ParseError);
  auto any = WebsocketServer::create(transports::LocalAnnounceData{}, std::nullopt, true, true, std::nullopt,
                                     bed.manager, nullptr, bed.registry);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->listen_address(), "0.0.0.0:0");
  EXPECT_NE(any->local_address().port(), 0);
  EXPECT_TRUE(any->local_address().address().is_v4());
}

class TlsBed : public HttpBed {
 protected:
  void SetUp() override {
    test_support::run_checked("cd " + shell_quote(dir.path().string()) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                              "-subj /CN=localhost 2>/dev/null");
  }
  transport_tcp::tls::TlsParameters files() { return {dir / "key.pem", dir / "cert.pem"}; }

  // A server in the clear or with TLS.
  std::optional<WebsocketServer> start_in(bool with_tls) {
    return start(true, true, with_tls ? std::optional<http::TlsSource>(http::TlsSource(files())) : std::nullopt);
  }

  // Opens the connections of kOpenConnections, runs `then` once all are open, and returns what
  // the client saw of each as "name=closed" or "name=open" (still open after 20 s of real time).
  Outcome open_connections(bool with_tls, const std::function<void(const std::filesystem::path& closed)>& then) {
    const auto script = dir / "open.py";
    const auto closed = dir / "closed";
    std::filesystem::remove(closed);
    std::filesystem::remove(dir / "closed.ready");
    test_support::write_file(script, kOpenConnections);
    return client("/usr/bin/python3 " + shell_quote(script.string()) + " " + base.substr(base.find(':') + 1) + " " +
                      (with_tls ? "tls" : "clear") + " " + shell_quote(closed.string()),
                  [&] {
                    ASSERT_TRUE(bed.pump_until([&] { return std::filesystem::exists(dir / "closed.ready"); }, 200000));
                    then(closed);
                  });
  }

  // Connections a client leaves open in every state the server waits in: connected and silent,
  // part of the request headers, kept alive after an answer, an HTTP/2 connection after its one
  // request and a part of the HTTP/2 preface; with TLS, no handshake and a handshake then
  // nothing. Each line of the file "closed" names one that ended, "closed.ready" says all are
  // open.
  static constexpr const char* kOpenConnections = R"(
import select, socket, ssl, sys, time, h2.connection, h2.config, h2.events
port, mode, closed = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def tcp():
    return socket.create_connection(("127.0.0.1", port), timeout=20)
def read_until(s, want):
    got = b""
    while want not in got:
        d = s.recv(65536)
        if not d: raise SystemExit("ended before the answer")
        got += d
conns = {"silent": tcp()}
if mode == "tls":
    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    conns["tls-idle"] = ctx.wrap_socket(tcp())
else:
    s = tcp(); s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n"); conns["partial-headers"] = s
    s = tcp(); s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"); read_until(s, b"ok"); conns["kept-alive"] = s
    s = tcp(); s.sendall(b"PRI * HTTP/2.0\r\n"); conns["partial-preface"] = s
    s = tcp(); c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection(); sid = c.get_next_available_stream_id()
    c.send_headers(sid, [(":method", "GET"), (":path", "/healthz"), (":scheme", "http"), (":authority", "x")],
                   end_stream=True)
    s.sendall(c.data_to_send()); done = False
    while not done:
        for e in c.receive_data(s.recv(65536)):
            done = done or isinstance(e, h2.events.StreamEnded)
        s.sendall(c.data_to_send())
    conns["h2-idle"] = s
open(closed + ".ready", "w").close()
state = {name: "open" for name in conns}
deadline = time.monotonic() + 20
while any(v == "open" for v in state.values()) and time.monotonic() < deadline:
    live = [s for n, s in conns.items() if state[n] == "open"]
    ready, _, _ = select.select(live, [], [], 0.2)
    for s in ready:
        name = next(n for n, c in conns.items() if c is s)
        try:
            ended = not s.recv(65536)
        except (OSError, ssl.SSLError):
            ended = True
        if ended:
            state[name] = "closed"
            with open(closed, "a") as f: f.write(name + "\n")
print(" ".join(n + "=" + v for n, v in sorted(state.items())))
)";
};

// Every connection the server holds is its own: the server's stop closes each, whatever state
// it is in, and nothing of them is left (the leak checker runs these too).
TEST_F(TlsBed, ConnectionsOpenWhenTheServerStopsAreClosed) {
  struct Case {
    bool tls;
    std::string seen;
  };
  const Case cases[] = {
      {false, "h2-idle=closed kept-alive=closed partial-headers=closed partial-preface=closed silent=closed\n"},
      {true, "silent=closed tls-idle=closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls ? "tls" : "clear");
    auto server = start_in(c.tls);
    auto o = open_connections(c.tls, [&](const std::filesystem::path&) { server.reset(); });
    EXPECT_EQ(o.out, c.seen);
  }
}

// A client that sends nothing, or stops half-way through its request's headers, or keeps a
// connection it no longer uses, holds it for the header limit (30 s by default) of the
// instance's clock, and not a moment longer.
TEST_F(TlsBed, ConnectionsWithoutARequestCloseAfterTheHeaderLimit) {
  struct Case {
    bool tls;
    std::string seen;
  };
  const Case cases[] = {
      {false, "h2-idle=closed kept-alive=closed partial-headers=closed partial-preface=closed silent=closed\n"},
      {true, "silent=closed tls-idle=closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls ? "tls" : "clear");
    auto server = start_in(c.tls);
    auto o = open_connections(c.tls, [&](const std::filesystem::path& closed) {
      bed.vt.advance(std::chrono::seconds(29));
      (void)bed.pump_until([] { return false; }, 100);
      EXPECT_FALSE(std::filesystem::exists(closed)) << "closed before the limit";
      bed.vt.advance(std::chrono::seconds(1));
    });
    EXPECT_EQ(o.out, c.seen);
  }
}

TEST_F(TlsBed, AlpnChoosesTheProtocol) {
  auto server = start(true, true, http::TlsSource(files()));
  // Each protocol twice: a connection's end leaves the next one served.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(client(curl("-k --http2", "https://" + base + "/healthz")).out, "200 2");
    EXPECT_EQ(client(curl("-k --http1.1", "https://" + base + "/healthz")).out, "200 1.1");
  }
  auto alpn = client("echo | openssl s_client -connect " + base + " -alpn h2,http/1.1 2>/dev/null | grep -a '^ALPN'");
  EXPECT_EQ(alpn.out, "ALPN protocol: h2\n");
  auto h1 = client("echo | openssl s_client -connect " + base + " -alpn http/1.1 2>/dev/null | grep -a '^ALPN'");
  EXPECT_EQ(h1.out, "ALPN protocol: http/1.1\n");
  // Plain HTTP on the TLS listener is not served.
  EXPECT_NE(client(curl("--http1.1", "http://" + base + "/healthz")).out.substr(0, 3), "200");
}

TEST_F(TlsBed, UnreadableKeyEndsTheServeTaskOnce) {
  test_support::write_file(dir / "bad-key.pem", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  auto server = start(true, true, http::TlsSource(transport_tcp::tls::TlsParameters{dir / "bad-key.pem", dir / "cert.pem"}));
  ASSERT_TRUE(bed.pump_until([&] { return logs.has("websocket server exited"); }));
  EXPECT_TRUE(server.exit_notifier().try_take());
  EXPECT_FALSE(server.exit_notifier().try_take());
  EXPECT_EQ(logs.count("websocket server exited"), 1u);
}

// The sync endpoint over HTTP/1.1: python's websockets client as a peer would drive it.
constexpr const char* kWsClient = R"(
import asyncio, sys, websockets
url, mode, hello = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
async def main():
    async with websockets.connect(url, max_size=None, open_timeout=20, close_timeout=30) as ws:
        try:
            if mode == "close":
                await ws.close()
            elif mode == "binary-token":
                await ws.send(b"\x01")
            elif mode == "text-hello":
                await ws.send("token"); await ws.send("not a hello")
            elif mode == "silent":
                # Sends the token, then never reads: the server's hello stays unread.
                await ws.send("token"); print("token sent", flush=True)
                await asyncio.wait_for(ws.wait_closed(), 60)
                print("closed", ws.close_code); return
            elif mode == "outlive":
                # Waits for what the connection's owner sends once the server is gone, answers it,
                # and waits for the owner to let the connection go.
                await ws.send("token"); await ws.send(hello)
                await asyncio.wait_for(ws.recv(), 20)
                got = await asyncio.wait_for(ws.recv(), 60)
                await ws.send(b"after " + got)
                await asyncio.wait_for(ws.wait_closed(), 60)
                print("outlived", got.hex()); return
            elif mode == "dev-hello":
                await ws.send("dev"); await ws.send(hello)
                got = await asyncio.wait_for(ws.recv(), 20)
                print("server hello", type(got).__name__, len(got))
                await ws.close(); return
            elif mode in ("hello", "hello-no-app"):
                await ws.send("token"); await ws.send(hello)
                got = await asyncio.wait_for(ws.recv(), 20)
                print("server hello", type(got).__name__, len(got))
                await ws.send("skipped text"); await ws.send(b"payload")
                await ws.close(); return
            while True:
                await asyncio.wait_for(ws.recv(), 60)
        except websockets.ConnectionClosed as e:
            print("closed", e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else None)
asyncio.run(main())
)";

TEST_F(HttpBed, SyncEndpointCloseCodesAndHandOver) {
  auto server = start();
  const std::string url = "ws://" + base + "/_zelto/ws?app_id=app.one&routing_hint=7";
  const std::string hello = client_hello_hex();
  struct Case {
    std::string mode;
    std::string url;
    std::string printed;
    std::string logged;
  };
  const Case cases[] = {
      {"close", url, "closed 4001 Failed to read token string\n", "Socket closed gracefully"},
      {"binary-token", url, "closed None None\n", "Unexpected message when trying to read token"},
      {"text-hello", url, "closed 4004 Failed to read hello message\n", "Failed to read hello message"},
      {"hello-no-app", "ws://" + base + "/_zelto/ws", "closed None None\n", "no app_id specified in URL query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto o = python(kWsClient, shell_quote(c.url) + " " + c.mode + " " + hello);
    EXPECT_EQ(o.out, c.printed);
    ASSERT_TRUE(bed.pump_until([&] {
      for (const auto& e : logs.events()) {
        if (e.message != "error handling client connection") continue;
        for (const auto& f : e.fields) {
          if (const auto* s = std::get_if<std::string>(&f.value); s && s->find(c.logged) != std::string::npos) return true;
        }
      }
      return false;
    }));
  }
  EXPECT_EQ(bed.fake->connection_count(), 0u);

  const auto path = dir / "client.py";
  test_support::write_file(path, kWsClient);
  std::optional<std::vector<std::uint8_t>> first_message;
  bool ended = false;
  transports::SecuredMessageLink* link = nullptr;
  // The connection's owner reads while the client still runs, so that its close is answered.
  auto o = client("/usr/bin/python3 " + shell_quote(path.string()) + " " + shell_quote(url) + " hello " + hello, [&] {
    ASSERT_TRUE(bed.pump_until([&] { return bed.fake->connection_count() == 1; }, 200000));
    link = std::get_if<transports::SecuredMessageLink>(&bed.fake->connections[0].link);
    ASSERT_NE(link, nullptr);
    // The text message is skipped, the binary one is the first message, the close ends the pipe.
    auto first = bed.run(link->pipe->receive());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    first_message = *first;
    auto end = bed.run(link->pipe->receive());
    ASSERT_TRUE(end.has_value()) << end.error().message();
    ended = !end->has_value();
  });
  EXPECT_EQ(o.out.substr(0, 19), "server hello bytes ");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->app_id, "app.one");
  EXPECT_EQ(link->peer_credential, (std::vector<std::uint8_t>{'t', 'o', 'k', 'e', 'n'}));
  EXPECT_EQ(link->remote_site_id, std::optional<std::uint64_t>(77));
  EXPECT_EQ(link->remote_protocol_flags, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(first_message, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(logs.has("websocket server: peer connected"));
  // Another server than the backend's logs its attempts at debug level.
  EXPECT_EQ(ws_span_level(), logging::Level::Debug);
  // The owner lets the connection go: its end names the routing hint too.
  {
    std::lock_guard lk(bed.fake->mu);
    bed.fake->connections.clear();
  }
  EXPECT_EQ(field_of("websocket server: peer connected", "routing_hint"), "7");
  EXPECT_EQ(field_of("websocket server: peer disconnected", "routing_hint"), "7");
}

class BackendHttpBed : public HttpBed {
 protected:
  BackendHttpBed() : HttpBed(std::string(kBackendAppId)) {}
};

// A development client names no app id: its connection runs under the server's own. The
// backend's server logs its attempts at info level.
TEST_F(BackendHttpBed, TheDevelopmentTokenTakesTheServersAppIdAndTheBackendLogsAtInfo) {
  auto server = start();
  const auto path = dir / "client.py";
  test_support::write_file(path, kWsClient);
  const std::string url = "ws://" + base + "/_zelto/ws";
  transports::SecuredMessageLink* link = nullptr;
  bool ended = false;
  auto o = client("/usr/bin/python3 " + shell_quote(path.string()) + " " + shell_quote(url) + " dev-hello " +
                      client_hello_hex(),
                  [&] {
                    ASSERT_TRUE(bed.pump_until([&] { return bed.fake->connection_count() == 1; }, 200000));
                    link = std::get_if<transports::SecuredMessageLink>(&bed.fake->connections[0].link);
                    ASSERT_NE(link, nullptr);
                    auto end = bed.run(link->pipe->receive());
                    ASSERT_TRUE(end.has_value()) << end.error().message();
                    ended = !end->has_value();
                  });
  EXPECT_EQ(o.out.substr(0, 19), "server hello bytes ");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->app_id, kBackendAppId);
  EXPECT_EQ(link->peer_credential, (std::vector<std::uint8_t>{'d', 'e', 'v'}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(ws_span_level(), logging::Level::Info);
  {
    std::lock_guard lk(bed.fake->mu);
    bed.fake->connections.clear();
  }
  // Without a routing hint the field is empty.
  EXPECT_EQ(field_of("websocket server: peer disconnected", "routing_hint"), "");
}

// A client that is already gone when the server hello is sent: every write fails, and its hello
// does not read either (it is text). The write's failure decides, as it does the close code.
class GoneClient final : public transports::AsyncIO {
 public:
  explicit GoneClient(std::vector<std::uint8_t> sent) : sent_(std::move(sent)) {}
  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), sent_.size() - at_);
    std::copy_n(sent_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    co_return n;
  }
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t>) override {
    co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  }
  runtime::Task<std::expected<void, std::error_code>> flush() override { co_return std::expected<void, std::error_code>(); }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override {
    co_return std::expected<void, std::error_code>();
  }

 private:
  std::vector<std::uint8_t> sent_;
  std::size_t at_ = 0;
};

// A client's text frame, masked with a zero key (the payload stays as it is).
void append_text_frame(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), {0x81, static_cast<std::uint8_t>(0x80 | text.size()), 0, 0, 0, 0});
  out.insert(out.end(), text.begin(), text.end());
}

TEST_F(HttpBed, AHelloThatNeitherGoesOutNorComesInFailsAsTheFailedWrite) {
  std::vector<std::uint8_t> sent;
  append_text_frame(sent, "token");
  append_text_frame(sent, "not a hello");
  auto state = std::make_shared<ServerState>();
  state->registry = bed.registry;
  state->app_id = "http.example";
  state->local_public_key_tlv = (*bed.registry.get<auth::identity_source::IdentitySource>())->peer_public_key_tlv();
  auto socket = bed.run(open_h2_socket(std::make_shared<GoneClient>(std::move(sent)), "/_zelto/ws?app_id=app.one", [] {}));
  ASSERT_TRUE(socket.has_value());
  auto handled = bed.run(handle_socket(std::move(*socket), Query{{"app_id", "app.one"}}, state));
  ASSERT_FALSE(handled.has_value());
  EXPECT_TRUE(handled.error().starts_with("Failed to write hello message")) << handled.error();
  EXPECT_EQ(field_value("client hello read, server hello sent", "read_ok"), logging::FieldValue(false));
  EXPECT_EQ(field_value("client hello read, server hello sent", "write_ok"), logging::FieldValue(false));
}

TEST_F(HttpBed, SilentClientIsCutAfterTwentySecondsOnTheVirtualClock) {
  auto server = start();
  const auto path = dir / "client.py";
  test_support::write_file(path, kWsClient);
  auto o = client("/usr/bin/python3 " + shell_quote(path.string()) + " " +
                      shell_quote("ws://" + base + "/_zelto/ws?app_id=a") + " silent 00",
                  [&] {
                    ASSERT_TRUE(bed.pump_until([&] { return logs.has("got token from client"); }, 200000));
                    bed.vt.advance(std::chrono::seconds(19));
                    bed.pump_until([] { return false; }, 50);
                    EXPECT_FALSE(logs.has("timing out handling client connection"));
                    bed.vt.advance(std::chrono::seconds(1));
                  });
  // 1006: the connection went without a close frame.
  EXPECT_EQ(o.out, "token sent\nclosed 1006\n");
  EXPECT_TRUE(logs.has("timing out handling client connection"));
}

// A client of raw frames on HTTP/1.1, for the endpoint's bounds: frames of any declared length, and
// a peer that stops reading. The mask key is zero (any key is a client's to choose), so a large
// payload needs no masking work here.
constexpr const char* kRawWsClient = R"(
import os, socket, struct, sys, time
port, mode, hello, go = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3]), sys.argv[4]
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.sendall(b"GET /_zelto/ws?app_id=bounds.app HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
          b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
answer = b""
while b"\r\n\r\n" not in answer:
    answer += s.recv(1)
def head(op, n, fin=True):
    b0 = (0x80 if fin else 0) | op
    if n < 126: return bytes([b0, 0x80 | n]) + bytes(4)
    if n < 65536: return bytes([b0, 0x80 | 126]) + struct.pack(">H", n) + bytes(4)
    return bytes([b0, 0x80 | 127]) + struct.pack(">Q", n) + bytes(4)
def fragments(total, size):
    """Header and payload of each frame of a message of `total` bytes in frames of `size`."""
    sent = 0
    while sent < total:
        n = min(size, total - sent)
        yield head(2 if sent == 0 else 0, n, sent + n == total), n
        sent += n
def closing():
    try:
        while True:
            op, payload = frame()
            if op == 8:
                return "close %d" % struct.unpack(">H", payload[:2])[0]
    except (EOFError, ConnectionError):
        return "ended without a close frame"
def exact(n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk: raise EOFError
        out += chunk
    return out
def frame():
    b0, b1 = exact(2)
    n = b1 & 0x7f
    if n == 126: n = struct.unpack(">H", exact(2))[0]
    elif n == 127: n = struct.unpack(">Q", exact(8))[0]
    return b0 & 0x0f, exact(n)
s.sendall(head(1, 5) + b"token" + head(2, len(hello)) + hello)
op, _ = frame()
print(answer.split(b"\r\n")[0].decode(), "hello opcode", op, flush=True)
if mode == "sizes":
    # A message at the bound, in frames at the frame bound; then one a byte over it, whose last
    # frame's header alone tells the server, which need not read that payload.
    at, frame_max = int(sys.argv[5]), int(sys.argv[6])
    for h, n in fragments(at, frame_max):
        s.sendall(h); s.sendall(bytes(n))
    for h, n in fragments(at + 1, frame_max):
        s.sendall(h)
        if n == 1: break
        s.sendall(bytes(n))
    s.sendall(bytes(16))
    print(closing())
elif mode == "frame":
    # One frame a byte over the frame bound, though its message is far below the message bound.
    s.sendall(head(2, int(sys.argv[5]) + 1) + bytes(16))
    print(closing())
elif mode == "not-reading":
    deadline = time.time() + 60
    while not os.path.exists(go) and time.time() < deadline:
        time.sleep(0.01)
    # Gone with the server's messages unread: the kernel resets the connection.
    s.close(); print("left")
)";

// Messages up to the bound arrive whole; one byte over it, the library closes with 1009 "message
// too big" and the pipe reports an error; a larger send is refused before anything is written.
// The server serves on.
TEST_F(HttpBed, SyncEndpointMessageBound) {
  auto server = start();
  const auto path = dir / "raw.py";
  test_support::write_file(path, kRawWsClient);
  std::optional<std::size_t> first_size;
  bool zeros = false;
  std::optional<std::error_code> over;
  std::optional<std::error_code> refused;
  auto o = client("/usr/bin/python3 " + shell_quote(path.string()) + " " + std::to_string(server.local_address().port()) +
                      " sizes " + client_hello_hex() + " none " + std::to_string(kMaxMessageSize) + " " +
                      std::to_string(kMaxFrameSize),
                  [&] {
                    ASSERT_TRUE(bed.pump_until([&] { return bed.fake->connection_count() == 1; }, 200000));
                    auto* link = std::get_if<transports::SecuredMessageLink>(&bed.fake->connections[0].link);
                    ASSERT_NE(link, nullptr);
                    auto big = bed.run(link->pipe->send(std::vector<std::uint8_t>(kMaxMessageSize + 1)));
                    if (!big) refused = big.error();
                    auto receiving = bed.vt.spawn("receive", link->pipe->receive());
                    ASSERT_TRUE(bed.pump_until([&] { return receiving.is_finished(); }, 200000));
                    auto first = receiving.blocking_join();
                    ASSERT_TRUE(first && first->has_value() && first->value().has_value());
                    const auto& bytes = *first->value();
                    first_size = bytes.size();
                    zeros = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
                    auto next = bed.vt.spawn("receive", link->pipe->receive());
                    ASSERT_TRUE(bed.pump_until([&] { return next.is_finished(); }, 200000));
                    auto second = next.blocking_join();
                    ASSERT_TRUE(second.has_value());
                    if (!second->has_value()) over = second->error();
                  });
  EXPECT_EQ(o.out, "HTTP/1.1 101 Switching Protocols hello opcode 2\nclose 1009\n");
  EXPECT_EQ(refused, std::optional<std::error_code>(std::make_error_code(std::errc::message_size)));
  EXPECT_EQ(first_size, std::optional<std::size_t>(kMaxMessageSize));
  EXPECT_TRUE(zeros);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(*over, std::error_code(boost::system::error_code(boost::beast::websocket::error::message_too_big)));
  bed.fake->connections.clear();
  EXPECT_EQ(client(curl("--http1.1", "http://" + base + "/healthz")).out, "200 1.1");
}

// A single frame over the frame bound ends the connection, though its message would be within the
// message bound; the server serves on.
TEST_F(HttpBed, SyncEndpointFrameBound) {
  auto server = start();
  const auto path = dir / "raw.py";
  test_support::write_file(path, kRawWsClient);
  auto o = client("/usr/bin/python3 " + shell_quote(path.string()) + " " + std::to_string(server.local_address().port()) +
                      " frame " + client_hello_hex() + " none " + std::to_string(kMaxFrameSize),
                  [&] {
                    ASSERT_TRUE(bed.pump_until([&] { return bed.fake->connection_count() == 1; }, 200000));
                    auto* link = std::get_if<transports::SecuredMessageLink>(&bed.fake->connections[0].link);
                    ASSERT_NE(link, nullptr);
                    auto receiving = bed.vt.spawn("receive", link->pipe->receive());
                    ASSERT_TRUE(bed.pump_until([&] { return receiving.is_finished(); }, 200000));
                    auto got = receiving.blocking_join();
                    ASSERT_TRUE(got.has_value());
                    EXPECT_FALSE(got->has_value()) << "the frame over the bound reached the pipe";
                    // Its owner lets the connection go, as the connection manager does on an error.
                    bed.fake->connections.clear();
                  });
  EXPECT_EQ(o.out, "HTTP/1.1 101 Switching Protocols hello opcode 2\nended without a close frame\n");
  EXPECT_EQ(client(curl("--http1.1", "http://" + base + "/healthz")).out, "200 1.1");
}

// The frame bound follows headers split across reads, of each length form, masked or not.
TEST(FrameBound, FollowsHeadersAcrossReads) {
  auto frame = [](std::uint64_t n, bool masked) {
    std::vector<std::uint8_t> h{0x82};
    const std::uint8_t mask = masked ? 0x80 : 0;
    if (n < 126) {
      h.push_back(static_cast<std::uint8_t>(mask | n));
    } else if (n < 65536) {
      h.push_back(mask | 126);
      for (int i = 1; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    } else {
      h.push_back(mask | 127);
      for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    if (masked) h.insert(h.end(), 4, 0);
    h.insert(h.end(), n, 0x5a);
    return h;
  };
  struct Case {
    std::vector<std::uint64_t> sizes;  // frames, in order
    bool masked;
    std::size_t chunk;                 // bytes per read
    std::uint64_t max;
    bool within;
  };
  const std::vector<Case> cases = {
      {{0, 5, 125, 126, 65535, 65536}, true, 1, 65536, true},
      {{0, 5, 125, 126, 65535, 65536}, false, 7, 65536, true},
      {{65536, 65537}, true, 4096, 65536, false},  // the long length form, over by one
      {{1000, 1000}, true, 3, 1000, true},         // the bound itself
      {{1000, 1001}, true, 1000, 1000, false},     // over it by one, after a frame at it
      {{126, 1001}, false, 2, 1000, false},
  };
  for (const auto& c : cases) {
    FrameBound bound(c.max);
    std::vector<std::uint8_t> bytes;
    for (auto n : c.sizes) {
      auto f = frame(n, c.masked);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    bool ok = true;
    for (std::size_t at = 0; at < bytes.size() && ok; at += c.chunk) {
      ok = bound.feed(std::span(bytes).subspan(at, std::min(c.chunk, bytes.size() - at)));
    }
    EXPECT_EQ(ok, c.within) << "frames of " << c.sizes.size() << " read " << c.chunk << " at a time";
  }
}

// A client that stops reading: sends are taken only as far as the connection's buffers hold
// them, then wait (nothing piles up in the process), and once the client goes the waiting send
// fails instead of hanging.
TEST_F(HttpBed, SyncEndpointSendsWaitForAClientThatDoesNotRead) {
  auto server = start();
  const auto path = dir / "raw.py";
  const auto go = dir / "go";
  test_support::write_file(path, kRawWsClient);
  constexpr std::size_t kMessage = 64 << 10;
  constexpr int kMessages = 2048;  // 128 MiB: far more than any socket buffers
  std::size_t stalled_at = 0;
  std::optional<std::expected<void, std::error_code>> ended;
  auto o = client("/usr/bin/python3 " + shell_quote(path.string()) + " " + std::to_string(server.local_address().port()) +
                      " not-reading " + client_hello_hex() + " " + shell_quote(go.string()),
                  [&] { stalled_at = send_until_stalled(kMessage, kMessages, go, ended); });
  EXPECT_EQ(o.out, "HTTP/1.1 101 Switching Protocols hello opcode 2\nleft\n");
  EXPECT_GT(stalled_at, 0u);
  EXPECT_LT(stalled_at, std::size_t{16} << 20) << "sends taken past the socket's buffers";
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value()) << "a send to a gone client succeeded";
  bed.fake->connections.clear();
  (void)bed.pump_until([] { return false; }, 100);
}

// The sync endpoint over HTTP/2: an extended CONNECT, then WebSocket frames (masked, as a
// client's are) in the stream's DATA.
constexpr const char* kH2Client = R"(
import socket, sys, os, struct, h2.connection, h2.config, h2.events, h2.settings
host, port, hello = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
s = socket.create_connection((host, port), timeout=20)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
c.initiate_connection(); s.sendall(c.data_to_send())
def frame(op, payload):
    key = os.urandom(4); n = len(payload)
    head = bytes([0x80 | op]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
enabled = False; sid = None; got = b""
while True:
    for e in c.receive_data(s.recv(65536)):
        if isinstance(e, h2.events.RemoteSettingsChanged):
            enabled = enabled or e.changed_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL) is not None
            if sid is None:
                sid = c.get_next_available_stream_id()
                c.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                     (":path", "/_zelto/ws?app_id=h2.app"), (":authority", host),
                                     ("sec-websocket-version", "13")])
        elif isinstance(e, h2.events.ResponseReceived):
            print("status", dict(e.headers)[":status"], "connect protocol", enabled)
            c.send_data(sid, frame(1, b"h2-token") + frame(2, hello))
        elif isinstance(e, h2.events.DataReceived):
            c.acknowledge_received_data(len(e.data), sid); got += e.data
    s.sendall(c.data_to_send())
    if len(got) >= 2:
        n = got[1] & 0x7f
        if len(got) >= 2 + n:
            print("frame opcode", got[0] & 0x0f, "masked", bool(got[1] & 0x80)); break
)";

TEST_F(HttpBed, SyncEndpointOverHttp2ExtendedConnect) {
  auto server = start();
  auto o = python(kH2Client, "127.0.0.1 " + std::to_string(server.local_address().port()) + " " + client_hello_hex());
  EXPECT_EQ(o.out, "status 200 connect protocol True\nframe opcode 2 masked False\n");
  ASSERT_TRUE(bed.pump_until([&] { return bed.fake->connection_count() == 1; }));
  auto* link = std::get_if<transports::SecuredMessageLink>(&bed.fake->connections[0].link);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->app_id, "h2.app");
  EXPECT_EQ(link->peer_credential, (std::vector<std::uint8_t>{'h', '2', '-', 't', 'o', 'k', 'e', 'n'}));
}

// The HTTP/2 client of kH2Client that stays: once its sync stream is handed over it waits for
// the owner's message, answers it, and reads on until the connection ends, telling whether the
// server sent a GOAWAY meanwhile. The h2 library takes a GOAWAY for the connection's end, so
// the client cuts the frames itself and, after one, reads and writes its stream's DATA alone.
constexpr const char* kH2Outlive = R"(
import socket, sys, os, struct, h2.connection, h2.config, h2.events, h2.settings
host, port, hello = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
s = socket.create_connection((host, port), timeout=60)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
c.initiate_connection(); s.sendall(c.data_to_send())
def frame(op, payload):
    key = os.urandom(4); n = len(payload)
    head = bytes([0x80 | op]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
def messages_of(buf):
    out = []
    while len(buf) >= 2:
        n, h = buf[1] & 0x7f, 2
        if n == 126:
            if len(buf) < 4: break
            n, h = struct.unpack(">H", buf[2:4])[0], 4
        if len(buf) < h + n: break
        out.append(buf[h:h + n]); buf = buf[h + n:]
    return out, buf
sid = None; raw = b""; got = b""; messages = []; goaway = False; answered = None
def send_ws(data):
    if goaway:
        s.sendall(len(data).to_bytes(3, "big") + bytes([0, 0]) + sid.to_bytes(4, "big") + data)
    else:
        c.send_data(sid, data)
while True:
    try:
        data = s.recv(65536)
    except OSError:
        break
    if not data: break
    raw += data
    while len(raw) >= 9 and len(raw) >= 9 + int.from_bytes(raw[0:3], "big"):
        n = int.from_bytes(raw[0:3], "big"); fr, raw = raw[:9 + n], raw[9 + n:]
        kind, flags, stream = fr[3], fr[4], int.from_bytes(fr[5:9], "big") & 0x7fffffff
        if kind == 7:
            goaway = True
        if goaway:
            if kind == 0 and stream == sid:
                got += fr[9:]
            continue
        for e in c.receive_data(fr):
            if isinstance(e, h2.events.RemoteSettingsChanged) and sid is None:
                sid = c.get_next_available_stream_id()
                c.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                     (":path", "/_zelto/ws?app_id=h2.app"), (":authority", host),
                                     ("sec-websocket-version", "13")])
            elif isinstance(e, h2.events.ResponseReceived):
                c.send_data(sid, frame(1, b"h2-token") + frame(2, hello))
            elif isinstance(e, h2.events.DataReceived):
                c.acknowledge_received_data(len(e.data), sid); got += e.data
    new, got = messages_of(got); messages += new
    if len(messages) >= 2 and answered is None:
        answered = messages[1]
        send_ws(frame(2, b"after " + answered))
    if not goaway:
        s.sendall(c.data_to_send())
print("outlived", answered.hex() if answered else None, "goaway", goaway)
)";

// A sync WebSocket handed to the connection manager is the manager's: stopping the server leaves
// it working on both protocols (on HTTP/2 the connection takes no new stream and ends with the
// handed-over one), and it ends when its owner lets it go.
TEST_F(HttpBed, HandedOverSyncWebsocketsOutliveTheServer) {
  const std::string hello = client_hello_hex();
  const auto ws_script = dir / "ws.py";
  const auto h2_script = dir / "outlive_h2.py";
  test_support::write_file(ws_script, kWsClient);
  test_support::write_file(h2_script, kH2Outlive);
  struct Case {
    std::string name;
    std::string seen;
  };
  const Case cases[] = {{"http/1.1", "outlived 010203\n"}, {"h2", "outlived 010203 goaway True\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WebsocketServer> server = start();
    const std::string port = std::to_string(server->local_address().port());
    const std::string command =
        c.name == "h2" ? "/usr/bin/python3 " + shell_quote(h2_script.string()) + " 127.0.0.1 " + port + " " + hello
                       : "/usr/bin/python3 " + shell_quote(ws_script.string()) + " " +
                             shell_quote("ws://127.0.0.1:" + port + "/_zelto/ws?app_id=a") + " outlive " + hello;
    std::vector<std::uint8_t> answer;
    auto o = client(command, [&] {
      ASSERT_TRUE(bed.pump_until([&] { return bed.fake->connection_count() == 1; }, 200000));
      server.reset();
      (void)bed.pump_until([] { return false; }, 100);
      auto* link = std::get_if<transports::SecuredMessageLink>(&bed.fake->connections[0].link);
      ASSERT_NE(link, nullptr);
      auto sent = bed.run(link->pipe->send({1, 2, 3}));
      ASSERT_TRUE(sent.has_value()) << sent.error().message();
      auto got = bed.run(link->pipe->receive());
      ASSERT_TRUE(got.has_value() && got->has_value());
      answer = **got;
      bed.fake->connections.clear();
    });
    EXPECT_EQ(o.out, c.seen);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), std::string("after \x01\x02\x03"));
    bed.fake->connections.clear();
  }
}

// An HTTP/2 client that reads the server hello, then neither reads nor grants the stream more room:
// the stream takes sends as far as its send room, then they wait; the client's end fails the
// waiting send.
constexpr const char* kH2SilentClient = R"(
import os, socket, sys, time, h2.connection, h2.config, h2.events
host, port, hello, go = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4]
s = socket.create_connection((host, port), timeout=60)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
c.initiate_connection(); s.sendall(c.data_to_send())
def frame(op, payload):
    return bytes([0x80 | op, 0x80 | len(payload)]) + bytes(4) + payload
sid = None; got = False
while not got:
    for e in c.receive_data(s.recv(65536)):
        if isinstance(e, h2.events.RemoteSettingsChanged) and sid is None:
            sid = c.get_next_available_stream_id()
            c.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                 (":path", "/_zelto/ws?app_id=h2.app"), (":authority", host),
                                 ("sec-websocket-version", "13")])
        elif isinstance(e, h2.events.ResponseReceived):
            c.send_data(sid, frame(1, b"h2-token") + frame(2, hello))
        elif isinstance(e, h2.events.DataReceived):
            got = True
    s.sendall(c.data_to_send())
print("hello received", flush=True)
deadline = time.time() + 60
while not os.path.exists(go) and time.time() < deadline:
    time.sleep(0.01)
s.close(); print("left")
)";

TEST_F(HttpBed, SyncEndpointOverHttp2SendsWaitBeyondTheStreamsRoom) {
  auto server = start();
  const auto path = dir / "h2-silent.py";
  const auto go = dir / "go";
  test_support::write_file(path, kH2SilentClient);
  constexpr std::size_t kMessage = 64 << 10;
  constexpr int kMessages = 256;  // 16 MiB
  std::size_t stalled_at = 0;
  std::optional<std::expected<void, std::error_code>> ended;
  auto o = client("/usr/bin/python3 " + shell_quote(path.string()) + " 127.0.0.1 " +
                      std::to_string(server.local_address().port()) + " " + client_hello_hex() + " " +
                      shell_quote(go.string()),
                  [&] { stalled_at = send_until_stalled(kMessage, kMessages, go, ended); });
  EXPECT_EQ(o.out, "hello received\nleft\n");
  // The stream's room, what the client's window let through and the library's write buffer.
  EXPECT_GT(stalled_at, 0u);
  EXPECT_LE(stalled_at, 2 * http::kStreamSendRoom + (64 << 10) + kWebsocketBufferSize + kMessage);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value()) << "a send to a gone client succeeded";
  bed.fake->connections.clear();
  (void)bed.pump_until([] { return false; }, 100);
}

}  // namespace
}  // namespace zelto::transport_websocket::server
