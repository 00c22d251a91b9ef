// Whether the remote end of a new physical connection may take part in the mesh: the identity
// data it sent in its handshake is tied to the transport's credential (a certificate carries its
// hash, a token its hash or the data itself), the hello key to the identity data and, for a
// certificate, through the key attestation to the certificate's subject key; then the app, key
// and site-id checks, the revocation check and the role check.
//
// Security checks fail closed. The named exceptions that fail open, each logged (and the first two
// counted): a revocation check that takes longer than 1 s or errs, signed peer or identity-service
// metadata that does not verify (dropped), a WebSocket hello key that does not decode (then there
// is no remote peer key), and a role check that cannot re-verify the token or finds no roles.
//
// Every call is owned and awaited by the connection's set-up; dropping one cancels what it awaits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "auth/identity_source.h"
#include "auth/keys/peer_key.h"
#include "auth/keys/signed_info.h"
#include "auth/server/auth_server.h"
#include "auth/x509/revocation_checker.h"
#include "auth/x509/x509_utils.h"
#include "base/peer_pubkey.h"
#include "metrics/handles.h"
#include "multiplexer/framed_io.h"
#include "multiplexer/message.h"
#include "multiplexer/physical/auth/peer_verification_error.h"
#include "runtime/task.h"
#include "transports/connect/secure.h"
#include "transports/model/ids.h"

namespace zelto::multiplexer::physical::peer_auth {

using zelto::auth::UtcTime;
using IdentityData = zelto::auth::identity_data::IdentityData;
using RevocationChecker = zelto::auth::revocation_checker::RevocationChecker;

// The attestation type that says no attestation is defined for the connection.
inline constexpr std::uint8_t kAttestationTypeUndefined = 10;
// How long a credential without its own window (none, the development token) is taken as valid.
inline constexpr std::chrono::seconds kUnboundedCredentialValidity{31'536'000};
// The bounds on the revocation check and on sending a rejection.
inline constexpr std::chrono::seconds kRevocationCheckLimit{1};
inline constexpr std::chrono::seconds kRejectionSendLimit{5};

// The transport credential after its checks.
struct ValidatedCredential {
  // The certificate's subject key as a public-key TLV; absent for a token or none.
  std::optional<std::vector<std::uint8_t>> subject_key;
  UtcTime issued_at{};
  UtcTime expires_at{};
};

// A remote peer that passed verify_peer_handshake.
struct VerifiedPeer {
  IdentityData identity_data;
  std::string app_id;
  ValidatedCredential credential;
  std::optional<zelto::auth::keys::RemotePeerKey> remote_peer_key;
  std::optional<zelto::auth::keys::SignedInfo> signed_peer_metadata;
  std::optional<zelto::auth::keys::SignedInfo> identity_service_metadata;
};

// What verify_peer_handshake is given. Shared objects are held, values copied, so a call that
// is dropped mid-way leaves nothing dangling.
struct PeerHandshakeInput {
  HandshakeData remote;
  // The app id the physical connection was made for.
  std::string peer_conn_app_id;
  // The remote peer key the mesh hello reported.
  base::PeerPubkey hello_peer_key;
  IdentityData local_identity{zelto::auth::identity_data::IdentityDataFields{}};
  std::shared_ptr<const zelto::auth::identity_source::IdentitySourceIfc> identity_source;
  // None when this peer runs no authentication server.
  std::shared_ptr<const zelto::auth::server::AuthServer> auth_server;
  transports::PeerAuthentication peer_authentication = transports::NoPeerAuthentication{};
  // None when no checker is registered or checks are switched off.
  std::shared_ptr<const RevocationChecker> revocation_checker;
  transports::LegacyTransport transport_kind = transports::LegacyTransport::Tcp;
  // The type this side signs its own attestation with; kAttestationTypeUndefined when none.
  std::uint8_t attestation_type = kAttestationTypeUndefined;
  // Whether the generation targets computed from both handshakes differ.
  bool generations_differ = false;
};

// EqualPeerKeys, which makes the connection task reset the local peer key identity, comes only from
// a peer whose certificate or token was checked: a peer without a credential proves nothing about
// the key it shows, so equal keys from it are refused as SelfConnection and reset nothing.
runtime::Task<std::expected<VerifiedPeer, PeerVerificationError>> verify_peer_handshake(PeerHandshakeInput input);

// The credential's checks against the handshake's identity data bytes, by its kind.
runtime::Task<std::expected<ValidatedCredential, PeerVerificationError>> validate_and_parse_peer_auth(
    std::vector<std::uint8_t> identity_data_bytes, std::string app_id,
    std::shared_ptr<const zelto::auth::server::AuthServer> auth_server,
    transports::PeerAuthentication peer_authentication);

std::expected<std::string, PeerVerificationError> decide_app_id(const IdentityData& local, const IdentityData& remote,
                                                                std::string_view peer_conn_app_id);

// The hello key, once it is shown to have signed the certificate's subject key.
std::expected<zelto::auth::keys::RemotePeerKey, PeerVerificationError> verify_peer_key_association(
    std::span<const std::uint8_t> subject_key_tlv, std::uint8_t attestation_type, const base::PeerPubkey& hello_peer_key,
    const HandshakeData& remote);

std::expected<void, PeerVerificationError> verify_identity_consistency_with_hello(const base::PeerPubkey& hello_peer_key,
                                                                                  const IdentityData& remote);

std::expected<void, PeerVerificationError> verify_identity_unique_peer_key(const IdentityData& local,
                                                                           const IdentityData& remote,
                                                                           bool generations_differ);

// Only PeerAuthenticationRevoked fails; a checker error is counted and lets the peer through, and
// without a checker there is nothing to check.
runtime::Task<std::expected<void, PeerVerificationError>> check_peer_revocation(
    std::shared_ptr<const RevocationChecker> checker, std::string app_id, IdentityData remote, UtcTime issued_at);

// For a token peer with roles: the permission its roles give now must be the one in its identity
// data.
runtime::Task<std::expected<void, PeerVerificationError>> check_roles_if_provided(
    std::shared_ptr<const zelto::auth::server::AuthServer> auth_server,
    transports::PeerAuthentication peer_authentication, IdentityData remote);

// "zelto.peer.revocation_handshake_checks", counted by the revocation checker once per check.
const metrics::MetricsCounter& revocation_handshake_checks_counter() noexcept;

// Tells the peer why it is refused, within kRejectionSendLimit; the outcome is not reported.
runtime::Task<void> reject_remote_peer(FramedIO& sink, RejectionReason reason);

}  // namespace zelto::multiplexer::physical::peer_auth
