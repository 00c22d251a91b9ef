// The client connection after the hellos, as the mesh takes it: a pipe of whole binary messages.
// The WebSocket belongs to one I/O task of its own, which reads and writes it side by side; the
// pipe's receive and send (called from different tasks) only hand messages to and from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "transport_websocket/client/ws_stream.h"
#include "transports/connect/secure.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::transport_websocket::client {

inline constexpr std::string_view kClientLogTarget = "zelto_transport_websocket::websocket_client";

class ReplicationWebsocket final : public transports::MessagePipe {
 public:
  // Starts the I/O task "websocket_client_connection" over `ws`; it ends when the pipe goes
  // (the connection then closes), when the server closes or when a write fails.
  static std::unique_ptr<ReplicationWebsocket> start(BoxedWsStream ws, const utils::TaskExecutor& executor);

  // The payload of the next binary message; text messages are logged and skipped, pings are
  // answered by the library. Nothing once the connection has ended (after the server's close
  // frame, at the end of the stream, or after a failed write); a read error once, then nothing.
  runtime::Task<std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>> receive() override;
  // Hands the message to the I/O task as one binary message. Messages accepted and not yet
  // written are bounded by the write buffer: a send waits for room. A message over the message
  // bound closes the connection (1009) and fails; after a failed write every send fails.
  runtime::Task<std::expected<void, std::error_code>> send(std::vector<std::uint8_t> message) override;

  struct Shared {
    std::mutex mutex;
    std::optional<std::error_code> failure;
    void fail(std::error_code ec) {
      std::lock_guard lock(mutex);
      if (!failure) failure = ec;
    }
    std::optional<std::error_code> get() {
      std::lock_guard lock(mutex);
      return failure;
    }
  };
  using Incoming = std::expected<std::vector<std::uint8_t>, std::error_code>;
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    runtime::Permit room;
    // Set: close the connection with this code instead of sending.
    std::optional<std::uint16_t> close_code;
  };

  ReplicationWebsocket(runtime::mpsc::Receiver<Incoming> incoming, runtime::mpsc::Sender<Outgoing> outgoing,
                       WsLimits limits, runtime::Semaphore room, std::shared_ptr<Shared> shared,
                       utils::KronTaskHandle<void> io);

 private:
  runtime::mpsc::Receiver<Incoming> incoming_;
  runtime::mpsc::Sender<Outgoing> outgoing_;
  WsLimits limits_;
  runtime::Semaphore room_;
  std::shared_ptr<Shared> shared_;
  // Last: dropped first, which ends the I/O task and closes the connection.
  utils::KronTaskHandle<void> io_;
};

}  // namespace zelto::transport_websocket::client
