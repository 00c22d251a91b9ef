#include "multiplexer/physical/auth/verify.h"

namespace zelto::multiplexer::physical::peer_auth {

using E = PeerVerificationError;

runtime::Task<std::expected<VerifiedPeer, PeerVerificationError>> verify_peer_handshake(PeerHandshakeInput) {
  co_return std::unexpected(E(E::Kind::NoAuthServer));
}

runtime::Task<std::expected<ValidatedCredential, PeerVerificationError>> validate_and_parse_peer_auth(
    std::vector<std::uint8_t>, std::string, std::shared_ptr<const zelto::auth::server::AuthServer>,
    transports::PeerAuthentication) {
  co_return std::unexpected(E(E::Kind::NoAuthServer));
}

std::expected<std::string, PeerVerificationError> decide_app_id(const IdentityData&, const IdentityData&,
                                                                std::string_view) {
  return std::unexpected(E(E::Kind::NoAuthServer));
}

std::expected<zelto::auth::keys::RemotePeerKey, PeerVerificationError> verify_peer_key_association(
    std::span<const std::uint8_t>, std::uint8_t, const base::PeerPubkey&, const HandshakeData&) {
  return std::unexpected(E(E::Kind::MissingAttestation));
}

std::expected<void, PeerVerificationError> verify_identity_consistency_with_hello(const base::PeerPubkey&,
                                                                                  const IdentityData&) {
  return {};
}

std::expected<void, PeerVerificationError> verify_identity_unique_peer_key(const IdentityData&, const IdentityData&,
                                                                           bool) {
  return {};
}

runtime::Task<std::expected<void, PeerVerificationError>> check_peer_revocation(std::shared_ptr<const RevocationChecker>,
                                                                                std::string, IdentityData, UtcTime) {
  co_return std::expected<void, PeerVerificationError>{};
}

runtime::Task<std::expected<void, PeerVerificationError>> check_roles_if_provided(
    std::shared_ptr<const zelto::auth::server::AuthServer>, transports::PeerAuthentication, IdentityData) {
  co_return std::expected<void, PeerVerificationError>{};
}

runtime::Task<void> reject_remote_peer(FramedIO&, RejectionReason) { co_return; }

}  // namespace zelto::multiplexer::physical::peer_auth
