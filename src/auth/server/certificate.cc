// Certificate issuance: X.509 credentials for the holder of an identity token signed by this
// server. Nothing is stored; a failed request can be repeated.
#include <openssl/crypto.h>

#include "auth/link/config_issue.h"
#include "auth/server/auth_server.h"
#include "auth/text/base64.h"
#include "auth/x509/issuing.h"
#include "logging/log.h"

namespace zelto::auth::server {

namespace {

constexpr std::string_view kTarget = "zelto::auth::server";

AuthServerError invalid_token(std::string message) {
  return AuthServerError::issue_certificate(dto::IssueCertificateError::invalid_token(std::move(message)));
}

template <class E>
AuthServerError internal(std::string_view message, const E& error) {
  ZLOG_ERROR(kTarget, message, logging::field("error", error.debug()));
  return AuthServerError::issue_certificate(dto::IssueCertificateError::internal());
}

// The chain as it is handed out: the certificate, then the authority's, one text.
std::string with_ca(std::string pem, const std::string& ca_pem) { return pem + ca_pem; }

}  // namespace

std::expected<dto::IssueCertificateResponseSuccess, AuthServerError> AuthServer::issue_certificate(
    const std::string& token, const std::optional<std::vector<std::uint8_t>>& given) const {
  static const std::string sync[] = {"sync"};
  auto claims = jwt::verify_sync_token(token, sync, jwt_verifying_keys_);
  if (!claims) return std::unexpected(invalid_token("Failed to get claims from JWT: " + claims.error().message()));

  std::vector<std::uint8_t> identity_bytes;
  std::vector<std::uint8_t> identity_hash;
  std::string identity_text;
  if (given && claims->zelto_id_hash) {
    identity_hash = identity_data::IdentityData::hash_canonical_serialized_bytes(*given);
    auto expected = text::base64_decode(*claims->zelto_id_hash);
    if (!expected) return std::unexpected(invalid_token("Failed to decode JWT hashed id: " + expected.error().message()));
    if (*expected != identity_hash) return std::unexpected(invalid_token("JWT identity hash does not match"));
    identity_bytes = *given;
    identity_text = text::base64_encode(identity_bytes);
  } else {
    if (!claims->zelto_identity) return std::unexpected(invalid_token("Failed to get identity data from JWT"));
    auto decoded = text::base64_decode(*claims->zelto_identity);
    if (!decoded) return std::unexpected(invalid_token("Failed to decode identity data: " + decoded.error().message()));
    identity_bytes = std::move(*decoded);
    identity_hash = identity_data::IdentityData::hash_canonical_serialized_bytes(identity_bytes);
    identity_text = *claims->zelto_identity;
  }
  auto identity = identity_data::IdentityData::deserialize(identity_bytes);
  if (!identity) return std::unexpected(invalid_token("Failed to deserialize identity data: " + identity.error().message()));

  if (!signing_private_key_) {
    return std::unexpected(
        AuthServerError::issue_certificate(dto::IssueCertificateError::certificate_upgrades_unavailable()));
  }
  const std::string& ca_key = *signing_private_key_;
  auto ca_der = issuing::create_ca_cert(ca_key, "*");
  if (!ca_der) return std::unexpected(internal("Failed to create CA certificate when issuing", ca_der.error()));
  const std::string ca_pem = issuing::certificate_pem(*ca_der);

  auto key = issuing::generate_key();
  if (!key) return std::unexpected(internal("Failed to generate keypair for client", key.error()));
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{*key};

  // Certificate times are whole seconds; an expiry outside the range they can hold is refused.
  constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (claims->exp > max_seconds || claims->exp < -max_seconds) {
    ZLOG_ERROR(kTarget, "Failed to build an expiry timestamp", logging::field("expiry", claims->exp));
    return std::unexpected(AuthServerError::issue_certificate(dto::IssueCertificateError::internal()));
  }
  const UtcTime expiry{std::chrono::seconds(claims->exp)};
  const std::string& app_name = (*identity)->app_name;

  auto user = issuing::sign_peer_certificate_as_pem(*key, app_name, identity_hash, expiry, *ca_der, ca_key, false);
  if (!user) return std::unexpected(internal("Failed to issue certificate for peer", user.error()));

  std::optional<std::string> subauthority;
  if ((*identity)->subauthority) {
    auto sub = issuing::sign_peer_certificate_as_pem(*key, app_name, identity_hash, expiry, *ca_der, ca_key, true);
    if (!sub) return std::unexpected(internal("Failed to create new CSR for a subauthority", sub.error()));
    subauthority = with_ca(std::move(*sub), ca_pem);
  }

  std::optional<link::ZsoqCertificateConfig> zsoq;
  if ((*identity)->pk) {
    auto config = link::make_zsoq_certificate_config(*identity, link::IssuerKey(ca_key), *(*identity)->pk);
    if (config) {
      zsoq = std::move(*config);
    } else {
      ZLOG_ERROR(kTarget, "Failed to issue a ZSOQ certificate", logging::field("error", config.error().message()));
    }
  } else {
    ZLOG_ERROR(kTarget, "Failed to issue a ZSOQ certificate",
               logging::field("error", identity_data::IdentityDataError(identity_data::IdentityDataError::Kind::MissingPeerKey).message()));
  }

  dto::IssueCertificateResponseSuccess success;
  success.identity_data = std::move(identity_text);
  success.key = text::base64_encode(*key);
  success.user_certificate = with_ca(std::move(*user), ca_pem);
  success.subauthority_certificate = std::move(subauthority);
  success.trust_certificates = {ca_pem};
  success.expiry = dto::Timestamp(std::chrono::seconds(claims->exp));
  success.zsoq_config = std::move(zsoq);
  return success;
}

runtime::Task<std::expected<dto::IssueCertificateResponseSuccess, AuthServerError>> AuthServer::issue_certificate_request(
    std::string token, std::optional<std::vector<std::uint8_t>> identity_data) const {
  auto span = logging::Span(logging::Level::Info, "issue_certificate_request");
  auto result = span.in_scope([&] { return issue_certificate(token, identity_data); });
  if (!result) {
    span.in_scope([&] {
      ZLOG_ERROR(kTarget, "issue_certificate_request failed", logging::field("error", result.error().message()));
    });
  }
  co_return result;
}

}  // namespace zelto::auth::server
