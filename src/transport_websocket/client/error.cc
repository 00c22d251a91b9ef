/*
 * Sorts errors of the resolver, socket, TLS, HTTP and WebSocket layers into kinds, wraps them as
 * connect errors, and turns those into text and metric labels. A code enters through
 * LibraryError::from, which picks the kind from the code's category, and
 * WebsocketConnectError::transport carries the result. into_connect_error puts the whole error
 * behind a shared pointer in the framework's ConnectError, and failure_reason_of later recovers it
 * by a dynamic cast. For transport errors the label therefore depends on the kind picked at the
 * start.
 */
#include "transport_websocket/client/error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace zelto::transport_websocket::client {

namespace {

namespace websocket = boost::beast::websocket;

// The case numbers must match those in the three factory functions below. A code added there
// without a case here still works but shows only the generic text.
class ClientCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelto_transport_websocket"; }
  std::string message(int code) const override {
    switch (code) {
      case 1: return "could not resolve to any address";
      case 2: return "invalid HTTP header value";
      case 3: return "message too big";
    }
    return "websocket client error";
  }
};

// Error categories are compared by address, so every client code has to refer to this one object.
// The function-local static is built on first use, and C++ makes that initialization thread-safe.
const ClientCategory& client_category() {
  static const ClientCategory category;
  return category;
}

LibraryError::Kind kind_of(const boost::system::error_code& ec) {
  const auto& cat = ec.category();
  // OpenSSL's own errors and Asio's TLS stream errors, such as a truncated stream, belong to two
  // different categories, so both are tested.
  if (cat == boost::asio::error::get_ssl_category() || cat == boost::asio::ssl::error::get_stream_category()) {
    return LibraryError::Kind::Tls;
  }
  // end_of_stream serves only to reach Beast's HTTP category; any other code of that category
  // matches as well.
  if (cat == boost::beast::http::make_error_code(boost::beast::http::error::end_of_stream).category()) {
    // The upgrade response did not parse.
    return LibraryError::Kind::Http;
  }
  if (cat == websocket::make_error_code(websocket::error::closed).category()) {
    const auto e = static_cast<websocket::error>(ec.value());
    // These two must be tested before the conditions below: Beast groups both under
    // handshake_failed, so a declined upgrade would otherwise come out as Protocol instead of
    // Http.
    if (e == websocket::error::upgrade_declined || e == websocket::error::bad_http_version) {
      return LibraryError::Kind::Http;
    }
    // Comparing a code with a condition matches a whole group of codes: bad_opcode, for example,
    // equals protocol_violation. The closed and message_too_big codes belong to neither group and
    // fall through to Other.
    if (ec == websocket::condition::handshake_failed || ec == websocket::condition::protocol_violation) {
      return LibraryError::Kind::Protocol;
    }
    return LibraryError::Kind::Other;
  }
  if (cat == boost::system::system_category() || cat == boost::system::generic_category() ||
      cat == boost::asio::error::get_misc_category() || cat == boost::asio::error::get_netdb_category() ||
      cat == boost::asio::error::get_addrinfo_category()) {
    return LibraryError::Kind::Io;
  }
  return LibraryError::Kind::Other;
}

}  // namespace

std::error_code no_address_error() { return {1, client_category()}; }
std::error_code invalid_header_value_error() { return {2, client_category()}; }
std::error_code message_too_big_error() { return {3, client_category()}; }

// The kind is worked out on the Boost code, before the conversion to std::error_code, because
// kind_of compares Boost categories.
LibraryError LibraryError::from(const boost::system::error_code& ec) {
  return LibraryError{kind_of(ec), std::error_code(ec), ec.message()};
}

LibraryError LibraryError::from(std::error_code ec) {
  // The client's own codes are matched first because kind_of does not know their category: a name
  // without addresses would be sorted as Other instead of Io.
  if (ec == no_address_error()) return of(Kind::Io, ec, ec.message());
  if (ec == invalid_header_value_error()) return of(Kind::Http, ec, ec.message());
  if (ec == message_too_big_error()) return of(Kind::Other, ec, ec.message());
  return from(boost::system::error_code(ec));
}

LibraryError LibraryError::of(Kind kind, std::error_code code, std::string text) {
  return LibraryError{kind, code, std::move(text)};
}

std::string_view LibraryError::kind_name() const noexcept {
  switch (kind) {
    case Kind::Io: return "Io";
    case Kind::Tls: return "Tls";
    case Kind::Protocol: return "Protocol";
    case Kind::Http: return "Http";
    case Kind::Other: return "Other";
  }
  return "Other";
}

WebsocketConnectError WebsocketConnectError::invalid_host_url(std::string scheme) {
  WebsocketConnectError e(Kind::InvalidHostURL);
  e.payload_ = std::move(scheme);
  return e;
}

// Only this factory fills library_. For the other kinds it keeps its defaults (Kind::Other, empty
// text), so check kind() before relying on library_error().
WebsocketConnectError WebsocketConnectError::transport(LibraryError library) {
  WebsocketConnectError e(Kind::Transport);
  e.library_ = std::move(library);
  return e;
}

WebsocketConnectError WebsocketConnectError::invalid_hello_message(std::string received) {
  WebsocketConnectError e(Kind::InvalidHelloMessage);
  e.payload_ = std::move(received);
  return e;
}

WebsocketConnectError WebsocketConnectError::insecure_token_transport(std::string host) {
  WebsocketConnectError e(Kind::InsecureTokenTransport);
  e.payload_ = std::move(host);
  return e;
}

std::string WebsocketConnectError::message() const {
  switch (kind_) {
    case Kind::InvalidHostURL: return "Websocket scheme wasn't 'ws://' or 'wss://' (" + payload_ + ")";
    case Kind::NoJWTIdentityAvailable: return "No JWT identity available";
    // The library's text stands alone here; only debug() also names the kind.
    case Kind::Transport: return library_.text;
    case Kind::InvalidHelloMessage: return "Invalid WebSocket hello message: " + payload_;
    case Kind::InsecureTokenTransport:
      return "Refusing to send the token over unencrypted ws:// to a host that is not a loopback address (" +
             payload_ + ")";
  }
  return {};
}

std::string WebsocketConnectError::debug() const {
  switch (kind_) {
    case Kind::InvalidHostURL: return "InvalidHostURL(\"" + payload_ + "\")";
    case Kind::NoJWTIdentityAvailable: return "NoJWTIdentityAvailable";
    // A name without addresses gives "Transport(Io: could not resolve to any address)".
    case Kind::Transport: return "Transport(" + std::string(library_.kind_name()) + ": " + library_.text + ")";
    case Kind::InvalidHelloMessage: return "InvalidHelloMessage(\"" + payload_ + "\")";
    case Kind::InsecureTokenTransport: return "InsecureTokenTransport(\"" + payload_ + "\")";
  }
  return {};
}

// Callable only on an rvalue, because the payload and library error are moved out of this object
// into the shared copy.
transports::ConnectError WebsocketConnectError::into_connect_error() && {
  return transports::ConnectError::custom(std::make_shared<const WebsocketConnectError>(std::move(*this)));
}

std::string_view failure_reason_label(ConnectionFailureReason r) noexcept {
  switch (r) {
    case ConnectionFailureReason::NoJwt: return "no_jwt";
    case ConnectionFailureReason::Tls: return "tls";
    case ConnectionFailureReason::Io: return "io";
    case ConnectionFailureReason::Http: return "http";
    case ConnectionFailureReason::Handshake: return "handshake";
    case ConnectionFailureReason::Protocol: return "protocol";
    case ConnectionFailureReason::Config: return "config";
    case ConnectionFailureReason::Other: return "other";
  }
  return "other";
}

// Works in up to three steps: the framework's kind, then the kind of this client's own error, then
// the library kind. Each step returns as soon as the reason is settled.
ConnectionFailureReason failure_reason_of(const transports::ConnectError& e) {
  using K = transports::ConnectError::Kind;
  switch (e.kind()) {
    case K::IOError: return ConnectionFailureReason::Io;
    case K::ConnectionHello: return ConnectionFailureReason::Handshake;
    case K::ProtocolChooserError: return ConnectionFailureReason::Protocol;
    case K::MissingHost:
    case K::MissingPort: return ConnectionFailureReason::Config;
    case K::Custom: break;
    default: return ConnectionFailureReason::Other;
  }
  // A null pointer or a custom error of another type both make the cast give null, which counts as
  // Other.
  const auto* own = dynamic_cast<const WebsocketConnectError*>(e.custom_error().get());
  if (own == nullptr) return ConnectionFailureReason::Other;
  switch (own->kind()) {
    case WebsocketConnectError::Kind::InvalidHostURL:
    case WebsocketConnectError::Kind::InsecureTokenTransport: return ConnectionFailureReason::Config;
    case WebsocketConnectError::Kind::NoJWTIdentityAvailable: return ConnectionFailureReason::NoJwt;
    case WebsocketConnectError::Kind::InvalidHelloMessage: return ConnectionFailureReason::Handshake;
    case WebsocketConnectError::Kind::Transport: break;
  }
  // Only Transport gets here. A bad Sec-WebSocket-Accept in the upgrade response was sorted as
  // Protocol and is counted as such; the Handshake reason is kept for hello errors.
  switch (own->library_error().kind) {
    case LibraryError::Kind::Io: return ConnectionFailureReason::Io;
    case LibraryError::Kind::Tls: return ConnectionFailureReason::Tls;
    case LibraryError::Kind::Protocol: return ConnectionFailureReason::Protocol;
    case LibraryError::Kind::Http: return ConnectionFailureReason::Http;
    case LibraryError::Kind::Other: return ConnectionFailureReason::Other;
  }
  return ConnectionFailureReason::Other;
}

}  // namespace zelto::transport_websocket::client
