#include "multiplexer/physical/phy_error.h"

namespace zelto::multiplexer::physical {

std::string PhyError::message() const {
  using K = Kind;
  switch (kind_) {
    case K::SinkFailed: return "Connection failed due to a broken sink: " + detail_;
    case K::StreamFailed: return "Connection failed due to a broken stream: " + detail_;
    case K::ReceiveHandshakeTimeout: return "Connection timed out waiting for initial handshake";
    case K::ReceiveTimeout: return "Active connection timed out waiting for a message";
    case K::WrongMessageForHandshake: return "First received message was not a handshake";
    case K::DuplicateHandshake: return "A second handshake was received";
    case K::InvalidHandshakeData: return "Handshake data could not be parsed";
    case K::ShutDown: return "Connection was shut down via ReplicationConnectionHandle";
    case K::NoVirtualConn: return "Could not acquire a suitable VirtualConn";
    case K::SetupTimeout: return "Timed out setting up established physical connection";
    case K::VirtualConnFailed: return "VirtualConn unexpectedly failed";
    case K::IncompatiblePeer: return "Protocol version mismatch";
    case K::IncompatibleFlags: return "Protocol flags are not compatible: " + detail_;
    case K::PeerFailedVerification: return "Remote peer authentication failure: " + detail_;
    case K::OnConnectingCallbackFailure: return "SDK onConnecting callback failed or timed out";
    case K::PeerRejected: return "Peer rejected by user (SDK callback)";
    case K::RejectedByRemotePeer: return "Our connection attempt was rejected by the remote peer: " + detail_;
    case K::NoLocalIdentity: return "No suitable local identity";
    case K::ProtocolChooserError: return "Protocol chooser error: " + detail_;
    case K::AuthenticationExpired: return "The provided authentication was valid but it has expired during use";
    case K::NoRemotePeerKey: return "The remote peer did not provide a key for us to verify";
  }
  return {};
}

}  // namespace zelto::multiplexer::physical
