/*
 * Builds the two errors that carry a typed cause and turns every kind of error into its display
 * text. Both factories store the cause twice, as text in `detail_` for `message` and as a value
 * for code that has to decide on it.
 */
#include "multiplexer/physical/phy_error.h"

namespace zelto::multiplexer::physical {

// Use this rather than the plain constructor, which leaves `rejection()` empty. Equality compares
// every field, so an error built from the same kind and text alone would not equal this one.
PhyError PhyError::rejected_by_remote(RejectionReason reason) {
  PhyError e(Kind::RejectedByRemote, std::string(rejection_reason_display(reason)));
  e.rejection_ = reason;
  return e;
}

// Keeps the verification error's kind and text, not the error object itself; `rejection()` stays
// empty.
PhyError PhyError::peer_authentication_failure(const peer_auth::PeerVerificationError& error) {
  PhyError e(Kind::PeerAuthenticationFailure, error.message());
  e.verification_ = error.kind();
  return e;
}

std::string PhyError::message() const {
  using K = Kind;
  // There is no `default`, so compilers that check enum switches can point out a kind without a
  // text. Only texts ending in ": " append the detail: `BrokenSink` with "flush did not finish"
  // gives "Connection failed due to a broken sink: flush did not finish". For the other kinds a
  // detail is left out of the message.
  switch (kind_) {
    case K::BrokenSink: return "Connection failed due to a broken sink: " + detail_;
    case K::BrokenStream: return "Connection failed due to a broken stream: " + detail_;
    case K::HandshakeTimeout: return "Connection timed out waiting for initial handshake";
    case K::ActiveTimeout: return "Active connection timed out waiting for a message";
    case K::FirstMessageNotHandshake: return "First received message was not a handshake";
    case K::SecondHandshake: return "A second handshake was received";
    case K::InvalidHandshakeData: return "Handshake data could not be parsed";
    case K::ShutDownViaHandle: return "Connection was shut down via ReplicationConnectionHandle";
    case K::NoSuitableVirtualConn: return "Could not acquire a suitable VirtualConn";
    case K::SetupTimeout: return "Timed out setting up established physical connection";
    case K::VirtualConnFailed: return "VirtualConn unexpectedly failed";
    case K::ProtocolVersionMismatch: return "Protocol version mismatch";
    case K::IncompatibleProtocolFlags: return "Protocol flags are not compatible: " + detail_;
    case K::PeerAuthenticationFailure: return "Remote peer authentication failure: " + detail_;
    case K::OnConnectingFailed: return "SDK onConnecting callback failed or timed out";
    // Here the local host's callback said no; in the next case the remote peer refused us, and its
    // reason follows.
    case K::RejectedByUser: return "Peer rejected by user (SDK callback)";
    case K::RejectedByRemote: return "Our connection attempt was rejected by the remote peer: " + detail_;
    case K::NoSuitableLocalIdentity: return "No suitable local identity";
    case K::ProtocolChooserError: return "Protocol chooser error: " + detail_;
    case K::AuthenticationExpired: return "The provided authentication was valid but it has expired during use";
    case K::RemoteKeyMissing: return "The remote peer did not provide a key for us to verify";
  }
  // Reached only if `kind_` holds a value outside the enumeration.
  return {};
}

}  // namespace zelto::multiplexer::physical
