// The local authentication server: lets one instance act as the identity provider of a group of
// peers. Peers fetch a challenge, log in with it signed by their peer key, and exchange their
// identity token for X.509 credentials; the connection layer asks the server to check the tokens
// of WebSocket sync peers. The server signs challenge and identity tokens with its token key, and
// in-band certificates and identity-service metadata with its in-band key. Who may log in is its
// Backend's decision.
//
//   auto server = AuthServer::create(backend, in_band_key, {in_band_key.pub_key()},
//                                    jwt::dev_jwt_signing_key(), jwt::dev_jwt_verifying_keys());
//   auto token = server->sign_new_identity_token(...);   // what a local issuer needs
//
// Every field but the certificate-authority key is fixed at construction; that key is set, if at
// all, before the server is shared. After shutdown the backend is gone and every operation that
// needs it fails with UntilShutdownError; signing and verifying go on working.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "auth/jwt/jwt.h"
#include "auth/keys/peer_key.h"
#include "auth/permissions/permission.h"
#include "auth/server/backend.h"
#include "auth/server/dto/records.h"
#include "auth/server/errors.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"

namespace zelto::auth::server {

// What auth_against_backend gives back: the backend's answer and the identity data issued for it.
struct BackendAuthResult {
  std::vector<std::string> roles;
  std::vector<dto::Audience> audiences;
  std::optional<std::string> user_id;
  std::map<std::string, std::string> user_info;
  std::optional<boost::json::value> client_info;
  dto::Timestamp access_expires{};
  auth::Permission permission;
  identity_data::IssuedIdentityData issued;
  // The backend's identity-service metadata as it gave it (not the signed form).
  std::optional<keys::MetadataMap> identity_service_metadata;
};

class AuthServer : public std::enable_shared_from_this<AuthServer> {
 public:
  static constexpr std::chrono::seconds kChallengeLifetime{600};

  // Cannot fail. The in-band verifying keys are handed out in this order as "caKeys".
  AuthServer(std::shared_ptr<const Backend> backend, keys::LocalPeerKey in_band_key,
             std::vector<keys::RemotePeerKey> in_band_verifying_keys, jwt::EncodingKey jwt_signing_key,
             std::vector<jwt::DecodingKey> jwt_verifying_keys);
  static std::shared_ptr<AuthServer> create(std::shared_ptr<const Backend> backend, keys::LocalPeerKey in_band_key,
                                            std::vector<keys::RemotePeerKey> in_band_verifying_keys,
                                            jwt::EncodingKey jwt_signing_key,
                                            std::vector<jwt::DecodingKey> jwt_verifying_keys);
  AuthServer(const AuthServer&) = delete;
  AuthServer& operator=(const AuthServer&) = delete;

  // The certificate-authority key (PEM of a P-256 private key) for X.509 and link issuing. Not
  // checked here: a bad key shows when a certificate is issued. Call before sharing the server.
  void set_signing_private_key(std::string pem);
  const std::optional<std::string>& signing_private_key() const noexcept { return signing_private_key_; }

  const std::vector<std::string>& in_band_ca_keys() const noexcept { return in_band_ca_keys_; }
  runtime::watch::Receiver<std::vector<keys::RemotePeerKey>> in_band_verifying_keys() const {
    return in_band_verifying_keys_.subscribe();
  }
  std::chrono::seconds challenge_lifetime() const noexcept { return kChallengeLifetime; }

  // The claims of a token addressed to "sync" and signed by one of the token verifying keys.
  std::expected<jwt::SyncTokenClaims, jwt::VerificationError> verify_token_for_ws_sync(std::string_view token) const;
  runtime::Task<std::expected<auth::Permission, AuthServerError>> query_permissions_for_roles(
      std::string app_id, std::vector<std::string> roles) const;
  // The backend's answer to whether authentication is enforced; UntilShutdownError once the server
  // is shut down.
  runtime::Task<std::expected<bool, AuthServerError>> is_auth_enforced() const;
  // The built-in rules of a peer's own system documents mixed in; uses no server state.
  static auth::Permission apply_zelto_permissions(auth::Permission permission, const base::PeerPubkey* peer);

  // Signing. The identity token's "nbf" is "iat" minus 60 seconds; its issuer is "1".
  std::expected<std::string, AuthServerError> sign_new_identity_token(
      std::optional<std::string> zelto_identity, std::string zelto_id_hash, std::optional<std::string> app_id,
      dto::Timestamp iat, dto::Timestamp exp, std::vector<dto::Audience> aud,
      std::optional<std::vector<std::string>> roles) const;
  // An identity token for locally issued identity data: the data whole, its hash, its app name,
  // audiences "sync" and "http", no roles.
  std::expected<std::string, AuthServerError> sign_identity_token_for(const identity_data::IssuedIdentityData& issued,
                                                                      dto::Timestamp issued_at,
                                                                      dto::Timestamp expiry) const;
  // An in-band certificate of the holder's identity data hash for the app and the window, signed
  // with the in-band key; "caKeys" are this server's in-band verifying keys.
  std::expected<dto::InBand, AuthServerError> sign_in_band_certificate(std::string app_id, dto::Timestamp not_before,
                                                                       dto::Timestamp not_after,
                                                                       std::span<const std::uint8_t> identity_hash) const;

  // The login flow.
  std::expected<std::string, AuthServerError> generate_key_challenge() const;
  runtime::Task<std::expected<dto::AuthenticateResponse, AuthServerError>> handle_auth_request(
      dto::AuthenticateRequest request) const;
  runtime::Task<std::expected<dto::HttpAuthenticateResponseSuccess, AuthServerError>> handle_http_auth_request(
      dto::HttpAuthenticateRequest request) const;
  runtime::Task<std::expected<BackendAuthResult, AuthServerError>> auth_against_backend(
      BackendAuthenticateRequest request, std::optional<base::PeerPubkey> peer_key) const;

  // X.509 credentials for the holder of an identity token ("sync") signed by this server.
  runtime::Task<std::expected<dto::IssueCertificateResponseSuccess, AuthServerError>> issue_certificate_request(
      std::string token, std::optional<std::vector<std::uint8_t>> identity_data) const;

  // Empties the backend cell; the backend itself is not shut down.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  std::expected<void, AuthServerError> accept_challenge(const jwt::ChallengeTokenClaims& claims,
                                                        std::int64_t now) const;
  std::expected<dto::IssueCertificateResponseSuccess, AuthServerError> issue_certificate(
      const std::string& token, const std::optional<std::vector<std::uint8_t>>& identity_data) const;

  shutdown::UntilShutdown<std::shared_ptr<const Backend>> backend_;
  jwt::EncodingKey jwt_signing_key_;
  std::vector<jwt::DecodingKey> jwt_verifying_keys_;
  keys::LocalPeerKey in_band_key_;
  std::vector<std::string> in_band_ca_keys_;
  std::optional<std::string> signing_private_key_;
  runtime::watch::Sender<std::vector<keys::RemotePeerKey>> in_band_verifying_keys_;

  // The nonces of challenges already used for a login, each until its challenge expires: a
  // signed challenge admits one login only.
  mutable std::mutex used_nonces_mutex_;
  mutable std::map<std::string, std::int64_t> used_nonces_;
};

// The P-256 key pair of a PKCS#8 document (or the in-band signing key given as a token key) as
// the server's in-band key.
std::expected<keys::LocalPeerKey, keys::Error> in_band_key_from_pkcs8(std::span<const std::uint8_t> der);
std::expected<keys::LocalPeerKey, keys::Error> in_band_key_from(const jwt::EncodingKey& key);
// A token verifying key as an in-band verifying key.
std::expected<keys::RemotePeerKey, keys::Error> in_band_verifying_key_from(const jwt::DecodingKey& key);

// A server with the development keys: tokens signed and checked with the development token
// keys, in-band certificates with the development in-band keys.
std::shared_ptr<AuthServer> make_dev_key_server(std::shared_ptr<const Backend> backend);

}  // namespace zelto::auth::server
