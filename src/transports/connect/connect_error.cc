/*
 * Turns connect errors into text and answers whether a retry is pointless and whether the peer
 * ended the connection. In each method the kind decides which payload is read, so a value must
 * carry the payload its kind calls for; the factories that take a payload set both together. A
 * payload's text usually follows a fixed prefix, while hello errors go through their own display
 * function.
 */
#include "transports/connect/connect_error.h"

#include <fmt/format.h>

namespace zelto::transports {

std::string connection_hello_display(const HelloError& error) {
  switch (error.kind()) {
    case HelloError::Kind::RemoteAtCapacity:
    case HelloError::Kind::UnknownRejectionReason:
      return error.message();
    default:
      // A kind added to HelloError gets this prefix unless it is listed above.
      return "Mesh hello header parse failure: " + error.message();
  }
}

std::string ConnectError::message() const {
  switch (kind_) {
    case Kind::NoX509IdentityAvailable:
      return "No X.509 identity available";
    case Kind::IOError:
      return "Connect failed because of an IO Error: " + io_.message();
    case Kind::TLSConnectError:
      return "Connect failed because a TLS stream couldn't be established: " + tls_->message();
    case Kind::ConnectionHello:
      return connection_hello_display(*hello_);
    case Kind::LocalAtCapacity:
      return "Local peer is at capacity for this transport";
    case Kind::Timeout:
      return "Connect failed to complete before a timeout deadline was reached";
    case Kind::AuthClient:
      return "AuthClient error: " + auth_->message();
    case Kind::ProtocolChooserError:
      return "Protocol chooser error: " + chooser_->message();
    case Kind::Custom:
      return "Custom Transport Error: " + custom_->message();
    case Kind::MissingHost:
      return "Connect address is missing a host value";
    case Kind::HostLookupFailed:
      return "Failed to resolve the IP address for the host";
    case Kind::MissingPort:
      return "Connect address is missing a port value";
    case Kind::NotifyCandidate:
      return "Failed to notify candidate";
    case Kind::RegisterOverlay:
      return "Failed to register overlay";
  }
  // Reached only by a value outside the enumerators: the switch has no default, and each listed
  // kind returns.
  return {};
}

bool ConnectError::is_permanent_failure() const {
  if (kind_ == Kind::Custom) return custom_->is_permanent_failure();
  if (kind_ == Kind::ConnectionHello) {
    return hello_->kind() == HelloError::Kind::IncompatibleOuterProtocolVersion ||
           hello_->kind() == HelloError::Kind::AnnounceParsing;
  }
  // Timeouts, I/O errors and a full local or remote peer end up here, so a caller may try again.
  return false;
}

// The kind is tested first, so the null custom_ of other kinds is not dereferenced.
bool ConnectError::is_peer_terminated() const { return kind_ == Kind::Custom && custom_->is_peer_terminated(); }

std::string ManagerConnectError::message() const {
  switch (kind_) {
    case Kind::UnknownPeer:
      return fmt::format("Attempted to connect to unknown peer `{}`.", id_.value);
    case Kind::AlreadyConnecting:
      return fmt::format("Already connecting to `{}`.", id_.value);
    case Kind::AlreadyEstablished:
      return fmt::format("Already established connection to `{}`.", id_.value);
    case Kind::Disconnecting:
      return fmt::format("Connection `{}` is disconnecting.", id_.value);
    case Kind::BleThrottled:
      return fmt::format("Outbound BLE connect to `{}` throttled (in-flight cap or rate limit).", id_.value);
    case Kind::InstanceClosed:
      // The factory for this kind fills closed_ and leaves id_ at its default, so the text names
      // no connection.
      return closed_->message();
  }
  return {};
}

}  // namespace zelto::transports
