// What the connection manager keeps of one connection: one record per connection id, in exactly
// one lifetime state, each state with its own data, and the outbound attempt a record belongs to.
//
//   connect_to_peer ──> set-up (connecting) ──ready──> set-up (finalizing) ──finalized──┐
//   inbound ready ───────────────────(no record while it finalizes)────────finalized───┤
//                                                                                      v
//   ended (no record) <──its end── closing <──terminate_connection── established ─────┘
//          ^    ^                                                      │
//          │    └──────────────────────────its end─────────────────────┘
//          └── a set-up failure, stop, give-up or withdrawal
//
// A record leaves the table when its connection has ended; a new connection under the same id
// then starts a new record. Nothing else is in the table: discovered and connectable peers are
// kept beside it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "time/instant.h"
#include "transports/announce/announce.h"
#include "transports/connect/capacity.h"
#include "transports/transport/interfaces.h"

namespace zelto::mesh_topology::manager {

// The discovery revision under which a peer was stored; a new one each time it is stored again.
using PeerRevision = std::uint64_t;

struct AttemptId {
  std::uint64_t value = 0;
  // "AttemptId(3)"
  std::string debug() const { return "AttemptId(" + std::to_string(value) + ")"; }
  friend bool operator==(const AttemptId&, const AttemptId&) = default;
};

// One outbound attempt and the revision of the peer it was started for. An attempt whose pair no
// longer matches the manager's records is obsolete: the peer was re-announced meanwhile.
struct OutboundAttempt {
  AttemptId attempt;
  PeerRevision revision = 0;
  friend bool operator==(const OutboundAttempt&, const OutboundAttempt&) = default;
};

// Where a finalizing connection came from: inbound when empty.
struct FinalizingOrigin {
  std::optional<OutboundAttempt> outbound;
};

struct ConnectingEntry {
  // Abort handle of the finalizing task; empty until the connection is ready.
  std::optional<runtime::AbortHandle> finalizing_task;
  // Made from the discovered peer when the attempt started: by it the same physical peer is
  // recognised under another id, and its announce is read when the attempt ends.
  transports::BoxedRemotePeerRef peer;
  // Raised by the connect task's drop guard when the task goes before it finishes.
  transports::SharedFlag connect_cancelled;
  OutboundAttempt attempt;
  runtime::AbortHandle connect_task;
  std::optional<transports::SharedFlag> finalizing_cancelled;
  // Bluetooth LE counts the records not yet finalizing as in flight.
  bool finalizing = false;
};

struct EstablishedEntry {
  std::optional<OutboundAttempt> attempt;  // absent for an inbound connection
  // The running connection's handle: releasing it makes the connection close.
  std::shared_ptr<void> handle;
  base::PeerPubkey remote_key;
  transports::RemoteHelloAnnounce hello;
  time::Instant established_at;
  // Present exactly for outbound connections: how every query tells the directions apart.
  transports::BoxedRemotePeerRef peer;
};

// What is still needed of a connection after it was asked to end, until that end is seen. The
// handle is not kept: releasing it is what makes the connection close.
struct DisconnectingEntry {
  std::optional<OutboundAttempt> attempt;
  transports::RemoteHelloAnnounce hello;
  transports::BoxedRemotePeerRef peer;
  // Who the connection was with, for the presence event of its end.
  base::PeerPubkey remote_key;
};

// The lifetime state of one connection with that state's data; no record means ended.
using ConnectionState = std::variant<ConnectingEntry, EstablishedEntry, DisconnectingEntry>;

// Every connection of one manager by id. Ordered, so that walks of it (the chooser's queries,
// the snapshot, the gauges) come in the ids' order.
using ConnectionTable = std::map<transports::ConnectionId, ConnectionState>;

// The data of `id`'s record when the record is in state `S`.
template <class S>
S* state_in(ConnectionTable& table, transports::ConnectionId id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : std::get_if<S>(&it->second);
}
template <class S>
const S* state_in(const ConnectionTable& table, transports::ConnectionId id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : std::get_if<S>(&it->second);
}

}  // namespace zelto::mesh_topology::manager
