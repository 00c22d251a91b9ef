// The client's WebSocket: one connection opened from a request URL (resolved, dialled in address
// order, TLS for wss with the server's name checked, then the upgrade), read one whole message at
// a time. Used by one task at a time.
#pragma once

#include <boost/url/url.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "transport_websocket/client/error.h"
#include "transport_websocket/client/request.h"
#include "transports/connect/connect_error.h"

namespace zelto::transport_websocket::client {

// One received WebSocket message, by kind; its debug form names only the kind.
struct WsMessage {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Binary;
  // Binary, Ping, Pong.
  std::vector<std::uint8_t> bytes;
  // Text.
  std::string text;

  // "WsMessage::Text", "WsMessage::Binary", ...
  static std::string_view debug_name(Kind kind) noexcept;
  std::string debug() const { return std::string(debug_name(kind)); }
};

// "None" when nothing came (the stream ended), else "Some(WsMessage::Text)" and so on.
std::string debug_received(const std::optional<WsMessage>& received);

// What one connection accepts and holds back.
struct WsLimits {
  // The largest message read or sent; a larger incoming one closes the connection with 1009, a
  // larger outgoing one is refused.
  std::size_t max_message = std::size_t{64} << 20;
  // The bytes of outgoing messages accepted but not yet written; a sender waits for room beyond.
  std::size_t write_buffer = std::size_t{1} << 20;
};

class WsStream {
 public:
  virtual ~WsStream() = default;
  // The next text or binary message; Close once the closing handshake is done; nothing when the
  // connection ended without one. Pings are answered by the library.
  virtual runtime::Task<std::expected<std::optional<WsMessage>, LibraryError>> read() = 0;
  // One whole message, text or binary.
  virtual runtime::Task<std::expected<void, LibraryError>> write(WsMessage::Kind kind,
                                                                 std::span<const std::uint8_t> payload) = 0;
  // Sends a close frame with `code` and reads until the server's.
  virtual runtime::Task<std::expected<void, LibraryError>> close(std::uint16_t code) = 0;
  // While on, a ping or pong ends the read that meets it as that message, and the connection is
  // closed under it: the hello exchange accepts nothing but the hello.
  virtual void report_control_frames(bool on) = 0;
  virtual const WsLimits& limits() const noexcept = 0;
};

using BoxedWsStream = std::unique_ptr<WsStream>;

struct OpenRequest {
  // The request URL (ws or wss).
  boost::urls::url url;
  std::vector<RequestHeader> headers;
  WsLimits limits;
};

// Resolves the host (port 80 or 443 unless given), tries the addresses in order and keeps the
// first connection, runs TLS for wss (the platform's trust store, the URL's host checked against
// the certificate), and upgrades. A plain ws connection is made only to loopback addresses: the
// first message carries the token. Errors: MissingHost, or the client's own error (Transport,
// InsecureTokenTransport).
runtime::Task<std::expected<BoxedWsStream, transports::ConnectError>> open_websocket(OpenRequest request);

}  // namespace zelto::transport_websocket::client
