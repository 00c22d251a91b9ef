// Setting up a secured physical connection before any service traffic flows on it: both ends send
// their handshake at once (version range, identity, keep-alive, the generations of the virtual
// connection they would join), agree on a protocol version, authenticate each other, let the host
// veto the peer, and attach the connection to the one virtual connection of (application, peer).
// The result is what the connection loop runs.
//
// Set-up is one coroutine that its caller bounds as a whole and may cancel at any await: it then
// holds no lock, its reservation of the virtual connection lowers the pin count again, and any task
// it started for a step is aborted (except the host's blocking callback, which cannot be stopped
// and whose answer is then discarded).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "auth/keys/signed_info.h"
#include "base/peer_pubkey.h"
#include "multiplexer/framed_io.h"
#include "multiplexer/multiplexer.h"
#include "multiplexer/physical/auth/verify.h"
#include "multiplexer/physical/loop.h"
#include "multiplexer/physical/metrics.h"
#include "multiplexer/physical/phy_error.h"
#include "multiplexer/virt/events.h"
#include "multiplexer/virt/repo.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/until_shutdown.h"
#include "time/instant.h"
#include "transports/connect/secure.h"
#include "transports/model/ids.h"

namespace zelto::multiplexer::physical {

// The protocol versions this build can speak at all; a peer's range must meet the local one
// inside these bounds.
inline constexpr ProtocolVersion kLowestProtocolVersion = 13;
inline constexpr ProtocolVersion kHighestProtocolVersion = 27;
// A peer whose lowest version is this or newer has dropped every version this build speaks.
inline constexpr ProtocolVersion kFirstUnsupportedVersion = 28;

// The smaller of the two maxima, when it is at least the larger of the two minima and within the
// versions this build speaks.
std::optional<ProtocolVersion> max_mutually_compatible_version(ProtocolVersion remote_min, ProtocolVersion remote_max,
                                                               ProtocolVersion local_min, ProtocolVersion local_max);

// The attestation type that stands for "no transport-key attestation on this connection".
inline constexpr std::uint8_t kNoAttestation = peer_auth::kAttestationTypeUndefined;

// Fixed limits inside the caller's overall set-up bound (the rejection's is peer_auth's).
inline constexpr std::chrono::seconds kHandshakeLimit{30};
inline constexpr std::chrono::seconds kOnConnectingLimit{10};

// What set-up tells the mesh about a peer (a closed queue drops them).
struct PeerVersionAnnounced {
  base::PeerPubkey peer;
  transports::LegacyTransport transport;
  ProtocolVersion min_version = 0;
  ProtocolVersion max_version = 0;
};
struct PeerAuthenticated {
  base::PeerPubkey peer;
  transports::LegacyTransport transport;
  bool is_wildcard = false;
};
struct PeerMetadataVerified {
  base::PeerPubkey peer;
  auth::keys::SignedInfo metadata;
};
struct IdentityServiceMetadataVerified {
  base::PeerPubkey peer;
  auth::keys::SignedInfo metadata;
};
using PeerEvent = std::variant<PeerVersionAnnounced, PeerAuthenticated, PeerMetadataVerified,
                               IdentityServiceMetadataVerified, ActiveConnChanged>;

// What the host's connection-request handler is shown of a peer that passed authentication.
struct ConnectingPeer {
  base::PeerPubkey peer_key;
  transports::LegacyTransport transport;
  std::optional<auth::keys::SignedInfo> peer_metadata;
  std::optional<auth::keys::SignedInfo> identity_service_metadata;
};
// Runs on the blocking pool and answers true (admit) or false (refuse) through the sender within
// ten seconds; dropping the sender unanswered refuses.
using OnConnectingCallback = std::function<void(ConnectingPeer, runtime::oneshot::Sender<bool>)>;
// The host installs its handler here; an empty cell admits every peer.
using OnConnectingCell = shutdown::UntilShutdown<OnConnectingCallback>;

// Which of two Bluetooth LE legs to the same peer survives: (local key, remote key, this end's
// role on the leg). Empty, the rule of virt/duplicate_keeper.h decides.
using DuplicateKeeperRule = std::function<bool(const base::PeerPubkey& local, const base::PeerPubkey& remote,
                                               transports::ConnectionRole role)>;

struct SetupContext {
  // Both halves of the framed connection.
  std::shared_ptr<FramedIO> io;
  // The connection's id, as the virtual connection's multiplexer knows the link.
  PhyId id;
  transports::LegacyTransport transport = transports::LegacyTransport::UnitTest;
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  // The signature purpose that attests the transport key on this connection; kNoAttestation for none.
  std::uint8_t attestation_type = kNoAttestation;
  // What securing learned of the peer: its hello key, announce, flags and site id, how the
  // transport authenticated it, the application, the local transport key and credential snapshot.
  transports::LegacySecurityContext security;
  // Our own keep-alive interval.
  time::Duration keepalive{};
  // How the multiplexer weighs this link.
  PhyConnInfo conn_info;
  // Holds the identity source, the protocol-version chooser and, when enabled, the revocation checker.
  service_registry::ServiceRegistry registry;
  std::shared_ptr<VirtualConnRepo> repo;
  std::optional<runtime::mpsc::Sender<PeerEvent>> peer_events;
  std::shared_ptr<const OnConnectingCell> on_connecting;
  DuplicateKeeperRule duplicate_keeper;
};

// A connection that finished set-up: what the connection loop runs, and what the task reports.
struct EstablishedPhysicalConn {
  LoopConn loop;
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  transports::LegacyTransport transport = transports::LegacyTransport::UnitTest;
  base::PeerPubkey remote_peer_key;
  ProtocolVersion protocol_version = 0;
  std::shared_ptr<VirtualConn> virtual_conn;

  static runtime::Task<std::expected<EstablishedPhysicalConn, PhyError>> setup(SetupContext ctx);
};

}  // namespace zelto::multiplexer::physical
