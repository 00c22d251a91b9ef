// What the WebSocket client's tests share: a transport manager that records what it is handed, a
// bed with a virtual clock, a registry (parameters, task executor, id counter, an identity, a
// protocol chooser with fixed flags) and a metrics exporter, and a Python WebSocket server on
// loopback that plays one scripted server per connection and reports what it saw as JSON lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/client/client.h"
#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "auth/x509/issuing.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "service_registry/service_registry.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/test_pump.h"
#include "time/virtual_time.h"
#include "transport_websocket/client/websocket_client.h"
#include "transports/connect/test_support.h"
#include "transports/hello/hello.h"
#include "transports/transport/services.h"
#include "utils/task_executor.h"

namespace zelto::transport_websocket::client::testing {

inline boost::urls::url parse_url(std::string_view text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

// A JSON string's text; empty for anything else.
inline std::string text_of(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}
inline bool is_event(const boost::json::value& v, std::string_view event) { return text_of(v.at("event")) == event; }

class FakeManager final : public transports::TransportManager {
 public:
  transports::TransportId transport_id() const override { return transports::TransportId{9}; }
  transports::LegacyTransport legacy_type() const override { return transports::LegacyTransport::Websocket; }
  void peer_appeared(transports::BoxedRemotePeer peer) override {
    std::lock_guard lk(mu);
    events.push_back("appeared " + std::to_string(peer->id().value));
    tracked.insert(peer->id().value);
    peers.push_back(std::move(peer));
  }
  void peer_refreshed(transports::BoxedRemotePeer) override {}
  bool is_peer_discovered(transports::ConnectionId) const override { return false; }
  void peer_disappeared(transports::ConnectionId id) override {
    std::lock_guard lk(mu);
    events.push_back("disappeared " + std::to_string(id.value));
    tracked.erase(id.value);
  }
  std::expected<void, transports::ManagerConnectError> connect_to_peer(transports::ConnectionId) override {
    return {};
  }
  void on_connection_ready(transports::PeerConnection) override {}
  std::expected<void, transports::NoSuchEstablishedConnection> terminate_connection(
      transports::ConnectionId) override {
    return {};
  }
  void inform_incoming_l2(transports::IncomingL2Link) override {}
  bool is_connection_tracked(transports::ConnectionId id) const override {
    std::lock_guard lk(mu);
    return tracked.contains(id.value);
  }
  // Forgets the id, as a manager that lost the peer would.
  void forget(std::int64_t id) {
    std::lock_guard lk(mu);
    tracked.erase(id);
  }
  std::vector<std::string> event_log() {
    std::lock_guard lk(mu);
    return events;
  }

  mutable std::mutex mu;
  std::vector<transports::BoxedRemotePeer> peers;
  std::vector<std::string> events;
  std::set<std::int64_t> tracked;
};

// An offline playground has a web token; a unit-test identity has one too; a shared key has none.
enum class IdentityKind { OfflinePlayground, UnitTest, SharedKey };

// On the runtime: the identity looks up its executor there.
inline runtime::Task<auth::client::AuthClient::Result> new_unit_test_client() {
  co_return auth::client::AuthClient::new_unit_test(transports::testing::unit_test_identity("unit.app"));
}

class WsBed {
 public:
  explicit WsBed(IdentityKind kind = IdentityKind::OfflinePlayground)
      : exporter(std::make_shared<zelto::metrics::testing::RecordingExporter>()),
        sink(std::make_shared<logging::CaptureSink>(logging::Level::Debug)),
        sinks_(logging::installed_sinks_and(sink)) {
    registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter);
    utils::TaskExecutor executor(vt.handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(dir.file("overrides.json"),
                                                                      configuration::PersistableFileLayer::Map{}, 2);
    EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor, {file}, file)).has_value());
    EXPECT_TRUE(registry.register_service(executor).has_value());
    EXPECT_TRUE(registry.register_service(utils::TransportIdCounter()).has_value());
    if (kind == IdentityKind::OfflinePlayground) {
      auto client = run(auth::client::AuthClient::create(
          auth::identity_config::OfflinePlaygroundIdentityConfig{"ws test app", 4242}, registry, std::nullopt,
          dir.path(), std::nullopt));
      EXPECT_TRUE(client.has_value());
      auth = *client;
    } else if (kind == IdentityKind::SharedKey) {
      auto key = auth::issuing::generate_key();
      EXPECT_TRUE(key.has_value());
      auto config = auth::identity_config::SharedKeyIdentityConfig::create("shared.app", *key, 1);
      EXPECT_TRUE(config.has_value());
      auto client = run(auth::client::AuthClient::create(*config, registry, std::nullopt, dir.path(), std::nullopt));
      EXPECT_TRUE(client.has_value());
      auth = *client;
    } else {
      auto client = run(new_unit_test_client());
      EXPECT_TRUE(client.has_value());
      auth = *client;
    }
    EXPECT_TRUE(registry.register_service(auth::identity_source::IdentitySource(auth)).has_value());
    EXPECT_TRUE(registry
                    .register_service(transports::ProtocolVersionChooser(std::make_shared<transports::testing::FixedChooser>(
                        std::vector<std::uint8_t>{2, 5})))
                    .has_value());
    auto owned = std::make_unique<FakeManager>();
    fake = owned.get();
    manager = std::make_shared<LockedTransportManager>(std::move(owned));
  }
  ~WsBed() { zelto::metrics::global_metrics_recorder().unregister_exporter(registration_); }

  const configuration::ParameterStore& params() { return *registry.get<configuration::ParameterStore>(); }
  void set_param(std::string_view name, types::Value value) {
    ASSERT_TRUE(params().set_value(name, std::move(value), configuration::PersistMode::MemoryOnly).has_value());
  }

  // Drives the runtime until `condition` holds, giving real sockets a moment between turns;
  // virtual time stands.
  template <class Condition>
  bool pump_until(Condition condition, int turns = 20000) {
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::Stands;
    o.turns = static_cast<std::size_t>(turns);
    o.wait = std::chrono::milliseconds(1);
    o.real_limit = std::chrono::seconds(60);
    return time::testing::pump_until(vt, condition, o);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    auto h = vt.spawn("bed_run", std::move(task));
    EXPECT_TRUE(pump_until([&] { return h.is_finished(); }));
    auto r = h.blocking_join();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::size_t count_matching(const std::string& prefix, std::initializer_list<std::string_view> parts = {}) const {
    std::size_t n = 0;
    for (const auto& c : exporter->calls()) {
      if (!c.starts_with(prefix)) continue;
      bool all = true;
      for (auto p : parts) all = all && c.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  // The server's hello as the hello writer makes it, for the Python server to send.
  std::vector<std::uint8_t> server_hello(std::uint64_t site_id = 777) {
    transports::LocalAnnounceData announce;
    announce.device_name = "server";
    return *transports::HeaderBuilder()
                .outer_protocol_version(transports::kOuterProtocolVersion)
                .protocol_flags(std::vector<std::uint8_t>{3})
                .local_announce(announce)
                .local_site_id(site_id)
                .local_public_key(auth->peer_public_key_tlv())
                .encode();
  }

  test_support::TempDir dir;
  time::VirtualTime vt;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<auth::client::AuthClient> auth;
  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter;
  std::shared_ptr<logging::CaptureSink> sink;
  FakeManager* fake = nullptr;
  SharedTransportManager manager;

 private:
  logging::ScopedSinks sinks_;
  zelto::metrics::ExporterRegistration registration_;
};

// The scripted server. Modes: "hello" (answers the client hello, then records what comes),
// "echo" (also sends back each binary message), "chatter" (after the hello: a text message, a
// ping, an empty binary message, then "after"), "close_after" (after the hello: "last", then a
// close frame), "big" (after the hello: one binary message of `extra` bytes), "reject" (403 to
// the upgrade), "silent" (never answers the client hello), "text_hello", "close_hello",
// "ping_hello", "drop" (a text message, a close frame, a ping, or a dropped connection instead
// of the hello).
inline constexpr std::string_view kServerScript = R"PY(
import asyncio, json, ssl, sys
import websockets

mode, hello, extra, cert, key = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]

def out(**kw):
    print(json.dumps(kw), flush=True)

def record(m):
    if isinstance(m, str):
        out(event="message", kind="text", data=m)
    else:
        out(event="message", kind="binary", data=m.hex())

async def process_request(path, headers):
    out(event="request", path=path, headers=[[k, v] for k, v in headers.raw_items()])
    if mode == "reject":
        return (403, [], b"no\n")
    return None

async def handler(ws, path):
    try:
        record(await ws.recv())
        record(await ws.recv())
        if mode == "silent":
            await ws.wait_closed()
        elif mode == "text_hello":
            await ws.send("not a hello")
        elif mode == "close_hello":
            await ws.close(1000, "bye")
        elif mode == "ping_hello":
            await ws.ping(b"x")
        elif mode == "drop":
            ws.transport.abort()
            return
        else:
            await ws.send(hello)
            if mode == "chatter":
                await ws.send("skip me")
                await ws.ping(b"p")
                await ws.send(b"")
                await ws.send(b"after")
            elif mode == "big":
                await ws.send(b"\x01" * int(extra))
            elif mode == "close_after":
                await ws.send(b"last")
                await ws.close(1000, "done")
        async for m in ws:
            record(m)
            if mode == "echo":
                await ws.send(m)
    except websockets.ConnectionClosed:
        pass
    out(event="closed", code=ws.close_code)

async def main():
    ctx = None
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request, ssl=ctx,
                                max_size=None) as server:
        out(event="listening", port=server.sockets[0].getsockname()[1])
        await asyncio.sleep(300)

asyncio.run(main())
)PY";

class PythonServer {
 public:
  PythonServer(const test_support::TempDir& dir, std::string mode, const std::vector<std::uint8_t>& hello,
               std::string extra = "0", std::string cert = "", std::string key = "") {
    const auto script = dir.file("ws_server.py");
    test_support::write_file(script, kServerScript);
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const std::string hello_hex = test_support::hex(hello);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), hello_hex.c_str(), extra.c_str(),
              cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    auto listening = wait_for([](const boost::json::value& v) { return is_event(v, "listening"); });
    if (listening) port_ = static_cast<std::uint16_t>(listening->at("port").as_int64());
    else ADD_FAILURE() << "the Python server did not start";
  }
  ~PythonServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Every line read so far, reading what has arrived.
  const std::vector<boost::json::value>& events() {
    char buf[65536];
    for (;;) {
      auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      events_.push_back(boost::json::parse(pending_.substr(0, nl)));
      pending_.erase(0, nl + 1);
    }
    return events_;
  }
  // The first event that matches, waiting in real time for at most `limit`.
  template <class Pred>
  std::optional<boost::json::value> wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& e : events()) {
        if (pred(e)) return e;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }
  std::optional<boost::json::value> find(std::string_view event) {
    for (const auto& e : events()) {
      if (is_event(e, event)) return e;
    }
    return std::nullopt;
  }
  std::vector<boost::json::value> messages() {
    std::vector<boost::json::value> out;
    for (const auto& e : events()) {
      if (is_event(e, "message")) out.push_back(e);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;
  std::vector<boost::json::value> events_;
};

}  // namespace zelto::transport_websocket::client::testing
