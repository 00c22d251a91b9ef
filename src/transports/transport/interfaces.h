// The interfaces between a transport and the rest of the system: a discovered remote peer, the
// light reference a connection manager keeps of it, and the managers a transport reports
// discoveries and connections to. Transports implement the peers; the per-transport connection
// manager implements the managers.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "base/peer_pubkey.h"
#include "runtime/task.h"
#include "shutdown/shutdown.h"
#include "transports/announce/announce.h"
#include "transports/connect/connect_error.h"
#include "transports/model/discovery_info.h"
#include "transports/model/ids.h"
#include "transports/transport/peer_connection.h"
#include "types/ids/discovered_peer.h"

namespace zelto::transports {

// A light, independently owned reference to a remote peer, by which a connection manager
// recognises the same peer when it is reported again.
class RemotePeerRef : public shutdown::Shutdown {
 public:
  // The concrete kind of reference: references of different transports never name one peer.
  const std::type_info& type() const { return typeid(*this); }
  // False for a reference of another kind; otherwise whether the identifying fields match.
  virtual bool is_same_peer(const RemotePeerRef& other) const = 0;
  virtual std::optional<RemoteDiscoveryAnnounce> remote_announce() const = 0;
  virtual std::optional<DiscoveryInfo> discovery_info() const = 0;

  // `other` as this concrete kind, or null for another kind.
  template <class T>
  static const T* as(const RemotePeerRef& other) {
    return other.type() == typeid(T) ? static_cast<const T*>(&other) : nullptr;
  }
};

using BoxedRemotePeerRef = std::unique_ptr<RemotePeerRef>;

// One discovered remote peer of one transport.
class RemotePeerIfc {
 public:
  virtual ~RemotePeerIfc() = default;
  virtual std::string debug() const = 0;
  virtual ConnectionId id() const = 0;
  virtual TransportId transport_id() const = 0;
  // Nothing when the transport has none (a configured TCP server, for one).
  virtual std::optional<RemoteDiscoveryAnnounce> remote_announce() const = 0;
  // The peer's key when the transport knows it before connecting.
  virtual std::optional<base::PeerPubkey> peer_key() const = 0;
  // Client for every peer a transport discovered and will dial.
  virtual ConnectionRole role() const { return ConnectionRole::Client; }
  virtual LegacyTransport transport_type() const = 0;
  virtual BoxedRemotePeerRef make_reference() const = 0;
  virtual types::DiscoveredPeerType connection_type() const = 0;
  virtual DiscoveryInfo discovery_info() const = 0;
  // Opens the connection to the peer. The task owns copies of what it needs: the peer record
  // may be dropped while it runs.
  virtual runtime::Task<std::expected<PeerConnection, ConnectError>> connect() = 0;
};

using BoxedRemotePeer = std::unique_ptr<RemotePeerIfc>;

// Who a transport's manager is.
class TransportInfo {
 public:
  virtual ~TransportInfo() = default;
  virtual TransportId transport_id() const = 0;
  virtual LegacyTransport legacy_type() const = 0;
};

// How a transport reports what it discovered.
class DiscoveryManager : public virtual TransportInfo {
 public:
  virtual void peer_appeared(BoxedRemotePeer peer) = 0;
  // A known peer seen again; its announce or addresses may have changed.
  virtual void peer_refreshed(BoxedRemotePeer peer) = 0;
  virtual bool is_peer_discovered(ConnectionId id) const = 0;
  virtual void peer_disappeared(ConnectionId id) = 0;
};

// How connections are asked for and handed over.
class ConnectionManager : public virtual TransportInfo {
 public:
  virtual std::expected<void, ManagerConnectError> connect_to_peer(ConnectionId id) = 0;
  // A newly opened connection (accepted or dialled), for securing and admission.
  virtual void on_connection_ready(PeerConnection connection) = 0;
  virtual std::expected<void, NoSuchEstablishedConnection> terminate_connection(ConnectionId id) = 0;
  virtual void inform_incoming_l2(IncomingL2Link link) = 0;
  virtual bool is_connection_tracked(ConnectionId id) const = 0;
};

// What a transport reports to: its discovery manager and its connection manager in one object.
class TransportManager : public DiscoveryManager, public ConnectionManager {};

}  // namespace zelto::transports
