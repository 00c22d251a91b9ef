/*
 * Carries an accepted WebSocket from its upgrade to the connection manager. `spawn_upgrade_task`
 * starts a task that races `handle_socket` against one deadline; `handle_socket` reads the token,
 * picks the protocol flags, exchanges hellos and hands over a `ReplicationWebsocket`, through
 * which messages then flow. `FramingIO` lies between the WebSocket library and the raw stream,
 * where it bounds incoming frames, rewrites some outgoing bytes and can end the stream at once. It
 * is shared, so a deadline can still close the stream after the socket itself has been moved away.
 */
#include "transport_websocket/server/sync_endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cstring>

#include "configuration/service_names.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/select.h"
#include "time/backend.h"
#include "time/generic.h"
#include "transport_websocket/client/connect.h"
#include "transport_tcp/services.h"
#include "transports/connect/protocol_chooser.h"
#include "transports/hello/hello.h"
#include "transports/transport/peer_connection.h"
#include "utils/task_executor.h"

namespace zelto::transport_websocket::server {

namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;

namespace {

// Makes the library's operations return their error code as a value instead of throwing.
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The length must fit one byte below 126, so the reason may have at most 123 bytes. "Failed to
// read token string" has 27, which gives a length byte of 29 and a frame of 31 bytes.
std::vector<std::uint8_t> close_frame(std::uint16_t code, std::string_view reason) {
  // A server's frames are not masked: FIN and opcode 8, the length, the code big-endian, the text.
  std::vector<std::uint8_t> f(4 + reason.size());
  f[0] = 0x88;
  f[1] = static_cast<std::uint8_t>(2 + reason.size());
  f[2] = static_cast<std::uint8_t>(code >> 8);
  f[3] = static_cast<std::uint8_t>(code & 0xff);
  std::copy(reason.begin(), reason.end(), f.begin() + 4);
  return f;
}

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

std::error_code to_std(const boost::system::error_code& ec) { return std::error_code(ec); }

// What the next message was, for the failures that name it.
struct Next {
  // `text` and `bytes` mean something only while `ec` is clear.
  boost::system::error_code ec;
  bool text = false;
  std::vector<std::uint8_t> bytes;
};

// Waits for one whole message, however many frames it came in, and copies it out of the local
// buffer.
runtime::Task<Next> next_message(WsStream& ws) {
  boost::beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, kTuple);
  Next out;
  out.ec = ec;
  if (!ec) {
    out.text = ws.got_text();
    const auto data = buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    out.bytes.assign(p, p + data.size());
  }
  co_return out;
}

// The close and end-of-stream codes are tested before the general error, which would otherwise
// swallow them.
std::string next_debug(const Next& next) {
  if (next.ec == websocket::error::closed) return "Some(WsMessage::Close)";
  if (next.ec == boost::asio::error::eof) return "None";
  if (next.ec) return "Some(Err(" + next.ec.message() + "))";
  return next.text ? "Some(WsMessage::Text)" : "Some(WsMessage::Binary)";
}

// Tells an absent key from an empty one: "app_id=" yields an empty string, not nothing.
std::optional<std::string> query_value(const Query& q, const std::string& key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

runtime::Task<std::expected<transports::RemoteHello, std::string>> read_ws_hello_message(WsStream& ws) {
  Next next = co_await next_message(ws);
  // The hello has to be a binary message; a text message is refused just like a failed read.
  if (next.ec || next.text) co_return std::unexpected("Invalid WebSocket hello message: " + next_debug(next));
  auto hello = co_await transports::read_hello_message_from(next.bytes);
  if (!hello) co_return std::unexpected(hello.error().message());
  co_return std::move(*hello);
}

runtime::Task<boost::system::error_code> send_binary(WsStream& ws, std::span<const std::uint8_t> bytes) {
  ws.binary(true);
  auto [ec, n] = co_await ws.async_write(boost::asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return ec;
}

// Both at once, on this task; each keeps its own outcome.
runtime::Task<std::pair<std::expected<transports::RemoteHello, std::string>, boost::system::error_code>> exchange_hellos(
    WsStream& ws, std::span<const std::uint8_t> server_hello) {
  // Running both directions together means neither end has to wait for the other's hello before
  // sending its own. Waiting for all of them also keeps `ws` and `server_hello` valid for both
  // coroutines, which hold only references.
  auto ex = co_await boost::asio::this_coro::executor;
  auto [order, e1, read, e2, written] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, read_ws_hello_message(ws), boost::asio::deferred),
          boost::asio::co_spawn(ex, send_binary(ws, server_hello), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  // `e1` and `e2` are exceptions that escaped the coroutines. Ordinary I/O failures already sit in
  // `read` and `written`.
  if (e1) read = std::unexpected(std::string("hello read failed"));
  if (e2) written = boost::asio::error::operation_aborted;
  co_return std::pair{std::move(read), written};
}



// The deadline that also ends the connection: the library's pending reads then finish at once,
// so the attempt they belong to unwinds without waiting for the client.
runtime::Task<void> deadline_then_close(time::Duration limit, std::shared_ptr<FramingIO> framing) {
  (void)co_await time::delay_for(limit).wait();
  framing->close_now();
}

runtime::Task<void> upgrade_task(SyncSocket socket, Query query, std::shared_ptr<const ServerState> state) {
  ZLOG_INFO(kSyncTarget, "websocket server: upgraded connection");
  // Kept because `socket` is moved into `handle_socket`, and the stream must remain closable from
  // here.
  auto framing = socket.framing;
  // One deadline for the whole attempt: a client that trickles its messages gains no time.
  auto raced = co_await runtime::select(handle_socket(std::move(socket), std::move(query), state),
                                        deadline_then_close(kHandleSocketLimit, framing));
  // Three things must hold: `handle_socket` finished before the deadline, it produced a result,
  // and that result is a success.
  const bool handed_over = raced.index == 0 && raced.first && raced.first->has_value();
  // Only a handed-over connection lives on.
  if (!handed_over) framing->close_now();
  if (raced.index != 0 || !raced.first) {
    ZLOG_WARN(kSyncTarget, "timing out handling client connection", logging::field("error", "Elapsed"));
  } else if (!handed_over) {
    ZLOG_ERROR(kSyncTarget, "error handling client connection", logging::field("error", raced.first->error()));
  }
}

}  // namespace

// Follows the frame boundaries in the incoming bytes without storing payloads. The state survives
// between calls, so a header or payload may be split across reads at any point. Once a frame is
// over the limit, this and every later call returns false.
bool FrameBound::feed(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (!over_ && at < bytes.size()) {
    // Inside a payload the bytes are only counted off, up to its end or the end of this chunk.
    if (payload_ > 0) {
      const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_, bytes.size() - at));
      payload_ -= skip;
      at += skip;
      continue;
    }
    header_[have_++] = bytes[at++];
    // The second byte holds the mask bit and the short length, which decide how long the header
    // is.
    if (have_ < 2) continue;
    const std::uint8_t len7 = header_[1] & 0x7f;
    // 126 announces a 2-byte length and 127 an 8-byte one. For a masked frame starting 82 FE 01
    // 00, `len7` is 126, `need` is 2 + 2 + 4 = 8 and `length` becomes 256.
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t need = 2 + ext + ((header_[1] & 0x80) != 0 ? 4 : 0);
    if (have_ < need) continue;
    std::uint64_t length = len7;
    if (ext != 0) {
      length = 0;
      for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | header_[2 + i];
    }
    // The next header starts from scratch. After an empty frame `payload_` stays 0, so the very
    // next byte is read as a header.
    have_ = 0;
    // The bound is on one frame's announced length and trips before its payload has arrived; a
    // length equal to `max_` passes.
    if (length > max_) over_ = true;
    payload_ = length;
  }
  return !over_;
}

runtime::Task<std::expected<std::size_t, std::error_code>> FramingIO::read(std::span<std::uint8_t> buf) {
  auto n = co_await inner_->read(buf);
  // The check comes before the bytes are reported to the library, so an oversized frame surfaces
  // as a failed read.
  if (n && !frames_.feed(buf.first(*n))) co_return std::unexpected(std::make_error_code(std::errc::message_size));
  co_return n;
}

runtime::Task<std::expected<std::size_t, std::error_code>> FramingIO::write(std::span<const std::uint8_t> buf) {
  if (swallow_) {
    // The library's answer to its own handshake request, which the client must not see.
    const std::size_t before = swallowed_.size();
    swallowed_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    const std::size_t end = swallowed_.find("\r\n\r\n");
    // The answer may come in several writes; each is reported as fully written while its blank
    // line is still missing.
    if (end == std::string::npos) co_return buf.size();
    swallow_ = false;
    // Only the part of this write up to the blank line counts as taken. With 100 bytes held and 50
    // new ones, an answer ending at byte 130 gives 30; the other 20 are left for the caller to
    // write again, now with swallowing off.
    const std::size_t taken = end + 4 - before;
    swallowed_.clear();
    co_return taken;
  }
  // The low four bits of the first byte are the opcode, and 8 is a close frame. Only the start of
  // a write is looked at.
  if (replacement_ && !buf.empty() && (buf[0] & 0x0f) == 0x08) {
    auto frame = std::move(*replacement_);
    // Disarmed before the wait, so the replacement goes out at most once.
    replacement_.reset();
    if (auto r = co_await transports::write_all(*inner_, frame); !r) co_return std::unexpected(r.error());
    // The library's own frame counts as written: it is what it believes it sent.
    co_return buf.size();
  }
  co_return co_await inner_->write(buf);
}

// Stays armed until a close frame uses it up or `stop_replacing` is called.
void FramingIO::replace_close(std::uint16_t code, std::string_view reason) { replacement_ = close_frame(code, reason); }

void configure(WsStream& ws) {
  // Bounds a whole message, while `FrameBound` bounds single frames underneath.
  ws.read_message_max(kMaxMessageSize);
  ws.write_buffer_bytes(kWebsocketBufferSize);
  // Each message goes out as one frame.
  ws.auto_fragment(false);
  // The attempt's limits are this endpoint's (on the instance's clock), idle connections the
  // connection manager's keep-alives: the library keeps no timers of its own.
  websocket::stream_base::timeout t;
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
}

// An HTTP/2 stream has no HTTP/1.1 upgrade, yet the library's stream opens only through a
// handshake. So it is given a made-up request, and `FramingIO`, created with swallowing on, keeps
// the answer from the client. Gives nothing when the library refuses the request.
runtime::Task<std::optional<SyncSocket>> open_h2_socket(std::shared_ptr<transports::AsyncIO> io, std::string target,
                                                        std::function<void()> close) {
  auto framing = std::make_shared<FramingIO>(std::move(io), true);
  framing->set_closer(std::move(close));
  auto ex = co_await boost::asio::this_coro::executor;
  auto ws = std::make_unique<WsStream>(http::BeastIO(framing, ex));
  configure(*ws);
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, "localhost");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::connection, "upgrade");
  req.set(bhttp::field::sec_websocket_version, "13");
  // The key only has to pass the library's check: the accept value computed from it is swallowed
  // with the answer.
  req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  auto [ec] = co_await ws->async_accept(req, kTuple);
  if (ec) co_return std::nullopt;
  co_return SyncSocket{std::move(ws), std::move(framing)};
}

void spawn_upgrade_task(SyncSocket socket, Query query, std::shared_ptr<const ServerState> state) {
  // A key missing from the query is logged as an empty string.
  auto field_of = [&](const char* key) { return query_value(query, key).value_or(std::string()); };
  const auto level = state->app_id == kBackendAppId ? logging::Level::Info : logging::Level::Debug;
  auto span = logging::Span::root(level, "ws", logging::field("app_id", field_of("app_id")),
                                  logging::field("outer_protocol", field_of("outer_protocol")),
                                  logging::field("zelto_protocol_min", field_of("zelto_protocol_min")),
                                  logging::field("zelto_protocol_max", field_of("zelto_protocol_max")),
                                  logging::field("sdk_platform", field_of("sdk_platform")),
                                  logging::field("sdk_language", field_of("sdk_language")),
                                  logging::field("sdk_semver", field_of("sdk_semver")),
                                  logging::field("sdk_core_commit", field_of("sdk_core_commit")));
  // The task outlives the request that started it, so its span is a root that links to the
  // request's span instead of nesting in it.
  span.follows_from(logging::Span::current());
  // A registered executor takes precedence over the current one.
  auto executor = state->registry.try_get<utils::TaskExecutor>();
  auto runner = executor ? *executor : utils::TaskExecutor::current();
  (void)runner.spawn_unscoped(utils::TaskSpan{std::move(span), "ws"},
                              upgrade_task(std::move(socket), std::move(query), std::move(state)));
}

// The steps depend on their order: the token comes first, its app id selects the flags, the flags
// go into the server hello, and only a completed hello exchange leads to the handover. An error
// return does not have to close the stream, because `upgrade_task` does that for every outcome but
// success.
runtime::Task<std::expected<void, std::string>> handle_socket(SyncSocket socket, Query query,
                                                              std::shared_ptr<const ServerState> state) {
  const transports::ConnectionId id{static_cast<std::int64_t>(transport_tcp::next_transport_id(state->registry))};
  // Refers to the stream `socket` owns; do not use it once `socket` has been moved on.
  WsStream& ws = *socket.ws;

  // The token. A client that closes at once hears why; the library's echo is replaced for that.
  socket.framing->replace_close(kCloseTokenRead, "Failed to read token string");
  Next first = co_await next_message(ws);
  // Disarmed as soon as the token read is over, or a later close frame would carry the token's
  // reason.
  socket.framing->stop_replacing();
  if (first.ec == websocket::error::closed) co_return std::unexpected(std::string("Socket closed gracefully"));
  if (first.ec == boost::asio::error::eof) {
    co_return std::unexpected(std::string("Websocket message stream ended unexpectedly"));
  }
  if (first.ec) co_return std::unexpected("Failed to read token string: " + error_text(first.ec));
  // The token is a text message, unlike the hellos, which are binary.
  if (!first.text) {
    co_return std::unexpected("Unexpected message when trying to read token " + next_debug(first).substr(5));
  }
  ZLOG_DEBUG(kSyncTarget, "got token from client");
  std::string token(first.bytes.begin(), first.bytes.end());

  std::string app_id;
  // The development token selects the server's own app id and ignores the query. With any other
  // token the query must name the app.
  if (state->development_token && token == *state->development_token) {
    app_id = state->app_id;
  } else if (auto given = query_value(query, "app_id")) {
    app_id = *given;
  } else {
    co_return std::unexpected(std::string("no app_id specified in URL query"));
  }

  auto chooser = state->registry.try_get<transports::ProtocolVersionChooser>();
  // A missing chooser is a fault in the server's setup, not the client's, so it panics instead of
  // failing this one connection.
  if (!chooser) zelto::panic("no zelto_protocol::chooser::ProtocolVersionChooser service has been registered");
  auto info = co_await (*chooser)->protocol_info(app_id);
  if (!info) co_return std::unexpected("Protocol chooser error: " + info.error().message());
  ZLOG_DEBUG(kSyncTarget, "protocol flags chosen",
             logging::field("protocol_flags", static_cast<std::uint64_t>(info->flags.size())));

  auto hello = transports::HeaderBuilder()
                   .outer_protocol_version(state->local_announce.outer_protocol_version)
                   .protocol_flags(info->flags)
                   .local_announce(state->local_announce)
                   .local_site_id(state->site_id)
                   .local_public_key(state->local_public_key_tlv)
                   .encode();
  if (!hello) {
    // The wait for the client's close frame happens inside this attempt, so it also counts against
    // the attempt's overall deadline.
    co_await close_socket(std::move(socket), kCloseHelloBuild, "Failed to construct hello message");
    co_return std::unexpected("Failed to construct hello message: " + hello.error().message());
  }
  ZLOG_DEBUG(kSyncTarget, "hello message constructed",
             logging::field("ws_hello_msg", static_cast<std::uint64_t>(hello->size())));

  auto [read, write_ec] = co_await exchange_hellos(ws, *hello);
  ZLOG_DEBUG(kSyncTarget, "client hello read, server hello sent", logging::field("read_ok", read.has_value()),
             logging::field("write_ok", !write_ec));
  // Tested before the read, so when both directions fail it is the write that is reported.
  if (write_ec) {
    co_await close_socket(std::move(socket), kCloseHelloWrite, "Failed to write hello message");
    co_return std::unexpected("Failed to write hello message: " + write_ec.message());
  }
  if (!read) {
    co_await close_socket(std::move(socket), kCloseHelloRead, "Failed to read hello message");
    co_return std::unexpected("Failed to read hello message: " + read.error());
  }
  auto routing_hint = query_value(query, "routing_hint");
  ZLOG_DEBUG(kSyncTarget, "websocket server: peer connected", logging::field("peer_id", read->peer_key.to_string()),
             logging::field("routing_hint", routing_hint.value_or(std::string())));

  transports::AuthenticatedModel model;
  model.app_id = std::move(app_id);
  model.remote_protocol_flags = read->protocol_flags;
  // The token travels on with the connection as its credential, in raw bytes.
  model.peer_credential = std::vector<std::uint8_t>(token.begin(), token.end());
  model.remote_site_id = read->site_id;
  model.remote_announce = read->announce;
  model.remote_peer_key = read->peer_key;
  // From here the pipe owns the socket, and destroying the pipe closes the stream.
  model.pipe = std::make_unique<ReplicationWebsocket>(std::move(socket), routing_hint, read->peer_key);
  transports::PeerConnection connection;
  connection.id = id;
  connection.role = transports::ConnectionRole::Server;
  connection.link = transports::SecuredMessageLink(std::move(model));
  // The same link settings on both ends of a WebSocket; an accepted connection has no login to
  // refresh.
  connection.settings = client::websocket_connection_settings();
  connection.settings->refresh_login_on_rejection = false;
  // The manager is shared between connections, so the handover waits for write access first.
  auto manager = co_await state->connection_manager->write();
  (*manager)->on_connection_ready(std::move(connection));
  // This success value is what makes `upgrade_task` leave the stream open.
  co_return std::expected<void, std::string>{};
}

// Takes the socket by value: it stays alive through the closing handshake and is gone when this
// returns. A client that never answers is cut off after `kCloseWaitLimit`.
runtime::Task<void> close_socket(SyncSocket socket, std::uint16_t code, std::string_view reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  // The library sends the frame, then reads and drops messages until the client's frame comes.
  auto closed = co_await runtime::select([](WsStream& ws, websocket::close_reason r) -> runtime::Task<void> {
    auto [ec] = co_await ws.async_close(r, kTuple);
    (void)ec;
  }(*socket.ws, why), deadline_then_close(kCloseWaitLimit, socket.framing));
  if (closed.index == 0) {
    ZLOG_DEBUG(kSyncTarget, "gracefully closed websocket connection (received response Close message)");
  } else {
    ZLOG_DEBUG(kSyncTarget, "timed out waiting for graceful websocket close flow to complete");
  }
}

ReplicationWebsocket::~ReplicationWebsocket() {
  // The framing pointer is null in a socket that was moved from. The stream is ended at once,
  // without a closing handshake.
  if (socket_.framing) socket_.framing->close_now();
  ZLOG_DEBUG(kSyncTarget, "websocket server: peer disconnected", logging::field("peer_id", peer_.to_string()),
             logging::field("routing_hint", routing_hint_.value_or(std::string())));
}

// Gives the next binary message, nothing once the peer has ended the connection, or an error.
runtime::Task<std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>> ReplicationWebsocket::receive() {
  using Out = std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>;
  for (;;) {
    if (ended_) co_return Out(std::nullopt);
    // The library appends to the buffer, so leftovers of a skipped or earlier message must go
    // first.
    buffer_.clear();
    auto [ec, n] = co_await socket_.ws->async_read(buffer_, kTuple);
    if (ec == websocket::error::closed || ec == boost::asio::error::eof) {
      // A close frame and a bare end of stream count alike as an orderly end. It is remembered, so
      // later calls return without reading again.
      ended_ = true;
      co_return Out(std::nullopt);
    }
    if (ec) co_return std::unexpected(to_std(ec));
    // Text messages carry nothing of the connection; pings and pongs the library answers.
    if (socket_.ws->got_text()) continue;
    const auto data = buffer_.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    // Copied out because the next call reuses `buffer_`.
    co_return Out(std::vector<std::uint8_t>(p, p + data.size()));
  }
}

// `message` is held by value, so its bytes stay valid until the write has finished.
runtime::Task<std::expected<void, std::error_code>> ReplicationWebsocket::send(std::vector<std::uint8_t> message) {
  // Refused before anything is written, which leaves the stream usable. A message of exactly
  // `kMaxMessageSize` is still sent.
  if (message.size() > kMaxMessageSize) co_return std::unexpected(std::make_error_code(std::errc::message_size));
  auto ec = co_await send_binary(*socket_.ws, message);
  if (ec) co_return std::unexpected(to_std(ec));
  co_return std::expected<void, std::error_code>{};
}

}  // namespace zelto::transport_websocket::server
