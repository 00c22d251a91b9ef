// HTTP/2 on one connection with the library's session machine: requests are answered through the
// routes one after another as they complete, and an extended CONNECT for the WebSocket protocol
// turns its stream into a byte stream of its own (its DATA frames) that the sync endpoint frames
// WebSocket messages over. One task reads the connection and feeds the session, another writes
// what the session has to send, a third ends the connection once it has been without a stream
// for a while; the session is touched only under its lock, never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "time/instant.h"
#include "transport_websocket/http/connection_control.h"
#include "transport_websocket/http/routes.h"
#include "transports/model/async_io.h"

namespace zelto::transport_websocket::http {

// The client's connection preface; a clear-text connection that opens with it speaks HTTP/2.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Bytes a WebSocket stream holds in either direction before the side that fills it waits (sending)
// or the stream is reset (receiving: the client ignored flow control).
inline constexpr std::size_t kStreamSendRoom = 1 << 20;
inline constexpr std::size_t kStreamReceiveLimit = 32 << 20;

// An accepted WebSocket stream: its bytes and its request target (for the query).
// `reset` ends the stream at once.
using WebsocketStreamHandler = std::function<void(std::shared_ptr<transports::AsyncIO> stream, std::string target,
                                                  std::function<void()> reset)>;

// What the server gives an HTTP/2 connection besides its bytes.
struct H2Options {
  // A connection without a stream for this long goes (with a GOAWAY).
  time::Duration idle_timeout = std::chrono::seconds(30);
  // Closes the TCP connection under the session, which ends its pending reads and writes; called
  // once the session is over.
  std::function<void()> close;
  // Where the server's stop finds the connection: once it stops taking streams, a connection
  // that still carries sync WebSocket streams serves them alone and ends with the last of them.
  std::shared_ptr<ConnectionControl> control;
};

// Serves the connection until the client goes or the session ends. `preread` holds what was
// already read from `io` (the preface, in the clear).
runtime::Task<void> serve_h2(std::shared_ptr<transports::AsyncIO> io, std::vector<std::uint8_t> preread,
                             std::shared_ptr<const Routes> routes, WebsocketStreamHandler on_websocket,
                             auth::server::RequestOrigin origin, H2Options options);

}  // namespace zelto::transport_websocket::http
