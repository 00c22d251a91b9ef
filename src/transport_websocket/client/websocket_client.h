// The WebSocket client transport: servers named by URL (added and removed through a command
// channel, or listed with a ws or wss address in `transports_discovered_peers`) become remote
// peers of one transport and are reported to its manager, which connects them when its policy
// says so. A watchdog re-announces a configured server the manager has lost track of.
#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "service_registry/service_registry.h"
#include "transport_websocket/client/connect.h"
#include "transports/announce/announce.h"
#include "transports/transport/interfaces.h"
#include "types/ids/discovered_peer.h"
#include "utils/kron.h"

namespace zelto::transport_websocket::client {

using LockedTransportManager = runtime::RwLock<std::unique_ptr<transports::TransportManager>>;
using SharedTransportManager = std::shared_ptr<LockedTransportManager>;

// The details of a server peer: {"url": URL text}.
struct DiscoveryDetails {
  std::string url;
  types::Value to_value() const;
};

// What the manager keeps to recognise a server reported again: its URL text.
class WebsocketClientRemotePeerRef final : public transports::RemotePeerRef {
 public:
  WebsocketClientRemotePeerRef(std::string url, transports::DiscoveryInfo info)
      : url_(std::move(url)), discovery_info_(std::move(info)) {}
  // The same URL text; the discovery info is not compared. A reference of another transport is
  // a broken invariant: the manager compares references of its own transport only.
  bool is_same_peer(const transports::RemotePeerRef& other) const override;
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return std::nullopt; }
  std::optional<transports::DiscoveryInfo> discovery_info() const override { return discovery_info_; }
  runtime::Task<shutdown::Residue> shutdown() const override;
  const std::string& url() const noexcept { return url_; }

 private:
  std::string url_;
  transports::DiscoveryInfo discovery_info_;
};

// One server as a remote peer. Immutable once made.
class WebsocketClientRemotePeer final : public transports::RemotePeerIfc {
 public:
  struct Fields {
    transports::ConnectionId id;
    transports::TransportId transport_id;
    transports::LocalAnnounceData local_announce;
    boost::urls::url connect_address;
    std::optional<std::uint32_t> routing_hint;
    transports::DiscoveryInfo discovery_info;
    types::DiscoveredPeerType connection_type = types::DiscoveredPeerType::Force;
    ConditionSender conditions;
    service_registry::ServiceRegistry registry;
  };
  explicit WebsocketClientRemotePeer(Fields f) : f_(std::move(f)) {}

  std::string debug() const override;
  transports::ConnectionId id() const override { return f_.id; }
  transports::TransportId transport_id() const override { return f_.transport_id; }
  // A server's announce is learned from its hello only.
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return std::nullopt; }
  std::optional<base::PeerPubkey> peer_key() const override { return std::nullopt; }
  transports::ConnectionRole role() const override { return transports::ConnectionRole::Client; }
  transports::LegacyTransport transport_type() const override { return transports::LegacyTransport::Websocket; }
  transports::BoxedRemotePeerRef make_reference() const override;
  types::DiscoveredPeerType connection_type() const override { return f_.connection_type; }
  transports::DiscoveryInfo discovery_info() const override { return f_.discovery_info; }
  runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect() override;

  const Fields& fields() const noexcept { return f_; }

 private:
  Fields f_;
};

// A command to the transport.
struct WebsocketClientPlatformEvent {
  enum class Kind : std::uint8_t { AddUrl, RemoveUrl };
  Kind kind = Kind::AddUrl;
  boost::urls::url url;
  std::optional<std::uint32_t> routing_hint;  // AddUrl only
};

// Servers from `transports_discovered_peers`, each with the id of its peer record.
using ExternalPeers = std::vector<std::pair<types::DiscoveredPeer, transports::ConnectionId>>;

// What the transport was created with, shared by every peer record it makes.
struct TransportContext {
  transports::LocalAnnounceData local_announce;
  SharedTransportManager manager;
  transports::TransportId transport_id;
  ConditionSender conditions;
  service_registry::ServiceRegistry registry;
};

// Announces one externally supplied server: nothing for one known already; otherwise a fresh id,
// a peer record (no routing hint; Candidate unless the entry says Force) and one `peer_appeared`.
runtime::Task<void> add_peer(types::DiscoveredPeer peer, ExternalPeers& known, const TransportContext& context);

// Where the transport's commands come from: the next one, or nothing once the sender side is gone.
// Called from the transport's task only, one call at a time.
using CommandSource = std::move_only_function<runtime::Task<std::optional<WebsocketClientPlatformEvent>>()>;

// Starts the transport's task "transport_websocket_client"; dropping the handle ends the
// transport. The task ends by itself when the command source ends, and reports no
// `peer_disappeared` for the peers it announced.
utils::KronTaskHandle<void> create_websocket_client_transport(transports::LocalAnnounceData local_announce,
                                                              SharedTransportManager manager,
                                                              ConditionSender conditions, CommandSource commands,
                                                              service_registry::ServiceRegistry registry);
// The same over a channel of commands.
utils::KronTaskHandle<void> create_websocket_client_transport(
    transports::LocalAnnounceData local_announce, SharedTransportManager manager, ConditionSender conditions,
    runtime::mpsc::Receiver<WebsocketClientPlatformEvent> commands, service_registry::ServiceRegistry registry);

}  // namespace zelto::transport_websocket::client
