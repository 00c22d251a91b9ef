// Requests per second on /healthz: HTTP/2 (in the clear, prior knowledge) beside HTTP/1.1, both
// against one server in the same run. The load generator is h2load (nghttp2-client) on loopback:
// 4 connections, 10 requests in flight on each for HTTP/2 and one at a time for HTTP/1.1 (its
// connections do not pipeline), 20,000 requests per iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "auth/client/client.h"
#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "transport_websocket/server/websocket_server.h"
#include "utils/task_executor.h"
#include "utils/transport_id_counter.h"

namespace zelto {
namespace {

class NoManager final : public transports::TransportManager {
 public:
  transports::TransportId transport_id() const override { return transports::TransportId{1}; }
  transports::LegacyTransport legacy_type() const override { return transports::LegacyTransport::Websocket; }
  void peer_appeared(transports::BoxedRemotePeer) override {}
  void peer_refreshed(transports::BoxedRemotePeer) override {}
  bool is_peer_discovered(transports::ConnectionId) const override { return false; }
  void peer_disappeared(transports::ConnectionId) override {}
  std::expected<void, transports::ManagerConnectError> connect_to_peer(transports::ConnectionId) override { return {}; }
  void on_connection_ready(transports::PeerConnection) override {}
  std::expected<void, transports::NoSuchEstablishedConnection> terminate_connection(transports::ConnectionId) override {
    return {};
  }
  void inform_incoming_l2(transports::IncomingL2Link) override {}
  bool is_connection_tracked(transports::ConnectionId) const override { return false; }
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_server_bench: %s\n", what);
  std::exit(1);
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) fail("popen");
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) fail(("command failed: " + command).c_str());
  return out;
}

// A fresh directory for the identity's cache, removed at exit.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/http-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    p = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
  const std::filesystem::path& path() const { return p; }
  std::filesystem::path file(std::string_view name) const { return p / name; }
  std::filesystem::path p;
};

struct Server {
  Server() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    auto created = runtime::Runtime::create(o);
    if (!created) fail("runtime");
    rt.emplace(std::move(*created));
    utils::TaskExecutor executor(rt->handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(dir.file("overrides.json"),
                                                                      configuration::PersistableFileLayer::Map{}, 2);
    (void)registry.register_service(configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(executor);
    (void)registry.register_service(utils::TransportIdCounter());
    auto h = rt->handle().spawn("bench_setup", [](Server* self) -> runtime::Task<bool> {
      // Named first: g++ 12 frees the string of a braced temporary in an awaited call twice.
      auth::identity_config::OfflinePlaygroundIdentityConfig identity{"bench.example", std::nullopt};
      auto client = co_await auth::client::AuthClient::create(std::move(identity), self->registry, std::nullopt,
                                                              self->dir.path(), std::nullopt);
      if (!client) co_return false;
      self->auth = *client;
      (void)self->registry.register_service(auth::identity_source::IdentitySource(self->auth));
      auto manager = std::make_shared<transport_tcp::LockedTransportManager>(std::make_unique<NoManager>());
      auto server = transport_websocket::server::WebsocketServer::create(
          transports::LocalAnnounceData{}, std::string("127.0.0.1:0"), true, true, std::nullopt, manager, nullptr,
          self->registry);
      if (!server) co_return false;
      self->server.emplace(std::move(*server));
      co_return true;
    }(this));
    auto ok = h.blocking_join();
    if (!ok || !*ok) fail("server start");
    url = "http://127.0.0.1:" + std::to_string(server->local_address().port()) + "/healthz";
  }

  ScratchDir dir;
  std::optional<runtime::Runtime> rt;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<auth::client::AuthClient> auth;
  std::optional<transport_websocket::server::WebsocketServer> server;
  std::string url;
};

// Left to the process's end: the runtime's threads still run while statics are destroyed.
Server& server() {
  static Server* s = new Server;
  return *s;
}

double requests_per_second(const std::string& flags) {
  const std::string out = run_command("h2load -n 20000 -c 4 " + flags + " " + server().url + " 2>&1");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("finished in [^,]+, ([0-9.]+) req/s"))) fail("h2load output");
  std::smatch ok;
  if (!std::regex_search(out, ok, std::regex("requests: 20000 total, 20000 started, 20000 done, 20000 succeeded"))) {
    fail("h2load saw failed requests");
  }
  return std::stod(m[1].str());
}

void BM_Healthz(benchmark::State& state, const char* flags) {
  double total = 0;
  for (auto _ : state) total += requests_per_second(flags);
  state.counters["req_per_s"] = total / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_Healthz, http2, "-m 10")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Healthz, http1_1, "--h1 -m 1")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zelto

BENCHMARK_MAIN();
