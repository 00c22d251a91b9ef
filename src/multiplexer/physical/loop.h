// The loop that carries an established physical connection until it fails. Its reader hands
// received chunks and status messages straight to the virtual connection (each holding one permit
// of the virtual connection's ingress limiter) and notes when each arrived; the loop writes what
// the virtual connection gives it, sends keep-alives while the send side is idle, ends a
// connection whose peer stays silent past the session time-out, and tells the virtual connection
// how many of its messages have been written, so it can hand over the next while the link writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "multiplexer/framed_io.h"
#include "multiplexer/message.h"
#include "multiplexer/physical/metrics.h"
#include "multiplexer/physical/phy_error.h"
#include "multiplexer/virt/events.h"
#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "transports/model/ids.h"

namespace zelto::multiplexer::physical {

// The loop's messages to and from the virtual connection live with its other events.
using multiplexer::ChunkReceived;
using multiplexer::Flushed;
using multiplexer::PhyAction;
using multiplexer::PhyId;
using multiplexer::StatusReceived;
using multiplexer::VirtEvent;

// The peer's keep-alive interval is taken within these bounds before the session time-out is
// derived from it: a peer announcing 0 would otherwise be timed out at once, and a huge value
// would keep a dead connection open for as long as it likes.
inline constexpr std::chrono::milliseconds kMinPeerKeepalive{1000};
inline constexpr std::chrono::milliseconds kMaxPeerKeepalive{600000};

// The session time-out for a peer announcing `remote_keepalive_ms` with a handshake round trip of
// `rtt`: k + 2 x rtt, no less than 1.5 x k and no more than 5 x k, k clamped as above.
std::chrono::milliseconds session_timeout(std::uint32_t remote_keepalive_ms, std::chrono::nanoseconds rtt);

struct LoopConn {
  PhyId id;
  // Our own keep-alive interval.
  time::Duration keepalive{};
  time::Duration session_timeout{};
  // Time left until the peer's authentication expires.
  time::Duration auth_expiry{};
  std::shared_ptr<FramedIO> io;
  // The virtual connection's command queue.
  runtime::mpsc::Sender<VirtEvent> commands;
  std::shared_ptr<runtime::Semaphore> ingress;
  runtime::mpsc::Receiver<PhyAction> actions;
  bool sink_flushed = true;
  bool flush_notified = true;
  // The payload counters of the connection's transport kind; none counts nothing.
  std::optional<PhysicalPayloadMetrics> payload_metrics{};
  // For the logs and the labels of the connection's metrics.
  transports::LegacyTransport transport = transports::LegacyTransport::UnitTest;
  transports::ConnectionRole role = transports::ConnectionRole::Client;
};

// Runs until the connection fails and returns why. The framed connection stays with the caller
// for the orderly close; the loop's reader of it has stopped when this returns.
runtime::Task<PhyError> run_connection_loop(LoopConn& conn);

// The orderly close of a connection whose loop has ended: the sink is flushed and closed within
// 1.5 x our keep-alive interval, so a peer that stopped reading cannot hold the connection open.
// Returns false when the close failed or ran out of time; the transport is closed after it either way.
runtime::Task<bool> close_sink(FramedIO& io, time::Duration keepalive);

}  // namespace zelto::multiplexer::physical
