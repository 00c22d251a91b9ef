/*
 * Gives the login records their fixed texts: audiences and credential keys as they travel, and
 * error kinds as names, descriptions and debug forms. Only the audience is also read back here;
 * the error texts go one way. Several functions return views, either of literals or of strings
 * inside the record they were given, so such a result is good only while that record lives
 * unchanged. The switches name their enumerators one by one and are followed by a fallback return,
 * so a value outside the enumeration still gets a text.
 */
#include "auth/server/dto/records.h"

#include <fmt/format.h>

namespace zelto::auth::server::dto {

// A known name becomes its kind with an empty text, which lets the defaulted comparison work:
// from_text("http") equals http(). Calling other("http") directly keeps kind Other and does not
// equal it, so text from outside should come through here.
Audience Audience::from_text(std::string_view text) {
  if (text == "sync") return sync();
  if (text == "http") return http();
  if (text == "challenge") return challenge();
  return other(std::string(text));
}

std::string_view Audience::text() const noexcept {
  switch (kind_) {
    case Kind::Sync: return "sync";
    case Kind::Http: return "http";
    case Kind::Challenge: return "challenge";
    case Kind::Other: return text_;
  }
  return text_;
}

// The object form keeps an unknown audience apart from a known one even when the texts agree:
// other("sync") gives {"unknown": "sync"}, while sync() gives the plain string "sync".
boost::json::value Audience::to_json() const {
  if (kind_ == Kind::Other) {
    boost::json::object o;
    o["unknown"] = text_;
    return o;
  }
  return boost::json::string(text());
}

// The values are views into `c`, so a temporary must not be passed if the pairs outlive the call.
// Empty strings still produce their pair.
std::vector<std::pair<std::string_view, std::string_view>> credential_pairs(const Credentials& c) {
  if (const auto* b = std::get_if<BasicCredentials>(&c)) return {{"username", b->username}, {"password", b->password}};
  if (const auto* t = std::get_if<ThirdPartyTokenCredentials>(&c)) return {{"token", t->token}};
  return {{"sharedToken", std::get<AnonymousCredentials>(c).shared_token}};
}

std::string_view name(AuthenticateError e) noexcept {
  switch (e) {
    case AuthenticateError::InvalidCredentials: return "InvalidCredentials";
    case AuthenticateError::MalformedRequest: return "MalformedRequest";
    case AuthenticateError::InvalidApp: return "InvalidApp";
    case AuthenticateError::InvalidToken: return "InvalidToken";
    case AuthenticateError::InvalidChallengeToken: return "InvalidChallengeToken";
    case AuthenticateError::InvalidPeerKey: return "InvalidPeerKey";
    case AuthenticateError::InvalidChallengeSignature: return "InvalidChallengeSignature";
    case AuthenticateError::Internal: return "Internal";
    case AuthenticateError::UnknownRole: return "UnknownRole";
    case AuthenticateError::InvalidRoleDefinition: return "InvalidRoleDefinition";
    case AuthenticateError::Timeout: return "Timeout";
  }
  return "Internal";
}

std::string_view message(AuthenticateError e) noexcept {
  switch (e) {
    case AuthenticateError::InvalidCredentials: return "Request did not contain valid credentials";
    case AuthenticateError::MalformedRequest: return "Request could not be parsed or contained invalid parameters";
    case AuthenticateError::InvalidApp: return "Specified app id is not available";
    case AuthenticateError::InvalidToken: return "Provided bearer token could not be validated";
    case AuthenticateError::InvalidChallengeToken: return "Challenge token was not valid";
    case AuthenticateError::InvalidPeerKey: return "Peer Key was not valid";
    case AuthenticateError::InvalidChallengeSignature: return "Peer key signature of challenge was not valid";
    case AuthenticateError::Internal: return "Internal server error";
    case AuthenticateError::UnknownRole: return "Unknown role";
    case AuthenticateError::InvalidRoleDefinition: return "Invalid role definition";
    case AuthenticateError::Timeout: return "Internal timeout";
  }
  return "Internal server error";
}

std::string IssueCertificateError::message() const {
  switch (kind_) {
    case Kind::InvalidToken: return "Provided bearer token could not be validated: " + text_;
    case Kind::CertificateUpgradesUnavailable: return "Service is not configured for issuing X.509 certificates";
    case Kind::InsufficientPermission:
      return "The client has insufficient permission for the requested certificate type";
    case Kind::Internal: return "Internal server error";
  }
  return "Internal server error";
}

std::string IssueCertificateError::debug() const {
  switch (kind_) {
    case Kind::InvalidToken: {
      std::string q = "\"";
      // Only quotes and backslashes are escaped, which keeps the end of the quoted text
      // recognisable: a"b becomes InvalidToken("a\"b"). Control characters pass through as they
      // are.
      for (char c : text_) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      return "InvalidToken(" + q + "\")";
    }
    case Kind::CertificateUpgradesUnavailable: return "CertificateUpgradesUnavailable";
    case Kind::InsufficientPermission: return "InsufficientPermission";
    case Kind::Internal: return "Internal";
  }
  return "Internal";
}

}  // namespace zelto::auth::server::dto
