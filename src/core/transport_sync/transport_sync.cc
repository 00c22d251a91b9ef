/*
 * Keeps a requested and an applied state and moves the running transports from one to the other. A
 * change to the configuration, the switches or the credentials goes into the requested state and
 * calls update, which derives the effective state, passes it with the applied one through the
 * apply steps and then records it as applied. Apart from the retry interval, the steps act on the
 * difference between the two states. Start failures are logged, not returned. The wiring must come
 * first, as it supplies the instance. The shared wrapper holds one lock across each call,
 * including its awaits.
 */
#include "core/transport_sync/transport_sync.h"

#include <limits>
#include <utility>

#include <boost/url/parse.hpp>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "configuration/validation.h"
#include "logging/log.h"

namespace zelto::core::transport_sync {
namespace {

constexpr std::string_view kTarget = kTransportSyncTarget;

// The URL of a configured address or WebSocket URL; none when it does not parse.
std::optional<boost::urls::url> parse_url(std::string_view text) {
  auto normalised = configuration::absolute_url_text(text);
  if (!normalised) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*normalised);
  if (!parsed) return std::nullopt;
  // parse_uri gives a view that does not own its characters, so the result is copied into an
  // owning URL before the local text goes away.
  return boost::urls::url(*parsed);
}

constexpr std::string_view kUrlError = "not an absolute URL";

// Unlike the TCP and HTTP listeners, which the watchdog tries again every second, nothing tries
// the UDP transport again: the log says so.
constexpr std::string_view kUdpRetry = "not retried until the UDP listener is switched off and on again";

// A request of the static TCP client: the peer named by its address alone, without a hint.
transport_tcp::TcpClientRequest tcp_client_request(transport_tcp::TcpClientRequest::Kind kind, boost::urls::url url) {
  types::DiscoveredPeer peer;
  peer.address = std::move(url);
  return transport_tcp::TcpClientRequest{kind, std::move(peer)};
}

std::string bind_address(const std::string& interface_ip, std::uint16_t port) {
  return interface_ip + ":" + std::to_string(port);
}

// The retry interval in whole milliseconds, capped at the parameter's largest value.
std::uint64_t retry_interval_millis(const types::TransportDuration& interval) {
  constexpr std::uint64_t kCap = 2147483647;
  // Seconds are tested first so that the multiplication cannot overflow. 1 s and 500000000 ns give
  // 1500; 2147483 s pass this test, and with 648 ms or more on top the last line caps them.
  // Fractions of a millisecond are dropped.
  if (interval.secs > kCap / 1000) return kCap;
  const std::uint64_t millis = interval.secs * 1000 + interval.nanos / 1000000;
  return millis > kCap ? kCap : millis;
}

bool mdns_wanted(const types::TransportConfig& c) {
  return c.peer_to_peer.lan.enabled && c.peer_to_peer.lan.mdns_enabled;
}
bool server_available(const types::TransportConfig& c) { return c.listen.tcp.enabled || c.listen.udp.enabled; }
bool mdns_runs(const types::TransportConfig& c) { return mdns_wanted(c) && server_available(c); }
// Multicast discovery needs the TCP listener, while either listener is enough for mDNS: with LAN
// and both discovery switches on and only UDP listening, mDNS runs and multicast does not.
bool multicast_runs(const types::TransportConfig& c) {
  return c.peer_to_peer.lan.enabled && c.peer_to_peer.lan.multicast_enabled && c.listen.tcp.enabled;
}

}  // namespace

// Gives a strong pointer for the length of one step. A null result has been logged here already,
// so callers skip their work without logging again.
std::shared_ptr<const Instance> TransportSync::upgrade() const {
  auto instance = instance_.lock();
  if (!instance) ZLOG_ERROR(kTarget, kInstanceDeallocated);
  return instance;
}

// ------------------------------------------------------------------------------------- wiring

runtime::Task<void> TransportSync::set_zelto_fields(types::TransportConfig config, std::weak_ptr<const Instance> instance) {
  // Only a weak reference is kept, so this object does not extend the instance's life beyond the
  // steps that lock it.
  instance_ = std::move(instance);
  wired_ = true;
  bool web_valid = false;
  bool x509_valid = false;
  if (auto strong = instance_.lock()) {
    web_valid = strong->web_valid();
    x509_valid = strong->x509_valid();
  }
  requested_state_ = SyncState{std::move(config), std::nullopt, false, x509_valid, web_valid};
  // Sync is off in both states and no update runs here, so the configured transports wait for the
  // first update. That update then applies what differs from the default configuration.
  applied_state_ = SyncState{types::TransportConfig::new_default(), std::nullopt, false, x509_valid, web_valid};
  if (auto strong = instance_.lock()) strong->set_lume_peer_info_transport_config(config_for_lume_peer_info());
  co_await initialise_ws_client();
}

runtime::Task<void> TransportSync::initialise_ws_client() {
  auto instance = upgrade();
  if (!instance) co_return;
  ZLOG_INFO(kTarget, "Initialising WebSocket client transport");
  // A sender that is already held means the client was set up earlier; connect and disconnect
  // commands keep going through that one channel.
  if (websocket_client_sender_) co_return;
  auto [sender, receiver] = runtime::mpsc::unbounded_channel<peer::WebsocketClientCommand>();
  websocket_client_sender_.emplace(std::move(sender));
  auto added = co_await instance->peer_operations().add_websocket_client(std::move(receiver));
  if (!added) ZLOG_DEBUG(kTarget, "WebSocket client not added", logging::field("error", added.error().message()));
}

// ------------------------------------------------------------------------------- update cycle

runtime::Task<void> TransportSync::settle_credentials() {
  // Waits for the instance's credentials, then copies their validity into the requested state. If
  // the instance is gone the flag stays false, so the next update with sync on comes here again;
  // once it is set, later changes arrive through validity_updated.
  auto instance = upgrade();
  if (!instance) co_return;
  co_await instance->ensure_credentials();
  credentials_settled_ = true;
  requested_state_.is_web_valid = instance->web_valid();
  requested_state_.is_x509_valid = instance->x509_valid();
}

// Brings the transports to the effective form of the requested state. Credentials must be settled
// before that form is computed, since they decide which transports it contains. If the instance is
// gone, nothing is applied and the applied state stays as it was.
runtime::Task<void> TransportSync::update() {
  // Without sync the credentials decide nothing; with it they decide which transports run.
  if (requested_state_.is_sync_active && !credentials_settled_) co_await settle_credentials();
  SyncState next = requested_state_.compute_effective_state(registry_);
  auto instance = upgrade();
  if (!instance) co_return;

  // Looks at the configured URLs alone, so a URL that comes from the cloud switch does not count
  // here. This is a warning; the update goes on.
  if (instance->is_server_connection() && requested_state_.transport_config.connect.websocket_urls.empty()) {
    ZLOG_WARN(kTarget,
              "Transport configuration incomplete: webSocketURLs is empty. Ensure transportConfig.connect.webSocketURLs "
              "includes at least one valid WebSocket URL to enable sync with Zelto Server.");
  }
  // Released before the awaits below, so this coroutine does not keep the instance alive while the
  // transports change; each step locks it again for itself.
  instance.reset();

  // A group change under active sync takes two passes. Going from group 1 to 2, the first pass
  // applies the old configuration with sync off, still in group 1. The second then compares
  // against that stopped state, sets group 2 and starts the transports again. A single pass would
  // leave transports that are on in both states running across the change.
  if (next.transport_config.global.sync_group != applied_state_.transport_config.global.sync_group &&
      next.is_sync_active && applied_state_.is_sync_active) {
    ZLOG_WARN(kTarget,
              "The sync group changed while sync was active! Restarting sync internally. Please update your code to "
              "stop sync before setting sync groups.");
    SyncState halted = applied_state_;
    halted.is_sync_active = false;
    SyncState stopped = halted.compute_effective_state(registry_);
    SyncState previous = applied_state_;
    co_await apply(stopped, previous);
    applied_state_ = std::move(stopped);
  }

  SyncState old = applied_state_;
  co_await apply(next, old);
  // Recorded whatever the steps logged: they return no result, so a later update with the same
  // settings sees no difference and does not repeat a start by itself.
  applied_state_ = std::move(next);
}

// The order matters: the group is set before any transport starts, so new connections begin in the
// right group, and the peer's sync switch comes last, after the transports have started or
// stopped.
runtime::Task<void> TransportSync::apply(const SyncState& next, const SyncState& old) {
  co_await apply_transport_global_state(next, old);
  co_await apply_transport_state(next, old);
  co_await apply_sync_state(next.is_sync_active, old.is_sync_active);
}

runtime::Task<void> TransportSync::apply_transport_global_state(const SyncState& next, const SyncState& old) {
  const std::uint32_t group = next.transport_config.global.sync_group;
  if (group == old.transport_config.global.sync_group) co_return;
  auto instance = upgrade();
  if (!instance) co_return;
  co_await instance->peer_operations().set_sync_group(group);
}

runtime::Task<void> TransportSync::apply_sync_state(bool next_active, bool old_active) {
  if (next_active == old_active) co_return;
  auto instance = upgrade();
  if (!instance) co_return;
  co_await instance->peer_operations().set_sync_active(next_active);
}

// ---------------------------------------------------------------------------- cloud and info

runtime::Task<void> TransportSync::set_cloud_sync_enabled(bool enabled) {
  std::optional<std::string> url;
  if (enabled) {
    auto instance = upgrade();
    if (!instance) co_return;
    url = "wss://" + instance->app_id() + std::string(kCloudDomainSuffix);
  }
  requested_state_.cloud_sync_url = std::move(url);
  co_await update();
  auto instance = upgrade();
  if (!instance) co_return;
  instance->set_lume_peer_info_transport_config(config_for_lume_peer_info());
}

// Built from the requested state, not the effective one: the cloud URL is listed even while sync
// is off or web credentials are missing, and a TCP listener that was added automatically does not
// appear.
types::TransportConfig TransportSync::config_for_lume_peer_info() const {
  types::TransportConfig config = requested_state_.transport_config;
  if (requested_state_.cloud_sync_url) config.connect.websocket_urls.insert(*requested_state_.cloud_sync_url);
  return config;
}

runtime::Task<void> TransportSync::set_sync_active(bool active) {
  requested_state_.is_sync_active = active;
  co_await update();
}

runtime::Task<void> TransportSync::set_transport_config(types::TransportConfig config) {
  // Replaces the configuration alone. The sync switch, the cloud URL and the credential flags live
  // beside it in the requested state and are combined with the new configuration in the update.
  requested_state_.transport_config = std::move(config);
  co_await update();
  auto instance = upgrade();
  if (!instance) co_return;
  instance->set_lume_peer_info_transport_config(config_for_lume_peer_info());
}

runtime::Task<void> TransportSync::validity_updated(bool web_valid, bool x509_valid) {
  requested_state_.is_web_valid = web_valid;
  requested_state_.is_x509_valid = x509_valid;
  co_await update();
}

// Applies the new validity and tells the handler if the status changed. The status is built from
// the user id and the applied web validity, so a change of the X.509 validity alone can start or
// stop transports without a call to the handler.
runtime::Task<void> TransportSync::authentication_validity_updated(bool web_valid, bool x509_valid) {
  // A report that comes before the wiring is superseded by it: the wiring reads the validity as
  // it is then, under the same lock.
  if (!wired_) co_return;
  auto instance = upgrade();
  if (!instance) co_return;
  AuthenticationStatus before{instance->user_id(), applied_state_.is_web_valid};
  // Not held across the update, which locks the instance itself; it may be gone afterwards, hence
  // the second upgrade and check.
  instance.reset();
  co_await validity_updated(web_valid, x509_valid);
  instance = upgrade();
  if (!instance) co_return;
  AuthenticationStatus after{instance->user_id(), applied_state_.is_web_valid};
  instance.reset();
  // The handler is called while the shared wrapper still holds its write lock, so it must not
  // block on another call through that wrapper.
  if (before == after || !authentication_status_handler_) co_return;
  (*authentication_status_handler_)(std::move(after));
}

void TransportSync::set_authentication_status_handler(std::optional<AuthenticationStatusHandler> handler) {
  // The previous handler goes first, so a host never holds two at once.
  authentication_status_handler_.reset();
  authentication_status_handler_ = std::move(handler);
}

// ---------------------------------------------------------------------- applying transports

runtime::Task<void> TransportSync::apply_transport_state(const SyncState& next, const SyncState& old) {
  // The listeners change first because discovery depends on them. The TCP client must be opened
  // before the server addresses are sent to it, and closed after, so that removals still find an
  // open channel.
  co_await update_listen_tcp(next, old);
  co_await update_listen_udp(next, old);
  co_await update_listen_http(next, old);
  co_await update_awdl(next, old);
  co_await start_tcp_client(next, old);
  co_await update_peer_to_peer_lan(next, old);
  co_await update_multicast_discovery(next, old);
  update_connect_tcp_servers(next, old);
  stop_tcp_client(next, old);
  update_bluetooth(next, old);
  update_connect_websocket_urls(next, old);
  update_connect_retry_interval(next);
}

runtime::Task<void> TransportSync::update_listen_tcp(const SyncState& next, const SyncState& old) {
  const types::TcpListenConfig& n = next.transport_config.listen.tcp;
  const types::TcpListenConfig& o = old.transport_config.listen.tcp;
  if (n.enabled == o.enabled && n.port == o.port && n.interface_ip == o.interface_ip) co_return;
  auto instance = upgrade();
  if (!instance) co_return;
  const peer::PeerOperations& peer = instance->peer_operations();
  // A new port or interface needs the old server gone first, so each change goes through a stop.
  // Moving from port 4040 to 5050 is a stop and a start; switching off ends after the stop.
  co_await peer.stop_tcp_server();
  if (!n.enabled) co_return;
  std::string bind = bind_address(n.interface_ip, n.port);
  ZLOG_INFO(kTarget, "Starting TCP server", logging::field("bind", bind));
  auto started = co_await peer.start_tcp_server(bind, transports::LegacyTransport::Tcp);
  if (!started) ZLOG_ERROR(kTarget, "Failed to start TCP server", logging::field("error", started.error().message()));
}

runtime::Task<void> TransportSync::update_listen_udp(const SyncState& next, const SyncState& old) {
  const bool enabled = next.transport_config.listen.udp.enabled;
  if (enabled == old.transport_config.listen.udp.enabled) co_return;
  auto instance = upgrade();
  if (!instance) co_return;
  const peer::PeerOperations& peer = instance->peer_operations();
  co_await peer.stop_udp_transport();
  if (!enabled) co_return;
  ZLOG_INFO(kTarget, "Starting UDP transport", logging::field("config", logging::Display{"UdpListenConfig { enabled: true }"}));
  auto started = co_await peer.start_udp_transport();
  if (!started) {
    ZLOG_ERROR(kTarget, "Failed to start UDP server", logging::field("error", started.error().message()),
               logging::field("retry", kUdpRetry));
  }
}

runtime::Task<void> TransportSync::update_listen_http(const SyncState& next, const SyncState& old) {
  const types::HttpListenConfig& n = next.transport_config.listen.http;
  // The whole configuration is compared, so a change in any compared field restarts the server,
  // not just the switch.
  if (n == old.transport_config.listen.http) co_return;
  auto instance = upgrade();
  if (!instance) co_return;
  const peer::PeerOperations& peer = instance->peer_operations();
  co_await peer.stop_http_listen();
  if (!n.enabled) co_return;
  types::HttpListenConfig config = n;
  auto started = co_await peer.start_http_listen(std::move(config), auth_server_backend_);
  if (!started) ZLOG_ERROR(kTarget, "Failed to start HTTP server", logging::field("error", started.error().message()));
}

// Stores the backend for later starts by update_listen_http. A server that is already on was given
// the earlier backend, so it is stopped and started with the new one. The applied state decides
// this, since a requested listener may be held off by missing sync or credentials.
runtime::Task<void> TransportSync::set_auth_server_backend(std::shared_ptr<const auth::server::Backend> backend) {
  auth_server_backend_ = std::move(backend);
  const types::HttpListenConfig& http = applied_state_.transport_config.listen.http;
  if (!applied_state_.is_sync_active || !http.enabled) co_return;
  auto instance = upgrade();
  if (!instance) co_return;
  const peer::PeerOperations& peer = instance->peer_operations();
  co_await peer.stop_http_listen();
  auto started = co_await peer.start_http_listen(http, auth_server_backend_);
  if (!started) {
    ZLOG_ERROR(kTarget, "Failed to start HTTP auth server", logging::field("error", started.error().message()));
  }
}

runtime::Task<void> TransportSync::update_awdl(const SyncState& next, const SyncState& old) {
  const bool on = next.transport_config.peer_to_peer.awdl.enabled;
  if (on == old.transport_config.peer_to_peer.awdl.enabled) co_return;
  auto instance = upgrade();
  if (!instance) co_return;
  if (on) {
    ZLOG_INFO(kTarget, "Starting AWDL transport");
    auto added = co_await instance->peer_operations().add_awdl_transport();
    if (!added) ZLOG_ERROR(kTarget, "Failed to add AWDL transport", logging::field("error", added.error().message()));
  } else {
    ZLOG_INFO(kTarget, "Stopping AWDL transport");
    co_await instance->peer_operations().remove_awdl_transport();
  }
}

runtime::Task<void> TransportSync::start_tcp_client(const SyncState& next, const SyncState& old) {
  // The client follows the listener's switch, not its address: a port change with the listener on
  // restarts the server and leaves this client and its channel alone.
  if (!next.transport_config.listen.tcp.enabled || old.transport_config.listen.tcp.enabled) co_return;
  if (tcp_client_sender_) co_return;
  auto instance = upgrade();
  if (!instance) co_return;
  auto [sender, receiver] = runtime::mpsc::unbounded_channel<transport_tcp::TcpClientRequest>();
  tcp_client_sender_.emplace(std::move(sender));
  auto added = co_await instance->peer_operations().add_tcp_client(std::move(receiver));
  if (!added) ZLOG_ERROR(kTarget, "Failed to add TCP client", logging::field("error", added.error().message()));
}

runtime::Task<void> TransportSync::update_peer_to_peer_lan(const SyncState& next, const SyncState& old) {
  const types::TransportConfig& n = next.transport_config;
  const types::TransportConfig& o = old.transport_config;
  // Compares the combined conditions rather than the single switches, so replacing the TCP
  // listener by the UDP one in a single update leaves mDNS discovery running.
  const bool runs_now = mdns_runs(n);
  const bool ran = mdns_runs(o);
  if (runs_now != ran) {
    auto instance = upgrade();
    // A missing instance skips the start or stop but does not return, because the check below
    // needs only the two states.
    if (instance) {
      if (runs_now) {
        ZLOG_INFO(kTarget, "Starting mDNS discovery");
        auto started = co_await instance->peer_operations().start_mdns_discovery();
        if (!started) {
          ZLOG_ERROR(kTarget, "Failed to start mDNS discovery", logging::field("error", started.error().message()));
        }
      } else {
        ZLOG_INFO(kTarget, "Stopping mDNS discovery");
        co_await instance->peer_operations().stop_mdns_discovery();
      }
    }
  }
  // Warns on entering this condition, not on each update that stays in it. It warns again after a
  // listener has been available, or mDNS has been switched off, in between.
  const bool stranded_now = mdns_wanted(n) && !server_available(n);
  const bool stranded_before = mdns_wanted(o) && !server_available(o);
  if (stranded_now && !stranded_before) {
    ZLOG_WARN(kTarget,
              "LAN mDNS discovery is enabled but neither a TCP server nor a UDP/OVL transport is available; mDNS "
              "discovery will not start");
  }
}

runtime::Task<void> TransportSync::update_multicast_discovery(const SyncState& next, const SyncState& old) {
  const bool on = multicast_runs(next.transport_config);
  const bool was = multicast_runs(old.transport_config);
  if (on == was) co_return;
  if (on) {
    // The flag pairs starts with stops: a second start without a stop between them adds nothing,
    // and a stop without a start removes nothing.
    if (multicast_discovery_started_) co_return;
    auto instance = upgrade();
    if (!instance) co_return;
    ZLOG_INFO(kTarget, "Starting multicast discovery");
    auto added = co_await instance->peer_operations().add_multicast_discovery();
    if (!added) {
      ZLOG_ERROR(kTarget, "Failed to add multicast discovery", logging::field("error", added.error().message()));
    }
    multicast_discovery_started_ = true;
  } else {
    if (!multicast_discovery_started_) co_return;
    auto instance = upgrade();
    if (!instance) co_return;
    multicast_discovery_started_ = false;
    co_await instance->peer_operations().remove_multicast_discovery();
  }
}

void TransportSync::update_connect_tcp_servers(const SyncState& next, const SyncState& old) {
  // The effective state switches the TCP listener on whenever it keeps server addresses, so
  // start_tcp_client has normally opened the channel before there is anything to add. Without a
  // channel there is no client to tell.
  if (!tcp_client_sender_) return;
  const auto& now = next.transport_config.connect.tcp_servers;
  const auto& before = old.transport_config.connect.tcp_servers;
  // Only differences are sent. From servers A and B to B and C, this loop removes A, the next adds
  // C, and the connection to B is not touched.
  for (const std::string& address : before) {
    if (now.contains(address)) continue;
    auto url = parse_url("tcp://" + address);
    // Skipped quietly: an address that does not parse was never sent as an addition, and the
    // warning was logged then.
    if (!url) continue;
    (void)tcp_client_sender_->try_send(tcp_client_request(transport_tcp::TcpClientRequest::Kind::Remove, std::move(*url)));
  }
  for (const std::string& address : now) {
    if (before.contains(address)) continue;
    ZLOG_INFO(kTarget, "Starting static TCP client connection to " + address);
    auto url = parse_url("tcp://" + address);
    if (!url) {
      ZLOG_WARN(kTarget, "Failed to parse TCP connect address: " + address, logging::field("error", kUrlError));
      continue;
    }
    (void)tcp_client_sender_->try_send(tcp_client_request(transport_tcp::TcpClientRequest::Kind::Add, std::move(*url)));
  }
}

// Acts only when the listener goes from on to off. Dropping the sender also clears the way for the
// next start, because start_tcp_client returns early while one is held.
void TransportSync::stop_tcp_client(const SyncState& next, const SyncState& old) {
  if (next.transport_config.listen.tcp.enabled || !old.transport_config.listen.tcp.enabled) return;
  // Closing the channel ends the client transport.
  tcp_client_sender_.reset();
}

void TransportSync::update_bluetooth(const SyncState& next, const SyncState& old) {
  const bool on = next.transport_config.peer_to_peer.bluetooth_le.enabled;
  if (on == old.transport_config.peer_to_peer.bluetooth_le.enabled) return;
  if (!on) {
    // The handle leaves the member before the platform is called, so whatever that call returns, a
    // later start finds no handle and creates new objects. It is null when no start has succeeded,
    // and then there is nothing to destroy.
    BleHandle handle = std::exchange(ble_handle_, nullptr);
    if (!handle) return;
    // The platform objects go on the platform's own; the instance is not needed for that.
    const PlatformTransports& platform = [&]() -> const PlatformTransports& {
      if (auto instance = instance_.lock()) return instance->platform();
      return process_platform();
    }();
    auto destroyed = platform.ble_destroy(std::move(handle));
    if (!destroyed) {
      ZLOG_ERROR(kTarget, "Failed to stop BLE transport", logging::field("error", description(destroyed.error())));
    }
    return;
  }
  // A handle still held means the platform objects run already.
  if (ble_handle_) return;
  auto instance = upgrade();
  if (!instance) return;
  ZLOG_INFO(kTarget, "Starting BLE transport");
  // On failure the member stays empty, so switching off later does nothing. The host platform
  // layer answers Unavailable here, and the log then carries that description.
  auto created = instance->platform().ble_create();
  if (!created) {
    ZLOG_ERROR(kTarget, "Failed to start BLE transport", logging::field("error", description(created.error())));
    return;
  }
  ble_handle_ = std::move(*created);
}

// Sends disconnects for the URLs that went and then connects for the new ones. URLs are compared
// as text, so a changed spelling of the same URL counts as one removed and one added.
void TransportSync::update_connect_websocket_urls(const SyncState& next, const SyncState& old) {
  const auto& now = next.transport_config.connect.websocket_urls;
  const auto& before = old.transport_config.connect.websocket_urls;
  for (const std::string& text : before) {
    if (now.contains(text)) continue;
    auto url = parse_url(text);
    if (!url) {
      ZLOG_ERROR(kTarget, "invalid websocket URL", logging::field("url", text), logging::field("error", kUrlError));
      continue;
    }
    if (websocket_client_sender_) {
      (void)websocket_client_sender_->try_send(
          peer::WebsocketClientCommand{peer::WebsocketClientCommand::Kind::Disconnect, std::move(*url), std::nullopt});
    }
  }
  // The hint travels with a connect command, so a change of the hint alone does not reach URLs
  // that are already connected; it applies to those added from then on.
  const std::uint32_t hint = next.transport_config.global.routing_hint;
  for (const std::string& text : now) {
    if (before.contains(text)) continue;
    auto url = parse_url(text);
    if (!url) {
      ZLOG_ERROR(kTarget, "invalid websocket URL", logging::field("url", text), logging::field("error", kUrlError));
      continue;
    }
    ZLOG_INFO(kTarget, "starting WebSocket client connection", logging::field("url", text));
    if (websocket_client_sender_) {
      std::optional<std::uint32_t> routing_hint;
      // Zero means that no hint is set and goes out as an empty optional; a hint of 7 goes out as
      // 7.
      if (hint != 0) routing_hint = hint;
      (void)websocket_client_sender_->try_send(
          peer::WebsocketClientCommand{peer::WebsocketClientCommand::Kind::Connect, std::move(*url), routing_hint});
    }
  }
}

// Takes no old state: the parameter is written on each update, even when the interval is
// unchanged. An interval of 5 seconds is stored as 5000.
void TransportSync::update_connect_retry_interval(const SyncState& next) {
  auto parameters = registry_.get<configuration::ParameterStore>();
  const configuration::Milliseconds cooldown{retry_interval_millis(next.transport_config.connect.retry_interval)};
  // Within the parameter's range, so the write cannot be refused.
  (void)parameters->set<configuration::Milliseconds>("mesh_chooser_connection_retry_cooldown_ms", cooldown);
}

// ------------------------------------------------------------------------ behind the lock

runtime::Task<void> SharedTransportSync::set_zelto_fields(types::TransportConfig config,
                                                          std::weak_ptr<const Instance> instance) {
  // The write lock is held until the wiring has finished, so no other call through the wrapper
  // sees the states half set.
  auto guard = co_await lock_.write();
  co_await guard->set_zelto_fields(std::move(config), std::move(instance));
}

runtime::Task<std::expected<void, StartSyncError>> SharedTransportSync::start_sync() {
  using Result = std::expected<void, StartSyncError>;
  {
    // The guard's scope must close before the write lock is requested below; a coroutine that
    // still held its own read lock would wait for itself. A missing login provider is thus refused
    // before the platform is initialised or the state changes.
    auto guard = co_await lock_.read();
    auto instance = guard->instance();
    if (instance && instance->is_server_connection() && !instance->is_login_provider_set()) {
      co_return Result(std::unexpect, StartSyncError{StartSyncError::Kind::AuthenticationExpirationHandlerMissing, {}});
    }
  }
  auto guard = co_await lock_.write();
  auto instance = guard->instance();
  // Initialisation comes before the switch, so no transport starts on a platform that is not
  // ready. If the instance is gone, the process-wide layer and its cell stand in.
  const SdkTransportsError code =
      instance ? instance->platform_init().ensure(instance->platform()) : process_platform_init().ensure(process_platform());
  instance.reset();
  // The requested state is untouched on failure, so sync stays as it was and the caller can start
  // again, which retries the initialisation. For Unavailable the message is "Error initializing
  // transport Unavailable".
  if (code != SdkTransportsError::None) {
    co_return Result(std::unexpect, StartSyncError{StartSyncError::Kind::Transport,
                                                   "Error initializing transport " + std::string(debug_name(code))});
  }
  co_await guard->set_sync_active(true);
  co_return Result();
}

// Clears the switch alone; the configuration and the cloud URL stay requested, so the next start
// brings the same transports back.
runtime::Task<void> SharedTransportSync::stop_sync() {
  auto guard = co_await lock_.write();
  co_await guard->set_sync_active(false);
}

runtime::Task<bool> SharedTransportSync::is_sync_active() const {
  auto guard = co_await lock_.read();
  // Read from the applied state, so it tells what the last completed update reached, not what was
  // asked for.
  co_return guard->applied_state().is_sync_active;
}

runtime::Task<types::TransportConfig> SharedTransportSync::transport_config() const {
  auto guard = co_await lock_.read();
  // The requested configuration: callers get back what they set, without the listeners and URLs
  // that the effective state adds or removes.
  co_return guard->requested_state().transport_config;
}

runtime::Task<void> SharedTransportSync::set_transport_config(types::TransportConfig config) {
  auto guard = co_await lock_.write();
  co_await guard->set_transport_config(std::move(config));
}

runtime::Task<void> SharedTransportSync::set_cloud_sync_enabled(bool enabled) {
  auto guard = co_await lock_.write();
  co_await guard->set_cloud_sync_enabled(enabled);
}

runtime::Task<void> SharedTransportSync::invalidate_tcp_listeners() const {
  // A read lock is enough, since neither state changes here; it still keeps an update from
  // replacing the listeners while this call runs.
  auto guard = co_await lock_.read();
  auto instance = guard->instance();
  if (!instance) {
    ZLOG_ERROR(kTarget, kInstanceDeallocated);
    co_return;
  }
  co_await instance->peer_operations().invalidate_tcp_listeners();
}

// Applies the validity without calling the status handler and without checking that the wiring has
// been done; the next method does both.
runtime::Task<void> SharedTransportSync::validity_updated(bool web_valid, bool x509_valid) {
  auto guard = co_await lock_.write();
  co_await guard->validity_updated(web_valid, x509_valid);
}

runtime::Task<void> SharedTransportSync::authentication_validity_updated(bool web_valid, bool x509_valid) {
  auto guard = co_await lock_.write();
  co_await guard->authentication_validity_updated(web_valid, x509_valid);
}

runtime::Task<void> SharedTransportSync::set_authentication_status_handler(
    std::optional<AuthenticationStatusHandler> handler) {
  // Under the write lock the handler cannot be replaced while a validity update is using it.
  auto guard = co_await lock_.write();
  guard->set_authentication_status_handler(std::move(handler));
}

runtime::Task<void> SharedTransportSync::set_auth_server_backend(std::shared_ptr<const auth::server::Backend> backend) {
  // Exclusive because the backend is swapped and a running HTTP server restarted; a concurrent
  // update could otherwise start the server between the stop and the start.
  auto guard = co_await lock_.write();
  co_await guard->set_auth_server_backend(std::move(backend));
}

}  // namespace zelto::core::transport_sync
