// The WebSocket client's own connect error, the library errors it carries sorted by kind, and the
// failure reasons the connect metrics count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "transports/connect/connect_error.h"

namespace zelto::transport_websocket::client {

// An error of the WebSocket, HTTP or TLS library (or of the socket under them), with the kind the
// failure metrics sort it by.
struct LibraryError {
  enum class Kind : std::uint8_t { Io, Tls, Protocol, Http, Other };
  Kind kind = Kind::Other;
  std::error_code code;
  // The library's own text.
  std::string text;

  // Sorted by the code's category: socket and resolver errors are I/O, TLS errors TLS, a refused
  // upgrade (no 101) and HTTP parse errors HTTP, WebSocket framing violations protocol; the rest
  // (closed connection, message too big) other.
  static LibraryError from(const boost::system::error_code& ec);
  static LibraryError from(std::error_code ec);
  static LibraryError of(Kind kind, std::error_code code, std::string text);
  std::string_view kind_name() const noexcept;
};

// The error of a name that resolved to no address: "could not resolve to any address".
std::error_code no_address_error();
// A header value with a control character: "invalid HTTP header value".
std::error_code invalid_header_value_error();
// A message over the configured bound: "message too big".
std::error_code message_too_big_error();

class WebsocketConnectError final : public transports::CustomConnectionError {
 public:
  enum class Kind : std::uint8_t {
    InvalidHostURL,
    NoJWTIdentityAvailable,
    Transport,
    InvalidHelloMessage,
    // A plain ws:// URL whose host is not a loopback address: the token would cross the network
    // in clear text, so nothing is sent.
    InsecureTokenTransport,
  };

  static WebsocketConnectError invalid_host_url(std::string scheme);
  static WebsocketConnectError no_jwt() { return WebsocketConnectError(Kind::NoJWTIdentityAvailable); }
  static WebsocketConnectError transport(LibraryError e);
  static WebsocketConnectError invalid_hello_message(std::string received);
  static WebsocketConnectError insecure_token_transport(std::string host);

  Kind kind() const noexcept { return kind_; }
  // InvalidHostURL: the scheme; InvalidHelloMessage: what came instead; InsecureTokenTransport:
  // the host.
  const std::string& payload() const noexcept { return payload_; }
  const LibraryError& library_error() const noexcept { return library_; }

  std::string message() const override;
  // "InvalidHostURL(\"http\")", "NoJWTIdentityAvailable", "Transport(Io: ...)", ...
  std::string debug() const override;
  // Only a scheme that is neither ws nor wss can never work.
  bool is_permanent_failure() const override { return kind_ == Kind::InvalidHostURL; }

  // The error inside the framework's ConnectError.
  transports::ConnectError into_connect_error() &&;

 private:
  explicit WebsocketConnectError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string payload_;
  LibraryError library_;
};

// Why an attempt failed, as the failure metric's label, in label order.
enum class ConnectionFailureReason : std::uint8_t { NoJwt, Tls, Io, Http, Handshake, Protocol, Config, Other };
std::string_view failure_reason_label(ConnectionFailureReason r) noexcept;
// The reason of a failed attempt's error.
ConnectionFailureReason failure_reason_of(const transports::ConnectError& e);

}  // namespace zelto::transport_websocket::client
