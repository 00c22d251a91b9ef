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
