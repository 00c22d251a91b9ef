// What the transport and sync state machine asks of the networked side: the peer's transport
// operations, the platform transports layer, and the commands of the two client transports it
// drives through channels. The state machine holds no transport itself; everything it starts
// lives behind these interfaces.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "core/transport_sync/sdk_transports_error.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "types/ids/transport_config.h"

namespace zelto::core::transport_sync {

// A command to the static TCP client transport, which connects to each added address and keeps
// it until it is removed. The state machine always sends the hint empty and the flag false.
struct StaticTcpCommand {
  enum class Kind : std::uint8_t { Add, Remove, Stop };
  Kind kind = Kind::Stop;
  std::optional<boost::urls::url> url;  // for Add and Remove
  std::optional<std::string> hint;
  bool flag = false;
  friend bool operator==(const StaticTcpCommand&, const StaticTcpCommand&) = default;
};

// A command to the WebSocket client transport.
struct WebsocketClientCommand {
  enum class Kind : std::uint8_t { Connect, Disconnect };
  Kind kind = Kind::Connect;
  boost::urls::url url;
  std::optional<std::uint32_t> routing_hint;  // Connect only
  friend bool operator==(const WebsocketClientCommand&, const WebsocketClientCommand&) = default;
};

// A failure of a peer operation, as text for the log.
using OperationResult = std::expected<void, std::string>;

// The peer's operations the state machine calls, each a thin forward into the peer's transport
// subsystem. Callable from any task; the peer serialises them itself. The state machine tries a
// start once per change of its settings; a listener whose start failed (a port in use) stays
// wanted by the transport subsystem, whose watchdog retries it.
class PeerOperations {
 public:
  virtual ~PeerOperations() = default;

  // `bind` is host, colon, port.
  virtual runtime::Task<OperationResult> start_tcp_server(std::string bind, bool flag) const = 0;
  virtual runtime::Task<void> stop_tcp_server() const = 0;
  virtual runtime::Task<OperationResult> start_udp_transport() const = 0;
  virtual runtime::Task<void> stop_udp_transport() const = 0;
  // The HTTP listener with the local authentication server it serves (chosen from the listener
  // settings and the identity), and its stop, which also clears that server.
  virtual runtime::Task<OperationResult> start_http_listen(types::HttpListenConfig config) const = 0;
  virtual runtime::Task<void> stop_http_listen() const = 0;
  virtual runtime::Task<void> add_awdl_transport() const = 0;
  virtual runtime::Task<void> remove_awdl_transport() const = 0;
  virtual runtime::Task<void> start_mdns_discovery() const = 0;
  virtual runtime::Task<void> stop_mdns_discovery() const = 0;
  virtual runtime::Task<void> add_multicast_discovery() const = 0;
  virtual runtime::Task<void> remove_multicast_discovery() const = 0;
  virtual runtime::Task<void> set_sync_group(std::uint32_t group) const = 0;
  // Has the transport watchdog restart the TCP and HTTP listeners.
  virtual runtime::Task<void> invalidate_tcp_listeners() const = 0;
  // The client transports, each driven by the channel whose receiving end it is given; closing
  // the channel ends the transport.
  virtual runtime::Task<void> add_tcp_client(runtime::mpsc::Receiver<StaticTcpCommand> commands) const = 0;
  virtual runtime::Task<void> add_websocket_client(runtime::mpsc::Receiver<WebsocketClientCommand> commands) const = 0;
  // Data sync on or off, under the transport subsystem's exclusive lock.
  virtual runtime::Task<void> set_sync_active(bool active) const = 0;
};

// The platform objects a BLE transport runs over, while it runs.
using BleHandle = std::shared_ptr<const void>;

// The platform transports layer.
class PlatformTransports {
 public:
  virtual ~PlatformTransports() = default;
  virtual std::expected<void, SdkTransportsError> init() const = 0;
  // Creates the platform Bluetooth objects of the instance and registers its BLE transport with
  // them.
  virtual std::expected<BleHandle, SdkTransportsError> ble_create() const = 0;
  virtual std::expected<void, SdkTransportsError> ble_destroy(BleHandle handle) const = 0;
};

// Whether the platform layer is ready for sync. A successful initialisation is kept for the life
// of the cell; a failed one is tried again at the next start, so a host that fixes the cause (a
// permission granted later) is not locked out until the process ends. Concurrent starts
// initialise the layer once.
class PlatformInitCell {
 public:
  // None when the layer is ready (a failure that reports code 0 counts as ready); otherwise the
  // failure's code, logged.
  SdkTransportsError ensure(const PlatformTransports& platform);

 private:
  std::mutex mu_;
  bool ready_ = false;
};

// ---------------------------------------------------------------------------------- this build

// The peer's operations while no network service runs in this build: every start fails with
// kNotAvailable (which the state machine logs), every other operation does nothing, and the
// client transports' channels are closed at once.
inline constexpr std::string_view kNotAvailable = "not available in this build";

class UnavailablePeerOperations final : public PeerOperations {
 public:
  runtime::Task<OperationResult> start_tcp_server(std::string bind, bool flag) const override;
  runtime::Task<void> stop_tcp_server() const override;
  runtime::Task<OperationResult> start_udp_transport() const override;
  runtime::Task<void> stop_udp_transport() const override;
  runtime::Task<OperationResult> start_http_listen(types::HttpListenConfig config) const override;
  runtime::Task<void> stop_http_listen() const override;
  runtime::Task<void> add_awdl_transport() const override;
  runtime::Task<void> remove_awdl_transport() const override;
  runtime::Task<void> start_mdns_discovery() const override;
  runtime::Task<void> stop_mdns_discovery() const override;
  runtime::Task<void> add_multicast_discovery() const override;
  runtime::Task<void> remove_multicast_discovery() const override;
  runtime::Task<void> set_sync_group(std::uint32_t group) const override;
  runtime::Task<void> invalidate_tcp_listeners() const override;
  runtime::Task<void> add_tcp_client(runtime::mpsc::Receiver<StaticTcpCommand> commands) const override;
  runtime::Task<void> add_websocket_client(runtime::mpsc::Receiver<WebsocketClientCommand> commands) const override;
  runtime::Task<void> set_sync_active(bool active) const override;
};

// The platform layer on this platform: nothing to initialise, and no Bluetooth objects yet.
class HostPlatformTransports final : public PlatformTransports {
 public:
  std::expected<void, SdkTransportsError> init() const override { return {}; }
  std::expected<BleHandle, SdkTransportsError> ble_create() const override {
    return std::unexpected(SdkTransportsError::Unavailable);
  }
  std::expected<void, SdkTransportsError> ble_destroy(BleHandle) const override { return {}; }
};

// The process's platform layer and its readiness, shared by every instance.
const PlatformTransports& process_platform();
PlatformInitCell& process_platform_init();

}  // namespace zelto::core::transport_sync
