/*
 * Runs the WebSocket inside one spawned task and joins it to the pipe through an incoming and an
 * outgoing channel. send first acquires room for the message's size, the permit travels with the
 * message, and write_loop gives it back after the write; this bounds the queued bytes although the
 * outgoing channel itself is unbounded. Shared keeps the first failure, which later sends report.
 * When either loop ends, run_io ends the other and closes the semaphore so that waiting senders
 * wake.
 */
#include "transport_websocket/client/message_stream.h"

#include <algorithm>

#include "logging/log.h"
#include "runtime/select.h"

namespace zelto::transport_websocket::client {

namespace {

// Messages read ahead of the consumer: each may be as large as the message bound, so few.
constexpr std::size_t kIncomingQueue = 2;
// The WebSocket close code for a message too big to process.
constexpr std::uint16_t kCloseTooBig = 1009;

using Incoming = ReplicationWebsocket::Incoming;
using Outgoing = ReplicationWebsocket::Outgoing;

runtime::Task<void> read_loop(WsStream& ws, runtime::mpsc::Sender<Incoming> incoming) {
  for (;;) {
    auto r = co_await ws.read();
    if (!r) {
      (void)co_await incoming.send(std::unexpected(r.error().code));
      co_return;
    }
    // An empty optional is the end of the stream. It is not passed on as a message; receive sees
    // the closed channel instead.
    if (!*r) co_return;
    WsMessage& m = **r;
    switch (m.kind) {
      case WsMessage::Kind::Binary:
        // Waits while the queue is full, so a slow consumer also stops further reads. A false
        // result means the receiver is gone, and reading on would be pointless.
        if (!co_await incoming.send(std::move(m.bytes))) co_return;
        break;
      case WsMessage::Kind::Text:
        ZLOG_DEBUG(kClientLogTarget, "Unexpected WebSocket text message");
        break;
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong:
        break;
      case WsMessage::Kind::Close:
        // The library reports it once the closing handshake is done: nothing follows.
        co_return;
    }
  }
}

runtime::Task<void> write_loop(WsStream& ws, runtime::mpsc::Receiver<Outgoing> outgoing,
                               std::shared_ptr<ReplicationWebsocket::Shared> shared) {
  for (;;) {
    auto next = co_await outgoing.recv();
    if (!next) co_return;
    // The close request goes through the same queue as messages, so those accepted earlier are
    // written first.
    if (next->close_code) {
      (void)co_await ws.close(*next->close_code);
      co_return;
    }
    auto written = co_await ws.write(WsMessage::Kind::Binary, next->bytes);
    // Released only after the write, so bytes being written still count against the buffer, and
    // before the check, so a failed write returns its room too.
    next->room.release();
    if (!written) {
      shared->fail(written.error().code);
      co_return;
    }
  }
}

runtime::Task<void> run_io(BoxedWsStream ws, runtime::mpsc::Sender<Incoming> incoming,
                           runtime::mpsc::Receiver<Outgoing> outgoing,
                           std::shared_ptr<ReplicationWebsocket::Shared> shared, runtime::Semaphore room) {
  // The WebSocket is owned by this coroutine and both loops only borrow it, so it outlives them.
  WsStream& stream = *ws;
  // Both halves run inside this task, so the WebSocket is never touched from two threads; the
  // first to end ends the connection.
  (void)co_await runtime::select(read_loop(stream, std::move(incoming)),
                                 write_loop(stream, std::move(outgoing), shared));
  // Changes nothing if a write error or an oversized message was recorded before, since Shared
  // keeps the first failure.
  shared->fail(std::make_error_code(std::errc::not_connected));
  // Senders waiting for room learn that none will come.
  room.close();
}

}  // namespace

ReplicationWebsocket::ReplicationWebsocket(runtime::mpsc::Receiver<Incoming> incoming,
                                           runtime::mpsc::Sender<Outgoing> outgoing, WsLimits limits,
                                           runtime::Semaphore room, std::shared_ptr<Shared> shared,
                                           utils::KronTaskHandle<void> io)
    : incoming_(std::move(incoming)),
      outgoing_(std::move(outgoing)),
      limits_(limits),
      room_(std::move(room)),
      shared_(std::move(shared)),
      io_(std::move(io)) {}

std::unique_ptr<ReplicationWebsocket> ReplicationWebsocket::start(BoxedWsStream ws,
                                                                  const utils::TaskExecutor& executor) {
  auto [in_tx, in_rx] = runtime::mpsc::channel<Incoming>(kIncomingQueue);
  auto [out_tx, out_rx] = runtime::mpsc::unbounded_channel<Outgoing>();
  auto shared = std::make_shared<Shared>();
  // Read before ws is moved into the I/O task below.
  const WsLimits limits = ws->limits();
  // At least one permit, because send asks for at least one even for an empty message; with zero
  // it could never proceed.
  runtime::Semaphore room(std::max<std::size_t>(limits.write_buffer, 1));
  auto io = executor.spawn_scoped(utils::TaskSpan::named("websocket_client_connection"),
                                  run_io(std::move(ws), std::move(in_tx), std::move(out_rx), shared, room));
  return std::make_unique<ReplicationWebsocket>(std::move(in_rx), std::move(out_tx), limits, std::move(room),
                                                std::move(shared), std::move(io));
}

runtime::Task<std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>>
ReplicationWebsocket::receive() {
  auto next = co_await incoming_.recv();
  // No item means the channel has ended; an item holding an error is a failed read.
  if (!next) co_return std::optional<std::vector<std::uint8_t>>{};
  if (!*next) co_return std::unexpected(next->error());
  co_return std::optional<std::vector<std::uint8_t>>(std::move(**next));
}

runtime::Task<std::expected<void, std::error_code>> ReplicationWebsocket::send(std::vector<std::uint8_t> message) {
  if (auto failed = shared_->get()) co_return std::unexpected(*failed);
  if (message.size() > limits_.max_message) {
    // Recorded before the close is queued, so later sends report this error and not the
    // not_connected that run_io adds when it ends.
    shared_->fail(message_too_big_error());
    (void)outgoing_.try_send(Outgoing{{}, {}, kCloseTooBig});
    co_return std::unexpected(message_too_big_error());
  }
  // A message larger than the whole buffer waits until the buffer is empty.
  const std::size_t room = std::clamp<std::size_t>(message.size(), 1, std::max<std::size_t>(limits_.write_buffer, 1));
  auto permit = co_await room_.acquire(room);
  if (!permit) co_return std::unexpected(std::make_error_code(std::errc::not_connected));
  // Checked again because the connection may have failed while this send waited for room.
  if (auto failed = shared_->get()) co_return std::unexpected(*failed);
  if (!outgoing_.try_send(Outgoing{std::move(message), std::move(*permit), std::nullopt})) {
    co_return std::unexpected(shared_->get().value_or(std::make_error_code(std::errc::not_connected)));
  }
  co_return std::expected<void, std::error_code>{};
}

}  // namespace zelto::transport_websocket::client
