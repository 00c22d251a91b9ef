// Securing a loopback TCP connection (TLS 1.3 with certificates both ways, the admission check and
// the mesh hello exchange) beside the bare library doing the same mutually authenticated TLS 1.3
// handshake with its own verifier and one byte each way, in the same run. The securing step runs
// on a two-worker runtime between two unit-test instances (each presents the development
// certificate, which the other's anchor of the same subject and key accepts); the bare handshake
// on two threads between two certificates of one CA, checked by the library's own verifier for
// the server name. "cache hit" reuses each side's instance (its TLS configurations stay cached);
// "cache miss" secures every connection from new instances, so both configurations are built each
// time.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bare_tls.h"
#include "runtime/runtime.h"
#include "transports/connect/secure.h"
#include "transports/connect/test_support.h"
#include "transports/tls/config.h"
#include "transports/tls/test_tcp.h"

namespace {

using namespace zelto;
using namespace zelto::transports;

constexpr const char* kApp = zelto::bench::kBareTlsApp;
using zelto::bench::bare_context;
using zelto::bench::bench_fail;

const zelto::bench::BareTlsMaterial& material() { return zelto::bench::bare_tls_material(); }

runtime::Runtime make_runtime() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  auto rt = runtime::Runtime::create(o);
  if (!rt) bench_fail("runtime");
  return std::move(*rt);
}

using Result = std::expected<SecuredConnection, ConnectError>;

runtime::Task<Result> serve(tls::testing::Listener* listener, const testing::Instance* e, CapacityCheck capacity) {
  StreamModel stream;
  stream.stream = co_await listener->accept();
  LegacyTransportModel model(std::move(stream));
  auto secured = secure_connection(std::move(model), ConnectionRole::Server, e->announce, e->registry, capacity);
  co_return co_await std::move(secured);
}

runtime::Task<Result> dial(std::uint16_t port, const testing::Instance* e) {
  StreamModel stream;
  stream.stream = co_await tls::testing::connect_to(port);
  LegacyTransportModel model(std::move(stream));
  auto secured = secure_connection(std::move(model), ConnectionRole::Client, e->announce, e->registry, std::nullopt);
  co_return co_await std::move(secured);
}

void secure_once(runtime::Runtime& rt, tls::testing::Listener* listener, const testing::Instance& client,
                 const testing::Instance& server, const CapacityCheck& capacity) {
  auto s = rt.handle().spawn("serve", serve(listener, &server, capacity));
  auto c = rt.handle().spawn("dial", dial(listener->port(), &client));
  auto cr = c.blocking_join();
  auto sr = s.blocking_join();
  if (!cr || !*cr) bench_fail("client: " + (cr ? (*cr).error().message() : std::string("task")));
  if (!sr || !*sr) bench_fail("server: " + (sr ? (*sr).error().message() : std::string("task")));
}

void BM_SecureConnection(benchmark::State& state) {
  const bool hit = state.range(0) == 1;
  auto rt = make_runtime();
  auto listener = rt.handle().block_on(tls::testing::Listener::open());
  CapacityCheck capacity(1'000'000);
  const std::filesystem::path nowhere = "/nonexistent/zelto-bench";
  auto client = testing::open_instance(rt, testing::unit_test_identity(kApp), nowhere, "client");
  auto server = testing::open_instance(rt, testing::unit_test_identity(kApp), nowhere, "server");
  for (auto _ : state) {
    if (!hit) {
      // The same identities in new instances: their TLS caches start empty.
      state.PauseTiming();
      auto fresh = [&](const testing::Instance& old) {
        testing::Instance i;
        i.client = old.client;
        i.announce = old.announce;
        i.registry.register_inner(auth::identity_source::IdentitySource(old.client));
        i.registry.register_inner(*old.registry.get<ProtocolVersionChooser>());
        return i;
      };
      client = fresh(client);
      server = fresh(server);
      state.ResumeTiming();
    }
    secure_once(rt, listener.get(), client, server, capacity);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(hit ? "cache hit" : "cache miss");
}
BENCHMARK(BM_SecureConnection)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- the bare library ------------------------------------------------------------------------

void BM_BareOpensslHandshake(benchmark::State& state) {
  // 1: contexts made once; 0: both contexts made for every handshake, as a cache miss does.
  const bool reuse = state.range(0) == 1;
  const auto client_tls = material().peer();
  const auto server_tls = material().peer();
  SSL_CTX* client_ctx = bare_context(client_tls, false);
  SSL_CTX* server_ctx = bare_context(server_tls, true);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 64) != 0) bench_fail("listen");
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (true) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0 || stop.load()) {
        if (fd >= 0) close(fd);
        return;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL_CTX* ctx = reuse ? server_ctx : bare_context(server_tls, true);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) bench_fail("bare accept");
      char byte = 's';
      SSL_write(ssl, &byte, 1);
      SSL_read(ssl, &byte, 1);
      SSL_free(ssl);
      if (!reuse) SSL_CTX_free(ctx);
      close(fd);
    }
  });
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) bench_fail("connect");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_CTX* ctx = reuse ? client_ctx : bare_context(client_tls, false);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, kApp);
    SSL_set_tlsext_host_name(ssl, kApp);
    if (SSL_connect(ssl) != 1) bench_fail("bare connect");
    char byte = 'c';
    SSL_write(ssl, &byte, 1);
    if (SSL_read(ssl, &byte, 1) != 1) bench_fail("bare read");
    SSL_shutdown(ssl);
    SSL_free(ssl);
    if (!reuse) SSL_CTX_free(ctx);
    close(fd);
  }
  stop.store(true);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
  server.join();
  close(listener);
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(reuse ? "contexts reused" : "contexts made per handshake");
}
BENCHMARK(BM_BareOpensslHandshake)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
