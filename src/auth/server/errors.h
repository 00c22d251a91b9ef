// The local authentication server's error, its texts, and how it reaches a client: an HTTP status
// and the failure form of the login response. Only a backend's refusal shows its detail to the
// client; every other failure is "Internal server error" on the wire and detailed in the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/keys/peer_key.h"
#include "auth/server/backend.h"
#include "auth/server/dto/records.h"
#include "shutdown/until_shutdown.h"

namespace zelto::auth::server {

class AuthServerError {
 public:
  enum class Kind : std::uint8_t {
    Backend,
    Refresh,
    IssueCertificate,
    Jwt,
    InvalidPeerKey,
    InvalidChallengeToken,
    InvalidChallengeSignature,
    PeerKey,
    UnsupportedAuthLanguage,
    NoHttpAudience,
    UntilShutdownError,
    BadRequest,
    Other,
  };
  enum class JwtKind : std::uint8_t { FailedToCreateJwt, AuthenticationFailed, RefreshDenied };

  static AuthServerError backend(BackendError e);
  static AuthServerError refresh(RefreshError e);
  static AuthServerError issue_certificate(dto::IssueCertificateError e);
  static AuthServerError jwt(JwtKind k);
  static AuthServerError invalid_peer_key();
  // `text` and `debug` are the carried error's display and debug forms.
  static AuthServerError invalid_challenge_token(std::string text, std::string debug);
  static AuthServerError invalid_challenge_signature();
  static AuthServerError peer_key(keys::Error e);
  static AuthServerError unsupported_auth_language(std::uint64_t version);
  static AuthServerError no_http_audience();
  static AuthServerError until_shutdown(shutdown::UntilShutdownError e);
  // The multipart error's text.
  static AuthServerError bad_request(std::string text);
  static AuthServerError other(std::string text);

  Kind kind() const noexcept { return kind_; }
  const std::optional<BackendError>& backend_error() const noexcept { return backend_; }
  const std::optional<dto::IssueCertificateError>& issue_certificate_error() const noexcept { return issue_; }
  const std::optional<keys::Error>& key_error() const noexcept { return key_; }
  JwtKind jwt_kind() const noexcept { return jwt_; }
  RefreshError refresh_error() const noexcept { return refresh_; }

  // The display text ("Authentication request failed: ...", "Invalid peer key", ...).
  std::string message() const;
  // The variant name, with the payload's debug form in parentheses for payload variants.
  std::string debug() const;
  // The HTTP status the error is answered with.
  unsigned status() const noexcept;
  // The body of the answer: a backend's refusal keeps its kind's reason, description and client
  // information; everything else is Internal with the generic description (and a debug event).
  dto::AuthenticateResponseFailure to_failure() const;

 private:
  explicit AuthServerError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<BackendError> backend_;
  RefreshError refresh_ = RefreshError::Internal;
  std::optional<dto::IssueCertificateError> issue_;
  JwtKind jwt_ = JwtKind::FailedToCreateJwt;
  std::optional<keys::Error> key_;
  std::uint64_t language_ = 0;
  std::optional<shutdown::UntilShutdownError> until_;
  std::string text_;   // InvalidChallengeToken, BadRequest, Other
  std::string debug_;  // InvalidChallengeToken
};

}  // namespace zelto::auth::server
