// The tasks a connection manager runs for its connections (connect, finalize, run the
// established connection), what each is handed and what each ends with.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "mesh_topology/manager/connection_states.h"
#include "mesh_topology/manager/presence_events.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "time/instant.h"
#include "transports/announce/announce.h"
#include "transports/connect/capacity.h"
#include "transports/transport/interfaces.h"

namespace zelto::mesh_topology::manager {

// What a connect task ends with: the ready connection, or why the transport could not open it.
struct ConnectOutcome {
  transports::ConnectionId id;
  OutboundAttempt attempt;
  std::expected<transports::PeerConnection, transports::ConnectError> result;
};

using ConnectTaskSet = runtime::TaskSet<ConnectOutcome>;

// What a running connection ends with.
struct DisconnectOutcome {
  bool is_permanent_failure = false;
  DisconnectReason reason = DisconnectReason::Unknown;
};

// What the physical-connection task is handed besides the secured link.
struct PhyConnData {
  transports::ConnectionId id;
  transports::ConnectionRole role = transports::ConnectionRole::Client;
  transports::TransportSettings settings;
  transports::SharedDisconnectReason disconnect_reason;
  transports::SharedFlag closed_locally;
  std::unique_ptr<transports::PeerConnectionExtra> extra;
  // The transport's close, awaited (within its allowance) once the connection has ended.
  runtime::Task<void> close_signal = transports::completed_close_signal();
};

// A started physical connection: releasing the handle makes it close; the future completes when
// it has ended.
struct RunningConnection {
  std::shared_ptr<void> handle;
  runtime::Task<DisconnectOutcome> ended;
};

// Starts the physical-connection task of a secured link; nothing when the instance is closing.
using PhyConnBuilder =
    std::function<std::optional<RunningConnection>(transports::SecuredConnection secured, PhyConnData data)>;

struct Finalized {
  RunningConnection connection;
  // What the two sides learned of each other: the remote key and its hello announce.
  transports::LegacySecurityContext context;
  std::optional<transports::CapacityToken> token;
  // Announce the connection to the presence subsystem once it is established.
  std::vector<PresenceEvent> events;
};

// What a finalizing task ends with.
struct FinalizeOutcome {
  transports::ConnectionId id;
  FinalizingOrigin origin;
  std::expected<Finalized, transports::ConnectError> result;
};

using FinalizingTaskSet = runtime::TaskSet<FinalizeOutcome>;

// What an established-connection task ends with: its connection's end.
struct EstablishedOutcome {
  transports::ConnectionId id;
  bool is_permanent_failure = false;
  DisconnectReason reason = DisconnectReason::Unknown;
};

// The established-connection tasks and the channel on which a task that stopped before its
// connection's end names the connection (its drop guard sends the id).
struct EstablishedTaskSet {
  EstablishedTaskSet(runtime::Handle rt, std::string name);
  runtime::TaskSet<EstablishedOutcome> tasks;
  runtime::mpsc::Sender<transports::ConnectionId> ended_tx;
  runtime::mpsc::Receiver<transports::ConnectionId> ended_rx;

 private:
  using Channel =
      std::pair<runtime::mpsc::Sender<transports::ConnectionId>, runtime::mpsc::Receiver<transports::ConnectionId>>;
  EstablishedTaskSet(runtime::Handle rt, std::string name, Channel channel);
};

}  // namespace zelto::mesh_topology::manager
