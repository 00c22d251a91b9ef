// An online client's login round trip (challenge, signed login, the answer with its certificate
// installed and cached) beside one bare HTTPS POST through the same HTTP client to the same server,
// in the same run. The server is the tests' Python stand-in over TLS on loopback, answering with
// a login this system's own server signed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "auth/client/client.h"
#include "auth/client/online_test_env.h"
#include "auth/server/dto/json.h"
#include "auth/server/server_test_util.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "service_registry/service_registry.h"
#include "test_support/temp_dir.h"
#include "utils/task_executor.h"

namespace {

namespace ac = zelto::auth::client;
namespace dto = zelto::auth::server::dto;
using namespace std::chrono_literals;

// Used twice in Env, for the login the answer is signed from and for the client's own identity
// config, so both speak of the same app.
constexpr std::string_view kApp = "a1b2c3d4-0000-4000-8000-00000000000c";

struct Env {
  Env() {
    // Set before either HTTP client is built: SSL_CERT_FILE is where OpenSSL looks for its default
    // CA file, and the stub's certificate chains to its own CA.
    setenv("SSL_CERT_FILE", stub.ca().c_str(), 1);
    registry.register_inner(executor);
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), zelto::configuration::PersistableFileLayer::Map{}, 2);
    registry.register_inner(zelto::configuration::ParameterStore::create(executor, {file}, file));

    // A login answer with its certificate part, as this system's server writes it.
    auto backend = std::make_shared<zelto::auth::server::testing::FakeBackend>();
    backend->answer = zelto::auth::server::testing::success_answer(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + 24h);
    auto server = zelto::auth::server::make_dev_key_server(backend);
    server->set_signing_private_key(zelto::auth::jwt::dev_signing_key());
    auto peer = zelto::auth::keys::LocalPeerKey::random();
    // The answer is signed once, during set-up, so server-side signing stays out of the timed
    // loops. The server and peer are passed as parameters, which are copied into the coroutine
    // frame, instead of being captured in the lambda object.
    auto answer = runtime.block_on([](auto server, auto peer) -> zelto::runtime::Task<std::string> {
      auto challenge = server->generate_key_challenge();
      auto request = zelto::auth::server::testing::signed_login(*challenge, peer, std::string(kApp));
      request.include_x509 = true;
      auto answer = co_await server->handle_auth_request(std::move(request));
      co_return dto::to_json(*answer);
    }(server, peer));
    // These bodies are fixed for the whole run: the token here is plain text, not the challenge
    // the signed answer came from. The stub's keys have underscores where the request path has
    // slashes.
    stub.answer("_zelto_auth_challenge", 200, R"({"token":"challenge-token"})");
    stub.answer("_zelto_auth_login", 200, answer);

    auto config = zelto::auth::identity_config::OnlineWithAuthenticationIdentityConfig::create(kApp, stub.url());
    client = *runtime.block_on(ac::AuthClient::create(*config, registry, std::make_shared<int>(1), dir.path(), std::nullopt));
    http = *ac::build_fetla_client();
  }
  // The body runs before any member is destroyed, so the runtime is still there to drive the
  // shutdown.
  ~Env() { runtime.block_on(client->shutdown()); }

  // Members are built in this order and destroyed in reverse: the executor needs the runtime's
  // handle, and the client must go before the directory, registry and runtime it was created with.
  zelto::runtime::Runtime runtime = *zelto::runtime::Runtime::create();
  zelto::utils::TaskExecutor executor{runtime.handle()};
  zelto::service_registry::ServiceRegistry registry;
  zelto::test_support::TempDir dir;
  ac::testing::StubServer stub;
  std::shared_ptr<ac::AuthClient> client;
  std::shared_ptr<const ac::HttpClient> http;
};

// Built on the first call, which both benchmarks make ahead of their timed loop, and never
// deleted, so nothing is torn down during static destruction.
Env& env() {
  static Env* e = new Env();
  return *e;
}

void BM_LoginRoundTrip(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    auto done = e.runtime.block_on(
        e.client->login(zelto::auth::identity_source::UsernamePassword{"ann", "secret"}, "password"));
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
}
// Wall time, because block_on mostly waits here and the calling thread's CPU time would miss the
// round trip.
BENCHMARK(BM_LoginRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_BareHttpsPost(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    // Rebuilt in each iteration because post() is handed the spec by move.
    ac::HttpRequestSpec spec;
    // The endpoint a login asks first, so the baseline is one of the login's own requests.
    spec.url = *ac::join_endpoint(e.stub.url(), "_zelto/auth/challenge");
    auto answer = e.runtime.block_on(e.http->post(std::move(spec)));
    if (!answer || answer->status != 200) state.SkipWithError("the POST failed");
  }
}
BENCHMARK(BM_BareHttpsPost)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
