/*
 * Puts off composing the Peer until an operation needs it, then forwards to it. get consumes the
 * recipe under the slot's lock, so at most one composition is ever attempted. The other operations
 * call get and answer not_composed, or do nothing, when it yields null; add_websocket_client parks
 * its channel in the slot instead. shutdown takes the recipe under the same lock, which settles
 * any race with a composition.
 */
#include "peer/composition/lazy_peer.h"

#include <utility>

#include "logging/log.h"

namespace zelto::peer {

LazyPeer::LazyPeer(Recipe recipe) : slot_(Slot{std::move(recipe), nullptr}) {}

runtime::Task<std::shared_ptr<const Peer>> LazyPeer::get() const {
  auto slot = co_await slot_.lock();
  // A recipe without a peer means compose now, and a peer is returned as it is. Neither of them
  // means that the composition failed or the shutdown came first, and null is returned without
  // another try.
  if (slot->peer || !slot->recipe) co_return slot->peer;
  // Moving out of an optional leaves it engaged, so the reset is what marks the recipe as spent.
  // It comes before the steps that can fail, which makes a failure final.
  Recipe recipe = std::move(*slot->recipe);
  slot->recipe.reset();
  // The instance's close waits for the keep-alive the peer holds; one already closing has none
  // to give.
  shutdown::KeepAlive keep_alive = recipe.keep_alive.lock();
  if (!keep_alive) co_return nullptr;
  Peer::Inputs inputs{
      .registry = std::move(recipe.registry),
      .app_repo = std::move(recipe.app_repo),
      .keep_alive = std::move(keep_alive),
      .observability_paths = std::move(recipe.observability_paths),
  };
  auto composed = co_await Peer::new_lume_peer(std::move(inputs));
  if (!composed) {
    ZLOG_ERROR(kPeerTarget, "the Lume Peer could not be composed", logging::field("error", composed.error().error));
    co_return nullptr;
  }
  // The slot's lock has been held since the start of get, so concurrent callers wait and then
  // receive this same peer.
  slot->peer = std::move(*composed);
  {
    std::lock_guard lock(composed_mu_);
    composed_ = slot->peer;
  }
  // The host was already told of success when the channel was parked, so a failure here can only
  // be logged.
  if (auto commands = std::exchange(slot->websocket_commands, std::nullopt)) {
    auto added = co_await slot->peer->add_websocket_client(std::move(*commands));
    if (!added) {
      ZLOG_DEBUG(kPeerTarget, "WebSocket client not added", logging::field("error", added.error().message()));
    }
  }
  co_return slot->peer;
}

std::shared_ptr<const Peer> LazyPeer::composed() const {
  std::lock_guard lock(composed_mu_);
  return composed_;
}

runtime::Task<shutdown::Residue> LazyPeer::shutdown() const {
  std::shared_ptr<const Peer> peer;
  std::optional<Recipe> recipe;
  {
    // Waits out a composition in progress. Either it finishes and its peer is shut down below, or
    // the recipe is taken here and no peer is composed later. The lock is released before the
    // shutdown is awaited.
    auto slot = co_await slot_.lock();
    recipe = std::move(slot->recipe);
    slot->recipe.reset();
    slot->websocket_commands.reset();
    peer = slot->peer;
  }
  if (peer) co_return co_await peer->shutdown();
  // The peer's shutdown begins with the registry's: an instance that never composed one keeps
  // that order.
  if (recipe) co_return co_await recipe->registry.shutdown();
  co_return shutdown::Residue{};
}

namespace {

template <class T>
PeerOperations::TransportResult<T> not_composed() {
  return std::unexpected(PeerOperations::TransportError::not_available());
}

}  // namespace

runtime::Task<PeerOperations::TransportResult<boost::asio::ip::tcp::endpoint>> LazyPeer::start_tcp_server(
    std::optional<std::string> listen_address, transports::LegacyTransport kind) const {
  // The local pointer keeps the peer alive during the forwarded call. The slot's lock was released
  // when get returned, so a slow start does not block other callers.
  auto peer = co_await get();
  if (!peer) co_return not_composed<boost::asio::ip::tcp::endpoint>();
  co_return co_await peer->start_tcp_server(std::move(listen_address), kind);
}

runtime::Task<PeerOperations::TransportResult<boost::asio::ip::tcp::endpoint>> LazyPeer::start_http_listen(
    types::HttpListenConfig config, std::shared_ptr<const auth::server::Backend> backend) const {
  auto peer = co_await get();
  if (!peer) co_return not_composed<boost::asio::ip::tcp::endpoint>();
  co_return co_await peer->start_http_listen(std::move(config), std::move(backend));
}

runtime::Task<PeerOperations::TransportResult<>> LazyPeer::add_tcp_client(
    runtime::mpsc::Receiver<transport_tcp::TcpClientRequest> requests) const {
  auto peer = co_await get();
  if (!peer) co_return not_composed<void>();
  co_return co_await peer->add_tcp_client(std::move(requests));
}

runtime::Task<PeerOperations::TransportResult<>> LazyPeer::add_websocket_client(
    runtime::mpsc::Receiver<WebsocketClientCommand> commands) const {
  // The first look avoids the slot's lock. The slot is checked again under it, because a
  // composition may have finished in between.
  if (auto peer = composed()) co_return co_await peer->add_websocket_client(std::move(commands));
  std::shared_ptr<const Peer> peer;
  {
    auto slot = co_await slot_.lock();
    if (!slot->peer) {
      // Nothing composes the peer for this: the commands wait in their channel until it is.
      if (!slot->recipe) co_return not_composed<void>();
      // A later call made before the composition replaces the channel parked here.
      slot->websocket_commands = std::move(commands);
      co_return PeerOperations::TransportResult<>{};
    }
    peer = slot->peer;
  }
  co_return co_await peer->add_websocket_client(std::move(commands));
}

runtime::Task<void> LazyPeer::set_sync_group(std::uint32_t sync_group) const {
  if (auto peer = co_await get()) co_await peer->set_sync_group(sync_group);
}

runtime::Task<void> LazyPeer::set_sync_active(bool active) const {
  if (auto peer = co_await get()) co_await peer->set_sync_active(active);
}

#define ZELTO_LAZY_PEER_RESULT_OP(name)                                        \
  runtime::Task<PeerOperations::TransportResult<>> LazyPeer::name() const {    \
    auto peer = co_await get();                                                \
    if (!peer) co_return not_composed<void>();                                 \
    co_return co_await peer->name();                                           \
  }
// The stop operations go through get too, so a stop that arrives first composes the peer.
#define ZELTO_LAZY_PEER_VOID_OP(name)                      \
  runtime::Task<void> LazyPeer::name() const {             \
    if (auto peer = co_await get()) co_await peer->name(); \
  }

ZELTO_LAZY_PEER_RESULT_OP(start_udp_transport)
ZELTO_LAZY_PEER_RESULT_OP(add_awdl_transport)
ZELTO_LAZY_PEER_RESULT_OP(start_mdns_discovery)
ZELTO_LAZY_PEER_RESULT_OP(add_multicast_discovery)
ZELTO_LAZY_PEER_VOID_OP(stop_tcp_server)
ZELTO_LAZY_PEER_VOID_OP(stop_udp_transport)
ZELTO_LAZY_PEER_VOID_OP(stop_http_listen)
ZELTO_LAZY_PEER_VOID_OP(remove_awdl_transport)
ZELTO_LAZY_PEER_VOID_OP(stop_mdns_discovery)
ZELTO_LAZY_PEER_VOID_OP(remove_multicast_discovery)
ZELTO_LAZY_PEER_VOID_OP(invalidate_tcp_listeners)

#undef ZELTO_LAZY_PEER_RESULT_OP
#undef ZELTO_LAZY_PEER_VOID_OP

}  // namespace zelto::peer
