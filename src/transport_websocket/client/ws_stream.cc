#include "transport_websocket/client/ws_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "runtime/runtime.h"

namespace zelto::transport_websocket::client {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

[[noreturn]] void throw_aborted() { throw boost::system::system_error(net::error::operation_aborted); }

transports::ConnectError transport_error(const boost::system::error_code& ec) {
  return WebsocketConnectError::transport(LibraryError::from(ec)).into_connect_error();
}

bool is_loopback(const net::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() && net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
}

template <class Next>
class BeastStream final : public WsStream {
 public:
  BeastStream(Next next, WsLimits limits, std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(std::move(next)), limits_(limits) {
    ws_.read_message_max(limits_.max_message);
    // One frame per message: the server reads whole messages anyway.
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (!strict_ || kind == websocket::frame_type::close) return;
      control_seen_ = kind == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong;
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws_).close(ignored);
    });
  }

  websocket::stream<Next>& ws() noexcept { return ws_; }

  runtime::Task<std::expected<std::optional<WsMessage>, LibraryError>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (control_seen_) {
      WsMessage m;
      m.kind = *control_seen_;
      co_return std::optional<WsMessage>(std::move(m));
    }
    if (ec == websocket::error::closed) {
      WsMessage m;
      m.kind = WsMessage::Kind::Close;
      co_return std::optional<WsMessage>(std::move(m));
    }
    if (ec == net::error::operation_aborted) throw_aborted();
    if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::connection_reset) {
      co_return std::optional<WsMessage>{};
    }
    if (ec) co_return std::unexpected(LibraryError::from(ec));
    WsMessage m;
    const auto data = buffer_.cdata();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    if (ws_.got_text()) {
      m.kind = WsMessage::Kind::Text;
      m.text.assign(reinterpret_cast<const char*>(begin), data.size());
    } else {
      m.kind = WsMessage::Kind::Binary;
      m.bytes.assign(begin, begin + data.size());
    }
    buffer_.consume(n);
    co_return std::optional<WsMessage>(std::move(m));
  }

  runtime::Task<std::expected<void, LibraryError>> write(WsMessage::Kind kind,
                                                         std::span<const std::uint8_t> payload) override {
    if (payload.size() > limits_.max_message) co_return std::unexpected(LibraryError::from(message_too_big_error()));
    ws_.binary(kind != WsMessage::Kind::Text);
    auto [ec, n] = co_await ws_.async_write(net::buffer(payload.data(), payload.size()), kTuple);
    (void)n;
    if (ec == net::error::operation_aborted) throw_aborted();
    if (ec) co_return std::unexpected(LibraryError::from(ec));
    co_return std::expected<void, LibraryError>{};
  }

  runtime::Task<std::expected<void, LibraryError>> close(std::uint16_t code) override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(code), kTuple);
    if (ec == net::error::operation_aborted) throw_aborted();
    if (ec) co_return std::unexpected(LibraryError::from(ec));
    co_return std::expected<void, LibraryError>{};
  }

  void report_control_frames(bool on) override { strict_ = on; }
  const WsLimits& limits() const noexcept override { return limits_; }

 private:
  // The TLS context outlives the session made from it.
  std::shared_ptr<ssl::context> tls_;
  websocket::stream<Next> ws_;
  WsLimits limits_;
  boost::beast::flat_buffer buffer_;
  bool strict_ = false;
  std::optional<WsMessage::Kind> control_seen_;
};

// The client configuration of every wss connection: the platform's trust store, peers verified,
// TLS 1.2 at least.
std::expected<std::shared_ptr<ssl::context>, boost::system::error_code> client_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return std::unexpected(ec);
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// The certificate must name `host`: a DNS name is matched against the certificate's names (and
// sent as SNI), an IP literal against its IP addresses.
boost::system::error_code expect_server_name(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) != 1) {
      return {static_cast<int>(ERR_get_error()), net::error::get_ssl_category()};
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return {static_cast<int>(ERR_get_error()), net::error::get_ssl_category()};
  }
  return {};
}

template <class Next>
runtime::Task<std::expected<BoxedWsStream, transports::ConnectError>> upgrade(
    std::unique_ptr<BeastStream<Next>> stream, const OpenRequest& request) {
  auto headers = request.headers;
  stream->ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  const std::string host(request.url.encoded_host_and_port());
  auto [ec] = co_await stream->ws().async_handshake(host, request_target(request.url), kTuple);
  if (ec == net::error::operation_aborted) throw_aborted();
  if (ec) co_return std::unexpected(transport_error(ec));
  // Nagle's algorithm stays on: small chunks of one burst travel together.
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(stream->ws()).set_option(tcp::no_delay(false), ignored);
  co_return BoxedWsStream(std::move(stream));
}

}  // namespace

std::string_view WsMessage::debug_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Text: return "WsMessage::Text";
    case Kind::Binary: return "WsMessage::Binary";
    case Kind::Ping: return "WsMessage::Ping";
    case Kind::Pong: return "WsMessage::Pong";
    case Kind::Close: return "WsMessage::Close";
  }
  return "WsMessage::Close";
}

std::string debug_received(const std::optional<WsMessage>& received) {
  return received ? "Some(" + received->debug() + ")" : std::string("None");
}

runtime::Task<std::expected<BoxedWsStream, transports::ConnectError>> open_websocket(OpenRequest request) {
  const bool secure = request.url.scheme() == "wss";
  // Built for ws too, where nothing uses it.
  auto tls = client_tls_context();
  if (!tls) co_return std::unexpected(transport_error(tls.error()));
  for (const auto& h : request.headers) {
    if (!is_valid_header_value(h.value)) {
      co_return std::unexpected(
          WebsocketConnectError::transport(LibraryError::from(invalid_header_value_error())).into_connect_error());
    }
  }

  const std::string host(request.url.host_address());
  if (host.empty()) co_return std::unexpected(transports::ConnectError::of(transports::ConnectError::Kind::MissingHost));
  const std::string port = request.url.has_port() && !request.url.port().empty() ? std::string(request.url.port())
                                                                                  : std::string(secure ? "443" : "80");

  auto& io = runtime::Handle::current().core().io();
  tcp::resolver resolver(io);
  auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kTuple);
  if (rec == net::error::operation_aborted) throw_aborted();
  if (rec) co_return std::unexpected(transport_error(rec));
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint());
  if (addresses.empty()) {
    co_return std::unexpected(
        WebsocketConnectError::transport(LibraryError::from(no_address_error())).into_connect_error());
  }
  if (!secure) {
    std::erase_if(addresses, [](const tcp::endpoint& ep) { return !is_loopback(ep.address()); });
    if (addresses.empty()) {
      co_return std::unexpected(WebsocketConnectError::insecure_token_transport(host).into_connect_error());
    }
  }

  std::optional<tcp::socket> connected;
  boost::system::error_code last;
  for (const auto& address : addresses) {
    tcp::socket socket(io);
    auto [cec] = co_await socket.async_connect(address, kTuple);
    if (cec == net::error::operation_aborted) throw_aborted();
    if (!cec) {
      connected.emplace(std::move(socket));
      break;
    }
    last = cec;
  }
  if (!connected) co_return std::unexpected(transport_error(last));

  if (!secure) {
    auto stream = std::make_unique<BeastStream<tcp::socket>>(std::move(*connected), request.limits, nullptr);
    co_return co_await upgrade(std::move(stream), request);
  }
  ssl::stream<tcp::socket> session(std::move(*connected), **tls);
  if (auto ec = expect_server_name(session.native_handle(), host)) co_return std::unexpected(transport_error(ec));
  auto [hec] = co_await session.async_handshake(ssl::stream_base::client, kTuple);
  if (hec == net::error::operation_aborted) throw_aborted();
  if (hec) co_return std::unexpected(transport_error(hec));
  auto stream = std::make_unique<BeastStream<ssl::stream<tcp::socket>>>(std::move(session), request.limits, *tls);
  co_return co_await upgrade(std::move(stream), request);
}

}  // namespace zelto::transport_websocket::client
