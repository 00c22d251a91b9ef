/*
 * Carries out the state machine's transport operations by awaiting the matching call on the peer.
 * Starting a TCP, UDP or HTTP listener hands a failure back as text; the other additions return
 * nothing, so their failures are only logged here. The static TCP client takes a longer path: a
 * separate task reads the state machine's channel, translates each command and writes to a second
 * channel, whose receiving end belongs to the peer.
 */
#include "core/transport_sync/lume_peer_operations.h"

#include <utility>

#include "logging/log.h"
#include "transport_tcp/tcp_client.h"

namespace zelto::core::transport_sync {
namespace {

constexpr std::string_view kTarget = "zeltoffi::transports";

// Reduces a transport result of any type to success or error text; a value carried by a success is
// dropped.
template <class T>
OperationResult as_operation_result(const peer::Peer::TransportResult<T>& r) {
  if (!r) return std::unexpected(r.error().message());
  return {};
}

// Moves the state machine's commands on to the TCP client transport until either side closes.
runtime::Task<void> forward_tcp_commands(runtime::mpsc::Receiver<StaticTcpCommand> commands,
                                         runtime::mpsc::Sender<transport_tcp::TcpClientRequest> requests) {
  // The loop ends in three ways: the command channel is closed and drained, Stop arrives, or the
  // peer's end no longer accepts requests. The sender belongs to this coroutine and goes with it,
  // which closes the peer's channel.
  for (;;) {
    auto command = co_await commands.recv();
    if (!command || command->kind == StaticTcpCommand::Kind::Stop) co_return;
    // A command without an address is skipped without ending the loop; the dereference below
    // relies on this.
    if (!command->url) continue;
    types::DiscoveredPeer peer;
    peer.address = *command->url;
    peer.discovery_hint = command->hint;
    // Stop was handled above, so whatever is not Add here is Remove. A new command kind would also
    // go out as Remove unless it is handled before this point.
    transport_tcp::TcpClientRequest request{
        command->kind == StaticTcpCommand::Kind::Add ? transport_tcp::TcpClientRequest::Kind::Add
                                                     : transport_tcp::TcpClientRequest::Kind::Remove,
        std::move(peer)};
    if (!requests.try_send(std::move(request))) co_return;
  }
}

}  // namespace

runtime::Task<OperationResult> LumePeerOperations::start_tcp_server(std::string bind, bool) const {
  auto started = co_await peer_->start_tcp_server(std::move(bind));
  co_return as_operation_result(started);
}
runtime::Task<void> LumePeerOperations::stop_tcp_server() const { co_await peer_->stop_tcp_server(); }

runtime::Task<OperationResult> LumePeerOperations::start_udp_transport() const {
  auto started = co_await peer_->start_udp_transport();
  co_return as_operation_result(started);
}
runtime::Task<void> LumePeerOperations::stop_udp_transport() const { co_await peer_->stop_udp_transport(); }

runtime::Task<OperationResult> LumePeerOperations::start_http_listen(types::HttpListenConfig config) const {
  // No local authentication server is built for the listener in this version.
  co_await peer_->set_auth_server(std::nullopt);
  // Joins the parts as host, colon, port, with the port in decimal: port 8080 becomes the ending
  // ":8080".
  std::string bind = config.interface_ip + ":" + std::to_string(config.port);
  auto started = co_await peer_->start_http_server(std::move(bind), std::nullopt, config.websocket_sync, false);
  co_return as_operation_result(started);
}
runtime::Task<void> LumePeerOperations::stop_http_listen() const {
  // Cleared before the listener stops, and again at every start, so a listener does not begin with
  // a server left over from an earlier run.
  co_await peer_->set_auth_server(std::nullopt);
  co_await peer_->stop_http_server();
}

runtime::Task<void> LumePeerOperations::add_awdl_transport() const {
  auto added = co_await peer_->add_awdl_transport();
  if (!added) ZLOG_ERROR(kTarget, "Failed to add AWDL transport", logging::field("error", added.error().message()));
}
runtime::Task<void> LumePeerOperations::remove_awdl_transport() const { co_await peer_->remove_awdl_transport(); }

runtime::Task<void> LumePeerOperations::start_mdns_discovery() const {
  auto started = co_await peer_->start_mdns_discovery();
  if (!started) {
    ZLOG_ERROR(kTarget, "Failed to start mDNS discovery", logging::field("error", started.error().message()));
  }
}
runtime::Task<void> LumePeerOperations::stop_mdns_discovery() const { co_await peer_->stop_mdns_discovery(); }

runtime::Task<void> LumePeerOperations::add_multicast_discovery() const {
  auto added = co_await peer_->add_multicast_discovery();
  if (!added) {
    ZLOG_ERROR(kTarget, "Failed to add multicast discovery", logging::field("error", added.error().message()));
  }
}
runtime::Task<void> LumePeerOperations::remove_multicast_discovery() const {
  co_await peer_->remove_multicast_discovery();
}

runtime::Task<void> LumePeerOperations::set_sync_group(std::uint32_t group) const {
  co_await peer_->set_sync_group(group);
}
runtime::Task<void> LumePeerOperations::invalidate_tcp_listeners() const { co_await peer_->invalidate_tcp_listeners(); }

runtime::Task<void> LumePeerOperations::add_tcp_client(runtime::mpsc::Receiver<StaticTcpCommand> commands) const {
  // The channel is unbounded, so the forwarder's try_send does not fail for lack of room; a
  // failure there means that the receiving end is gone.
  auto [tx, rx] = runtime::mpsc::unbounded_channel<transport_tcp::TcpClientRequest>();
  // The forwarder may run before the peer has taken the receiver; requests sent in the meantime
  // wait in the channel.
  auto forwarder =
      executor_.spawn_scoped(utils::TaskSpan::named("static_tcp_commands"), forward_tcp_commands(std::move(commands), std::move(tx)));
  {
    // The block releases the lock before the co_await below, since a std::mutex must be unlocked
    // by the thread that locked it and a coroutine may resume on another. The handle has to be
    // kept: the task is scoped to it.
    std::lock_guard lock(mu_);
    tcp_commands_.emplace(std::move(forwarder));
  }
  auto added = co_await peer_->add_tcp_client(std::move(rx));
  if (!added) ZLOG_ERROR(kTarget, "Failed to add TCP client", logging::field("error", added.error().message()));
}

runtime::Task<void> LumePeerOperations::add_websocket_client(
    runtime::mpsc::Receiver<WebsocketClientCommand> commands) const {
  // No WebSocket client transport in this version: the channel closes, and later sends are refused.
  auto closed = std::move(commands);
  auto added = co_await peer_->add_websocket_client();
  if (!added) {
    // Logged at debug level, unlike the other failed additions, which are logged as errors.
    ZLOG_DEBUG(kTarget, "WebSocket client not added", logging::field("error", added.error().message()));
  }
}

runtime::Task<void> LumePeerOperations::set_sync_active(bool active) const { co_await peer_->set_sync_active(active); }

}  // namespace zelto::core::transport_sync
