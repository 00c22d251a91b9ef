// What travels on a virtual connection's command queue, and what a virtual connection asks of its
// physical connections. The queue is the one way in: the repository tells credential changes,
// set-up attaches each physical connection (its handle, with the sender of its action queue),
// its task says when it has gone, and its loop hands on what the peer sent and when everything
// written has been flushed. Received chunks and statuses hold a permit of the virtual
// connection's ingress limiter until the protocol task has consumed them, which is what bounds
// the memory a fast peer can fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "multiplexer/message.h"
#include "multiplexer/multiplexer.h"
#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "transports/model/ids.h"

namespace zelto::multiplexer {

// A change of a local credential: 0 the web token, 1 the X.509 certificate.
enum class CredentialKind : std::uint8_t { Jwt = 0, X509 = 1 };
struct CredentialChanged {
  CredentialKind kind;
};

// What the virtual connection asks a physical connection to write.
struct PhyAction {
  std::variant<Chunk, Status> message;
};

// A physical connection that finished set-up, as the virtual connection's protocol sees it.
struct ActivePhyHandle {
  runtime::mpsc::Sender<PhyAction> actions;
  PhyId id;
  LegacyTransport transport;
  PhyConnInfo info;
  // Of two Bluetooth LE legs to one peer, both ends keep the one whose flag is set.
  bool duplicate_keeper = false;
  // Both peers' protocol flags ask for the overlay stack.
  bool prefer_ovl = false;
};

struct PhyAdded {
  ActivePhyHandle handle;
};
struct PhyRemoved {
  PhyId id;
};
struct ChunkReceived {
  PhyId id;
  Chunk chunk;
  runtime::Permit permit;
};
struct StatusReceived {
  PhyId id;
  Status status;
  runtime::Permit permit;
};
// What the connection was given has been written out; it is ready for more. `written` counts the
// messages written since the previous notice; without it, one was (or, before anything was given,
// the connection is ready for its first).
struct Flushed {
  PhyId id;
  std::optional<std::size_t> written{};
};

using VirtEvent = std::variant<CredentialChanged, PhyAdded, PhyRemoved, ChunkReceived, StatusReceived, Flushed>;

}  // namespace zelto::multiplexer
