// Why a physical connection ended. Every connection ends with exactly one of these; the display
// texts are what peers' logs and the host see, so they stay fixed.
#pragma once

#include <cstdint>
#include <string>

namespace zelto::multiplexer::physical {

class PhyError {
 public:
  // In declaration order; the order is how the kind travels across the C interface.
  enum class Kind : std::uint8_t {
    SinkFailed,
    StreamFailed,
    ReceiveHandshakeTimeout,
    ReceiveTimeout,
    WrongMessageForHandshake,
    DuplicateHandshake,
    InvalidHandshakeData,
    ShutDown,
    NoVirtualConn,
    SetupTimeout,
    VirtualConnFailed,
    IncompatiblePeer,
    IncompatibleFlags,
    PeerFailedVerification,
    OnConnectingCallbackFailure,
    PeerRejected,
    RejectedByRemotePeer,
    NoLocalIdentity,
    ProtocolChooserError,
    AuthenticationExpired,
    NoRemotePeerKey,
  };

  // `detail` is the cause appended by the kinds whose text ends in ": " (sink and stream errors,
  // the flag mismatch, the verification error, the rejection reason, the chooser error).
  explicit PhyError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const PhyError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace zelto::multiplexer::physical
