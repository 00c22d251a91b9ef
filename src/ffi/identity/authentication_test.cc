// The identity and authentication functions through their exported names: the identity
// configurations and their refusals, the running identity's answers, logins and logouts against
// an HTTPS stand-in of the authentication server on loopback, the two login-provider interfaces
// and the login-status handler.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "auth/client/online_test_env.h"
#include "auth/jwt/jwt.h"
#include "auth/server/auth_server.h"
#include "auth/server/dto/json.h"
#include "auth/server/server_test_util.h"
#include "core/authentication.h"
#include "core/transport_sync/transport_sync.h"
#include "ffi/errors/last_error.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/frame/c_string_test_util.h"
#include "ffi/identity/auth_handles.h"
#include "ffi/identity/identity_config.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/instance_runtime.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "test_support/threads.h"
#include "zelto.h"

namespace zelto::ffi {
namespace authentication_test {

namespace ic = auth::identity_config;
namespace dto = auth::server::dto;
using namespace std::chrono_literals;
using test_strings::take;
using test_support::eventually;

constexpr const char* kApp = "A1B2C3D4-0000-4000-8000-00000000000B";
// The same identifier in lower case, the form the online configurations store and hand back.
constexpr const char* kAppLower = "a1b2c3d4-0000-4000-8000-00000000000b";

// A null message becomes "(none)", so a comparison fails readably instead of dereferencing null.
std::string last_error() {
  char_p_boxed_t m = zelto_error_message();
  return m == nullptr ? std::string("(none)") : take(m);
}

// The configuration a result carries; the test owns it.
std::unique_ptr<::IdentityConfig> owned(IdentityConfigResult_t r) { return std::unique_ptr<::IdentityConfig>(r.config); }

// Returns an instance the test must free with zelto_free, or null after recording the failure. It
// uses EXPECT and ADD_FAILURE because gtest's ASSERT macros need a void function; callers
// therefore check for null themselves.
Zelto_t* open_with(IdentityConfigResult_t identity, const test_support::TempDir& dir) {
  EXPECT_EQ(identity.status, 0) << last_error();
  auto r = zeltoffi_zelto_try_new_blocking(dir.path().c_str(), identity.config, nullptr, 0);
  if (r.error != nullptr) {
    // The description is taken before the error that it is read from is freed.
    ADD_FAILURE() << take(zeltoffi_error_description(r.error));
    zeltoffi_error_free(r.error);
    return nullptr;
  }
  return r.value;
}

const core::ZeltoCore& core_of(Zelto_t* zelto) { return zelto->instance->core(); }

// ------------------------------------------------------------------- identity configurations

TEST(IdentityConfigs, RefusalsSetTheStatusAndTheLastErrorMessage) {
  // Plain function pointers suffice because the lambdas capture nothing, and the calls are made
  // inside the loop, after the last error has been seeded.
  struct Case {
    const char* name;
    IdentityConfigResult_t (*make)();
    std::string message;  // empty: any decoder message
  };
  const Case cases[] = {
      {"online, app id not a UUID",
       [] { return zelto_identity_config_make_online_with_authentication("not-a-uuid", "https://auth.example/"); },
       "Provided App ID was not a valid UUID"},
      {"online, URL not well formed",
       [] { return zelto_identity_config_make_online_with_authentication(kApp, "not a url"); },
       "Url was not well-formed for making API requests"},
      {"playground, app id not a UUID",
       [] { return zelto_identity_config_make_online_playground("not-a-uuid", "token", "https://auth.example/"); },
       "Provided App ID was not a valid UUID"},
      {"playground, URL not well formed",
       [] { return zelto_identity_config_make_online_playground(kApp, "token", "::"); },
       "Url was not well-formed for making API requests"},
      // "ab" is "YWI=" in padded base64.
      {"shared key without its padding", [] { return zelto_identity_config_make_shared_key("app", "YWI", 0); }, ""},
      {"shared key that is no private key", [] { return zelto_identity_config_make_shared_key("app", "YWI=", 0); },
       "Invalid Private Key"},
      {"manual identity that does not read", [] { return zelto_identity_config_make_manual("no identity here"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A known text is put in the slot first: a refusal that forgot to set its message would leave
    // "before" and fail the check below.
    set_thread_local_error_message("before");
    IdentityConfigResult_t r = c.make();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.config, nullptr);
    const std::string message = last_error();
    EXPECT_NE(message, "before");
    if (!c.message.empty()) { EXPECT_EQ(message, c.message); }
  }
}

TEST(IdentityConfigs, AcceptedConfigurationsCarryWhatTheHostGave) {
  auto online = owned(zelto_identity_config_make_online_with_authentication(kApp, "https://auth.example/base"));
  ASSERT_TRUE(online);
  const auto& o = std::get<ic::OnlineWithAuthenticationIdentityConfig>(online->config);
  // Upper-case input is read back in lower case, which shows that the id was normalised and not
  // kept as the host wrote it.
  EXPECT_EQ(o.app_id.str(), kAppLower);

  auto playground = owned(zelto_identity_config_make_online_playground(kApp, "shared-token", "https://auth.example/"));
  ASSERT_TRUE(playground);
  const auto& p = std::get<ic::OnlinePlaygroundIdentityConfig>(playground->config);
  EXPECT_EQ(p.app_id.str(), kAppLower);
  // The host passes no provider name; the function fills in this one.
  EXPECT_EQ(p.provider, "__playgroundProvider");
  EXPECT_EQ(p.token, "shared-token");

  // Empty and zero stand for "none given".
  auto none = owned(zelto_identity_config_make_offline_playground("", 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<ic::OfflinePlaygroundIdentityConfig>(none->config), (ic::OfflinePlaygroundIdentityConfig{}));
  // The offline app id keeps its capitals, unlike the shared-key id further down, where "Team"
  // becomes "team".
  auto given = owned(zelto_identity_config_make_offline_playground("MyApp", 42));
  ASSERT_TRUE(given);
  EXPECT_EQ(std::get<ic::OfflinePlaygroundIdentityConfig>(given->config),
            (ic::OfflinePlaygroundIdentityConfig{std::string("MyApp"), 42}));

  // A P-256 key made by the openssl tool, in PKCS#8 DER as standard base64.
  const std::string key = test_support::run_checked(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | "
      "openssl pkcs8 -topk8 -nocrypt -outform DER | base64 -w0");
  auto shared = owned(zelto_identity_config_make_shared_key("Team", key.c_str(), 9));
  ASSERT_TRUE(shared) << last_error() << " for " << key;
  const auto& s = std::get<ic::SharedKeyIdentityConfig>(shared->config);
  EXPECT_EQ(s.app_id, "team");
  EXPECT_EQ(s.site_id, std::optional<std::uint64_t>(9));
}

TEST(IdentityConfigs, TheRemovedManualFunctionLogsAndLeavesTheLastErrorAlone) {
  auto sink = std::make_shared<logging::CaptureSink>();
  // The scoped sink must be in place before the call, as it captures what is logged while it
  // lives.
  logging::ScopedSinks scoped({sink});
  set_thread_local_error_message("before");
  IdentityConfigResult_t r = zelto_identity_config_make_manual_v0();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.config, nullptr);
  // The seeded text survives: this function's explanation goes to the log, not to the last-error
  // slot.
  EXPECT_EQ(last_error(), "before");
  EXPECT_EQ(sink->messages(logging::Level::Error),
            std::vector<std::string>{"Call to `zelto_identity_config_make_manual_v0` detected. This function has been "
                                     "removed from the SDK and will always return an error at runtime."});
}

// -------------------------------------------------------------------------- login providers

struct ProviderHost {
  // Atomic because the last holder may be dropped on a runtime thread while the test thread reads
  // the count.
  std::atomic<int> retains{0};
  std::atomic<int> releases{0};
  std::mutex mu;
  std::vector<std::uint32_t> seconds;

  // The context handed to the host functions is the ProviderHost itself, so it has to outlive the
  // provider holding it.
  static void retain(void* c) { ++static_cast<ProviderHost*>(c)->retains; }
  static void release(void* c) { ++static_cast<ProviderHost*>(c)->releases; }
  static void expiring(void* c, std::uint32_t s) {
    auto* h = static_cast<ProviderHost*>(c);
    std::lock_guard l(h->mu);
    h->seconds.push_back(s);
  }
  // Copies under the lock, so the caller compares a snapshot that a late callback cannot change.
  std::vector<std::uint32_t> seen() {
    std::lock_guard l(mu);
    return seconds;
  }
};

struct ObserverHost {
  std::atomic<int> frees{0};
  std::mutex mu;
  std::vector<std::uint32_t> seconds;

  // Builds the three parts of the C closure: the environment, the call and the free. Whoever
  // receives it owns it and must free it once; frees counts how often that happened.
  BoxDynFnMut1_void_uint32_t closure() {
    return {this,
            [](void* e, std::uint32_t s) {
              auto* h = static_cast<ObserverHost*>(e);
              std::lock_guard l(h->mu);
              h->seconds.push_back(s);
            },
            [](void* e) { ++static_cast<ObserverHost*>(e)->frees; }};
  }
  std::vector<std::uint32_t> seen() {
    std::lock_guard l(mu);
    return seconds;
  }
};

TEST(LoginProviders, TheSecondsLeftReachTheHostSaturatedTo32Bits) {
  ProviderHost host;
  CLoginProvider_t* provider = zelto_auth_client_make_login_provider(&host, &ProviderHost::retain,
                                                                     &ProviderHost::release, &ProviderHost::expiring);
  ASSERT_NE(provider, nullptr);
  // Retained once, at creation; sharing the context afterwards does not retain it again.
  EXPECT_EQ(host.retains, 1);
  // 5000000000 exceeds 4294967295, the largest 32-bit count, and is capped there; the next call
  // adds 999 ms to one second less than the cap and shows that fractions are cut off, not rounded
  // up to it.
  provider->provider->authentication_expiring_blocking(std::chrono::seconds(5000000000));
  provider->provider->authentication_expiring_blocking(std::chrono::seconds(4294967294) + 999ms);
  provider->provider->authentication_expiring_blocking(0ns);
  provider->provider->authentication_expiring_blocking(-5s);
  EXPECT_EQ(host.seen(), (std::vector<std::uint32_t>{4294967295u, 4294967294u, 0, 0}));
  // Never handed over: freeing it gives the context back at once.
  zelto_auth_login_provider_free(provider);
  // The handle was the sole holder of the provider, so release has run by the time the free
  // function returns.
  EXPECT_EQ(host.releases, 1);

  ObserverHost observer;
  auto record = std::make_shared<ObserverRecord>();
  // Built by hand, without an instance, so that the forwarding and the empty-record case are
  // tested alone.
  record->closure.emplace(observer.closure());
  ObserverLoginProvider forwarding(record);
  forwarding.authentication_expiring_blocking(std::chrono::seconds(5000000000));
  // Does to the record what a cancel does, and destroying the closure calls the host's free
  // function.
  record->closure.reset();
  EXPECT_EQ(observer.frees, 1);
  // After the closure went, a late call reaches nobody.
  forwarding.authentication_expiring_blocking(10s);
  // One entry: the capped first call. The 10 seconds sent later found no closure.
  EXPECT_EQ(observer.seen(), std::vector<std::uint32_t>{4294967295u});
}

TEST(LoginProviders, InstallingAndRemovingTheOlderProviderOnAnInstance) {
  test_support::TempDir dir;
  Zelto_t* zelto = open_with(zelto_identity_config_make_offline_playground("", 0), dir);
  ASSERT_NE(zelto, nullptr);
  ProviderHost host;
  // The handle goes straight into the setter, which consumes it, so the test has nothing to free.
  zelto_auth_set_login_provider(zelto, zelto_auth_client_make_login_provider(&host, &ProviderHost::retain,
                                                                             &ProviderHost::release,
                                                                             &ProviderHost::expiring));
  EXPECT_TRUE(core::authentication::is_login_provider_set(core_of(zelto)));
  EXPECT_EQ(host.releases, 0);
  zelto_auth_set_login_provider(zelto, nullptr);
  EXPECT_FALSE(core::authentication::is_login_provider_set(core_of(zelto)));
  // The identity let go of the only holder.
  EXPECT_EQ(host.retains, 1);
  // Waited for, as the last reference may be dropped by a runtime thread shortly after the setter
  // returned.
  EXPECT_TRUE(eventually([&] { return host.releases == 1; }));
  zelto_free(zelto);
}

TEST(LoginProviders, CancellingAnObserverLeavesNoProviderEvenOneSetAfterIt) {
  test_support::TempDir dir;
  Zelto_t* zelto = open_with(zelto_identity_config_make_offline_playground("", 0), dir);
  ASSERT_NE(zelto, nullptr);
  ObserverHost observer;
  auto registered = zeltoffi_auth_login_provider_register_observer_throws(zelto, observer.closure());
  ASSERT_EQ(registered.error, nullptr);
  LoginProviderObserver_t* handle = registered.value;
  EXPECT_TRUE(core::authentication::is_login_provider_set(core_of(zelto)));
  // Not cancelled as long as the record holds its closure, whether or not the provider is still
  // the installed one.
  EXPECT_FALSE(zeltoffi_auth_login_provider_observer_is_cancelled(handle));

  ProviderHost later;
  // A null retain is accepted; this test looks at the release count alone. Setting this provider
  // displaces the observer's without emptying the observer's record.
  zelto_auth_set_login_provider(zelto, zelto_auth_client_make_login_provider(&later, nullptr, &ProviderHost::release,
                                                                             &ProviderHost::expiring));
  zeltoffi_auth_login_provider_observer_cancel(zelto, handle);
  // The cancel empties the slot although another provider occupied it by then.
  EXPECT_FALSE(core::authentication::is_login_provider_set(core_of(zelto)));
  EXPECT_TRUE(zeltoffi_auth_login_provider_observer_is_cancelled(handle));
  // Exact at once, since the cancel frees the closure before it returns; the displaced provider
  // below has to be waited for.
  EXPECT_EQ(observer.frees, 1);
  EXPECT_TRUE(eventually([&] { return later.releases == 1; }));
  // A second cancel finds nothing more to free.
  zeltoffi_auth_login_provider_observer_cancel(zelto, handle);
  EXPECT_EQ(observer.frees, 1);
  zeltoffi_auth_login_provider_observer_free(handle);
  zelto_free(zelto);
  // Neither freeing the handle nor closing the instance frees the closure again.
  EXPECT_EQ(observer.frees, 1);
  EXPECT_TRUE(observer.seen().empty());
}

// ------------------------------------------------------------------------ the status handler

struct StatusHost {
  std::atomic<int> frees{0};
  std::mutex mu;
  std::vector<std::pair<bool, std::optional<std::string>>> statuses;

  BoxDynFnMut1_void_FfiAuthenticationStatus_ptr_t closure() {
    return {this,
            [](void* e, FfiAuthenticationStatus_t* status) {
              auto* h = static_cast<StatusHost*>(e);
              // Both questions are asked before the status is freed, and the user text is taken as
              // a copy. A null pointer means no user, which is kept apart from an empty name.
              char_p_boxed_t user = zeltoffi_authentication_status_user_id(status);
              std::optional<std::string> user_id;
              if (user != nullptr) user_id = take(user);
              std::lock_guard l(h->mu);
              h->statuses.emplace_back(zeltoffi_authentication_status_is_authenticated(status), std::move(user_id));
              zeltoffi_authentication_status_free(status);
            },
            [](void* e) { ++static_cast<StatusHost*>(e)->frees; }};
  }
  std::vector<std::pair<bool, std::optional<std::string>>> seen() {
    std::lock_guard l(mu);
    return statuses;
  }
};

TEST(StatusHandler, ReplacingFreesTheFirstOnceAndOnlyChangesAreDelivered) {
  test_support::TempDir dir;
  Zelto_t* zelto = open_with(zelto_identity_config_make_offline_playground("", 0), dir);
  ASSERT_NE(zelto, nullptr);
  StatusHost first;
  StatusHost second;
  zeltoffi_zelto_set_authentication_status_handler(zelto, first.closure());
  zeltoffi_zelto_set_authentication_status_handler(zelto, second.closure());
  // The setter waits for the exchange, so the count needs no polling.
  EXPECT_EQ(first.frees, 1);
  EXPECT_EQ(second.frees, 0);

  // Reports as the identity makes them, in order; only those that change whether the identity is
  // authenticated (or its user) reach the host.
  const Zelto& instance = *zelto->instance;
  // Feeds validity reports straight into the core, in place of an identity. Blocking on each one
  // makes the delivery order certain and lets the test read seen() without waiting.
  auto report = [&](bool web, bool x509) {
    block_on_outside_kron_(instance.runtime_handle(),
                           instance.core().transport_sync()->authentication_validity_updated(web, x509));
  };
  // x509 validity alone does not count as authenticated: web stays false, so nothing is delivered.
  report(false, true);
  EXPECT_TRUE(second.seen().empty());
  // Web turns true and the host hears true; dropping x509 next changes nothing it is told; web
  // turning false delivers false; the repeated report is silent. Five reports thus give two
  // entries.
  report(true, true);
  report(true, false);
  report(false, false);
  report(false, false);
  using Seen = std::vector<std::pair<bool, std::optional<std::string>>>;
  EXPECT_EQ(second.seen(), (Seen{{true, std::nullopt}, {false, std::nullopt}}));
  EXPECT_TRUE(first.seen().empty());
  zelto_free(zelto);
  EXPECT_EQ(first.frees, 1);
  // The installed handler lives as long as the instance and is freed with it.
  EXPECT_EQ(second.frees, 1);
}

// A host may still call after closing the instance: the identity answers, a login fails and
// providers come and go without reaching anything.
TEST(ClosedInstance, StillAnswersAndRefusesLogins) {
  test_support::TempDir dir;
  Zelto_t* zelto = open_with(zelto_identity_config_make_online_with_authentication(kApp, "https://127.0.0.1:9/"), dir);
  ASSERT_NE(zelto, nullptr);
  // Shutdown closes the instance but not the handle: zelto stays usable until zelto_free.
  zelto_shutdown(zelto);
  EXPECT_EQ(take(zelto_auth_client_get_app_id(zelto)), kAppLower);
  EXPECT_FALSE(zelto_auth_client_is_web_valid(zelto));
  // The login has to come back with 1 instead of hanging.
  EXPECT_EQ(zelto_auth_client_login_with_credentials(zelto, "ann", "secret", "password"), 1);
  (void)zelto_auth_client_logout(zelto);
  ObserverHost observer;
  auto registered = zeltoffi_auth_login_provider_register_observer_throws(zelto, observer.closure());
  zeltoffi_auth_login_provider_observer_cancel(zelto, registered.value);
  zeltoffi_auth_login_provider_observer_free(registered.value);
  EXPECT_EQ(observer.frees, 1);
  StatusHost status;
  zeltoffi_zelto_set_authentication_status_handler(zelto, status.closure());
  zelto_free(zelto);
  // A handler set after the shutdown is still freed once, at the latest with the instance.
  EXPECT_EQ(status.frees, 1);
}

// ------------------------------------------------------------ against the authentication server

// The stand-in serves this system's own server's answers, signed with the development keys.
class AgainstServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stub = new auth::client::testing::StubServer();
    // The client trusts the default paths: the stand-in's authority is put there for this process.
    setenv("SSL_CERT_FILE", stub->ca().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete stub;
    stub = nullptr;
  }
  void TearDown() override {
    for (const auto* name : {"_zelto_auth_challenge", "_zelto_auth_login"}) {
      std::filesystem::remove(stub->dir() / (std::string(name) + ".status"));
      std::filesystem::remove(stub->dir() / (std::string(name) + ".body"));
    }
  }

  // A login answer with its certificate and, when given, the client information and user id.
  static std::string login_answer(std::optional<std::string> client_info, std::optional<std::string> user_id = {}) {
    auto backend = std::make_shared<auth::server::testing::FakeBackend>();
    // Valid for a day, far longer than the test, so no expiry interferes.
    backend->answer = auth::server::testing::success_answer(auth::server::testing::now_timestamp() + 24h);
    if (client_info) backend->answer->client_info = boost::json::parse(*client_info);
    if (user_id) backend->answer->user_id = *user_id;
    // A real server object signs the answer, so the client checks a genuine signature and
    // certificate rather than invented text.
    auto server = auth::server::make_dev_key_server(backend);
    server->set_signing_private_key(auth::jwt::dev_signing_key());
    auto challenge = server->generate_key_challenge();
    EXPECT_TRUE(challenge);
    auto request = auth::server::testing::signed_login(*challenge, auth::keys::LocalPeerKey::random(), kAppLower);
    // Asks for the certificate along with the token, as the answer is to carry both.
    request.include_x509 = true;
    auto runtime = runtime::TaskRuntime::create();
    EXPECT_TRUE(runtime);
    auto answer = runtime->handle().block_on(server->handle_auth_request(request));
    EXPECT_TRUE(answer);
    return dto::to_json(*answer);
  }
  void serve_logins(std::optional<std::string> client_info, std::optional<std::string> user_id = {}) {
    // A login first asks for a challenge and then posts the login itself, so both paths need an
    // answer.
    stub->answer("_zelto_auth_challenge", 200, R"({"token":"challenge-token"})");
    stub->answer("_zelto_auth_login", 200, login_answer(std::move(client_info), std::move(user_id)));
  }

  static auth::client::testing::StubServer* stub;
};

auth::client::testing::StubServer* AgainstServer::stub = nullptr;

TEST_F(AgainstServer, APlaygroundLogsInWithItsTokenAndHearsTheClientInformation) {
  test_support::TempDir dir;
  Zelto_t* zelto = open_with(zelto_identity_config_make_online_playground(kApp, "playground-token", stub->url().c_str()), dir);
  ASSERT_NE(zelto, nullptr);
  EXPECT_EQ(take(zelto_auth_client_get_app_id(zelto)), kAppLower);
  serve_logins(R"({"plan":"free","seats":3})");
  LoginFeedback_t done = zelto_auth_client_login_with_token_and_feedback(zelto, "playground-token", "__playgroundProvider");
  EXPECT_EQ(done.status, 0);
  ASSERT_NE(done.client_info, nullptr);
  // The JSON text read by an outside parser.
  EXPECT_EQ(test_support::run_python("import json,sys\nprint(json.loads(sys.argv[1])['seats'])\n",
                                     test_support::shell_quote(take(done.client_info))),
            "3\n");
  EXPECT_TRUE(zelto_auth_client_is_web_valid(zelto));
  EXPECT_EQ(take(zelto_auth_client_user_id(zelto)), "user-1");
  // The form the stand-in received: a token of the playground's provider (the playground's own
  // logins present theirs as a shared token).
  EXPECT_EQ(test_support::run_python(
                "import base64, json, sys, urllib.parse\n"
                "forms = [dict(urllib.parse.parse_qsl(base64.b64decode(json.loads(l)['body']).decode()))\n"
                "         for l in open(sys.argv[1]).read().splitlines() if json.loads(l)['path'] == '/_zelto/auth/login']\n"
                "print([(f.get('token'), f['provider']) for f in forms if 'token' in f])\n",
                test_support::shell_quote((stub->dir() / "requests.jsonl").string())),
            "[('playground-token', '__playgroundProvider')]\n");
  zelto_free(zelto);
}

TEST_F(AgainstServer, LoginsLogoutsAndTheStatusTheHostIsTold) {
  test_support::TempDir dir;
  Zelto_t* zelto =
      open_with(zelto_identity_config_make_online_with_authentication(kApp, stub->url().c_str()), dir);
  ASSERT_NE(zelto, nullptr);
  StatusHost host;
  zeltoffi_zelto_set_authentication_status_handler(zelto, host.closure());
  EXPECT_FALSE(zelto_auth_client_is_web_valid(zelto));
  // Before a login there is no user, and the user id is a null pointer, not an empty text.
  EXPECT_EQ(zelto_auth_client_user_id(zelto), nullptr);

  {
    // Nothing answers yet: the failure is logged and not left as the last error.
    auto sink = std::make_shared<logging::CaptureSink>();
    logging::ScopedSinks scoped({sink});
    set_thread_local_error_message("before");
    // No answer file exists at this point, which relies on TearDown having removed those of the
    // test before.
    LoginFeedback_t refused = zelto_auth_client_login_with_token_and_feedback(zelto, "t", "idp");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.client_info, nullptr);
    EXPECT_EQ(last_error(), "before");
    bool logged = false;
    for (const auto& m : sink->messages(logging::Level::Error)) {
      // Just the prefix is compared, since the rest is the error's own message.
      logged |= m.starts_with("Error attempting authentication with token: ");
    }
    EXPECT_TRUE(logged);
  }

  serve_logins(std::nullopt);
  EXPECT_EQ(zelto_auth_client_login_with_credentials(zelto, "ann", "secret", "password"), 0);
  EXPECT_TRUE(zelto_auth_client_is_web_valid(zelto));
  EXPECT_EQ(take(zelto_auth_client_user_id(zelto)), "user-1");
  using Seen = std::vector<std::pair<bool, std::optional<std::string>>>;
  // The status travels to the host separately from the login's return value, so it may arrive a
  // moment later.
  EXPECT_TRUE(eventually([&] { return !host.seen().empty(); }));
  EXPECT_EQ(host.seen(), (Seen{{true, std::string("user-1")}}));

  EXPECT_EQ(zelto_auth_client_logout(zelto), 0);
  EXPECT_FALSE(zelto_auth_client_is_web_valid(zelto));
  // The second entry has no user: logging out ends the authentication and drops the name together.
  EXPECT_TRUE(eventually([&] { return host.seen().size() == 2; }));
  EXPECT_EQ(host.seen(), (Seen{{true, std::string("user-1")}, {false, std::nullopt}}));

  // A refusal's client information reaches the host too.
  dto::AuthenticateResponseFailure failure;
  failure.reason = dto::AuthenticateError::InvalidCredentials;
  failure.description = "no such user";
  failure.client_info = boost::json::parse(R"({"hint":"sign up"})");
  // The refusal is sent with HTTP status 200; what makes it a failure is the body.
  stub->answer("_zelto_auth_login", 200, dto::to_json(dto::AuthenticateResponse(failure)));
  LoginFeedback_t refused = zelto_auth_client_login_with_token_and_feedback(zelto, "t", "idp");
  EXPECT_EQ(refused.status, 1);
  ASSERT_NE(refused.client_info, nullptr);
  // The same text as was put in the answer, which also shows that the refused path fills
  // client_info despite status 1.
  EXPECT_EQ(take(refused.client_info), R"({"hint":"sign up"})");
  zelto_free(zelto);
  EXPECT_EQ(host.frees, 1);
}


// The server names the user: a NUL inside that name reaches the host escaped, and every holder of
// the name (the identity, the status) hands it out.
TEST_F(AgainstServer, AUserIdWithAnInnerNulIsHandedOutEscaped) {
  test_support::TempDir dir;
  Zelto_t* zelto = open_with(zelto_identity_config_make_online_with_authentication(kApp, stub->url().c_str()), dir);
  ASSERT_NE(zelto, nullptr);
  StatusHost host;
  zeltoffi_zelto_set_authentication_status_handler(zelto, host.closure());
  // The length is given because a string built from the bare literal would stop at the NUL: a, n,
  // n, NUL and x are five characters.
  serve_logins(std::nullopt, std::string("ann\0x", 5));
  EXPECT_EQ(zelto_auth_client_login_with_token(zelto, "t", "idp"), 0);
  // The NUL comes out as a backslash and a zero, so the five characters become six and the C
  // string is not cut at "ann".
  EXPECT_EQ(take(zelto_auth_client_user_id(zelto)), "ann\\0x");
  EXPECT_TRUE(eventually([&] { return !host.seen().empty(); }));
  EXPECT_EQ(host.seen().front().second, std::optional<std::string>("ann\\0x"));
  zelto_free(zelto);
}

TEST_F(AgainstServer, AnOnlineIdentityWithoutATokenAsksTheObserverAtOnce) {
  test_support::TempDir dir;
  Zelto_t* zelto = open_with(zelto_identity_config_make_online_with_authentication(kApp, stub->url().c_str()), dir);
  ASSERT_NE(zelto, nullptr);
  ObserverHost observer;
  auto registered = zeltoffi_auth_login_provider_register_observer_throws(zelto, observer.closure());
  ASSERT_EQ(registered.error, nullptr);
  // No token to expire: the host is asked for a login with no time left.
  EXPECT_TRUE(eventually([&] { return !observer.seen().empty(); }));
  EXPECT_EQ(observer.seen().front(), 0u);
  // By now a login request has been delivered; cancelling still frees the closure once before it
  // returns.
  zeltoffi_auth_login_provider_observer_cancel(zelto, registered.value);
  EXPECT_EQ(observer.frees, 1);
  zeltoffi_auth_login_provider_observer_free(registered.value);
  zelto_free(zelto);
}

// ------------------------------------------------- the host's backend behind the HTTP listener

// A loopback port free a moment ago.
std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
  // then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Closed again so that the listener can bind the port; the socket never listened or connected.
  close(fd);
  return ntohs(a.sin_port);
}

// Decides each login from another thread a moment later, as a host asking its own service would.
struct BackendHost {
  // Read by the answering threads, hence atomic. success has no lock of its own and must be filled
  // in before the first login.
  std::atomic<bool> accept{true};
  std::atomic<int> retains{0};
  std::atomic<int> releases{0};
  std::vector<std::uint8_t> success;
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<std::thread> answering;

  static void retain(void* c) { ++static_cast<BackendHost*>(c)->retains; }
  static void release(void* c) { ++static_cast<BackendHost*>(c)->releases; }
  static void on_login(void* c, AuthServerLoginAnswer_t* handle, uint8_t const* request, size_t len) {
    auto* host = static_cast<BackendHost*>(c);
    std::lock_guard l(host->mu);
    // The request is copied here because the test reads it after the callback has returned.
    host->requests.emplace_back(request, request + len);
    // The handle is captured by value and submitted once on either branch, after which it no
    // longer exists.
    host->answering.emplace_back([host, handle] {
      if (host->accept) {
        auth_server_auth_submit_with_success(handle, host->success.data(), host->success.size());
      } else {
        auth_server_auth_submit_with_error(handle, 3);
      }
    });
  }
  // Answers within the callback itself: a handle may be submitted before the callback returns. The
  // context is unused.
  static void on_refresh(void*, AuthServerRefreshAnswer_t* handle, uint8_t const*, size_t) {
    auth_server_refresh_submit_with_error(handle, 1);
  }
  // The threads are moved out under the lock and joined outside it, so a login arriving meanwhile
  // can still add its own. This has to run before the host is destroyed, since destroying a
  // joinable std::thread ends the process.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu);
      threads.swap(answering);
    }
    for (auto& t : threads) t.join();
  }
  std::vector<std::vector<std::uint8_t>> seen() {
    std::lock_guard l(mu);
    return requests;
  }
};

TEST(HostBackend, AnotherInstancesLoginIsDecidedByTheHostThroughTheHttpListener) {
  // The identity provider's keys, made by the openssl tool.
  test_support::TempDir keys;
  const std::string k = test_support::shell_quote(keys.path().string());
  test_support::run_checked("cd " + k +
                            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out sign.pem 2>/dev/null"
                            " && openssl pkey -in sign.pem -pubout -out verify.pem 2>/dev/null && echo made");
  const std::uint16_t port = free_port();
  // The default configuration with every peer-to-peer transport off and the listener on loopback,
  // written by cbor2.
  slice_boxed_uint8_t defaults = zeltoffi_transport_config_new();
  const std::string defaults_hex = test_support::hex(std::vector<std::uint8_t>(defaults.ptr, defaults.ptr + defaults.len));
  zelto_c_bytes_free(defaults);
  std::string hex = test_support::run_python(
      "import cbor2, sys\n"
      "c = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "for t in c['peer_to_peer'].values():\n"
      "    for key in t:\n"
      "        if key.endswith('enabled'): t[key] = False\n"
      "c['listen']['http'] = {'enabled': True, 'interface_ip': '127.0.0.1', 'port': int(sys.argv[2]),\n"
      "    'websocket_sync': False, 'tls_key_path': None, 'tls_certificate_path': None,\n"
      "    'is_identity_provider': True, 'identity_provider_signing_key': open(sys.argv[3] + '/sign.pem').read(),\n"
      "    'identity_provider_verifying_keys': [open(sys.argv[3] + '/verify.pem').read()]}\n"
      "sys.stdout.write(cbor2.dumps(c).hex())\n",
      defaults_hex + " " + std::to_string(port) + " " + k);
  const std::vector<std::uint8_t> config = test_support::unhex(hex);

  test_support::TempDir server_dir;
  Zelto_t* server = open_with(zelto_identity_config_make_offline_playground("", 0), server_dir);
  ASSERT_NE(server, nullptr);
  BackendHost host;
  // The answer the host will give, encoded by an outside CBOR writer so that the decoder is tested
  // against bytes it did not produce.
  host.success = test_support::unhex(test_support::run_python(
      "import cbor2\n"
      "perm = {'qlVersion': 1, 'remoteQuery': False, 'receive': {'everything': True, 'queriesByCollection': {}},\n"
      "        'send': {'everything': True, 'queriesByCollection': {}}}\n"
      "print(cbor2.dumps({'roles': [], 'audiences': ['sync'], 'permission': perm, 'user_id': 'ann-1',\n"
      "                   'user_info': {}, 'access_expires': '2099-01-01T00:00:00Z'}).hex(), end='')\n"));
  // Registered before the listener starts, so a login cannot arrive while the server has no
  // backend.
  zeltoffi_authentication_register_local_server_backend(server, &host, &BackendHost::retain, &BackendHost::release,
                                                        &BackendHost::on_login, &BackendHost::on_refresh);
  EXPECT_EQ(host.retains, 1);
  FfiError_t* set = zeltoffi_zelto_try_set_transport_config(server, {config.data(), config.size()}, false);
  // gtest evaluates the streamed text on failure alone, so the description is not requested for a
  // null error.
  ASSERT_EQ(set, nullptr) << take(zeltoffi_error_description(set));
  FfiError_t* started = zeltoffi_zelto_try_start_sync(server);
  ASSERT_EQ(started, nullptr) << take(zeltoffi_error_description(started));

  test_support::TempDir client_dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Zelto_t* client = open_with(zelto_identity_config_make_online_with_authentication(kApp, url.c_str()), client_dir);
  ASSERT_NE(client, nullptr);

  // Blocks while the client asks the server instance over HTTP, whose callback hands the decision
  // to another thread; 0 means that answer came all the way back.
  EXPECT_EQ(zelto_auth_client_login_with_credentials(client, "ann", "secret", "password"), 0);
  host.join();
  EXPECT_TRUE(zelto_auth_client_is_web_valid(client));
  EXPECT_EQ(take(zelto_auth_client_user_id(client)), "ann-1");
  // What the host was asked, read by cbor2.
  ASSERT_EQ(host.seen().size(), 1u);
  // The key order is part of the check: list(r) prints the map's keys as they were encoded, siteId
  // last.
  EXPECT_EQ(test_support::run_python(
                "import cbor2, sys\n"
                "r = cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
                "print(list(r), r['appId'], r['username'], r['password'], r['provider'])\n",
                test_support::hex(host.seen()[0])),
            std::string("['appId', 'username', 'password', 'provider', 'siteId'] ") + kAppLower +
                " ann secret password\n");

  // A refusal from the host refuses the login.
  host.accept = false;
  EXPECT_EQ(zelto_auth_client_login_with_credentials(client, "bob", "wrong", "password"), 1);
  host.join();
  // The refused login was put to the host as well: the second request shows that the first answer
  // was not reused.
  EXPECT_EQ(host.seen().size(), 2u);

  zelto_free(client);
  zelto_free(server);
  // The host's context is given back once the backend is gone.
  EXPECT_TRUE(eventually([&] { return host.releases == 1; }));
}

}  // namespace authentication_test
}  // namespace zelto::ffi
