// A ready connection as a transport hands it to its connection manager, with the settings the
// transport attaches to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "runtime/task.h"
#include "transports/announce/announce.h"
#include "transports/connect/secure.h"
#include "transports/model/async_io.h"
#include "transports/model/discovery_info.h"
#include "transports/model/ids.h"

namespace zelto::transports {

// The settings a transport attaches to each connection over a byte stream; they travel whole
// with the connection to its physical-connection task.
struct TransportSettings {
  // The local keep-alive interval: announced to the peer in the handshake, the period of the
  // loop's keep-alives and the base of the close allowance.
  std::chrono::nanoseconds keepalive_interval{};
  // Ask the identity for a login refresh when the remote peer rejects the connection.
  bool refresh_login_on_rejection = false;
  // A peer without a recorded reconnect cool-down gets none on its first failure.
  bool waive_first_cooldown = false;
  // How the transport came by the connection, for the connection listings: 2 an AWDL listener's
  // inbound connection, 3 a TCP server's inbound connection or a TCP connect to socket
  // addresses, 4 a TCP connect to a resolved URL.
  std::uint8_t origin = 0;
  // How the multiplexer weighs the link: of a peer's links the one with the greatest preference
  // carries the traffic; large chunks (32 KiB instead of 2 KiB) suit links with room for them.
  std::uint64_t preference = 0;
  bool large_chunks = false;
  friend bool operator==(const TransportSettings&, const TransportSettings&) = default;
};

// What the physical connection of a connection is handed.
using PhyConnSettings = TransportSettings;

// A shared boolean cell, created false.
class SharedFlag {
 public:
  SharedFlag() : cell_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}
  void raise() const { cell_->store(1, std::memory_order_release); }
  bool is_raised() const { return cell_->load(std::memory_order_acquire) != 0; }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> cell_;
};

// Transport data a connection carries for its own transport, handed on unchanged.
class PeerConnectionExtra {
 public:
  virtual ~PeerConnectionExtra() = default;
};

// A raw byte stream that still has to be secured (TLS and the mesh hello).
struct RawStreamLink {
  BoxedAsyncIO stream;
};

// An overlay link session.
struct OverlayLink {
  InterfaceAddressPair addresses;
};

// An already secured message transport (the WebSocket transport's): the peer's hello values,
// its token or the local credential snapshot, and the pipe.
using SecuredMessageLink = AuthenticatedModel;

using PeerLink = std::variant<RawStreamLink, OverlayLink, SecuredMessageLink>;

// A future that is complete at once: the close signal of a connection whose transport has
// nothing to wait for.
runtime::Task<void> completed_close_signal();

struct PeerConnection {
  ConnectionId id;
  // Client for connections this side opened, Server for accepted ones.
  ConnectionRole role = ConnectionRole::Client;
  PeerLink link;
  // Present on every connection over a byte stream.
  std::optional<TransportSettings> settings;
  // Absent for accepted connections: the announce is learned from the hello.
  std::optional<RemoteDiscoveryAnnounce> remote_announce;
  // Awaited when the connection is released (the transport's close); complete at once for most.
  runtime::Task<void> close_signal = completed_close_signal();
  // The transport stores why the link dropped; the physical connection reads it at its end.
  SharedDisconnectReason disconnect_reason;
  // Raised by the owner when it closes the connection itself.
  SharedFlag closed_locally;
  // A time the transport hands on with the connection, when it has one.
  std::optional<std::chrono::nanoseconds> time_value;
  std::unique_ptr<PeerConnectionExtra> extra;

  // An accepted or dialled byte stream.
  static PeerConnection raw_stream(ConnectionId id, ConnectionRole role, BoxedAsyncIO stream,
                                   TransportSettings settings);
  // An incoming overlay link: role server, no settings, neutral values elsewhere.
  static PeerConnection overlay(ConnectionId id, InterfaceAddressPair addresses);

  bool is_raw_stream() const { return std::holds_alternative<RawStreamLink>(link); }
};

// The record of an incoming link-layer session reported to a connection manager.
struct IncomingL2Link {
  InterfaceAddressPair addresses;
};

}  // namespace zelto::transports
