// The errors of opening and securing a connection, shared by every transport and the
// connection managers, and the connection managers' refusals of a connect request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "auth/identity_config.h"
#include "shutdown/until_shutdown.h"
#include "transports/connect/protocol_chooser.h"
#include "transports/hello/hello.h"
#include "transports/model/ids.h"
#include "transports/tls/errors.h"

namespace zelto::transports {

// A transport's own connect error (the Bluetooth transport's, for one).
class CustomConnectionError {
 public:
  virtual ~CustomConnectionError() = default;
  virtual std::string message() const = 0;
  virtual std::string debug() const = 0;
  // Whether trying the same peer again cannot help.
  virtual bool is_permanent_failure() const { return false; }
  // Whether the peer ended the connection.
  virtual bool is_peer_terminated() const { return false; }
};

// The text of a hello error inside a ConnectError: a peer's refusal as it stands, anything
// else as a parse failure of the header.
std::string connection_hello_display(const HelloError& error);

class ConnectError {
 public:
  enum class Kind : std::uint8_t {
    NoX509IdentityAvailable,
    IOError,
    TLSConnectError,
    ConnectionHello,
    LocalAtCapacity,
    Timeout,
    AuthClient,
    ProtocolChooserError,
    Custom,
    MissingHost,
    HostLookupFailed,
    MissingPort,
    NotifyCandidate,
    RegisterOverlay,
  };

  // The variants without payload.
  static ConnectError of(Kind kind) { return ConnectError(kind); }
  static ConnectError io(std::error_code e) {
    ConnectError r(Kind::IOError);
    r.io_ = e;
    return r;
  }
  static ConnectError tls(tls::Error e) {
    ConnectError r(Kind::TLSConnectError);
    r.tls_ = std::move(e);
    return r;
  }
  static ConnectError hello(HelloError e) {
    ConnectError r(Kind::ConnectionHello);
    r.hello_ = std::move(e);
    return r;
  }
  static ConnectError auth_client(auth::AuthClientError e) {
    ConnectError r(Kind::AuthClient);
    r.auth_ = std::move(e);
    return r;
  }
  static ConnectError protocol_chooser(ProtocolChooserError e) {
    ConnectError r(Kind::ProtocolChooserError);
    r.chooser_ = std::move(e);
    return r;
  }
  static ConnectError custom(std::shared_ptr<const CustomConnectionError> e) {
    ConnectError r(Kind::Custom);
    r.custom_ = std::move(e);
    return r;
  }

  Kind kind() const noexcept { return kind_; }
  const std::error_code& io_error() const noexcept { return io_; }
  const std::optional<tls::Error>& tls_error() const noexcept { return tls_; }
  const std::optional<HelloError>& hello_error() const noexcept { return hello_; }
  const std::optional<auth::AuthClientError>& auth_client_error() const noexcept { return auth_; }
  const std::optional<ProtocolChooserError>& protocol_chooser_error() const noexcept { return chooser_; }
  const std::shared_ptr<const CustomConnectionError>& custom_error() const noexcept { return custom_; }

  std::string message() const;
  // The custom error's answer; for a hello, an incompatible outer version or an announce that
  // does not parse; false otherwise.
  bool is_permanent_failure() const;
  bool is_peer_terminated() const;

 private:
  explicit ConnectError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::error_code io_;
  std::optional<tls::Error> tls_;
  std::optional<HelloError> hello_;
  std::optional<auth::AuthClientError> auth_;
  std::optional<ProtocolChooserError> chooser_;
  std::shared_ptr<const CustomConnectionError> custom_;
};

// A connection manager's refusal of a connect request.
class ManagerConnectError {
 public:
  enum class Kind : std::uint8_t {
    UnknownPeer,
    AlreadyConnecting,
    AlreadyEstablished,
    Disconnecting,
    BleThrottled,
    InstanceClosed,
  };

  static ManagerConnectError of(Kind kind, ConnectionId id) { return ManagerConnectError(kind, id, std::nullopt); }
  static ManagerConnectError instance_closed(shutdown::UntilShutdownError e) {
    return ManagerConnectError(Kind::InstanceClosed, {}, e);
  }

  Kind kind() const noexcept { return kind_; }
  ConnectionId id() const noexcept { return id_; }
  std::string message() const;

 private:
  ManagerConnectError(Kind kind, ConnectionId id, std::optional<shutdown::UntilShutdownError> closed)
      : kind_(kind), id_(id), closed_(closed) {}
  Kind kind_;
  ConnectionId id_;
  std::optional<shutdown::UntilShutdownError> closed_;
};

// The named connection is not established.
struct NoSuchEstablishedConnection {
  ConnectionId id;
  // "NoSuchEstablishedConnection(ConnectionId(7))"
  std::string debug() const { return "NoSuchEstablishedConnection(" + id.debug() + ")"; }
};

}  // namespace zelto::transports
