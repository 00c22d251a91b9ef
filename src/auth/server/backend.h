// What the local authentication server asks when a peer logs in: a Backend decides whether the
// credentials are good and what the user may do. The host's own backend answers through the C
// interface; AllowEverybodyBackend answers for identities that have no host backend.
//
// The records the host exchanges with the server are CBOR: the authentication request as an
// indefinite-length map, the success as a map with snake-case keys.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity_source.h"
#include "auth/keys/signed_info.h"
#include "auth/permissions/permission.h"
#include "auth/server/dto/records.h"
#include "base/peer_pubkey.h"
#include "runtime/task.h"

namespace zelto::auth::server {

struct BackendAuthenticateRequest {
  std::string app_id;
  dto::Credentials credentials;
  std::string provider;
  std::uint64_t site_id = 0;

  // 0xBF, "appId", the credential keys, "provider", "siteId", 0xFF; texts as text strings.
  std::vector<std::uint8_t> to_cbor() const;
  friend bool operator==(const BackendAuthenticateRequest&, const BackendAuthenticateRequest&) = default;
};

// A backend's positive answer.
struct AuthenticateSuccess {
  std::vector<std::string> roles;
  auth::Permission permission;
  std::optional<std::string> user_id;
  std::map<std::string, std::string> user_info;
  std::optional<keys::MetadataMap> identity_service_metadata;
  dto::Timestamp access_expires{};
  std::optional<dto::Timestamp> offer_refresh_until;
  std::vector<dto::Audience> audiences;
  std::optional<boost::json::value> client_info;
  std::optional<auth::Permission> subauthority_permissions;
  // The query-language numbers the backend wrote for `permission` and `subauthority_permissions`,
  // none when missing or null. Above 1 the login refuses the permission as unsupported.
  std::optional<std::uint8_t> permission_ql_version;
  std::optional<std::uint8_t> subauthority_ql_version;

  // A map (definite or indefinite) with the keys in any order; unknown keys are skipped, a
  // repeated key is "duplicate field `k`", a missing required one "missing field `k`", and
  // nothing may follow the map.
  static std::expected<AuthenticateSuccess, std::string> from_cbor(std::span<const std::uint8_t> bytes);
};

enum class BackendErrorKind : std::uint8_t {
  InvalidCredentials,
  MalformedRequest,
  InvalidApp,
  InvalidToken,
  InvalidSecret,
  Internal,
  Upstream,
  Timeout,
  UnknownRole,
  InvalidRoleDefinition,
};
std::string_view name(BackendErrorKind k) noexcept;
// The HTTP status of a request the backend refused with this kind.
unsigned status(BackendErrorKind k) noexcept;
// The reason a failed login reports to the client.
dto::AuthenticateError login_failure_reason(BackendErrorKind k) noexcept;

struct BackendError {
  BackendErrorKind error_kind = BackendErrorKind::Internal;
  std::optional<std::string> error_description;
  std::optional<boost::json::value> client_info;

  // "Auth Backend failed because <kind> <description>".
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const BackendError&, const BackendError&) = default;
};

enum class RefreshError : std::uint8_t { Rejected, InvalidToken, MalformedRequest, Internal, Timeout };
std::string_view name(RefreshError e) noexcept;
unsigned status(RefreshError e) noexcept;

struct RefreshRequest {
  std::string refresh_token;
};

// Handed to the backend after a successful login.
struct UserLoginRecord {
  std::string app_id;
  std::string user_id;
  std::vector<std::string> roles;
  base::PeerPubkey peer_key;
  keys::MetadataMap identity_service_metadata;
  dto::Timestamp access_expiry{};
  dto::Timestamp record_expiry{};
};

// Every operation may be called concurrently by several requests.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual runtime::Task<std::expected<AuthenticateSuccess, BackendError>> authenticate(
      BackendAuthenticateRequest request, std::optional<base::PeerPubkey> peer_key) const = 0;
  virtual runtime::Task<std::expected<AuthenticateSuccess, RefreshError>> validate_refresh(
      RefreshRequest request) const = 0;
  virtual runtime::Task<std::expected<bool, BackendError>> is_auth_enforced() const = 0;
  // Whether identity tokens may leave the identity data out when the client asks for it.
  virtual runtime::Task<bool> are_light_jwts_allowed() const = 0;
  virtual runtime::Task<std::expected<auth::Permission, BackendError>> query_permissions_for_roles(
      std::string app_id, std::vector<std::string> roles) const = 0;
  virtual runtime::Task<std::expected<void, BackendError>> persist_user_login_record(UserLoginRecord record) const = 0;
};

// The permission that reads and writes everything, in ZQL.
auth::Permission allow_everything_permission();

// The backend of identities without a host backend. Only the offline-playground identity serves
// other peers with it: that backend admits every login (no roles, the allow-everything
// permission, access for 365 days, audiences "sync" and "http") and says so once at WARN when it
// is made. The servers that the shared-key and unit-test identities (and the offline playground
// while it is constructed) build only issue their own instance's credentials; their backend
// admits nobody, so a server of that kind exposed by mistake never lets a stranger in.
class AllowEverybodyBackend final : public Backend {
 public:
  // The backend of a server that only signs for its own instance: every login and role query is
  // refused with InvalidCredentials.
  AllowEverybodyBackend() = default;
  // The backend that admits everybody, for the offline-playground identity only: nothing for any
  // other kind.
  static std::shared_ptr<const AllowEverybodyBackend> admitting_everybody(identity_source::IdentityType kind);

  bool admits_logins() const noexcept { return admits_; }

  runtime::Task<std::expected<AuthenticateSuccess, BackendError>> authenticate(
      BackendAuthenticateRequest request, std::optional<base::PeerPubkey> peer_key) const override;
  runtime::Task<std::expected<AuthenticateSuccess, RefreshError>> validate_refresh(RefreshRequest request) const override;
  runtime::Task<std::expected<bool, BackendError>> is_auth_enforced() const override;
  runtime::Task<bool> are_light_jwts_allowed() const override;
  runtime::Task<std::expected<auth::Permission, BackendError>> query_permissions_for_roles(
      std::string app_id, std::vector<std::string> roles) const override;
  runtime::Task<std::expected<void, BackendError>> persist_user_login_record(UserLoginRecord record) const override;

 private:
  struct Admitting {};
  explicit AllowEverybodyBackend(Admitting) : admits_(true) {}
  bool admits_ = false;
};

}  // namespace zelto::auth::server
