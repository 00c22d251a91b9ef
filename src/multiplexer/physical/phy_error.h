// Why a physical connection ended. Every connection ends with exactly one of these; the display
// texts are what peers' logs and the host see, so they stay fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "multiplexer/message.h"
#include "multiplexer/physical/auth/peer_verification_error.h"

namespace zelto::multiplexer::physical {

class PhyError {
 public:
  // In declaration order; the order is how the kind travels across the C interface. One name per
  // end, the one of that ordered record: the set-up and the loop describe some of these ends under
  // other words (a handshake time-out, a peer that failed verification), never as other kinds.
  enum class Kind : std::uint8_t {
    BrokenSink,
    BrokenStream,
    HandshakeTimeout,
    ActiveTimeout,
    FirstMessageNotHandshake,
    SecondHandshake,
    InvalidHandshakeData,
    ShutDownViaHandle,
    NoSuitableVirtualConn,
    SetupTimeout,
    VirtualConnFailed,
    ProtocolVersionMismatch,
    IncompatibleProtocolFlags,
    PeerAuthenticationFailure,
    OnConnectingFailed,
    RejectedByUser,
    RejectedByRemote,
    NoSuitableLocalIdentity,
    ProtocolChooserError,
    AuthenticationExpired,
    RemoteKeyMissing,
  };

  // `detail` is the cause appended by the kinds whose text ends in ": " (sink and stream errors,
  // the flag mismatch, the verification error, the rejection reason, the chooser error).
  explicit PhyError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  // The two ends whose cause decides how the connection is judged afterwards (a permanent
  // failure, a login refresh, a reset of the local peer key) keep that cause, not only its text.
  static PhyError rejected_by_remote(RejectionReason reason);
  static PhyError peer_authentication_failure(const peer_auth::PeerVerificationError& error);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The peer's reason, for `RejectedByRemote`.
  std::optional<RejectionReason> rejection() const { return rejection_; }
  // The verification error's kind, for `PeerAuthenticationFailure`.
  std::optional<peer_auth::PeerVerificationError::Kind> verification() const { return verification_; }
  std::string message() const;
  bool operator==(const PhyError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<RejectionReason> rejection_;
  std::optional<peer_auth::PeerVerificationError::Kind> verification_;
};

}  // namespace zelto::multiplexer::physical
