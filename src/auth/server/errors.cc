/*
 * Builds the server's errors and renders each one as display text, debug text, HTTP status and
 * login failure body. A factory sets the kind and fills only the payload belonging to it. The
 * readers switch on the kind and dereference the matching optional without testing it, so kind and
 * payload must be set together. A new kind therefore needs a factory that fills what message(),
 * debug() and status() read for it.
 */
#include "auth/server/errors.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace zelto::auth::server {

AuthServerError AuthServerError::backend(BackendError e) {
  AuthServerError r(Kind::Backend);
  r.backend_ = std::move(e);
  return r;
}
AuthServerError AuthServerError::refresh(RefreshError e) {
  AuthServerError r(Kind::Refresh);
  r.refresh_ = e;
  return r;
}
AuthServerError AuthServerError::issue_certificate(dto::IssueCertificateError e) {
  AuthServerError r(Kind::IssueCertificate);
  r.issue_ = std::move(e);
  return r;
}
AuthServerError AuthServerError::jwt(JwtKind k) {
  AuthServerError r(Kind::Jwt);
  r.jwt_ = k;
  return r;
}
AuthServerError AuthServerError::invalid_peer_key() { return AuthServerError(Kind::InvalidPeerKey); }
// Both forms are stored because the carried error is not kept. debug() inserts the second one
// unchanged, so a caller with plain text has to pass it already quoted.
AuthServerError AuthServerError::invalid_challenge_token(std::string text, std::string debug) {
  AuthServerError r(Kind::InvalidChallengeToken);
  r.text_ = std::move(text);
  r.debug_ = std::move(debug);
  return r;
}
AuthServerError AuthServerError::invalid_challenge_signature() { return AuthServerError(Kind::InvalidChallengeSignature); }
AuthServerError AuthServerError::peer_key(keys::Error e) {
  AuthServerError r(Kind::PeerKey);
  r.key_ = std::move(e);
  return r;
}
AuthServerError AuthServerError::unsupported_auth_language(std::uint64_t version) {
  AuthServerError r(Kind::UnsupportedAuthLanguage);
  r.language_ = version;
  return r;
}
AuthServerError AuthServerError::no_http_audience() { return AuthServerError(Kind::NoHttpAudience); }
AuthServerError AuthServerError::until_shutdown(shutdown::UntilShutdownError e) {
  AuthServerError r(Kind::UntilShutdownError);
  r.until_ = e;
  return r;
}
AuthServerError AuthServerError::bad_request(std::string text) {
  AuthServerError r(Kind::BadRequest);
  r.text_ = std::move(text);
  return r;
}
AuthServerError AuthServerError::other(std::string text) {
  AuthServerError r(Kind::Other);
  r.text_ = std::move(text);
  return r;
}

namespace {

// Wraps the text in quotes and puts a backslash before inner quotes and backslashes: a\b becomes
// "a\\b".
std::string debug_quoted(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string_view jwt_kind_name(AuthServerError::JwtKind k) {
  switch (k) {
    case AuthServerError::JwtKind::FailedToCreateJwt: return "FailedToCreateJwt";
    case AuthServerError::JwtKind::AuthenticationFailed: return "AuthenticationFailed";
    case AuthServerError::JwtKind::RefreshDenied: return "RefreshDenied";
  }
  return "FailedToCreateJwt";
}

}  // namespace

// Some kinds leave their detail out here: a JWT error reads the same for all three JwtKind values,
// and a refresh error does not say which one it was. debug() tells them apart.
std::string AuthServerError::message() const {
  switch (kind_) {
    case Kind::Backend: return "Authentication request failed: " + backend_->message();
    case Kind::Refresh: return "Refresh request failed";
    case Kind::IssueCertificate: return "Certificate issuing failed: " + issue_->message();
    case Kind::Jwt: return "Error creating JWT";
    case Kind::InvalidPeerKey: return "Invalid peer key";
    case Kind::InvalidChallengeToken: return "Invalid challenge token";
    case Kind::InvalidChallengeSignature: return "Invalid challenge signature";
    case Kind::PeerKey: return "Peer Key error";
    case Kind::UnsupportedAuthLanguage: return fmt::format("Unsupported auth language version {}", language_);
    case Kind::NoHttpAudience: return "An HTTP token was requested but provider denied this audience";
    case Kind::UntilShutdownError: return until_->message();
    case Kind::BadRequest: return "Request Error: " + text_;
    case Kind::Other: return text_;
  }
  return text_;
}

std::string AuthServerError::debug() const {
  switch (kind_) {
    case Kind::Backend: return "Backend(" + backend_->debug() + ")";
    case Kind::Refresh: return "Refresh(" + std::string(name(refresh_)) + ")";
    case Kind::IssueCertificate: return "IssueCertificate(" + issue_->debug() + ")";
    case Kind::Jwt: return "Jwt(" + std::string(jwt_kind_name(jwt_)) + ")";
    case Kind::InvalidPeerKey: return "InvalidPeerKey";
    // No quoting here, unlike BadRequest and Other below, because the stored text is already a
    // debug form.
    case Kind::InvalidChallengeToken: return "InvalidChallengeToken(" + debug_ + ")";
    case Kind::InvalidChallengeSignature: return "InvalidChallengeSignature";
    case Kind::PeerKey: return "PeerKey(" + key_->debug() + ")";
    case Kind::UnsupportedAuthLanguage: return fmt::format("UnsupportedAuthLanguage({})", language_);
    case Kind::NoHttpAudience: return "NoHttpAudience";
    case Kind::UntilShutdownError: return "UntilShutdownError(" + until_->debug_string() + ")";
    case Kind::BadRequest: return "BadRequest(" + debug_quoted(text_) + ")";
    case Kind::Other: return "Other(" + debug_quoted(text_) + ")";
  }
  return "Other";
}

// Where a payload has kinds of its own, the status depends on them as well, so a new payload kind
// needs a look here too.
unsigned AuthServerError::status() const noexcept {
  switch (kind_) {
    // The namespace has to be spelled out: inside this member function a bare `status` would find
    // the member itself and not the free functions for backend and refresh errors.
    case Kind::Backend: return server::status(backend_->error_kind);
    case Kind::Refresh: return server::status(refresh_);
    // Only the Internal kind counts as the server's failure; the three other issuing errors are
    // answered with 401.
    case Kind::IssueCertificate: return issue_->kind() == dto::IssueCertificateError::Kind::Internal ? 500 : 401;
    // Failing to create a token gives 500, while AuthenticationFailed and RefreshDenied give 401.
    case Kind::Jwt: return jwt_ == JwtKind::FailedToCreateJwt ? 500 : 401;
    case Kind::InvalidPeerKey:
    case Kind::InvalidChallengeToken:
    case Kind::InvalidChallengeSignature:
    case Kind::PeerKey:
    case Kind::UnsupportedAuthLanguage:
    case Kind::BadRequest: return 400;
    case Kind::NoHttpAudience: return 403;
    case Kind::UntilShutdownError:
    case Kind::Other: return 500;
  }
  return 500;
}

// For a backend error the description is the standard sentence of the mapped reason, and the
// backend's own wording goes into the additional debug description. For the other kinds the body
// is identical whatever happened, but status() still differs: a bad challenge signature gives 400
// and a shutdown 500.
dto::AuthenticateResponseFailure AuthServerError::to_failure() const {
  dto::AuthenticateResponseFailure f;
  if (kind_ == Kind::Backend) {
    f.reason = login_failure_reason(backend_->error_kind);
    f.description = std::string(dto::message(f.reason));
    f.additional_debug_description = backend_->error_description;
    f.client_info = backend_->client_info;
    return f;
  }
  // The body built below drops the cause, so this event records it before it is lost.
  ZLOG_DEBUG("zelto::auth::server", "Internal AuthServerError on authenticate: " + message());
  f.reason = dto::AuthenticateError::Internal;
  f.description = std::string(dto::message(dto::AuthenticateError::Internal));
  return f;
}

}  // namespace zelto::auth::server
