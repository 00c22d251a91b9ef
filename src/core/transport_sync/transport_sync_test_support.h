// A recording stand-in for the instance a transport state machine steers: the peer's operations
// and the platform layer write what they were asked into one ordered log, and the test decides
// what the identity holds and which starts fail.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/transport_sync/platform.h"
#include "core/transport_sync/transport_sync.h"
#include "peer/composition/peer_operations.h"

namespace zelto::core::transport_sync::testing {

class Recorder {
 public:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // What was recorded since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class RecordingPeer final : public peer::PeerOperations {
 public:
  explicit RecordingPeer(std::shared_ptr<Recorder> log) : log_(std::move(log)) {}

  // Failures the starts and adds answer with; none means success.
  std::optional<std::string> tcp_failure, udp_failure, http_failure, awdl_failure, mdns_failure, multicast_failure,
      tcp_client_failure, websocket_client_failure;

  runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_tcp_server(
      std::optional<std::string> listen_address, transports::LegacyTransport kind) const override {
    log_->add("start_tcp_server " + listen_address.value_or("<default>") +
              (kind == transports::LegacyTransport::Tcp ? "" : " <other kind>"));
    co_return result<boost::asio::ip::tcp::endpoint>(tcp_failure);
  }
  runtime::Task<void> stop_tcp_server() const override { co_return log_->add("stop_tcp_server"); }
  runtime::Task<TransportResult<>> start_udp_transport() const override {
    log_->add("start_udp_transport");
    co_return result<void>(udp_failure);
  }
  runtime::Task<void> stop_udp_transport() const override { co_return log_->add("stop_udp_transport"); }
  runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_http_listen(
      types::HttpListenConfig config, std::shared_ptr<const auth::server::Backend> backend) const override {
    log_->add("start_http_listen " + config.interface_ip + ":" + std::to_string(config.port) +
              (backend ? " with backend" : ""));
    co_return result<boost::asio::ip::tcp::endpoint>(http_failure);
  }
  runtime::Task<void> stop_http_listen() const override { co_return log_->add("stop_http_listen"); }
  runtime::Task<TransportResult<>> add_awdl_transport() const override {
    log_->add("add_awdl_transport");
    co_return result<void>(awdl_failure);
  }
  runtime::Task<void> remove_awdl_transport() const override { co_return log_->add("remove_awdl_transport"); }
  runtime::Task<TransportResult<>> start_mdns_discovery() const override {
    log_->add("start_mdns_discovery");
    co_return result<void>(mdns_failure);
  }
  runtime::Task<void> stop_mdns_discovery() const override { co_return log_->add("stop_mdns_discovery"); }
  runtime::Task<TransportResult<>> add_multicast_discovery() const override {
    log_->add("add_multicast_discovery");
    co_return result<void>(multicast_failure);
  }
  runtime::Task<void> remove_multicast_discovery() const override {
    co_return log_->add("remove_multicast_discovery");
  }
  runtime::Task<void> set_sync_group(std::uint32_t group) const override {
    co_return log_->add("set_sync_group " + std::to_string(group));
  }
  runtime::Task<void> invalidate_tcp_listeners() const override { co_return log_->add("invalidate_tcp_listeners"); }
  runtime::Task<TransportResult<>> add_tcp_client(
      runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> requests) const override {
    log_->add("add_tcp_client");
    std::lock_guard lock(mu_);
    tcp_requests_.emplace_back(std::move(requests));
    co_return result<void>(tcp_client_failure);
  }
  runtime::Task<TransportResult<>> add_websocket_client(
      runtime::mpsc::Receiver<peer::WebsocketClientCommand> commands) const override {
    log_->add("add_websocket_client");
    std::lock_guard lock(mu_);
    ws_commands_.emplace_back(std::move(commands));
    co_return result<void>(websocket_client_failure);
  }
  runtime::Task<void> set_sync_active(bool active) const override {
    co_return log_->add(std::string("set_sync_active ") + (active ? "true" : "false"));
  }

  // The requests queued on the newest static TCP client's channel, as "Add tcp://..." texts;
  // "closed" ends the list once every sender is gone.
  std::vector<std::string> tcp_commands() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (tcp_requests_.empty()) return out;
    auto& rx = tcp_requests_.back();
    for (int i = 0; i < 1000; ++i) {
      auto next = rx.try_recv();
      if (!next) {
        if (next.error() == runtime::Errc::closed) out.push_back("closed");
        break;
      }
      std::string text = next->kind == transport_tcp::TcpClientRequest::Kind::Add ? "Add " : "Remove ";
      text += std::string(next->peer.address.buffer());
      if (next->peer.discovery_hint) text += " hint " + *next->peer.discovery_hint;
      out.push_back(std::move(text));
    }
    return out;
  }
  std::vector<std::string> websocket_commands() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (ws_commands_.empty()) return out;
    auto& rx = ws_commands_.back();
    for (int i = 0; i < 1000; ++i) {
      auto next = rx.try_recv();
      if (!next) break;
      std::string text = next->kind == peer::WebsocketClientCommand::Kind::Connect ? "Connect " : "Disconnect ";
      text += std::string(next->url.buffer());
      if (next->routing_hint) text += " hint " + std::to_string(*next->routing_hint);
      out.push_back(std::move(text));
    }
    return out;
  }
  std::size_t tcp_clients() const {
    std::lock_guard lock(mu_);
    return tcp_requests_.size();
  }
  std::size_t websocket_clients() const {
    std::lock_guard lock(mu_);
    return ws_commands_.size();
  }

 private:
  template <class T>
  static TransportResult<T> result(const std::optional<std::string>& failure) {
    if (failure) return std::unexpected(TransportError(*failure));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return T{};
    }
  }
  std::shared_ptr<Recorder> log_;
  mutable std::mutex mu_;
  mutable std::vector<runtime::mpsc::Receiver<transport_tcp::TcpClientRequest>> tcp_requests_;
  mutable std::vector<runtime::mpsc::Receiver<peer::WebsocketClientCommand>> ws_commands_;
};

class RecordingPlatform final : public PlatformTransports {
 public:
  explicit RecordingPlatform(std::shared_ptr<Recorder> log) : log_(std::move(log)) {}

  // What init and ble_create answer; None means success.
  mutable SdkTransportsError init_answer = SdkTransportsError::None;
  mutable bool init_fails_with_code_zero = false;
  SdkTransportsError ble_create_answer = SdkTransportsError::None;
  SdkTransportsError ble_destroy_answer = SdkTransportsError::None;

  std::expected<void, SdkTransportsError> init() const override {
    log_->add("platform_init");
    if (init_fails_with_code_zero) return std::unexpected(SdkTransportsError::None);
    if (init_answer != SdkTransportsError::None) return std::unexpected(init_answer);
    return {};
  }
  std::expected<BleHandle, SdkTransportsError> ble_create() const override {
    log_->add("ble_create");
    if (ble_create_answer != SdkTransportsError::None) return std::unexpected(ble_create_answer);
    return BleHandle(std::make_shared<int>(1));
  }
  std::expected<void, SdkTransportsError> ble_destroy(BleHandle) const override {
    log_->add("ble_destroy");
    if (ble_destroy_answer != SdkTransportsError::None) return std::unexpected(ble_destroy_answer);
    return {};
  }

 private:
  std::shared_ptr<Recorder> log_;
};

class FakeInstance final : public Instance {
 public:
  FakeInstance() : log(std::make_shared<Recorder>()), peer(log), platform_(log) {}

  std::shared_ptr<Recorder> log;
  RecordingPeer peer;
  bool server_connection = false;
  bool web = false;
  mutable bool x509 = true;
  bool issues_x509 = false;
  mutable std::atomic<int> credential_requests{0};
  bool login_provider = false;
  std::optional<std::string> user;
  mutable std::mutex published_mu;
  mutable std::vector<types::TransportConfig> published;

  RecordingPlatform& recording_platform() { return platform_; }

  const peer::PeerOperations& peer_operations() const override { return peer; }
  const PlatformTransports& platform() const override { return platform_; }
  PlatformInitCell& platform_init() const override { return init_; }
  bool is_server_connection() const override { return server_connection; }
  bool web_valid() const override { return web; }
  bool x509_valid() const override { return x509; }
  std::string app_id() const override { return "0b7d0a8e-6c1e-4f55-9d1a-2c4b7e9f1a30"; }
  bool is_login_provider_set() const override { return login_provider; }
  std::optional<std::string> user_id() const override { return user; }
  void set_lume_peer_info_transport_config(const types::TransportConfig& config) const override {
    std::lock_guard lock(published_mu);
    published.push_back(config);
  }
  // Counts the requests; with `issues_x509` set, the first one gives the identity its X.509
  // certificate, as an identity that issues its own credentials when first needed does.
  runtime::Task<void> ensure_credentials() const override {
    if (credential_requests.fetch_add(1) == 0 && issues_x509) x509 = true;
    co_return;
  }

 private:
  RecordingPlatform platform_;
  mutable PlatformInitCell init_;
};

}  // namespace zelto::core::transport_sync::testing
