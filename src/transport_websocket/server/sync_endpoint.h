// The server side of a sync WebSocket: from the accepted upgrade (HTTP/1.1, or an HTTP/2 extended
// CONNECT stream) to a ready connection in the WebSocket transport's connection manager. The
// client sends its token as the first text message, both sides send their mesh hello as one
// binary message each, and the connection is handed over with the client's hello values and its
// token, which the peer authentication of the physical connection verifies. The server checks
// neither the token nor what the client announces.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/peer_pubkey.h"
#include "runtime/task.h"
#include "transport_websocket/http/beast_io.h"
#include "transport_websocket/server/server_state.h"
#include "transports/connect/secure.h"
#include "transports/model/async_io.h"

namespace zelto::transport_websocket::server {

inline constexpr std::string_view kSyncTarget = "zelto_transport_websocket::websocket_server";

// Limits of every sync WebSocket: a message larger than the first ends the connection (close
// 1009 from the library when received, an error when sent); the library's own read and write
// buffers are the second.
inline constexpr std::size_t kMaxMessageSize = 64 << 20;
inline constexpr std::size_t kWebsocketBufferSize = 128 << 10;
// A single frame's payload from a client, at most (a message may span several frames).
inline constexpr std::uint64_t kMaxFrameSize = 16 << 20;
// Everything between the upgrade and the hand-over, the closing handshake of a failed attempt
// included.
inline constexpr std::chrono::seconds kHandleSocketLimit{20};
inline constexpr std::chrono::seconds kCloseWaitLimit{20};

inline constexpr std::uint16_t kCloseTokenRead = 4001;
inline constexpr std::uint16_t kCloseHelloBuild = 4002;
inline constexpr std::uint16_t kCloseHelloWrite = 4003;
inline constexpr std::uint16_t kCloseHelloRead = 4004;

// Follows the frame headers in a client's bytes as they are read, to bound each frame's payload:
// the library bounds whole messages only, and would otherwise take one frame up to that bound.
class FrameBound {
 public:
  explicit FrameBound(std::uint64_t max_payload) : max_(max_payload) {}
  // Takes the next bytes read; false once a frame declares a payload over the bound.
  bool feed(std::span<const std::uint8_t> bytes);

 private:
  std::uint64_t max_;
  std::uint8_t header_[14] = {};
  std::size_t have_ = 0;        // header bytes gathered
  std::uint64_t payload_ = 0;   // payload bytes still to pass over
  bool over_ = false;
};

// The stream under the framing: on HTTP/2 it swallows the library's HTTP/1.1 handshake answer
// (the CONNECT exchange was the handshake there), and while the token is awaited it turns the
// library's echo of a client's close frame into the close frame this server answers with.
class FramingIO final : public transports::AsyncIO {
 public:
  FramingIO(std::shared_ptr<transports::AsyncIO> inner, bool swallow_handshake)
      : inner_(std::move(inner)), swallow_(swallow_handshake) {}

  // A client's frame over the frame bound fails the read with message_size, which ends the
  // connection.
  runtime::Task<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf) override;
  runtime::Task<std::expected<std::size_t, std::error_code>> write(std::span<const std::uint8_t> buf) override;
  runtime::Task<std::expected<void, std::error_code>> flush() override { return inner_->flush(); }
  runtime::Task<std::expected<void, std::error_code>> shutdown() override { return inner_->shutdown(); }

  // Ends the connection under the framing at once, whatever operation still waits on it: a
  // failed or abandoned attempt, and a handed-over connection its owner let go, must not stay
  // open because a read of the library is still finishing.
  void set_closer(std::function<void()> close) { closer_ = std::move(close); }
  void close_now() {
    if (closer_) std::exchange(closer_, nullptr)();
  }

  // The next close frame the library writes is replaced by this one.
  void replace_close(std::uint16_t code, std::string_view reason);
  void stop_replacing() { replacement_.reset(); }

 private:
  std::shared_ptr<transports::AsyncIO> inner_;
  bool swallow_;
  std::string swallowed_;
  std::optional<std::vector<std::uint8_t>> replacement_;
  std::function<void()> closer_;
  FrameBound frames_{kMaxFrameSize};
};

using WsStream = boost::beast::websocket::stream<http::BeastIO>;
using Query = std::map<std::string, std::string>;

// An upgraded sync WebSocket with the framing stream it runs on.
struct SyncSocket {
  std::unique_ptr<WsStream> ws;
  std::shared_ptr<FramingIO> framing;
};

// The sync WebSocket's settings: message and buffer limits, no subprotocol.
void configure(WsStream& ws);

// A socket over `io` for an HTTP/2 stream whose CONNECT was accepted: the library's handshake is
// run against a request made here and its answer never leaves.
runtime::Task<std::optional<SyncSocket>> open_h2_socket(std::shared_ptr<transports::AsyncIO> io, std::string target,
                                                        std::function<void()> close);

// The upgrade task: the "ws" span, then handle_socket within its limit, and the outcome logged.
// Spawned on its own, so that dropping the server leaves it (and what it hands over) running.
void spawn_upgrade_task(SyncSocket socket, Query query, std::shared_ptr<const ServerState> state);

// Token, protocol information, hellos, hand-over; the error's text on failure.
runtime::Task<std::expected<void, std::string>> handle_socket(SyncSocket socket, Query query,
                                                              std::shared_ptr<const ServerState> state);

// Sends the close frame (its failure ignored), waits up to kCloseWaitLimit for the client's, then
// lets the socket go.
runtime::Task<void> close_socket(SyncSocket socket, std::uint16_t code, std::string_view reason);

// The connection's message transport after the hand-over: binary messages are its messages; text
// messages are skipped; the client's close frame or the stream's end is its end.
class ReplicationWebsocket final : public transports::MessagePipe {
 public:
  ReplicationWebsocket(SyncSocket socket, std::optional<std::string> routing_hint, base::PeerPubkey peer)
      : socket_(std::move(socket)), routing_hint_(std::move(routing_hint)), peer_(std::move(peer)) {}
  ~ReplicationWebsocket() override;

  runtime::Task<std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>> receive() override;
  runtime::Task<std::expected<void, std::error_code>> send(std::vector<std::uint8_t> message) override;

 private:
  SyncSocket socket_;
  std::optional<std::string> routing_hint_;
  base::PeerPubkey peer_;
  boost::beast::flat_buffer buffer_;
  bool ended_ = false;
};

}  // namespace zelto::transport_websocket::server
