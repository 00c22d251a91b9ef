// What the instance's transport state machine asks of the peer: the starts, stops and switches of
// the transports, each answered by the transport subsystem under its lock. The peer implements
// them; the state machine holds only this interface, so its tests steer a recording stand-in.
// Callable from any task; the peer serialises them itself.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "auth/server/backend.h"
#include "peer/subsystems/transport/transport_subsystem.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "transport_tcp/tcp_client.h"
#include "transports/model/ids.h"
#include "types/ids/transport_config.h"

namespace zelto::peer {

// A command to the WebSocket client transport.
struct WebsocketClientCommand {
  enum class Kind : std::uint8_t { Connect, Disconnect };
  Kind kind = Kind::Connect;
  boost::urls::url url;
  std::optional<std::uint32_t> routing_hint;  // Connect only
  friend bool operator==(const WebsocketClientCommand&, const WebsocketClientCommand&) = default;
};

class PeerOperations {
 public:
  using TransportError = subsystems::transport::TransportError;
  template <class T = void>
  using TransportResult = subsystems::transport::TransportResult<T>;

  virtual ~PeerOperations() = default;

  // `listen_address` is host, colon, port; absent, the listener's default. A listener whose start
  // failed (a port in use) stays wanted, and the transport subsystem's watchdog retries it.
  virtual runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_tcp_server(
      std::optional<std::string> listen_address, transports::LegacyTransport kind) const = 0;
  virtual runtime::Task<void> stop_tcp_server() const = 0;
  virtual runtime::Task<TransportResult<>> start_udp_transport() const = 0;
  virtual runtime::Task<void> stop_udp_transport() const = 0;
  // The HTTP listener with the local authentication server it serves (chosen from the listener
  // settings, the host's backend and the identity), and its stop, which also clears that server.
  virtual runtime::Task<TransportResult<boost::asio::ip::tcp::endpoint>> start_http_listen(
      types::HttpListenConfig config, std::shared_ptr<const auth::server::Backend> backend) const = 0;
  virtual runtime::Task<void> stop_http_listen() const = 0;
  virtual runtime::Task<TransportResult<>> add_awdl_transport() const = 0;
  virtual runtime::Task<void> remove_awdl_transport() const = 0;
  virtual runtime::Task<TransportResult<>> start_mdns_discovery() const = 0;
  virtual runtime::Task<void> stop_mdns_discovery() const = 0;
  virtual runtime::Task<TransportResult<>> add_multicast_discovery() const = 0;
  virtual runtime::Task<void> remove_multicast_discovery() const = 0;
  // The transport subsystem's announce changes, then presence hears of the new announce.
  virtual runtime::Task<void> set_sync_group(std::uint32_t sync_group) const = 0;
  // Has the transport watchdog restart the TCP and HTTP listeners.
  virtual runtime::Task<void> invalidate_tcp_listeners() const = 0;
  // The client transports, each driven by the channel whose receiving end it is given; closing
  // the channel ends the transport.
  virtual runtime::Task<TransportResult<>> add_tcp_client(
      runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> requests) const = 0;
  virtual runtime::Task<TransportResult<>> add_websocket_client(
      runtime::mpsc::Receiver<WebsocketClientCommand> commands) const = 0;
  // Data sync on or off, under the transport subsystem's exclusive lock: sessions run only while
  // it is on.
  virtual runtime::Task<void> set_sync_active(bool active) const = 0;
};

}  // namespace zelto::peer
