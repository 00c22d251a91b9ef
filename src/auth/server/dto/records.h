// Version 1 of the authentication records: the bodies of the authentication routes. Requests
// travel as form-encoded bodies (form.h), responses as compact JSON objects (json.h). A peer's
// authentication client writes the login request and reads the responses, so both sides keep
// exactly these member names, orders and optional-member behaviours.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/link/config.h"

namespace zelto::auth::server::dto {

// Instants with nanosecond precision, in UTC.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The audience of a token. The three known ones read and write as "sync", "http" and "challenge";
// any other text is kept as it came.
class Audience {
 public:
  enum class Kind : std::uint8_t { Sync, Http, Challenge, Other };
  static Audience sync() { return Audience(Kind::Sync, {}); }
  static Audience http() { return Audience(Kind::Http, {}); }
  static Audience challenge() { return Audience(Kind::Challenge, {}); }
  static Audience other(std::string text) { return Audience(Kind::Other, std::move(text)); }
  // Byte-for-byte: "Sync" is another audience, and so is the empty text.
  static Audience from_text(std::string_view text);

  Kind kind() const noexcept { return kind_; }
  // The known audience's name, or the other audience's text.
  std::string_view text() const noexcept;
  // "sync", "http", "challenge", or {"unknown": text}.
  boost::json::value to_json() const;

  friend bool operator==(const Audience&, const Audience&) = default;

 private:
  Audience(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The credentials of a login, flattened into the request beside its other keys; the variant is
// told by which keys are present.
struct BasicCredentials {
  std::string username;
  std::string password;
  friend bool operator==(const BasicCredentials&, const BasicCredentials&) = default;
};
struct ThirdPartyTokenCredentials {
  std::string token;
  friend bool operator==(const ThirdPartyTokenCredentials&, const ThirdPartyTokenCredentials&) = default;
};
struct AnonymousCredentials {
  std::string shared_token;
  friend bool operator==(const AnonymousCredentials&, const AnonymousCredentials&) = default;
};
using Credentials = std::variant<BasicCredentials, ThirdPartyTokenCredentials, AnonymousCredentials>;

// The key and value pairs of the credentials, in writing order ("username", "password";
// "token"; "sharedToken").
std::vector<std::pair<std::string_view, std::string_view>> credential_pairs(const Credentials& c);

// The signed challenge of a login.
struct CompletedChallenge {
  std::string ch_token;     // "chToken"
  std::string ch_sig_b64;   // "chSigB64"
  std::string peer_key_b64;  // "peerKeyB64"
  friend bool operator==(const CompletedChallenge&, const CompletedChallenge&) = default;
};

struct AuthenticateRequest {
  std::string app_id;
  Credentials credentials;
  std::string provider;
  std::uint64_t site_id = 0;
  CompletedChallenge challenge;
  std::optional<std::uint8_t> jwt_version;
  bool include_x509 = false;
  friend bool operator==(const AuthenticateRequest&, const AuthenticateRequest&) = default;
};

struct HttpAuthenticateRequest {
  std::string app_id;
  std::string token;
  std::string provider;
  friend bool operator==(const HttpAuthenticateRequest&, const HttpAuthenticateRequest&) = default;
};

struct ChallengeResponse {
  std::string token;
  friend bool operator==(const ChallengeResponse&, const ChallengeResponse&) = default;
};

// Why a login failed. Declaration order is fixed.
enum class AuthenticateError : std::uint8_t {
  InvalidCredentials,
  MalformedRequest,
  InvalidApp,
  InvalidToken,
  InvalidChallengeToken,
  InvalidPeerKey,
  InvalidChallengeSignature,
  Internal,
  UnknownRole,
  InvalidRoleDefinition,
  Timeout,
};
// "InvalidCredentials", ...
std::string_view name(AuthenticateError e) noexcept;
// "Request did not contain valid credentials", ...
std::string_view message(AuthenticateError e) noexcept;

// The in-band certificate of a login: the certificate's text form, its end of validity and the
// issuing server's verifying keys (standard base64 of each compressed point).
struct InBand {
  std::string certificate;
  Timestamp expiry{};
  std::vector<std::string> ca_keys;
  friend bool operator==(const InBand&, const InBand&) = default;
};

class IssueCertificateError {
 public:
  enum class Kind : std::uint8_t { InvalidToken, CertificateUpgradesUnavailable, InsufficientPermission, Internal };
  static IssueCertificateError invalid_token(std::string text) { return {Kind::InvalidToken, std::move(text)}; }
  static IssueCertificateError certificate_upgrades_unavailable() { return {Kind::CertificateUpgradesUnavailable, {}}; }
  static IssueCertificateError insufficient_permission() { return {Kind::InsufficientPermission, {}}; }
  static IssueCertificateError internal() { return {Kind::Internal, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The text InvalidToken carries.
  const std::string& text() const noexcept { return text_; }
  // "Provided bearer token could not be validated: <text>", "Service is not configured for
  // issuing X.509 certificates", ...
  std::string message() const;
  // "InvalidToken(\"...\")", "Internal", ...
  std::string debug() const;
  friend bool operator==(const IssueCertificateError&, const IssueCertificateError&) = default;

 private:
  IssueCertificateError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct IssueCertificateResponseSuccess {
  std::string identity_data;  // base64 of the encoded identity data
  std::string key;            // base64 of the PKCS#8 document of the issued key
  std::string user_certificate;
  std::optional<std::string> subauthority_certificate;
  std::vector<std::string> trust_certificates;
  Timestamp expiry{};
  std::optional<link::ZsoqCertificateConfig> zsoq_config;
  friend bool operator==(const IssueCertificateResponseSuccess&, const IssueCertificateResponseSuccess&) = default;
};

struct IssueCertificateResponseFailure {
  IssueCertificateError reason = IssueCertificateError::internal();
  std::string description;
  // Its display text is the description.
  const std::string& message() const noexcept { return description; }
  friend bool operator==(const IssueCertificateResponseFailure&, const IssueCertificateResponseFailure&) = default;
};

using IssueCertificateResponse = std::variant<IssueCertificateResponseSuccess, IssueCertificateResponseFailure>;

struct AuthenticateResponseSuccess {
  std::optional<std::string> user_id;
  std::string identity_b64;
  std::string access_token;
  Timestamp access_expiry{};
  std::optional<InBand> in_band;
  std::optional<std::string> refresh_token;
  std::optional<Timestamp> refresh_expiry;
  std::vector<Audience> audiences;
  std::optional<boost::json::value> client_info;
  std::optional<IssueCertificateResponseSuccess> x509;
  friend bool operator==(const AuthenticateResponseSuccess&, const AuthenticateResponseSuccess&) = default;
};

struct AuthenticateResponseFailure {
  AuthenticateError reason = AuthenticateError::Internal;
  std::string description;
  std::optional<std::string> additional_debug_description;
  std::optional<boost::json::value> client_info;
  friend bool operator==(const AuthenticateResponseFailure&, const AuthenticateResponseFailure&) = default;
};

using AuthenticateResponse = std::variant<AuthenticateResponseSuccess, AuthenticateResponseFailure>;

struct HttpAuthenticateResponseSuccess {
  std::string http_token;
  Timestamp token_expiry{};
  friend bool operator==(const HttpAuthenticateResponseSuccess&, const HttpAuthenticateResponseSuccess&) = default;
};

}  // namespace zelto::auth::server::dto
