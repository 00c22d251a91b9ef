#include "multiplexer/physical/auth/peer_verification_error.h"

namespace zelto::multiplexer::physical::peer_auth {

PeerVerificationError::PeerVerificationError(Kind kind) : kind_(kind), payload_(std::monostate{}) {}

std::string PeerVerificationError::message() const { return std::string(kind_name(kind_)); }
std::string PeerVerificationError::debug() const { return std::string(kind_name(kind_)); }

std::string_view kind_name(PeerVerificationError::Kind) noexcept { return "PeerVerificationError"; }

RejectionReason to_rejection_reason(const PeerVerificationError&) noexcept { return RejectionReason::Unspecified; }

}  // namespace zelto::multiplexer::physical::peer_auth
