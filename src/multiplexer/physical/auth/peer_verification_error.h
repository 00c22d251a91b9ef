// Why a remote peer failed verification on a new physical connection. The display texts are what
// both peers' logs and the host see (inside PhyError's "Remote peer authentication failure: "), so
// they stay fixed; the kind order is the variant index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "auth/identity_data/in_band.h"
#include "auth/jwt/jwt.h"
#include "auth/keys/peer_key.h"
#include "auth/keys/signed_info.h"
#include "base/base64url.h"
#include "multiplexer/message.h"
#include "tlv/errors.h"

namespace zelto::multiplexer::physical::peer_auth {

class PeerVerificationError {
 public:
  enum class Kind : std::uint8_t {
    ApplicationRoutingDecisionFailed,
    InvalidIdentityData,
    ParseCertificate,
    InvalidCertificateVersion,
    MissingIdentityDataHash,
    IdentityDataHashBase64,
    IdentityDataHashTlv,
    IdentityDataHashFailed,
    IdentityDataHashMismatch,
    SignedInfoVerification,
    UnrecognizedSubjectKey,
    DevTokenOnAuthEnforcedApp,
    InvalidJwt,
    MissingIdentityData,
    InvalidJwtExpiration,
    IdentityDataBase64,
    IdentityDataMismatch,
    InvalidJwtIssuer,
    InvalidJwtZeltoVersion,
    JwtNoSyncAudience,
    JwtNotYetValid,
    JwtExpired,
    NoAuthServer,
    InconsistentPublicKey,
    InvalidSiteId,
    EqualSiteIds,
    MissingAttestation,
    TransportAttestationUndefined,
    PeerKey,
    AttestationKeyMismatch,
    InBandCertificateVerificationFailure,
    SelfConnection,
    EqualPeerKeys,
    RolePermissionQueryFailed,
    RolePermissionsChanged,
    PeerAuthenticationRevoked,
  };
  static constexpr std::size_t kKindCount = 36;

  // Payloads of the kinds that carry one.
  struct ApplicationRouting {
    std::string local_app_id;
    std::string remote_app_id;
    std::string peer_conn_app_id;
    zelto::auth::identity_data::AppRoutingError routing_error;
  };
  struct InconsistentKeys {
    std::vector<std::uint8_t> hello;
    std::vector<std::uint8_t> identity_data;
  };
  struct JwtFailure {
    zelto::auth::jwt::VerificationError error;
    // What stands where the token would be shown: never any part of the token itself, which is a
    // bearer credential and must not reach logs or peers.
    std::string token_redacted;
  };
  // The wrapped cause of the kinds that do not show it (hashing, the permission query).
  struct HiddenCause {
    std::string text;
  };
  struct TwoSeconds {
    std::int64_t first;
    std::int64_t second;
    friend bool operator==(const TwoSeconds&, const TwoSeconds&) = default;
  };
  using Payload =
      std::variant<std::monostate, ApplicationRouting, tlv::Error, std::optional<std::string>, base::Base64Error,
                   HiddenCause, zelto::auth::keys::SignedInfoError, std::string, JwtFailure, std::int64_t,
                   TwoSeconds, InconsistentKeys, std::uint64_t, zelto::auth::keys::Error,
                   zelto::auth::identity_data::InBandCertificateError>;

  // The kinds without a payload.
  explicit PeerVerificationError(Kind kind);

  static PeerVerificationError application_routing(std::string local_app_id, std::string remote_app_id,
                                                   std::string peer_conn_app_id,
                                                   zelto::auth::identity_data::AppRoutingError routing_error);
  static PeerVerificationError invalid_identity_data(tlv::Error e);
  static PeerVerificationError invalid_certificate_version(std::optional<std::string> version);
  static PeerVerificationError identity_data_hash_base64(base::Base64Error e);
  static PeerVerificationError identity_data_hash_tlv(tlv::Error e);
  static PeerVerificationError identity_data_hash_failed(std::string cause);
  static PeerVerificationError signed_info_verification(zelto::auth::keys::SignedInfoError e);
  static PeerVerificationError dev_token_on_auth_enforced_app(std::string app_id);
  // The token only decides the redaction marker; none of its characters are kept.
  static PeerVerificationError invalid_jwt(zelto::auth::jwt::VerificationError e, std::string_view token);
  static PeerVerificationError invalid_jwt_expiration(std::int64_t seconds);
  static PeerVerificationError identity_data_base64(base::Base64Error e);
  static PeerVerificationError invalid_jwt_issuer(std::string iss);
  static PeerVerificationError invalid_jwt_zelto_version(std::string ver);
  static PeerVerificationError jwt_not_yet_valid(std::int64_t nbf, std::int64_t now);
  static PeerVerificationError jwt_expired(std::int64_t exp, std::int64_t now);
  static PeerVerificationError inconsistent_public_key(std::vector<std::uint8_t> hello,
                                                       std::vector<std::uint8_t> identity_data);
  static PeerVerificationError invalid_site_id(std::uint64_t site_id);
  static PeerVerificationError equal_site_ids(std::uint64_t site_id);
  static PeerVerificationError peer_key(zelto::auth::keys::Error e);
  static PeerVerificationError in_band_certificate(zelto::auth::identity_data::InBandCertificateError e);
  static PeerVerificationError role_permission_query_failed(std::string cause);

  Kind kind() const noexcept { return kind_; }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&payload_);
  }

  // The fixed display text with the payload's display (or debug) form where it is shown.
  std::string message() const;
  // The kind's name, tuple payloads in parentheses, struct payloads with their field names.
  std::string debug() const;

 private:
  PeerVerificationError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// The kind's name: "ApplicationRoutingDecisionFailed", ...
std::string_view kind_name(PeerVerificationError::Kind k) noexcept;

// The reason a refused peer is told: the credential's time window for the expired and premature
// kinds (an in-band certificate's by its error), revocation for a revoked peer, and nothing more
// specific for every other failure, which stays opaque to the peer.
RejectionReason to_rejection_reason(const PeerVerificationError& e) noexcept;

}  // namespace zelto::multiplexer::physical::peer_auth
