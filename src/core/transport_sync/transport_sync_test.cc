#include "core/transport_sync/transport_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "configuration/host_test_support.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "core/transport_sync/platform.h"
#include "core/transport_sync/sdk_transports_error.h"
#include "core/transport_sync/sync_state.h"
#include "core/transport_sync/transport_sync_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/subsystems/transport/transport_subsystem.h"

namespace zelto::core::transport_sync {
namespace {

using testing::FakeInstance;
using Calls = std::vector<std::string>;

class Fixture : public ::testing::Test {
 protected:
  Fixture()
      : host(2),
        sink(std::make_shared<logging::CaptureSink>()),
        sinks(logging::installed_sinks_and(sink)),
        instance(std::make_shared<FakeInstance>()),
        machine(std::make_shared<SharedTransportSync>(host.registry())) {}

  std::shared_ptr<configuration::ParameterStore> params() { return host.registry().get<configuration::ParameterStore>(); }

  // Wires the machine to the fake and forgets what wiring did.
  void wire(types::TransportConfig config) {
    host.run(machine->set_zelto_fields(std::move(config), instance));
    instance->log->take();
    (void)take_logs();
  }
  Calls calls() { return instance->log->take(); }

  // The messages logged at `level` by the state machine since the last call, in order.
  std::vector<std::string> logged(logging::Level level) {
    std::vector<std::string> out;
    for (const auto& e : take_logs()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
  std::vector<logging::CaptureSink::Record> take_logs() {
    auto all = sink->events();
    std::vector<logging::CaptureSink::Record> out;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].target == kTransportSyncTarget) out.push_back(all[i]);
    }
    seen_ = all.size();
    return out;
  }
  static std::string field_text(const logging::CaptureSink::Record& r, std::string_view name) {
    for (const auto& f : r.fields) {
      if (f.name != name) continue;
      if (const auto* s = std::get_if<std::string>(&f.value)) return *s;
      if (const auto* d = std::get_if<logging::Display>(&f.value)) return d->text;
    }
    return "<none>";
  }

  SyncState applied() {
    auto guard = machine->lock().try_read();
    EXPECT_TRUE(guard.has_value());
    return (*guard)->applied_state();
  }
  bool has_tcp_client() { return (*machine->lock().try_read())->has_tcp_client(); }

  configuration::test_host::Host host;
  std::shared_ptr<logging::CaptureSink> sink;
  logging::ScopedSinks sinks;
  std::shared_ptr<FakeInstance> instance;
  std::shared_ptr<SharedTransportSync> machine;
  std::size_t seen_ = 0;
};

// A configuration with LAN, a TCP listener on 4040 and two static servers.
types::TransportConfig lan_with_listener() {
  types::TransportConfig c;
  c.peer_to_peer.lan.enabled = true;
  c.listen.tcp.enabled = true;
  c.connect.tcp_servers = {"127.0.0.5:4040", "127.0.0.6:4040"};
  return c;
}

// ----------------------------------------------------------------------------- effective state

using EffectiveStateTest = Fixture;

TEST_F(EffectiveStateTest, FollowsSyncCredentialsAndParameters) {
  struct Case {
    const char* name;
    bool sync, x509, web;
    bool ovl, udp_param;  // network_enable_ovl, udp_server_enabled
    bool lan, wifi_aware, with_servers, configured_tcp;
    // Expected: TCP listener, its port, UDP listener, LAN, static servers kept.
    bool tcp;
    std::uint16_t port;
    bool udp, lan_on, servers_kept;
  };
  const Case cases[] = {
      {"sync off: nothing", false, true, true, true, true, true, false, true, true, false, 0, false, false, false},
      {"no certificate: no automatic listener", true, false, false, false, true, true, false, true, false, false, 0,
       false, false, false},
      {"no certificate: the overlay UDP listener still", true, false, false, true, true, true, false, false, false,
       false, 0, true, false, false},
      {"LAN with the overlay: UDP only", true, true, false, true, true, true, false, false, false, false, 0, true, true,
       false},
      {"LAN without the overlay parameter", true, true, false, false, true, true, false, false, false, true, 4999,
       false, true, false},
      {"LAN without the UDP parameter", true, true, false, true, false, true, false, false, false, true, 4999, false,
       true, false},
      {"LAN with servers and the overlay", true, true, false, true, true, true, false, true, false, true, 4999, true,
       true, true},
      {"no LAN, Wi-Fi Aware, no overlay", true, true, false, false, true, false, true, false, false, true, 4999, false,
       false, false},
      {"no LAN, Wi-Fi Aware, overlay", true, true, false, true, true, false, true, false, false, false, 0, true, false,
       false},
      {"no LAN, nothing else", true, true, false, false, true, false, false, false, false, false, 0, false, false,
       false},
      {"no LAN, servers", true, true, false, false, true, false, false, true, false, true, 4999, false, false, true},
      {"a configured listener is kept", true, true, false, false, true, true, false, true, true, true, 4041, false,
       true, true},
  };
  ASSERT_TRUE(params()->set<std::uint64_t>("tcp_server_bind_mdns_server_port", 4999).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(params()->set<bool>("network_enable_ovl", c.ovl).has_value());
    ASSERT_TRUE(params()->set<bool>("udp_server_enabled", c.udp_param).has_value());
    SyncState requested;
    requested.is_sync_active = c.sync;
    requested.is_x509_valid = c.x509;
    requested.is_web_valid = c.web;
    auto& t = requested.transport_config;
    t.peer_to_peer.lan.enabled = c.lan;
    t.peer_to_peer.wifi_aware.enabled = c.wifi_aware;
    t.peer_to_peer.bluetooth_le.enabled = true;
    t.listen.http.enabled = true;
    if (c.with_servers) t.connect.tcp_servers = {"127.0.0.5:4040"};
    if (c.configured_tcp) {
      t.listen.tcp.enabled = true;
      t.listen.tcp.interface_ip = "127.0.0.1";
      t.listen.tcp.port = 4041;
    }
    const SyncState effective = requested.compute_effective_state(host.registry());
    const auto& e = effective.transport_config;
    EXPECT_EQ(e.listen.tcp.enabled, c.tcp);
    if (c.tcp) {
      EXPECT_EQ(e.listen.tcp.port, c.port);
      EXPECT_EQ(e.listen.tcp.interface_ip, c.configured_tcp ? "127.0.0.1" : "[::]");
    }
    EXPECT_EQ(e.listen.udp.enabled, c.udp);
    EXPECT_EQ(e.peer_to_peer.lan.enabled, c.lan_on);
    EXPECT_EQ(!e.connect.tcp_servers.empty(), c.servers_kept);
    const bool p2p = c.sync && c.x509;
    EXPECT_EQ(e.peer_to_peer.bluetooth_le.enabled, p2p);
    EXPECT_EQ(e.listen.http.enabled, p2p);
    EXPECT_EQ(e.peer_to_peer.wifi_aware.enabled, p2p && c.wifi_aware);
    // The flags, the URL and the request itself are left as they were.
    EXPECT_EQ(effective.is_sync_active, c.sync);
    EXPECT_EQ(effective.is_x509_valid, c.x509);
    EXPECT_EQ(requested.transport_config.listen.tcp.enabled, c.configured_tcp);
  }
}

TEST_F(EffectiveStateTest, WebSocketUrlsNeedSyncAndWebCredentials) {
  SyncState requested;
  requested.transport_config.connect.websocket_urls = {"wss://a.example", "wss://cloud.example"};
  requested.transport_config.cloud.enabled = true;
  requested.transport_config.cloud.sync_url = "wss://cloud.example";
  requested.cloud_sync_url = "wss://app.cloud.example";
  for (bool sync : {false, true}) {
    for (bool web : {false, true}) {
      requested.is_sync_active = sync;
      requested.is_web_valid = web;
      const auto urls = requested.compute_effective_state(host.registry()).transport_config.connect.websocket_urls;
      if (sync && web) {
        EXPECT_EQ(urls, (std::unordered_set<std::string>{"wss://a.example", "wss://cloud.example",
                                                          "wss://app.cloud.example"}));
      } else {
        EXPECT_TRUE(urls.empty()) << sync << web;
      }
      EXPECT_EQ(requested.compute_effective_state(host.registry()).cloud_sync_url, "wss://app.cloud.example");
    }
  }
}

// ------------------------------------------------------------------------------- update cycle

using UpdateTest = Fixture;

TEST_F(UpdateTest, StartingAndStoppingSyncRunsAndStopsEverythingInOrder) {
  instance->recording_platform().ble_create_answer = SdkTransportsError::None;
  types::TransportConfig config = lan_with_listener();
  config.peer_to_peer.bluetooth_le.enabled = true;
  config.peer_to_peer.awdl.enabled = true;
  wire(config);
  EXPECT_EQ(instance->peer.websocket_clients(), 1u);

  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  EXPECT_EQ(calls(), (Calls{"platform_init", "stop_tcp_server", "start_tcp_server [::]:4040",
                            "add_awdl_transport", "add_tcp_client", "start_mdns_discovery",
                            "add_multicast_discovery", "ble_create", "set_sync_active true"}));
  auto commands = instance->peer.tcp_commands();
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (Calls{"Add tcp://127.0.0.5:4040", "Add tcp://127.0.0.6:4040"}));
  EXPECT_TRUE(host.run(machine->is_sync_active()));

  host.run(machine->stop_sync());
  EXPECT_EQ(calls(), (Calls{"stop_tcp_server", "remove_awdl_transport", "stop_mdns_discovery",
                            "remove_multicast_discovery", "ble_destroy", "set_sync_active false"}));
  commands = instance->peer.tcp_commands();
  ASSERT_EQ(commands.size(), 3u);
  std::sort(commands.begin(), commands.begin() + 2);
  EXPECT_EQ(commands, (Calls{"Remove tcp://127.0.0.5:4040", "Remove tcp://127.0.0.6:4040", "closed"}));
  EXPECT_FALSE(has_tcp_client());
  EXPECT_FALSE(host.run(machine->is_sync_active()));
}

TEST_F(UpdateTest, AnUnchangedStateAppliesNothingButTheRetryInterval) {
  types::TransportConfig config = lan_with_listener();
  config.connect.retry_interval = types::TransportDuration{7, 500'000'000};
  wire(config);
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  (void)calls();
  EXPECT_EQ(params()->get<configuration::Milliseconds>("mesh_chooser_connection_retry_cooldown_ms").count, 7500u);
  ASSERT_TRUE(params()->set<configuration::Milliseconds>("mesh_chooser_connection_retry_cooldown_ms", {1}).has_value());

  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  EXPECT_EQ(calls(), Calls{});
  // Written again although nothing changed.
  EXPECT_EQ(params()->get<configuration::Milliseconds>("mesh_chooser_connection_retry_cooldown_ms").count, 7500u);

  // An interval beyond the parameter's range is capped, also where the multiplication would overflow.
  for (std::uint64_t secs : {std::uint64_t{2'147'484}, std::uint64_t{1} << 62}) {
    config.connect.retry_interval = types::TransportDuration{secs, 0};
    host.run(machine->set_transport_config(config));
    EXPECT_EQ(params()->get<configuration::Milliseconds>("mesh_chooser_connection_retry_cooldown_ms").count,
              2'147'483'647u);
  }
}

TEST_F(UpdateTest, ASyncGroupChangeWhileActiveRestartsEverythingOnce) {
  types::TransportConfig config = lan_with_listener();
  config.connect.tcp_servers.clear();
  wire(config);
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  (void)calls();
  (void)take_logs();

  config.global.sync_group = 7;
  host.run(machine->set_transport_config(config));
  EXPECT_EQ(calls(), (Calls{"stop_tcp_server", "stop_mdns_discovery", "remove_multicast_discovery",
                            "set_sync_active false", "set_sync_group 7", "stop_tcp_server",
                            "start_tcp_server [::]:4040", "add_tcp_client", "start_mdns_discovery",
                            "add_multicast_discovery", "set_sync_active true"}));
  EXPECT_EQ(logged(logging::Level::Warn),
            (std::vector<std::string>{"The sync group changed while sync was active! Restarting sync internally. "
                                      "Please update your code to stop sync before setting sync groups."}));
  EXPECT_EQ(applied().transport_config.global.sync_group, 7u);
  EXPECT_TRUE(applied().is_sync_active);

  // While sync is off only the group is set, and nothing is said.
  host.run(machine->stop_sync());
  (void)calls();
  (void)take_logs();
  config.global.sync_group = 8;
  host.run(machine->set_transport_config(config));
  EXPECT_EQ(calls(), (Calls{"set_sync_group 8"}));
  EXPECT_EQ(logged(logging::Level::Warn), std::vector<std::string>{});
}

// The host's backend is kept for the next start of the HTTP listener; with sync on and the
// listener enabled it restarts the listener at once.
TEST_F(UpdateTest, ARegisteredAuthServerBackendReachesTheHttpListener) {
  types::TransportConfig config = lan_with_listener();
  config.listen.http.enabled = true;
  wire(config);
  auto backend = std::make_shared<const auth::server::AllowEverybodyBackend>();
  host.run(machine->set_auth_server_backend(backend));
  EXPECT_EQ(calls(), Calls{}) << "sync is off: only stored";

  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  auto started = calls();
  EXPECT_NE(std::find(started.begin(), started.end(), "start_http_listen [::]:80 with backend"), started.end());

  host.run(machine->set_auth_server_backend(nullptr));
  EXPECT_EQ(calls(), (Calls{"stop_http_listen", "start_http_listen [::]:80"}));

  config.listen.http.enabled = false;
  host.run(machine->set_transport_config(config));
  (void)calls();
  host.run(machine->set_auth_server_backend(backend));
  EXPECT_EQ(calls(), Calls{}) << "the listener is off: only stored";
}

TEST_F(UpdateTest, ListenerChangesRebuildOnlyTheListener) {
  types::TransportConfig config = lan_with_listener();
  config.connect.tcp_servers = {"127.0.0.5:4040"};
  config.listen.http.enabled = true;
  wire(config);
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  (void)calls();
  (void)instance->peer.tcp_commands();

  // The TLS paths alone restart the HTTP listener.
  config.listen.http.tls_certificate_path = "/etc/zelto/cert.pem";
  host.run(machine->set_transport_config(config));
  EXPECT_EQ(calls(), (Calls{"stop_http_listen", "start_http_listen [::]:80"}));

  // A new port rebuilds the TCP server, keeps the static client and its connections, and leaves
  // discovery running.
  config.listen.tcp.port = 4041;
  host.run(machine->set_transport_config(config));
  EXPECT_EQ(calls(), (Calls{"stop_tcp_server", "start_tcp_server [::]:4041"}));
  EXPECT_TRUE(has_tcp_client());
  EXPECT_EQ(instance->peer.tcp_clients(), 1u);
  EXPECT_EQ(instance->peer.tcp_commands(), Calls{});
}

TEST_F(UpdateTest, FailedStartsAreLoggedAndTheStateStillCountsAsApplied) {
  instance->peer.tcp_failure = std::string(peer::subsystems::transport::kNotAvailableMessage);
  instance->peer.udp_failure = "port in use";
  instance->peer.http_failure = "no route";
  instance->peer.awdl_failure = "no radio";
  instance->peer.tcp_client_failure = "shut down";
  instance->peer.mdns_failure = "no responder";
  instance->peer.multicast_failure = "no interface";
  instance->recording_platform().ble_create_answer = SdkTransportsError::Unavailable;
  ASSERT_TRUE(params()->set<bool>("network_enable_ovl", true).has_value());
  types::TransportConfig config = lan_with_listener();
  config.listen.http.enabled = true;
  config.peer_to_peer.bluetooth_le.enabled = true;
  config.peer_to_peer.awdl.enabled = true;
  wire(config);
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  // Sync is on although nothing runs.
  EXPECT_TRUE(host.run(machine->is_sync_active()));
  EXPECT_TRUE(applied().transport_config.listen.tcp.enabled);

  std::vector<std::pair<std::string, std::string>> errors;
  for (const auto& r : take_logs()) {
    if (r.level == logging::Level::Error) errors.emplace_back(r.message, field_text(r, "error"));
  }
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::string>>{
                        {"Failed to start TCP server", "not available in this build"},
                        {"Failed to start UDP server", "port in use"},
                        {"Failed to start HTTP server", "no route"},
                        {"Failed to add AWDL transport", "no radio"},
                        {"Failed to add TCP client", "shut down"},
                        {"Failed to start mDNS discovery", "no responder"},
                        {"Failed to add multicast discovery", "no interface"},
                        {"Failed to start BLE transport", "Unavailable"}}));
  EXPECT_FALSE((*machine->lock().try_read())->has_ble_handle());

  // No start is tried again while the configuration stays; turning BLE off destroys nothing.
  (void)calls();
  config.peer_to_peer.bluetooth_le.enabled = false;
  host.run(machine->set_transport_config(config));
  EXPECT_EQ(calls(), Calls{});
}

TEST_F(UpdateTest, StaticServersAreDiffedAndUnparsableOnesAreSkipped) {
  types::TransportConfig config = lan_with_listener();
  config.connect.tcp_servers = {"127.0.0.5:4040"};
  wire(config);
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  (void)instance->peer.tcp_commands();
  (void)take_logs();

  config.connect.tcp_servers = {"127.0.0.7:4040", "bad host:1"};
  host.run(machine->set_transport_config(config));
  auto commands = instance->peer.tcp_commands();
  EXPECT_EQ(commands, (Calls{"Remove tcp://127.0.0.5:4040", "Add tcp://127.0.0.7:4040"}));
  std::vector<std::string> lines;
  for (const auto& r : take_logs()) {
    if (r.message.find("TCP") != std::string::npos) lines.push_back(r.message);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Failed to parse TCP connect address: bad host:1",
                                             "Starting static TCP client connection to 127.0.0.7:4040",
                                             "Starting static TCP client connection to bad host:1"}));
}

TEST_F(UpdateTest, WebSocketUrlsConnectWithTheRoutingHintAndDisconnect) {
  instance->web = true;
  types::TransportConfig config;
  config.connect.websocket_urls = {"wss://a.example/sync"};
  config.global.routing_hint = 9;
  wire(config);
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  EXPECT_EQ(instance->peer.websocket_commands(), (Calls{"Connect wss://a.example/sync hint 9"}));

  // A new hint alone reconnects nothing; a new URL carries it, a gone one disconnects, a bad one
  // is logged.
  config.global.routing_hint = 0;
  host.run(machine->set_transport_config(config));
  EXPECT_EQ(instance->peer.websocket_commands(), Calls{});
  (void)take_logs();
  config.connect.websocket_urls = {"wss://b.example/sync", "not a url"};
  host.run(machine->set_transport_config(config));
  EXPECT_EQ(instance->peer.websocket_commands(),
            (Calls{"Disconnect wss://a.example/sync", "Connect wss://b.example/sync"}));
  bool invalid_logged = false;
  for (const auto& r : take_logs()) {
    if (r.level == logging::Level::Error && r.message == "invalid websocket URL") {
      invalid_logged = field_text(r, "url") == "not a url";
    }
  }
  EXPECT_TRUE(invalid_logged);
}

TEST_F(UpdateTest, CredentialsDecideWhatRuns) {
  instance->x509 = false;
  wire(lan_with_listener());
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  // Without a certificate no listener opens, automatic or configured.
  EXPECT_EQ(calls(), (Calls{"platform_init", "set_sync_active true"}));
  EXPECT_FALSE(applied().transport_config.listen.tcp.enabled);

  host.run(machine->validity_updated(false, true));
  EXPECT_EQ(calls(), (Calls{"stop_tcp_server", "start_tcp_server [::]:4040", "add_tcp_client",
                            "start_mdns_discovery", "add_multicast_discovery"}));
  host.run(machine->validity_updated(false, false));
  EXPECT_EQ(calls(), (Calls{"stop_tcp_server", "stop_mdns_discovery", "remove_multicast_discovery"}));
}

// An identity that issues its credentials when they are first needed has none at the wiring: the
// first update with sync on has them issued, once, and runs what they allow; updates without
// sync ask for nothing.
TEST_F(UpdateTest, TheFirstUpdateWithSyncOnHasTheCredentialsIssuedOnce) {
  instance->x509 = false;
  instance->issues_x509 = true;
  wire(lan_with_listener());
  host.run(machine->set_transport_config(lan_with_listener()));
  EXPECT_EQ(instance->credential_requests.load(), 0);
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  EXPECT_EQ(instance->credential_requests.load(), 1);
  EXPECT_TRUE(applied().is_x509_valid);
  EXPECT_TRUE(applied().transport_config.listen.tcp.enabled);
  host.run(machine->stop_sync());
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  EXPECT_EQ(instance->credential_requests.load(), 1);
}

TEST_F(UpdateTest, AServerConnectionWithoutUrlsIsWarnedAboutOnEveryUpdate) {
  instance->server_connection = true;
  instance->login_provider = true;
  wire(types::TransportConfig{});
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  const std::string warning =
      "Transport configuration incomplete: webSocketURLs is empty. Ensure transportConfig.connect.webSocketURLs "
      "includes at least one valid WebSocket URL to enable sync with Zelto Server.";
  EXPECT_EQ(logged(logging::Level::Warn), (std::vector<std::string>{warning, warning}));
}

TEST_F(UpdateTest, AGoneInstanceIsLoggedAndNothingIsApplied) {
  wire(lan_with_listener());
  instance.reset();
  auto started = host.run(machine->start_sync());
  EXPECT_TRUE(started.has_value());
  host.run(machine->invalidate_tcp_listeners());
  host.run(machine->set_cloud_sync_enabled(true));
  const auto errors = logged(logging::Level::Error);
  ASSERT_FALSE(errors.empty());
  for (const auto& e : errors) EXPECT_EQ(e, kInstanceDeallocated);
  EXPECT_FALSE(applied().is_sync_active);
  EXPECT_FALSE(host.run(machine->is_sync_active()));
}

// The host hears a validity report only when it changes whether the identity is authenticated; a
// report before the wiring, or once the instance is gone, tells nobody.
TEST_F(UpdateTest, ValidityReportsTellTheStatusHandlerOnlyOfChanges) {
  std::vector<AuthenticationStatus> told;
  host.run(machine->set_authentication_status_handler(
      AuthenticationStatusHandler([&told](AuthenticationStatus s) { told.push_back(std::move(s)); })));
  instance->user = "early";
  host.run(machine->authentication_validity_updated(true, true));
  EXPECT_TRUE(told.empty());
  EXPECT_FALSE(applied().is_web_valid);

  wire(types::TransportConfig{});
  instance->user.reset();
  host.run(machine->authentication_validity_updated(false, true));
  EXPECT_TRUE(told.empty());
  instance->user = "ann";
  host.run(machine->authentication_validity_updated(true, true));
  host.run(machine->authentication_validity_updated(true, false));
  EXPECT_EQ(told, (std::vector<AuthenticationStatus>{{std::string("ann"), true}}));
  EXPECT_TRUE(applied().is_web_valid);

  instance.reset();
  host.run(machine->authentication_validity_updated(false, false));
  EXPECT_EQ(told.size(), 1u);
  EXPECT_EQ(logged(logging::Level::Error), std::vector<std::string>{std::string(kInstanceDeallocated)});
}

// ----------------------------------------------------------------------- starting and cloud

using StartSyncTest = Fixture;

TEST_F(StartSyncTest, AServerConnectionNeedsALoginProvider) {
  instance->server_connection = true;
  wire(types::TransportConfig{});
  auto refused = host.run(machine->start_sync());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StartSyncError::Kind::AuthenticationExpirationHandlerMissing);
  EXPECT_FALSE(host.run(machine->is_sync_active()));
  EXPECT_EQ(calls(), Calls{});

  instance->login_provider = true;
  EXPECT_TRUE(host.run(machine->start_sync()).has_value());
  EXPECT_TRUE(host.run(machine->is_sync_active()));
}

TEST_F(StartSyncTest, AFailedPlatformInitialisationIsTriedAgainAtTheNextStart) {
  wire(types::TransportConfig{});
  instance->recording_platform().init_answer = SdkTransportsError::MissingBluetoothInfoPlistEntry;
  auto refused = host.run(machine->start_sync());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StartSyncError::Kind::Transport);
  EXPECT_EQ(refused.error().message, "Error initializing transport MissingBluetoothInfoPlistEntry");
  EXPECT_FALSE(host.run(machine->is_sync_active()));
  EXPECT_EQ(logged(logging::Level::Error), (std::vector<std::string>{"Error initializing transports"}));

  instance->recording_platform().init_answer = SdkTransportsError::None;
  EXPECT_TRUE(host.run(machine->start_sync()).has_value());
  // Ready once, ready for good: later starts do not initialise again.
  EXPECT_TRUE(host.run(machine->start_sync()).has_value());
  const auto c = calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "platform_init"), 2);

  // A failure that reports code 0 counts as success.
  auto other = std::make_shared<FakeInstance>();
  other->recording_platform().init_fails_with_code_zero = true;
  auto machine2 = std::make_shared<SharedTransportSync>(host.registry());
  host.run(machine2->set_zelto_fields(types::TransportConfig{}, other));
  EXPECT_TRUE(host.run(machine2->start_sync()).has_value());
}

TEST_F(StartSyncTest, TheCloudUrlIsPublishedButNeverPartOfTheRequestedConfiguration) {
  types::TransportConfig config;
  config.connect.tcp_servers = {"127.0.0.5:4040"};
  wire(config);
  instance->published.clear();
  host.run(machine->set_cloud_sync_enabled(true));
  const std::string url = "wss://0b7d0a8e-6c1e-4f55-9d1a-2c4b7e9f1a30" + std::string(kCloudDomainSuffix);
  ASSERT_EQ(instance->published.size(), 1u);
  EXPECT_TRUE(instance->published.back().connect.websocket_urls.contains(url));
  const types::TransportConfig requested = host.run(machine->transport_config());
  EXPECT_TRUE(requested.connect.websocket_urls.empty());
  // With sync off the configured servers are still listed.
  EXPECT_EQ(requested.connect.tcp_servers, config.connect.tcp_servers);

  // Sync with web credentials connects it; switching the cloud off disconnects it.
  instance->web = true;
  host.run(machine->validity_updated(true, true));
  ASSERT_TRUE(host.run(machine->start_sync()).has_value());
  EXPECT_EQ(instance->peer.websocket_commands(), (Calls{"Connect " + url}));
  host.run(machine->set_cloud_sync_enabled(false));
  EXPECT_EQ(instance->peer.websocket_commands(), (Calls{"Disconnect " + url}));
  EXPECT_FALSE(instance->published.back().connect.websocket_urls.contains(url));
}

TEST_F(StartSyncTest, WiringStartsFromTheDefaultConfigurationAndTheIdentity) {
  instance->web = true;
  instance->x509 = false;
  types::TransportConfig config = lan_with_listener();
  host.run(machine->set_zelto_fields(config, instance));
  EXPECT_EQ(calls(), (Calls{"add_websocket_client"}));
  auto guard = machine->lock().try_read();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->requested_state(), (SyncState{config, std::nullopt, false, false, true}));
  EXPECT_EQ((*guard)->applied_state(), (SyncState{types::TransportConfig::new_default(), std::nullopt, false, false, true}));
  ASSERT_EQ(instance->published.size(), 1u);
  EXPECT_EQ(instance->published.back(), config);
}

// -------------------------------------------------------------------------- error codes

TEST(SdkTransportsErrorTest, CodesNamesAndDescriptions) {
  EXPECT_STREQ(description(0), "No error");
  EXPECT_STREQ(description(2), "Unavailable");
  EXPECT_STREQ(description(3),
               "Zelto BLE transport requires a value to be set for NSBluetoothAlwaysUsageDescription in Info.Plist");
  for (std::int32_t outside : {-1, 1, 5, 1000}) EXPECT_STREQ(description(outside), "Generic error") << outside;
  EXPECT_EQ(sdk_transports_error_from_code(7), SdkTransportsError::Generic);
  EXPECT_EQ(sdk_transports_error_from_code(4), SdkTransportsError::MissingBluetoothUIBackgroundModesInfoPlistEntry);
  EXPECT_EQ(debug_name(SdkTransportsError::Unavailable), "Unavailable");
}

}  // namespace
}  // namespace zelto::core::transport_sync
