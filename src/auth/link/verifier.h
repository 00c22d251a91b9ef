// The TLS certificate verifiers of QUIC links: `ServerVerifier` on the connecting side and
// `ClientVerifier` on the accepting side. Each first lets the standard chain verifier check the
// peer's chain against the link trust anchors at the given time, then requires of the end
// certificate and of every intermediate the link marker and validity for this side's app id.
//
// The server's name is its overlay address, read from the certificate's own IP alternative name;
// the name the client asked for is not used. A client must present a certificate, and the end
// certificate must hold a P-256 key, by which the link layer names the peer. A certificate
// is never its own issuer: a self-issued end certificate (a trust root presented as a peer's
// certificate) is refused even when it is one of the anchors.
//
// Both verifiers also check TLS 1.2 and TLS 1.3 handshake signatures with the end certificate's
// key, for the supported schemes only, and list those schemes; a TLS stack that verifies the
// signatures itself is restricted to the same list.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "auth/x509/x509_utils.h"

namespace zelto::auth::link {

using Der = std::vector<std::uint8_t>;

// Why a peer's certificate was refused, in the kinds the TLS layer reports to its peer.
struct TlsCertificateError {
  enum class Kind : std::uint8_t {
    NoCertificate,
    BadEncoding,
    Expired,
    NotValidYet,
    Revoked,
    UnknownIssuer,
    BadSignature,
    NotValidForName,
    InvalidPurpose,
    ApplicationVerificationFailure,
    Other,
  };
  Kind kind;
  std::string detail;
  std::string message() const;
  friend bool operator==(const TlsCertificateError&, const TlsCertificateError&) = default;
};

// The errors of configuring TLS for links that the verifiers produce.
struct SessionConfigError {
  enum class Kind : std::uint8_t {
    TrustAnchorWithoutLinkMarker,
    TrustAnchorNotValidForAppId,  // app_id and anchor_der are set
    Tls,                          // the root store refused an anchor
    VerifierBuilder,
  };
  Kind kind;
  std::string app_id;
  Der anchor_der;
  std::string detail;
  std::string message() const;
};

// A TLS signature scheme by its IANA code point; any 16-bit value may arrive from a peer.
enum class SignatureScheme : std::uint16_t {
  RsaPkcs1Sha1 = 0x0201,
  EcdsaSha1 = 0x0203,
  RsaPkcs1Sha256 = 0x0401,
  EcdsaSecp256r1Sha256 = 0x0403,
  RsaPkcs1Sha384 = 0x0501,
  EcdsaSecp384r1Sha384 = 0x0503,
  RsaPkcs1Sha512 = 0x0601,
  EcdsaSecp521r1Sha512 = 0x0603,
  RsaPssRsaeSha256 = 0x0804,
  RsaPssRsaeSha384 = 0x0805,
  RsaPssRsaeSha512 = 0x0806,
  Ed25519 = 0x0807,
  Ed448 = 0x0808,
  RsaPssPssSha256 = 0x0809,
  RsaPssPssSha384 = 0x080a,
  RsaPssPssSha512 = 0x080b,
};
// The registry's name ("ecdsa_secp256r1_sha256"), or "unknown(0x....)".
std::string scheme_name(SignatureScheme scheme);

// The schemes whose handshake signatures the link verifiers check, in preference order: ECDSA on
// P-384 and P-256, Ed25519, RSA-PSS and RSA PKCS#1 v1.5 (the last only in TLS 1.2) over SHA-2.
// SHA-1, P-521, Ed448 and RSA-PSS keys are not among them.
std::span<const SignatureScheme> supported_signature_schemes() noexcept;

// Why a handshake signature was refused.
struct SignatureError {
  enum class Kind : std::uint8_t {
    UnsupportedScheme,        // not offered, or not allowed in this TLS version
    BadEncoding,              // the end certificate does not decode or holds no usable key
    UnsupportedKeyForScheme,  // the certificate's key is not one the scheme signs with
    BadSignature,
  };
  Kind kind;
  std::string detail;
  std::string message() const;
  friend bool operator==(const SignatureError&, const SignatureError&) = default;
};

// A TLS 1.2 ServerKeyExchange or CertificateVerify signature over `message` by the key of
// `end_certificate` (DER). In TLS 1.2 an ECDSA scheme names the hash, and either supported curve
// may sign with it.
std::expected<void, SignatureError> verify_tls12_signature(std::span<const std::uint8_t> message,
                                                           std::span<const std::uint8_t> end_certificate,
                                                           SignatureScheme scheme,
                                                           std::span<const std::uint8_t> signature);
// A TLS 1.3 CertificateVerify signature over `message` (the whole signed content, context string
// included). TLS 1.3 binds an ECDSA scheme to its curve and allows no PKCS#1 v1.5 signature.
std::expected<void, SignatureError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                           std::span<const std::uint8_t> end_certificate,
                                                           SignatureScheme scheme,
                                                           std::span<const std::uint8_t> signature);

class StandardVerifier;

class CommonVerifier {
 public:
  // Every anchor that decodes must carry the link marker and be valid for the app id; an anchor
  // that does not decode is skipped here (and refused by `build`).
  static std::expected<CommonVerifier, SessionConfigError> create(std::string app_id, std::vector<Der> trust_anchors);

  std::expected<std::pair<class ServerVerifier, class ClientVerifier>, SessionConfigError> build() const;

  const std::string& app_id() const noexcept { return app_id_; }
  const std::vector<Der>& trust_anchors() const noexcept { return *trust_anchors_; }
  std::string debug() const;

  // The link checks of a chain: the end certificate, then each intermediate.
  std::expected<void, TlsCertificateError> check_link_chain(X509* end, std::span<const Der> intermediates) const;

 private:
  CommonVerifier(std::string app_id, std::shared_ptr<const std::vector<Der>> anchors)
      : app_id_(std::move(app_id)), trust_anchors_(std::move(anchors)) {}
  std::string app_id_;
  std::shared_ptr<const std::vector<Der>> trust_anchors_;
};

class ServerVerifier {
 public:
  // `server_name` and `ocsp_response` are what the TLS layer hands over; neither decides.
  std::expected<void, TlsCertificateError> verify_server_cert(std::span<const std::uint8_t> end_certificate,
                                                              std::span<const Der> intermediates,
                                                              std::string_view server_name,
                                                              std::span<const std::uint8_t> ocsp_response,
                                                              UtcTime now) const;
  std::expected<void, SignatureError> verify_tls12_signature(std::span<const std::uint8_t> message,
                                                             std::span<const std::uint8_t> end_certificate,
                                                             SignatureScheme scheme,
                                                             std::span<const std::uint8_t> signature) const {
    return link::verify_tls12_signature(message, end_certificate, scheme, signature);
  }
  std::expected<void, SignatureError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                             std::span<const std::uint8_t> end_certificate,
                                                             SignatureScheme scheme,
                                                             std::span<const std::uint8_t> signature) const {
    return link::verify_tls13_signature(message, end_certificate, scheme, signature);
  }
  std::span<const SignatureScheme> supported_verify_schemes() const noexcept { return supported_signature_schemes(); }
  std::string debug() const;

 private:
  friend class CommonVerifier;
  ServerVerifier(CommonVerifier common, std::shared_ptr<const StandardVerifier> inner)
      : common_(std::move(common)), inner_(std::move(inner)) {}
  CommonVerifier common_;
  std::shared_ptr<const StandardVerifier> inner_;
};

class ClientVerifier {
 public:
  // An empty `end_certificate` is a client that presented none, and is refused.
  std::expected<void, TlsCertificateError> verify_client_cert(std::span<const std::uint8_t> end_certificate,
                                                              std::span<const Der> intermediates, UtcTime now) const;
  std::expected<void, SignatureError> verify_tls12_signature(std::span<const std::uint8_t> message,
                                                             std::span<const std::uint8_t> end_certificate,
                                                             SignatureScheme scheme,
                                                             std::span<const std::uint8_t> signature) const {
    return link::verify_tls12_signature(message, end_certificate, scheme, signature);
  }
  std::expected<void, SignatureError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                             std::span<const std::uint8_t> end_certificate,
                                                             SignatureScheme scheme,
                                                             std::span<const std::uint8_t> signature) const {
    return link::verify_tls13_signature(message, end_certificate, scheme, signature);
  }
  std::span<const SignatureScheme> supported_verify_schemes() const noexcept { return supported_signature_schemes(); }
  // Client certificates are asked for and required.
  bool offer_client_auth() const noexcept { return true; }
  bool client_auth_mandatory() const noexcept { return true; }
  // The anchors' subject names (DER), sent as the acceptable issuers.
  std::vector<Der> root_hint_subjects() const;

 private:
  friend class CommonVerifier;
  ClientVerifier(CommonVerifier common, std::shared_ptr<const StandardVerifier> inner)
      : common_(std::move(common)), inner_(std::move(inner)) {}
  CommonVerifier common_;
  std::shared_ptr<const StandardVerifier> inner_;
};

}  // namespace zelto::auth::link
