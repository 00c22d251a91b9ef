// The client's answers as the instance's identity source, and the operations that change the
// identity: a new peer key, the peer-key reset, signed peer information, the forced login refresh.

#include "auth/client/client.h"

#include <openssl/crypto.h>

#include <variant>

#include "auth/client/local_issue.h"
#include "auth/identity_data/in_band.h"
#include "cbor/codec.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "auth/x509/x509_utils.h"

namespace zelto::auth::client {

namespace {

namespace ic = identity_config;

constexpr std::string_view kTarget = "zelto_auth::client";

// The stored private-key TLV carries the 32-byte scalar as its payload, at its end.
std::vector<std::uint8_t> scalar_of(const keys::LocalPeerKey& key) {
  std::vector<std::uint8_t> tlv = key.private_key();
  std::vector<std::uint8_t> scalar;
  if (tlv.size() >= 32) scalar.assign(tlv.end() - 32, tlv.end());
  OPENSSL_cleanse(tlv.data(), tlv.size());
  return scalar;
}

// Built outside the coroutines, whose frames cannot hold an initializer list.
std::vector<std::string> web_cache_files() { return {std::string(kWebFile)}; }
// What a reset removes; the link and peer-information files stay.
std::vector<std::string> reset_cache_files() {
  return {std::string(kSiteInfoFile), std::string(kWebFile), std::string(kX509File), std::string(kInBandFile)};
}

Permission allow_everything() {
  Permission all;
  all.remote_query = true;
  all.read.everything = true;
  all.write.everything = true;
  return all;
}

}  // namespace

std::string_view auth_kind(const ic::IdentityConfig& identity) noexcept {
  return std::visit(
      [](const auto& c) -> std::string_view {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ic::OnlineWithAuthenticationIdentityConfig>) {
          return "online_with_authentication";
        } else if constexpr (std::is_same_v<T, ic::OnlinePlaygroundIdentityConfig>) {
          return "online_playground";
        } else if constexpr (std::is_same_v<T, ic::OfflinePlaygroundIdentityConfig>) {
          return "offline_playground";
        } else if constexpr (std::is_same_v<T, ic::SharedKeyIdentityConfig>) {
          return "shared_key";
        } else if constexpr (std::is_same_v<T, ic::ManualIdentityConfig>) {
          return "manual";
        } else if constexpr (std::is_same_v<T, ic::ServerOnlyIdentityConfig>) {
          return "server_only";
        } else {
          return "unit_test";
        }
      },
      identity);
}

IdentityType identity_type_of(const ic::IdentityConfig& identity) noexcept {
  switch (identity.index()) {
    case 0: return IdentityType::OnlineWithAuthentication;
    case 1: return IdentityType::OnlinePlayground;
    case 2: return IdentityType::OfflinePlayground;
    case 3: return IdentityType::SharedKey;
    case 4: return IdentityType::ManualV1;
    case 5: return IdentityType::ServerOnly;
    default: return IdentityType::UnitTest;
  }
}

runtime::Task<shutdown::Residue> AuthClient::shutdown() const {
  std::vector<shutdown::Residue> parts;
  parts.push_back(co_await inner_->shutdown());
  parts.push_back(co_await ic::shutdown(identity_));
  co_return shutdown::make_composite(std::move(parts));
}

std::uint64_t AuthClient::current_site_id() const { return *inner_->site_id.borrow(); }

types::PeerId AuthClient::peer_id() const { return types::PeerId{*inner_->peer_public_key.borrow()}; }

std::optional<std::string> AuthClient::user_id() const {
  auto web = inner_->web.borrow();
  if (!web->has_value()) return std::nullopt;
  return (*web)->config.user_id;
}

tlv::TLV AuthClient::peer_public_key_tlv() const { return inner_->peer_key.borrow()->public_key_tlv(); }

std::optional<identity_source::CertificateResolver> AuthClient::get_cert_resolver(
    std::vector<std::vector<std::uint8_t>> chain) const {
  std::vector<std::uint8_t> scalar = scalar_of(*inner_->peer_key.borrow());
  return identity_source::CertificateResolver::create(std::move(chain), scalar);
}

std::expected<std::vector<std::uint8_t>, AuthClientError> AuthClient::x509_public_key() const {
  auto x509 = inner_->x509.borrow();
  if (!x509->has_value()) return std::unexpected(AuthClientError(AuthClientError::Kind::NoX509Identity));
  auto key = (*x509)->local_tls_public_key_tlv();
  if (!key) return std::unexpected(AuthClientError(AuthClientError::Kind::NoX509Identity));
  return std::move(*key);
}

Permission AuthClient::local_permission() const {
  if (auto data = default_identity_data()) {
    auto permission = cbor::from_bytes<Permission>((*data)->permission.cbor);
    if (permission) return std::move(*permission);
    // A record whose permission this peer cannot read grants nothing rather than everything.
    ZLOG_WARN(kTarget, "identity data carries an unreadable permission",
              logging::field("error", permission.error().message));
    return Permission{};
  }
  return allow_everything();
}

runtime::Task<std::expected<void, AuthClientError>> AuthClient::ensure_credentials() const {
  if (!inner_->credentials_pending.load(std::memory_order_acquire)) co_return std::expected<void, AuthClientError>{};
  // Serialised with key changes and resets, which issue for the key they install: whichever
  // comes first issues, and the credentials always belong to the key published.
  auto session = co_await inner_->login_session.lock();
  if (!inner_->credentials_pending.load(std::memory_order_acquire)) co_return std::expected<void, AuthClientError>{};
  auto issued = issue_local_credentials(identity_, *inner_->site_id.borrow(), *inner_->peer_public_key.borrow());
  if (issued) {
    if (!*issued) co_return std::unexpected(std::move(issued->error()));
    if (auto r = co_await install_local_credentials(*inner_, std::move(**issued)); !r) co_return r;
    ZLOG_INFO(kTarget, "issued the local credentials", logging::field("auth.kind", std::string(auth_kind(identity_))));
  }
  inner_->credentials_pending.store(false, std::memory_order_release);
  co_return std::expected<void, AuthClientError>{};
}

runtime::Task<void> AuthClient::set_and_sign_peer_info(std::vector<std::uint8_t> payload) const {
  keys::SignedInfo signed_info = [&] {
    auto key = inner_->peer_key.borrow();
    return keys::SignedInfo::from_unsigned_payload(std::move(payload), *key, keys::SignaturePurpose::PeerInfo);
  }();
  inner_->update_peer_metadata(std::move(signed_info));
  co_await inner_->store_to_file(StoreRequest::SignedPeerInfo);
}

runtime::Task<void> AuthClient::force_login_refresh(RejectionReason reason) const {
  logging::Span span(logging::Level::Info, "force_login_refresh", logging::field("reason", std::string(name(reason))));
  auto entered = span.enter();
  // Only a revoked authentication waits before the provider is asked again: peers that all lost
  // their tokens at once do not all log in at once.
  auto previous = inner_->web.send_replace(std::nullopt);
  if (previous) co_await inner_->validity_update();
  co_await inner_->remove_cache_files(web_cache_files());
  co_await inner_->reset_refresh_task(login_refresh_initial_delay(inner_->parameters.get(), reason), reason);
}

std::optional<identity_data::IdentityData> AuthClient::default_identity_data() const {
  if (const auto* s = std::get_if<ic::ServerOnlyIdentityConfig>(&identity_)) return s->issued.identity_data;
  return inner_->web_or_x509_identity_data();
}

std::optional<std::vector<std::uint8_t>> AuthClient::default_identity_data_encoded() const {
  if (const auto* s = std::get_if<ic::ServerOnlyIdentityConfig>(&identity_)) return s->issued.serialized;
  return inner_->web_or_x509_identity_data_encoded();
}

keys::Signature AuthClient::peer_key_sign(keys::SignaturePurpose purpose, std::span<const std::uint8_t> bytes) const {
  auto key = inner_->peer_key.borrow();
  return key->sign(purpose, bytes);
}

std::expected<keys::SignedInfo, AuthClientError> AuthClient::verify_identity_service_metadata(
    std::span<const std::uint8_t> encoded) const {
  logging::Span span(logging::Level::Info, "verify_identity_service_metadata");
  auto entered = span.enter();
  const std::vector<keys::RemotePeerKey> trusted = *inner_->in_band_verifying_keys.borrow();
  auto verified = identity_data::verify_identity_service_info(encoded, trusted);
  if (verified) return std::move(*verified);
  std::string ca_keys = "[";
  for (std::size_t i = 0; i < trusted.size(); ++i) ca_keys += (i ? ", " : "") + trusted[i].debug();
  ca_keys += "]";
  ZLOG_WARN(kTarget, "Failed to validate remote peer's in-band certificate",
            logging::field("error", verified.error().message()), logging::field("ca_keys", ca_keys));
  return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidCertificate));
}

void AuthClient::set_validity_listener(std::shared_ptr<const SdkValidityListener> listener) const {
  inner_->set_validity_listener(std::move(listener));
}

namespace {

server::dto::Credentials wire_credentials(identity_source::Credentials credentials) {
  if (auto* c = std::get_if<identity_source::UsernamePassword>(&credentials)) {
    return server::dto::BasicCredentials{std::move(c->username), std::move(c->password)};
  }
  if (auto* c = std::get_if<identity_source::ProviderToken>(&credentials)) {
    return server::dto::ThirdPartyTokenCredentials{std::move(c->token)};
  }
  return server::dto::AnonymousCredentials{std::get<identity_source::SharedToken>(std::move(credentials)).shared_token};
}

}  // namespace

runtime::Task<identity_source::LoginResult> AuthClient::login(identity_source::Credentials credentials,
                                                                      std::string provider) const {
  server::dto::Credentials wire = wire_credentials(std::move(credentials));
  logging::Span span(logging::Level::Info, "login");
  auto login = inner_->login(std::move(provider), std::move(wire));
  co_return co_await utils::detail::in_span(std::move(span), std::move(login));
}

runtime::Task<std::expected<void, AuthClientError>> AuthClient::logout() const {
  logging::Span span(logging::Level::Info, "logout");
  auto logout = inner_->logout();
  co_await utils::detail::in_span(std::move(span), std::move(logout));
  co_return std::expected<void, AuthClientError>{};
}

void AnonymousLoginProvider::authentication_expiring_blocking(std::chrono::nanoseconds) const {
  std::shared_ptr<AuthClientInner> client = client_.lock();
  if (!client) return;
  if (!client->web_endpoint) {
    ZLOG_WARN(kTarget, "no WebEndpoint, unable to attempt login");
    return;
  }
  auto run = [](std::shared_ptr<AuthClientInner> client, std::string provider, std::string token) -> runtime::Task<void> {
    server::dto::Credentials credentials = server::dto::AnonymousCredentials{std::move(token)};
    auto done = co_await client->login(std::move(provider), std::move(credentials));
    if (done) {

      ZLOG_INFO(kTarget, "playground mode authentication succeeded");
    } else {
      ZLOG_WARN(kTarget, "playground mode authentication failed", logging::field("error", done.error().message()));
    }
  };
  std::lock_guard lk(login_task_mu_);
  auto handle = client->executor.spawn_scoped(utils::TaskSpan::named("anonymous_login_provider_refresh"),
                                              run(client, provider_, token_));
  // The handle replaced ends the login it started, if that still runs.
  login_task_ = std::make_shared<TaskHandle>(std::move(handle));
}


runtime::Task<void> AuthClient::set_login_provider(std::shared_ptr<const SdkLoginProvider> provider) const {
  logging::Span span(logging::Level::Info, "set_login_provider");
  auto entered = span.enter();
  if (provider) {
    inner_->login_provider.store(std::move(provider));
  } else {
    inner_->login_provider.remove();
  }
  co_await inner_->reset_refresh_task(std::nullopt, RejectionReason::UnspecifiedRejection);
}

bool AuthClient::is_login_provider_set() const {
  logging::Span span(logging::Level::Info, "is_login_provider_set");
  auto entered = span.enter();
  return inner_->login_provider.try_borrow_to("check if it's been set").has_value();
}

runtime::Task<std::expected<void, AuthClientError>> AuthClient::set_peer_key(
    std::vector<std::uint8_t> private_key_tlv) const {
  auto key = keys::LocalPeerKey::from_priv_key_tlv_bytes(private_key_tlv);
  OPENSSL_cleanse(private_key_tlv.data(), private_key_tlv.size());
  if (!key) co_return std::unexpected(AuthClientError::peer_key(key.error()));
  // Serialised with resets, so that the key and the credentials issued for it stay a pair.
  auto session = co_await inner_->login_session.lock();
  // Credentials bound to the old key would no longer match it: a peer would present identity data
  // and link certificates naming a key it no longer proves, and every other peer would refuse
  // them. So the kinds that issue their own are issued again for the new key, before anything is
  // replaced, and a key they cannot be issued for leaves the old key and credentials in place.
  auto issued = issue_local_credentials(identity_, *inner_->site_id.borrow(), key->public_key());
  if (issued && !*issued) co_return std::unexpected(std::move(issued->error()));
  inner_->publish_peer_key(std::move(*key));
  if (issued) {
    if (auto r = co_await install_local_credentials(*inner_, std::move(**issued)); !r) co_return r;
    inner_->credentials_pending.store(false, std::memory_order_release);
  }
  co_return std::expected<void, AuthClientError>{};
}

runtime::Task<std::expected<void, AuthClientError>> AuthClient::reset_peer_key_identity() const {
  if (std::holds_alternative<ic::ManualIdentityConfig>(identity_) ||
      std::holds_alternative<ic::UnitTestIdentityConfig>(identity_)) {
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::UnableToResetPeerKey));
  }
  ZLOG_INFO(kTarget, "resetting peer key");
  auto session = co_await inner_->login_session.lock();

  // The new identity is built whole before the old one is touched: a kind whose credentials
  // cannot be issued keeps its key, site id, credentials and cache files. Replacing them first and
  // failing afterwards would leave a peer with a new key and no credentials at all, which the
  // caller, told the reset failed, has no way to recover from but a second reset.
  keys::LocalPeerKey key = keys::LocalPeerKey::random();
  std::uint64_t site = random_site_id();
  if (const auto* c = std::get_if<ic::OfflinePlaygroundIdentityConfig>(&identity_); c && c->site_id) site = *c->site_id;
  if (const auto* c = std::get_if<ic::SharedKeyIdentityConfig>(&identity_); c && c->site_id) site = *c->site_id;
  auto issued = issue_local_credentials(identity_, site, key.public_key());
  if (issued && !*issued) co_return std::unexpected(std::move(issued->error()));

  ++*session;
  inner_->peer_key.send_replace(key);
  inner_->peer_public_key.send_replace(key.public_key());
  inner_->site_id.send_replace(site);
  const bool had_web = inner_->web.send_replace(std::nullopt).has_value();
  const bool had_x509 = inner_->clear_x509();
  const bool had_zsoq = inner_->zsoq.borrow()->has_value();
  co_await inner_->clear_zsoq();
  inner_->in_band.send_replace(std::nullopt);
  inner_->in_band_verifying_keys.send_replace({});
  inner_->signed_identity_service_metadata.send_replace(std::nullopt);
  if (had_web || had_x509 || had_zsoq) co_await inner_->validity_update();
  co_await inner_->remove_cache_files(reset_cache_files());
  // Ending the refresh tasks: dropping their handles ends them. The additional-CA watcher does
  // not depend on the key and keeps running.
  inner_->web_refresh_task.remove();
  inner_->x509_refresh_task.remove();

  if (has_auth_server(inner_->identity_type)) {
    co_await init_online(inner_);
  } else if (issued) {
    // The cache holds no site information now: the load stores the pair just published.
    co_await inner_->load_from_cache_and_ensure_valid_site_info();
    if (auto r = co_await install_local_credentials(*inner_, std::move(**issued)); !r) co_return r;
    inner_->credentials_pending.store(false, std::memory_order_release);
  }
  co_return std::expected<void, AuthClientError>{};
}

runtime::Task<std::optional<PeerPermissions>> AuthClient::get_peer_permissions(base::PeerPubkey peer) const {
  const UtcTime now = utc_now();
  {
    auto registry = co_await inner_->permissions_registry.read();
    if (auto cached = registry->try_get_cached_permissions(peer, now)) co_return std::move(*cached);
  }
  auto registry = co_await inner_->permissions_registry.write();
  co_return registry->get_permissions(peer, now);
}

runtime::Task<PermissionsChangeReceiver> AuthClient::subscribe_to_permission_changes() const {
  auto registry = co_await inner_->permissions_registry.read();
  co_return registry->subscribe_to_permissions_changes();
}

runtime::Task<std::expected<void, PermissionRegistryError>> AuthClient::add_permission_certificate(
    std::vector<std::uint8_t> der) const {
  auto registry = co_await inner_->permissions_registry.write();
  co_return registry->add_certificate(std::move(der));
}

runtime::Task<bool> AuthClient::is_grom_peer(base::PeerPubkey peer) const {
  auto registry = co_await inner_->permissions_registry.read();
  co_return registry->is_grom_peer(peer, utc_now());
}

}  // namespace zelto::auth::client
