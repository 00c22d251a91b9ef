// The task of one physical connection: everything a secured link goes through, from set-up to
// the report of why it ended. `run_physical_connection` only prepares it; the returned future
// runs set-up (bounded by `established_physical_connection_setup_timeout`), then the connection
// loop, both raced against the handle's shutdown signal; then it closes the sink and the transport
// (each within 1.5 x the local keep-alive interval, so a peer that stopped reading cannot hold
// the task), classifies the end, and reacts to the two ends that concern the local identity.
//
// No failure escapes: whatever ends the connection becomes its PhyError, and the closing steps
// run after it all the same. Dropping the future drops the connection without them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "auth/identity_source.h"
#include "base/peer_pubkey.h"
#include "multiplexer/framed_io.h"
#include "multiplexer/physical/loop.h"
#include "multiplexer/physical/phy_error.h"
#include "multiplexer/physical/setup.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "time/instant.h"
#include "transports/announce/announce.h"
#include "transports/connect/secure.h"
#include "transports/model/discovery_info.h"
#include "transports/model/ids.h"
#include "transports/transport/peer_connection.h"

namespace zelto::multiplexer::physical {

// Set-up of an established link over its framed form: the handshake, the peer's authentication
// and the attachment to its virtual connection, ready for the loop. The task bounds it in time
// and may abandon it at any suspension (the shutdown signal), so it must not leave half-made
// state behind on being dropped.
using SetupResult = std::expected<EstablishedPhysicalConn, PhyError>;
using SetupFn = std::function<runtime::Task<SetupResult>(std::shared_ptr<FramedIO> io)>;

// The production set-up: EstablishedPhysicalConn::setup with `context`, on the task's framed link.
SetupFn established_setup(SetupContext context);

struct PhysicalConnInputs {
  // Holds the parameter store and the identity source; a missing one is a start-up fault.
  service_registry::ServiceRegistry registry;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  transports::ConnectionId connection_id;
  transports::TransportIO io;
  // Awaited last: closes the underlying transport connection.
  runtime::Task<void> close_transport;
  // Raised when the shutdown signal ended the connection (the owner closed it itself).
  transports::SharedFlag closed_locally;
  // Written by the transport when its link drops; read once everything is closed.
  transports::SharedDisconnectReason disconnect_reason;
  // What the mesh hello told of the peer.
  base::PeerPubkey remote_peer;
  transports::RemoteHelloAnnounce remote_announce;
  transports::PhyConnSettings settings;
  SetupFn setup;
};

struct PhysicalConnOutcome {
  bool is_permanent_failure = false;
  // The transport's reason cell at the end: whether the peer terminated the link.
  bool peer_terminated = false;
};

struct PhysicalConnHandle {
  // Sending on it, or dropping it, ends the connection in an orderly way (until closing began).
  runtime::oneshot::Sender<std::monostate> shutdown;
  transports::RemoteHelloAnnounce remote_announce;
  base::PeerPubkey remote_peer;
  time::Instant started_at;
  transports::ConnectionId connection_id;
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  // The whole life of the connection; nothing runs until it is awaited.
  runtime::Task<PhysicalConnOutcome> future;
};

// Never fails; logs the start and takes the start instant.
PhysicalConnHandle run_physical_connection(PhysicalConnInputs inputs);

// How long each close step may take: 1.5 x the local keep-alive interval, to the nanosecond
// (saturating instead of overflowing for an absurd interval).
time::Duration close_allowance(time::Duration keepalive);

// A failure that trying again will not mend: incompatible versions or flags, a peer that failed
// verification (other than by presenting our own peer key), and a peer that told us our
// authentication was revoked.
bool is_permanent_failure(const PhyError& error);

// The reason a remote peer sent with its rejection, for an end by rejection.
std::optional<RejectionReason> remote_rejection(const PhyError& error);
// Whether the peer failed verification by presenting the local peer key.
bool is_equal_peer_keys(const PhyError& error);

// The closing stage after the first stage ended with `error`: the sink close, the log span, the
// login refresh, the classification, the peer-key reset, the shutdown mark and the transport
// close. Exposed for tests of its own.
struct ClosingStage {
  PhyError error;
  std::shared_ptr<FramedIO> io;
  std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity;
  base::PeerPubkey remote_peer;
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  transports::LegacyTransport transport_type = transports::LegacyTransport::Tcp;
  transports::ConnectionId connection_id;
  transports::PhyConnSettings settings;
  runtime::Task<void> close_transport;
  transports::SharedFlag closed_locally;
  transports::SharedDisconnectReason disconnect_reason;
};
runtime::Task<PhysicalConnOutcome> run_closing_stage(ClosingStage stage);

}  // namespace zelto::multiplexer::physical
