/*
 * Builds the errors for a failed peer verification and renders them as text or as the reason a
 * refused peer receives. A factory pairs one kind with the payload type that belongs to it, while
 * the public constructor leaves the payload empty. message() and debug() each run their own
 * visitor over that payload: the first yields the part that goes into the fixed display text, the
 * second a suffix for the kind's name. The pairing of kind and payload matters, since both
 * message() and to_rejection_reason() pick a payload type according to the kind.
 */
#include "multiplexer/physical/auth/peer_verification_error.h"

#include <fmt/format.h>

#include <array>

#include "text_utils/debug_text.h"

namespace zelto::multiplexer::physical::peer_auth {

namespace {

using K = PeerVerificationError::Kind;

// Indexed by the numeric value of Kind, so the entries must keep the enum's order; a swap would
// still compile and give two kinds each other's name. The array size comes from kKindCount: an
// extra entry fails to compile, but a missing one leaves an empty name at the end. A new kind
// therefore needs the enum, the count and this table changed together.
constexpr std::array<std::string_view, PeerVerificationError::kKindCount> kNames = {
    "ApplicationRoutingDecisionFailed",
    "InvalidIdentityData",
    "ParseCertificate",
    "InvalidCertificateVersion",
    "MissingIdentityDataHash",
    "IdentityDataHashBase64",
    "IdentityDataHashTlv",
    "IdentityDataHashFailed",
    "IdentityDataHashMismatch",
    "SignedInfoVerification",
    "UnrecognizedSubjectKey",
    "DevTokenOnAuthEnforcedApp",
    "InvalidJwt",
    "MissingIdentityData",
    "InvalidJwtExpiration",
    "IdentityDataBase64",
    "IdentityDataMismatch",
    "InvalidJwtIssuer",
    "InvalidJwtZeltoVersion",
    "JwtNoSyncAudience",
    "JwtNotYetValid",
    "JwtExpired",
    "NoAuthServer",
    "InconsistentPublicKey",
    "InvalidSiteId",
    "EqualSiteIds",
    "MissingAttestation",
    "TransportAttestationUndefined",
    "PeerKey",
    "AttestationKeyMismatch",
    "InBandCertificateVerificationFailure",
    "SelfConnection",
    "EqualPeerKeys",
    "RolePermissionQueryFailed",
    "RolePermissionsChanged",
    "PeerAuthenticationRevoked",
};

// Two outcomes only: a kind other than AppNameMismatch reads as BothWildcards, so a further
// routing kind would need its own branch here.
std::string routing_error_debug(const zelto::auth::identity_data::AppRoutingError& e) {
  return e.kind() == zelto::auth::identity_data::AppRoutingError::Kind::AppNameMismatch ? "AppNameMismatch"
                                                                                       : "BothWildcards";
}

// Keeps an absent value apart from an empty one: no value gives None, while an empty string still
// gives Some around its quoted form.
std::string optional_text_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + text_utils::debug_quote(*v) + ")" : "None";
}

// Bytes come out as decimal numbers, not characters: the bytes 1, 2, 255 give "[1, 2, 255]" and an
// empty vector gives "[]".
std::string bytes_debug(const std::vector<std::uint8_t>& b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

// The display form of the payload where the text shows one.
struct PayloadDisplay {
  std::string operator()(const std::monostate&) const { return {}; }
  // Starts with the bare local app id because message() already puts "local " before it; changing
  // one side alone breaks the sentence.
  std::string operator()(const PeerVerificationError::ApplicationRouting& r) const {
    return fmt::format("{} remote {} peer_conn {} error {}", r.local_app_id, r.remote_app_id, r.peer_conn_app_id,
                       r.routing_error.message());
  }
  std::string operator()(const tlv::Error& e) const { return e.message(); }
  // Shares the debug form, so the text for a certificate without a version ends in "None" instead
  // of stopping after "value".
  std::string operator()(const std::optional<std::string>& v) const { return optional_text_debug(v); }
  std::string operator()(const base::Base64Error& e) const { return e.message(); }
  // Empty on purpose of the type: the cause stays out of message() and can be read through debug()
  // or the payload only.
  std::string operator()(const PeerVerificationError::HiddenCause&) const { return {}; }
  std::string operator()(const zelto::auth::keys::SignedInfoError& e) const { return e.message(); }
  // The exact match for a string payload. Without it a string would convert to the optional
  // overload above and show up wrapped in Some(...).
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(const PeerVerificationError::JwtFailure& j) const {
    return fmt::format("{}; truncated JWT '{}'", j.error.message(), j.token_redacted);
  }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  // std::visit needs an overload for every alternative, so this one must exist even though
  // message() builds the text of both time kinds from the payload itself and drops this result.
  std::string operator()(const PeerVerificationError::TwoSeconds& t) const {
    return fmt::format("{} {}", t.first, t.second);
  }
  // The display text names the inconsistency without the key bytes; debug() lists both keys.
  std::string operator()(const PeerVerificationError::InconsistentKeys&) const { return {}; }
  std::string operator()(std::uint64_t v) const { return std::to_string(v); }
  std::string operator()(const zelto::auth::keys::Error& e) const { return e.message(); }
  std::string operator()(const zelto::auth::identity_data::InBandCertificateError& e) const { return e.message(); }
};

// Yields what follows the kind's name in debug(), so each overload brings its own brackets, and
// the struct-like forms a leading space as well. The errors wrapped here are asked for debug()
// where PayloadDisplay asks for message().
struct PayloadDebug {
  std::string operator()(const std::monostate&) const { return {}; }
  std::string operator()(const PeerVerificationError::ApplicationRouting& r) const {
    // Doubled braces are fmt's escape for a literal one, so the result opens with " {
    // local_app_id: " and closes with " }".
    return fmt::format(" {{ local_app_id: {}, remote_app_id: {}, peer_conn_app_id: {}, routing_error: {} }}",
                       text_utils::debug_quote(r.local_app_id), text_utils::debug_quote(r.remote_app_id),
                       text_utils::debug_quote(r.peer_conn_app_id), routing_error_debug(r.routing_error));
  }
  std::string operator()(const tlv::Error& e) const { return fmt::format("({})", e.debug()); }
  std::string operator()(const std::optional<std::string>& v) const { return fmt::format("({})", optional_text_debug(v)); }
  std::string operator()(const base::Base64Error& e) const { return fmt::format("({})", e.debug()); }
  std::string operator()(const PeerVerificationError::HiddenCause& c) const {
    return fmt::format("({})", text_utils::debug_quote(c.text));
  }
  std::string operator()(const zelto::auth::keys::SignedInfoError& e) const { return fmt::format("({})", e.debug()); }
  std::string operator()(const std::string& s) const { return fmt::format("({})", text_utils::debug_quote(s)); }
  // Prints the redaction marker held in token_redacted, so debug() reveals no more of the token
  // than message() does.
  std::string operator()(const PeerVerificationError::JwtFailure& j) const {
    return fmt::format("({}, {})", j.error.debug(), text_utils::debug_quote(j.token_redacted));
  }
  std::string operator()(std::int64_t v) const { return fmt::format("({})", v); }
  std::string operator()(const PeerVerificationError::TwoSeconds& t) const {
    return fmt::format("({}, {})", t.first, t.second);
  }
  std::string operator()(const PeerVerificationError::InconsistentKeys& k) const {
    return fmt::format(" {{ hello: {}, identity_data: {} }}", bytes_debug(k.hello), bytes_debug(k.identity_data));
  }
  std::string operator()(std::uint64_t v) const { return fmt::format("({})", v); }
  std::string operator()(const zelto::auth::keys::Error& e) const { return fmt::format("({})", e.debug()); }
  std::string operator()(const zelto::auth::identity_data::InBandCertificateError& e) const {
    return fmt::format("({})", e.debug());
  }
};

}  // namespace

// Leaves monostate as the payload, which both visitors render as an empty string. Use it for the
// kinds without a payload: a kind that expects one would get a display text that breaks off after
// its colon, and for JwtNotYetValid or JwtExpired message() would throw from std::get.
PeerVerificationError::PeerVerificationError(Kind kind) : kind_(kind), payload_(std::monostate{}) {}

// Takes the three names by value and moves them in, so the error owns its text and can outlive the
// identity data it was made from.
PeerVerificationError PeerVerificationError::application_routing(
    std::string local_app_id, std::string remote_app_id, std::string peer_conn_app_id,
    zelto::auth::identity_data::AppRoutingError routing_error) {
  return PeerVerificationError(K::ApplicationRoutingDecisionFailed,
                               ApplicationRouting{std::move(local_app_id), std::move(remote_app_id),
                                                  std::move(peer_conn_app_id), routing_error});
}
PeerVerificationError PeerVerificationError::invalid_identity_data(tlv::Error e) {
  return PeerVerificationError(K::InvalidIdentityData, std::move(e));
}
PeerVerificationError PeerVerificationError::invalid_certificate_version(std::optional<std::string> version) {
  return PeerVerificationError(K::InvalidCertificateVersion, std::move(version));
}
PeerVerificationError PeerVerificationError::identity_data_hash_base64(base::Base64Error e) {
  return PeerVerificationError(K::IdentityDataHashBase64, e);
}
PeerVerificationError PeerVerificationError::identity_data_hash_tlv(tlv::Error e) {
  return PeerVerificationError(K::IdentityDataHashTlv, std::move(e));
}
// The cause is wrapped in HiddenCause and not passed as a plain string, since the string
// alternative would select the overloads that show it.
PeerVerificationError PeerVerificationError::identity_data_hash_failed(std::string cause) {
  return PeerVerificationError(K::IdentityDataHashFailed, HiddenCause{std::move(cause)});
}
PeerVerificationError PeerVerificationError::signed_info_verification(zelto::auth::keys::SignedInfoError e) {
  return PeerVerificationError(K::SignedInfoVerification, std::move(e));
}
PeerVerificationError PeerVerificationError::dev_token_on_auth_enforced_app(std::string app_id) {
  return PeerVerificationError(K::DevTokenOnAuthEnforcedApp, std::move(app_id));
}
PeerVerificationError PeerVerificationError::invalid_jwt(zelto::auth::jwt::VerificationError e,
                                                         std::string_view token) {
  // Only the length: any run of a bearer token's characters helps whoever reads the log guess or
  // match it, and the signature part is what makes it usable.
  return PeerVerificationError(K::InvalidJwt,
                               JwtFailure{std::move(e), fmt::format("<redacted, {} characters>", token.size())});
}
// The signed parameter type selects the int64 alternative of the payload; the site id factories
// pass uint64 and land in the other one. Keep the types exact, as callers of get_if must name the
// same type.
PeerVerificationError PeerVerificationError::invalid_jwt_expiration(std::int64_t seconds) {
  return PeerVerificationError(K::InvalidJwtExpiration, seconds);
}
PeerVerificationError PeerVerificationError::identity_data_base64(base::Base64Error e) {
  return PeerVerificationError(K::IdentityDataBase64, e);
}
PeerVerificationError PeerVerificationError::invalid_jwt_issuer(std::string iss) {
  return PeerVerificationError(K::InvalidJwtIssuer, std::move(iss));
}
PeerVerificationError PeerVerificationError::invalid_jwt_zelto_version(std::string ver) {
  return PeerVerificationError(K::InvalidJwtZeltoVersion, std::move(ver));
}
// The order matters: the claim goes first and the clock reading second, because message() prints
// them as "first > second". With nbf 1700 and now 1600 the text says "1700 > 1600".
PeerVerificationError PeerVerificationError::jwt_not_yet_valid(std::int64_t nbf, std::int64_t now) {
  return PeerVerificationError(K::JwtNotYetValid, TwoSeconds{nbf, now});
}
// Same order as above, read with the opposite sign: exp 1500 and now 1600 give "1500 < 1600".
PeerVerificationError PeerVerificationError::jwt_expired(std::int64_t exp, std::int64_t now) {
  return PeerVerificationError(K::JwtExpired, TwoSeconds{exp, now});
}
// The hello key goes first and the identity data key second; both have the same type, so swapped
// arguments would compile and mislabel the keys in debug().
PeerVerificationError PeerVerificationError::inconsistent_public_key(std::vector<std::uint8_t> hello,
                                                                     std::vector<std::uint8_t> identity_data) {
  return PeerVerificationError(K::InconsistentPublicKey, InconsistentKeys{std::move(hello), std::move(identity_data)});
}
PeerVerificationError PeerVerificationError::invalid_site_id(std::uint64_t site_id) {
  return PeerVerificationError(K::InvalidSiteId, site_id);
}
PeerVerificationError PeerVerificationError::equal_site_ids(std::uint64_t site_id) {
  return PeerVerificationError(K::EqualSiteIds, site_id);
}
PeerVerificationError PeerVerificationError::peer_key(zelto::auth::keys::Error e) {
  return PeerVerificationError(K::PeerKey, std::move(e));
}
PeerVerificationError PeerVerificationError::in_band_certificate(zelto::auth::identity_data::InBandCertificateError e) {
  return PeerVerificationError(K::InBandCertificateVerificationFailure, e);
}
PeerVerificationError PeerVerificationError::role_permission_query_failed(std::string cause) {
  return PeerVerificationError(K::RolePermissionQueryFailed, HiddenCause{std::move(cause)});
}

// The payload is rendered once up front and appended by the cases that show it; for the others it
// is empty or ignored. The switch has no default, which lets a compiler with switch warnings point
// at a kind that lacks a text.
std::string PeerVerificationError::message() const {
  auto p = std::visit(PayloadDisplay{}, payload_);
  switch (kind_) {
    case K::ApplicationRoutingDecisionFailed: return "Application routing decision failed: local " + p;
    case K::InvalidIdentityData: return "IdentityData could not be parsed: " + p;
    case K::ParseCertificate: return "Remote certificate could not be parsed";
    case K::InvalidCertificateVersion: return "The certificate version was unexpected value " + p;
    case K::MissingIdentityDataHash: return "IdentityData hash is required but not present in remote peer's certificate.";
    case K::IdentityDataHashBase64: return "Base64 decode failed for IdentityData hash: " + p;
    case K::IdentityDataHashTlv: return "IdentityData hash TLV could not be parsed: " + p;
    case K::IdentityDataHashFailed: return "Unable to verify IdentityData hash";
    case K::IdentityDataHashMismatch: return "IdentityData hash does not match hash provided in auth material";
    case K::SignedInfoVerification: return "Unable to verify signed info: " + p;
    case K::UnrecognizedSubjectKey: return "Peer presented unrecognized subject key in X.509 certificate";
    case K::DevTokenOnAuthEnforcedApp: return "Presented development token on app where auth is enforced: " + p;
    case K::InvalidJwt: return "Provided JWT could not be verified: " + p;
    case K::MissingIdentityData: return "Provided JWT is missing identity data";
    case K::InvalidJwtExpiration: return "Provided JWT has invalid expiration: " + p + " seconds";
    case K::IdentityDataBase64: return "Signed IdentityData was invalid base64: " + p;
    case K::IdentityDataMismatch: return "Signed IdentityData did not match the handshake";
    // The string overload of PayloadDisplay returns the claim bare, so the quoting happens here.
    // An empty claim thus remains visible in the text.
    case K::InvalidJwtIssuer: return "Issuer claim was unexpected value " + text_utils::debug_quote(p);
    case K::InvalidJwtZeltoVersion: return "Zelto version claim was unexpected value " + text_utils::debug_quote(p);
    case K::JwtNoSyncAudience: return "JWT does not include the 'sync' audience";
    case K::JwtNotYetValid: {
      // std::get throws when the payload is not TwoSeconds, so this kind must come from
      // jwt_not_yet_valid() and not from the public constructor.
      auto& t = std::get<TwoSeconds>(payload_);
      return fmt::format(
          "JWT validity is in the future: {} > {}. This often indicates an issue with operating system clock skew.",
          t.first, t.second);
    }
    case K::JwtExpired: {
      // The same precondition holds here: jwt_expired() is what supplies the pair.
      auto& t = std::get<TwoSeconds>(payload_);
      return fmt::format(
          "JWT has expired: {} < {}. Possible causes include failure to refresh the JWT or system clock skew.",
          t.first, t.second);
    }
    case K::NoAuthServer: return "Local peer does not support verifying JWT authentication";
    case K::InconsistentPublicKey: return "Inconsistent public key between Hello and IdentityData";
    case K::InvalidSiteId: return "Invalid remote Site ID " + p;
    case K::EqualSiteIds: return "Remote Site ID is the same as the local peer: " + p;
    case K::MissingAttestation: return "Missing attestation to verify PeerKey";
    case K::TransportAttestationUndefined: return "Transport key available but no attestation type defined";
    case K::PeerKey: return "Peer Key verification error: " + p;
    case K::AttestationKeyMismatch:
      return "Key in attestation does not match key reported by transport. Suggested action: Restart the remote "
             "peer. If the problem persists, check that the Zelto SDK versions are compatible. If not, update the "
             "SDK to the same version. Report a bug if the problem persists after updating.";
    case K::InBandCertificateVerificationFailure: return "In-Band Certificate verification failed: " + p;
    case K::SelfConnection: return "Device has connected to itself";
    case K::EqualPeerKeys:
      return "Local and remote peers have the same Peer Key. This usually happens when the same Zelto directory is "
             "used between apps/devices.";
    case K::RolePermissionQueryFailed: return "Failed to get permissions for roles";
    case K::RolePermissionsChanged: return "Role permissions did not match remote peer";
    case K::PeerAuthenticationRevoked: return "Peer authentication has been revoked";
  }
  // Reached only by a value that matches no case above, such as a number cast to Kind; for one
  // beyond the table the result is "Unknown".
  return std::string(kind_name(kind_));
}

// For example, invalid_site_id(0) gives "InvalidSiteId(0)", jwt_expired(1500, 1600) gives
// "JwtExpired(1500, 1600)", and a kind without a payload gives its bare name.
std::string PeerVerificationError::debug() const {
  return std::string(kind_name(kind_)) + std::visit(PayloadDebug{}, payload_);
}

// The bounds check turns an out-of-range value into "Unknown" instead of a read past the table.
// The returned view refers to string literals, so it stays valid after the error is gone.
std::string_view kind_name(PeerVerificationError::Kind k) noexcept {
  auto i = static_cast<std::size_t>(k);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

RejectionReason to_rejection_reason(const PeerVerificationError& e) noexcept {
  using InBand = zelto::auth::identity_data::InBandCertificateError;
  switch (e.kind()) {
    case K::JwtNotYetValid: return RejectionReason::CredentialsPremature;
    case K::JwtExpired: return RejectionReason::CredentialsExpired;
    case K::InBandCertificateVerificationFailure:
      // get_if returns null when the error carries no in-band payload, for instance if it was
      // built from the kind alone; that case ends as Unspecified, as do in-band kinds other than
      // the two below.
      if (auto* in_band = e.get_if<InBand>()) {
        if (in_band->kind() == InBand::Kind::TooEarly) return RejectionReason::CredentialsPremature;
        if (in_band->kind() == InBand::Kind::Expired) return RejectionReason::CredentialsExpired;
      }
      return RejectionReason::Unspecified;
    case K::PeerAuthenticationRevoked: return RejectionReason::PeerAuthenticationRevoked;
    // A newly added kind lands here and stays opaque to the peer until someone gives it a case of
    // its own.
    default: return RejectionReason::Unspecified;
  }
}

}  // namespace zelto::multiplexer::physical::peer_auth
