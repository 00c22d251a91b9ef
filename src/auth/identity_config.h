// Identity configurations: which identity an instance takes on when it opens.
//
// Online against an authentication service, the online playground (a shared playground token
// presented to the service), the offline playground, a private key shared by every peer of an
// application, an identity the application supplies ready-made (manual), a server-side peer, and
// unit tests. A configuration is a plain value checked when it is built: no threads, files or
// network state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "auth/jwt/jwt.h"
#include "auth/keys/peer_key.h"
#include "auth/manual_identity/manual_identity.h"
#include "shutdown/shutdown.h"
#include "types/value/value.h"

namespace zelto::auth::client {

// The kind of identity an instance runs with. The numbers and names are fixed: the identity
// cache records the kind by its name.
enum class IdentityType : std::uint8_t {
  OnlineWithAuthentication = 0,
  OnlinePlayground = 1,
  OfflinePlayground = 2,
  SharedKey = 3,
  // Never made by a constructor, but a valid value in cache files written by older peers.
  Manual = 4,
  ManualV1 = 5,
  ServerOnly = 6,
  UnitTest = 7,
};

std::string_view name(IdentityType t) noexcept;
std::optional<IdentityType> identity_type_from_name(std::string_view name) noexcept;

// The two kinds that log in to an authentication server.
constexpr bool has_auth_server(IdentityType t) noexcept {
  return t == IdentityType::OnlineWithAuthentication || t == IdentityType::OnlinePlayground;
}

}  // namespace zelto::auth::client

namespace zelto::auth {

// The errors of building an identity configuration.
class AuthClientError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUrl,
    AppIdNotUuid,
    InvalidManualIdentity,
    X509AuthV1Decode,
    InvalidPrivateKey,
    // Another module's error, shown as its own message with nothing added.
    Ombra,
    LoginUnavailable,
    InvalidCertificate,
    NoX509Identity,
    PeerKey,
    UnableToResetPeerKey,
    // The inner TLV error is kept as the source; the message does not show it.
    Tlv,
    ValueNotFound,
    // A certificate configuration that could not be made, with its error's message.
    CertificateConfig,
    InvalidInBand,
    // An in-band certificate that does not verify, or that no trusted key signed.
    InBandCertificateFailedVerification,
    NoCaKeyForInBandCert,
    // The exchanges with an authentication server.
    ConnectFailed,
    UnexpectedResponse,
    UnavailableOnWasm,
    // The server's failure answer: its description, debug description and client information.
    AuthenticationFailed,
    IssueCertificateFailed,
    // A CBOR record that could not be written or read, with its error's message.
    Vesk,
    // The HTTP client's own failure, with its message.
    Fetla,
    ApiEndpointNotFound,
    // An answer to a request of an earlier login session: the session it was made in, then the
    // current one.
    OutdatedRequest,
    // The TLS library's failure, with its message.
    Tls,
  };

  explicit AuthClientError(Kind kind) : kind_(kind) {}
  static AuthClientError x509_auth_v1_decode(manual_identity::X509AuthV1DecodeError error);
  static AuthClientError ombra(std::string message);
  static AuthClientError peer_key(const keys::Error& error);
  static AuthClientError tlv(const tlv::Error& error);
  static AuthClientError certificate_config(std::string message, std::string debug);
  static AuthClientError vesk(std::string message);
  static AuthClientError fetla(std::string message);
  static AuthClientError tls(std::string message);
  static AuthClientError outdated_request(std::uint64_t old_session, std::uint64_t new_session);
  // `client_info` is the JSON text of the answer's client information.
  static AuthClientError authentication_failed(std::string description, std::optional<std::string> debug_info,
                                               std::optional<std::string> client_info);

  Kind kind() const noexcept { return kind_; }
  // "Url was not well-formed for making API requests", "Provided App ID was not a valid UUID",
  // "Invalid manual identity", "Invalid manual X.509 identity: " + the inner message,
  // "Invalid Private Key", "Config value missing", "Certificate config error: " + the inner
  // message, "Invalid in-band specification", "Failed to authenticate: " + description + "; debug: "
  // + Some("…")/None + "; client info: " + Some(json)/None, "Request ignored as it related to an
  // earlier login session, old: " + old + " new: " + new, or the wrapped message.
  std::string message() const;
  // The variant's name, with the inner error in parentheses for the wrapping variants.
  std::string debug() const;
  const std::optional<manual_identity::X509AuthV1DecodeError>& x509_error() const noexcept { return x509_; }
  // AuthenticationFailed: the three parts of the server's answer.
  const std::string& description() const noexcept { return wrapped_; }
  const std::optional<std::string>& debug_info() const noexcept { return debug_info_; }
  const std::optional<std::string>& client_info() const noexcept { return client_info_; }
  // OutdatedRequest: the two sessions.
  std::uint64_t old_session() const noexcept { return old_session_; }
  std::uint64_t new_session() const noexcept { return new_session_; }
  friend bool operator==(const AuthClientError&, const AuthClientError&) = default;

 private:
  Kind kind_;
  std::string wrapped_;
  std::string wrapped_debug_;  // PeerKey, Tlv and CertificateConfig: the inner error's debug form
  std::optional<manual_identity::X509AuthV1DecodeError> x509_;
  std::optional<std::string> debug_info_;
  std::optional<std::string> client_info_;
  std::uint64_t old_session_ = 0;
  std::uint64_t new_session_ = 0;
};

namespace identity_config {

// The login provider the online playground presents with its token.
inline constexpr std::string_view kPlaygroundProvider = "__playgroundProvider";

// The app id an offline playground without one uses; every peer has the same.
inline constexpr std::string_view kDefaultOfflineAppId = "zelto.dev";

// A DER-encoded PKCS#8 private key known to hold a P-256 key. The bytes are wiped when the key
// is released, and never printed.
class ValidatedPrivateKey {
 public:
  static std::expected<ValidatedPrivateKey, AuthClientError> try_from(std::vector<std::uint8_t> der);
  // A PEM "PRIVATE KEY" block (PKCS#8) is also taken; its DER content is what is kept.
  static std::expected<ValidatedPrivateKey, AuthClientError> try_from_text(std::string_view text);

  ValidatedPrivateKey(const ValidatedPrivateKey& o) : der_(o.der_) {}
  ValidatedPrivateKey(ValidatedPrivateKey&& o) noexcept : der_(std::move(o.der_)) {}
  ValidatedPrivateKey& operator=(const ValidatedPrivateKey& o);
  ValidatedPrivateKey& operator=(ValidatedPrivateKey&& o) noexcept;
  ~ValidatedPrivateKey() { wipe(); }

  std::vector<std::uint8_t> to_vec() const { return der_; }
  std::span<const std::uint8_t> bytes() const noexcept { return der_; }
  // The ECDSA P-256 signing key; the bytes were checked, so a failure is a broken invariant.
  jwt::EncodingKey to_signing_key() const;
  friend bool operator==(const ValidatedPrivateKey&, const ValidatedPrivateKey&) = default;

 private:
  explicit ValidatedPrivateKey(std::vector<std::uint8_t> der) : der_(std::move(der)) {}
  void wipe() noexcept;
  std::vector<std::uint8_t> der_;
};

// An app id that parses as a UUID, lower-cased but otherwise kept in the text form it was given.
class ValidatedOnlineAppId {
 public:
  static std::expected<ValidatedOnlineAppId, AuthClientError> try_from(std::string_view app_id);
  // The nil UUID, so that a configuration can be default-made and assigned later.
  ValidatedOnlineAppId() : text_("00000000-0000-0000-0000-000000000000") {}

  const std::string& str() const noexcept { return text_; }
  operator const std::string&() const noexcept { return text_; }
  // ValidatedOnlineAppId("a1b2...")
  std::string debug() const;
  friend bool operator==(const ValidatedOnlineAppId&, const ValidatedOnlineAppId&) = default;
  friend bool operator==(const ValidatedOnlineAppId& a, std::string_view b) { return a.text_ == b; }

 private:
  explicit ValidatedOnlineAppId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct OnlineWithAuthenticationIdentityConfig {
  ValidatedOnlineAppId app_id;
  // The base URL of the authentication service, as the URL check normalised it.
  std::string base_url;

  // The app id is checked before the URL.
  static std::expected<OnlineWithAuthenticationIdentityConfig, AuthClientError> create(std::string_view app_id,
                                                                                        std::string_view base_url);
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const OnlineWithAuthenticationIdentityConfig&,
                         const OnlineWithAuthenticationIdentityConfig&) = default;
};

struct OnlinePlaygroundIdentityConfig {
  ValidatedOnlineAppId app_id;
  std::string base_url;
  // The login provider presented with the token, and the shared playground token (a credential:
  // never printed). Neither is checked.
  std::string provider;
  std::string token;

  static std::expected<OnlinePlaygroundIdentityConfig, AuthClientError> create(std::string_view app_id,
                                                                                std::string_view base_url,
                                                                                std::string provider,
                                                                                std::string token);
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const OnlinePlaygroundIdentityConfig&, const OnlinePlaygroundIdentityConfig&) = default;
};

struct OfflinePlaygroundIdentityConfig {
  // Both kept as given.
  std::optional<std::string> app_id;
  std::optional<std::uint64_t> site_id;

  // The app id lower-cased, or kDefaultOfflineAppId without one.
  std::string resolved_app_id() const;
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const OfflinePlaygroundIdentityConfig&, const OfflinePlaygroundIdentityConfig&) = default;
};

struct SharedKeyIdentityConfig {
  // Lower-cased; any text (no UUID check for this kind).
  std::string app_id;
  ValidatedPrivateKey private_key;
  std::optional<std::uint64_t> site_id;

  static std::expected<SharedKeyIdentityConfig, AuthClientError> create(std::string app_id,
                                                                         std::vector<std::uint8_t> private_key,
                                                                         std::optional<std::uint64_t> site_id);
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const SharedKeyIdentityConfig&, const SharedKeyIdentityConfig&) = default;
};

// A manual identity that had not expired when the configuration was built.
struct ManualIdentityConfig {
  manual_identity::ManualIdentity identity;

  // Reads the text form; a reader's refusal comes back as its own message. An identity whose
  // expiry is not after now (the clock abstraction's UTC time) is InvalidManualIdentity.
  static std::expected<ManualIdentityConfig, AuthClientError> create(std::string_view text);
  static std::expected<ManualIdentityConfig, AuthClientError> create_at(std::string_view text,
                                                                        manual_identity::UtcDateTime now);
  // ManualIdentityV1 { app_id: "...", in_band: "included", x509: "not included", jwt: "..." }
  std::string display() const;
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const ManualIdentityConfig&, const ManualIdentityConfig&) = default;
};

// A server-side peer: the identity data issued for it.
struct ServerOnlyIdentityConfig {
  identity_data::IssuedIdentityData issued;
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const ServerOnlyIdentityConfig& a, const ServerOnlyIdentityConfig& b) {
    return a.issued.serialized == b.issued.serialized;
  }
};

// An identity for tests, built field by field.
struct UnitTestIdentityConfig {
  std::optional<std::string> app_id;
  std::optional<std::uint64_t> site_id;
  identity_data::Permission permission;
  keys::LocalPeerKey peer_key;
  std::optional<std::chrono::nanoseconds> valid_for;
  std::optional<std::map<std::string, types::Value>> identity_service_info;
  runtime::Task<shutdown::Residue> shutdown() const;
  // Peer keys compare by their public key.
  friend bool operator==(const UnitTestIdentityConfig& a, const UnitTestIdentityConfig& b) {
    return a.app_id == b.app_id && a.site_id == b.site_id && a.permission == b.permission &&
           a.peer_key.public_key() == b.peer_key.public_key() && a.valid_for == b.valid_for &&
           a.identity_service_info == b.identity_service_info;
  }
};

// The kinds in their declaration order; the authentication client switches on the kind.
using IdentityConfig =
    std::variant<OnlineWithAuthenticationIdentityConfig, OnlinePlaygroundIdentityConfig, OfflinePlaygroundIdentityConfig,
                 SharedKeyIdentityConfig, ManualIdentityConfig, ServerOnlyIdentityConfig, UnitTestIdentityConfig>;

// The diagnostic text logged for an identity; keys, tokens and certificates are never written.
std::string display(const IdentityConfig& config);

// Whether the text is a UUID in one of RFC 4122's text forms: hyphenated, 32 hexadecimal
// digits, braced, or with the "urn:uuid:" prefix.
bool is_uuid_text(std::string_view text);

// Shuts the active kind's payload down.
runtime::Task<shutdown::Residue> shutdown(const IdentityConfig& config);

}  // namespace identity_config
}  // namespace zelto::auth

template <>
struct zelto::shutdown::IsPlain<zelto::auth::identity_config::ValidatedPrivateKey> : std::true_type {};
template <>
struct zelto::shutdown::IsPlain<zelto::auth::identity_config::ValidatedOnlineAppId> : std::true_type {};
