// The peer's own HTTP server: one listening socket, TLS on it when configured, HTTP/1.1 and
// HTTP/2 on every connection (chosen in the TLS handshake, or by the client's first bytes in the
// clear), and the routes "/healthz", "/_zelto/ws" and "/_zelto/auth". Dropping the server ends
// its serve task and closes the listener; connections already accepted, and the sync WebSockets
// handed to the connection manager, go on until their client leaves.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/notify.h"
#include "transport_tcp/error.h"
#include "transport_websocket/server/server_state.h"
#include "utils/kron.h"

namespace zelto::transport_websocket::server {

inline constexpr std::string_view kServerTarget = "zelto_transport_websocket::websocket_server";
inline constexpr std::string_view kDefaultListenAddress = "0.0.0.0:0";

class WebsocketServer {
 public:
  // Binds (with address reuse) and spawns the serve task "transport_websocket_server"; a bind or
  // address failure is returned and nothing is spawned. TLS material that does not load does not
  // fail this: the task then ends at once and the exit notifier fires.
  static std::expected<WebsocketServer, transport_tcp::TcpError> create(
      transports::LocalAnnounceData local_announce, std::optional<std::string> listen_address, bool enable_websocket,
      bool enable_health, std::optional<http::TlsSource> tls, transport_tcp::SharedTransportManager connection_manager,
      std::shared_ptr<const auth::server::AuthServer> auth_server, service_registry::ServiceRegistry registry);

  WebsocketServer(WebsocketServer&&) noexcept = default;
  WebsocketServer& operator=(WebsocketServer&&) noexcept = default;

  const std::string& listen_address() const noexcept { return listen_address_; }
  const boost::asio::ip::tcp::endpoint& local_address() const noexcept { return local_address_; }
  // Told once when the serve task ends by itself; never when the server is dropped.
  const runtime::Notify& exit_notifier() const noexcept { return exited_; }
  // Told once the serve task is gone, whether it ended by itself or the server was dropped, and
  // with it the listening socket.
  const runtime::Notify& closed_notifier() const noexcept { return closed_; }
  // True once the serve task ended by itself: the server serves nothing any more and its owner
  // replaces it.
  bool has_ended() const noexcept { return ended_->load(std::memory_order_acquire); }

 private:
  WebsocketServer(utils::KronTaskHandle<void> task, std::string listen_address, boost::asio::ip::tcp::endpoint local,
                  runtime::Notify exited, runtime::Notify closed, std::shared_ptr<std::atomic<bool>> ended)
      : task_(std::move(task)),
        listen_address_(std::move(listen_address)),
        local_address_(local),
        exited_(std::move(exited)),
        closed_(std::move(closed)),
        ended_(std::move(ended)) {}

  utils::KronTaskHandle<void> task_;
  std::string listen_address_;
  boost::asio::ip::tcp::endpoint local_address_;
  runtime::Notify exited_;
  runtime::Notify closed_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace zelto::transport_websocket::server
