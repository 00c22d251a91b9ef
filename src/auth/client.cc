#include "auth/client.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <variant>
#include <vector>

#include "configuration/lowercase.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::auth {

namespace identity_source {
runtime::Task<shutdown::Residue> IdentitySource::shutdown() const { co_return shutdown::Residue{}; }
}  // namespace identity_source

namespace client {

namespace {

constexpr std::string_view kTarget = "zelto_auth::client";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};

// A fresh P-256 key pair's public key in its encoded (uncompressed point) form.
types::PeerId new_peer_key() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) zelto::panic("P-256 key generation failed");
  std::vector<std::uint8_t> bytes(128);
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, bytes.data(), bytes.size(),
                                      &len) != 1) {
    zelto::panic("P-256 public key has no encoded form");
  }
  bytes.resize(len);
  return types::PeerId{base::PeerPubkey(bytes)};
}

std::string app_id_of(const identity_config::IdentityConfig& identity) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::remove_cvref_t<decltype(c)>;
        namespace ic = identity_config;
        if constexpr (std::is_same_v<T, ic::OfflinePlaygroundIdentityConfig>) {
          return c.app_id.value_or(std::string());
        } else if constexpr (std::is_same_v<T, ic::ManualIdentityConfig>) {
          return configuration::unicode_lowercase(c.identity.v1.app_id);
        } else if constexpr (std::is_same_v<T, ic::SharedKeyIdentityConfig>) {
          return c.app_id;
        } else if constexpr (std::is_same_v<T, ic::ServerOnlyIdentityConfig>) {
          return c.issued.identity_data->app_name;
        } else if constexpr (std::is_same_v<T, ic::UnitTestIdentityConfig>) {
          return c.app_id.value_or(std::string());
        } else {
          return c.app_id.str();
        }
      },
      identity);
}

}  // namespace

std::string_view auth_kind(const identity_config::IdentityConfig& identity) noexcept {
  namespace ic = identity_config;
  return std::visit(
      [](const auto& c) -> std::string_view {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ic::OnlineWithAuthenticationIdentityConfig>) return "online_with_authentication";
        if constexpr (std::is_same_v<T, ic::OnlinePlaygroundIdentityConfig>) return "online_playground";
        if constexpr (std::is_same_v<T, ic::OfflinePlaygroundIdentityConfig>) return "offline_playground";
        if constexpr (std::is_same_v<T, ic::SharedKeyIdentityConfig>) return "shared_key";
        if constexpr (std::is_same_v<T, ic::ManualIdentityConfig>) return "manual";
        if constexpr (std::is_same_v<T, ic::ServerOnlyIdentityConfig>) return "server_only";
        if constexpr (std::is_same_v<T, ic::UnitTestIdentityConfig>) return "unit_test";
      },
      identity);
}

std::expected<std::shared_ptr<AuthClient>, AuthClientError> AuthClient::create(identity_config::IdentityConfig identity) {
  ZLOG_INFO(kTarget, "initializing auth client", logging::field("identity", identity_config::display(identity)));
  logging::Span span(logging::Level::Info, "new_auth_client", logging::field("auth.kind", auth_kind(identity)));
  auto entered = span.enter();
  std::string app_id = app_id_of(identity);
  return std::make_shared<AuthClient>(std::move(identity), std::move(app_id), new_peer_key());
}

}  // namespace client
}  // namespace zelto::auth
