// The authentication client: the instance's identity source. It is built for the identity kind the
// instance opens with and answers every question about the local identity through
// IdentitySourceIfc.
//
// The kinds that cache (online, offline playground, shared key) keep their site id and peer key in
// the identity cache of the persistence directory, so that a reopened instance is the same peer.
// The offline-playground and shared-key kinds issue their X.509, link and in-band credentials
// locally at every opening (during construction, or at the first `ensure_credentials` when the
// client is made with `Issue::WhenFirstNeeded`) and after every key change; the manual,
// server-only and unit-test kinds take them from their configuration. The online kinds load what
// their cache holds, log in to their authentication server when their login provider asks (the
// online playground is its own provider), request certificates and keep both fresh.

//
//   auto client = co_await AuthClient::create(identity, registry, handle, dir, passphrase);
//   registry.register_inner(IdentitySource(*client));
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/client/inner.h"
#include "auth/host/host.h"
#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "service_registry/service_registry.h"
#include "text_utils/passphrase.h"

namespace zelto::auth::client {

class CacheAhead;

class AuthClient final : public identity_source::IdentitySourceIfc {
 public:
  using Result = std::expected<std::shared_ptr<AuthClient>, AuthClientError>;

  // When the kinds that issue their own credentials issue them at opening: signing them costs
  // milliseconds that an instance which never syncs need not spend. Either way the site id and
  // peer key are settled during construction.
  enum class Issue : std::uint8_t { AtConstruction, WhenFirstNeeded };

  // Logs "initializing auth client" with the identity, then builds the client of its kind. The
  // services must hold the task executor and the parameter store. With `cache_ahead`, a kind that
  // keeps a cache takes its store from there instead of opening it.
  static runtime::Task<Result> create(identity_config::IdentityConfig identity,
                                      service_registry::ServiceRegistry services,
                                      std::optional<SharedHandle> shared_handle,
                                      std::filesystem::path persistence_directory,
                                      std::optional<text_utils::Passphrase> cache_passphrase,
                                      Issue issue = Issue::AtConstruction,
                                      std::shared_ptr<CacheAhead> cache_ahead = nullptr);

  static runtime::Task<Result> new_online_with_authentication(
      identity_config::OnlineWithAuthenticationIdentityConfig config, service_registry::ServiceRegistry services,
      std::optional<SharedHandle> shared_handle, std::filesystem::path persistence_directory,
      std::optional<text_utils::Passphrase> cache_passphrase, std::shared_ptr<CacheAhead> cache_ahead = nullptr);
  static runtime::Task<Result> new_online_playground(identity_config::OnlinePlaygroundIdentityConfig config,
                                                     service_registry::ServiceRegistry services,
                                                     std::optional<SharedHandle> shared_handle,
                                                     std::filesystem::path persistence_directory,
                                                     std::optional<text_utils::Passphrase> cache_passphrase,
                                                     std::shared_ptr<CacheAhead> cache_ahead = nullptr);
  static runtime::Task<Result> new_offline_playground(identity_config::OfflinePlaygroundIdentityConfig config,
                                                      service_registry::ServiceRegistry services,
                                                      std::optional<SharedHandle> shared_handle,
                                                      std::filesystem::path persistence_directory,
                                                      std::optional<text_utils::Passphrase> cache_passphrase,
                                                      Issue issue = Issue::AtConstruction,
                                                      std::shared_ptr<CacheAhead> cache_ahead = nullptr);
  static runtime::Task<Result> new_shared_key(identity_config::SharedKeyIdentityConfig config,
                                              service_registry::ServiceRegistry services,
                                              std::optional<SharedHandle> shared_handle,
                                              std::filesystem::path persistence_directory,
                                              std::optional<text_utils::Passphrase> cache_passphrase,
                                              Issue issue = Issue::AtConstruction,
                                              std::shared_ptr<CacheAhead> cache_ahead = nullptr);
  static runtime::Task<Result> new_manual(identity_config::ManualIdentityConfig config,
                                          service_registry::ServiceRegistry services);
  // Only for identity data issued for the wildcard app name.
  static runtime::Task<Result> new_server_only(identity_config::ServerOnlyIdentityConfig config,
                                               service_registry::ServiceRegistry services);
  // Runs on the instance's runtime and takes its executor.
  static Result new_unit_test(identity_config::UnitTestIdentityConfig config);

  AuthClient(std::shared_ptr<AuthClientInner> inner, identity_config::IdentityConfig identity)
      : inner_(std::move(inner)), identity_(std::move(identity)) {}

  runtime::Task<shutdown::Residue> shutdown() const override;
  std::uint64_t current_site_id() const override;
  runtime::watch::Receiver<std::uint64_t> site_id() const override { return inner_->site_id.subscribe(); }
  types::PeerId peer_id() const override;
  std::optional<std::string> user_id() const override;
  tlv::TLV peer_public_key_tlv() const override;
  runtime::watch::Receiver<base::PeerPubkey> peer_public_key() const override {
    return inner_->peer_public_key.subscribe();
  }
  std::optional<identity_source::CertificateResolver> get_cert_resolver(
      std::vector<std::vector<std::uint8_t>> chain) const override;
  const std::string& app_id() const override { return inner_->app_id; }
  std::expected<std::vector<std::uint8_t>, AuthClientError> x509_public_key() const override;
  runtime::watch::Receiver<std::optional<Identity<X509Config>>> x509() const override {
    return inner_->x509.subscribe();
  }
  runtime::watch::Receiver<std::optional<Identity<WebConfig>>> web() const override { return inner_->web.subscribe(); }
  runtime::watch::Receiver<std::optional<Identity<link::ZsoqCertificateConfig>>> zsoq_certificate_chain()
      const override {
    return inner_->zsoq.subscribe();
  }
  Permission local_permission() const override;
  // Logs "issued the local credentials" when it issues them.
  runtime::Task<std::expected<void, AuthClientError>> ensure_credentials() const override;
  IdentityType identity_type() const override { return inner_->identity_type; }
  runtime::Task<void> set_and_sign_peer_info(std::vector<std::uint8_t> payload) const override;
  runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_peer_metadata() const override {
    return inner_->signed_peer_metadata.subscribe();
  }
  runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_identity_service_metadata() const override {
    return inner_->signed_identity_service_metadata.subscribe();
  }
  runtime::Task<void> force_login_refresh(RejectionReason reason) const override;
  std::optional<identity_data::IdentityData> default_identity_data() const override;
  std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const override;
  runtime::watch::Receiver<std::optional<Identity<InBandConfig>>> in_band() const override {
    return inner_->in_band.subscribe();
  }
  runtime::watch::Receiver<std::vector<keys::RemotePeerKey>> in_band_verifying_keys() const override {
    return inner_->in_band_verifying_keys.subscribe();
  }
  keys::Signature peer_key_sign(keys::SignaturePurpose purpose, std::span<const std::uint8_t> bytes) const override;
  std::expected<keys::SignedInfo, AuthClientError> verify_identity_service_metadata(
      std::span<const std::uint8_t> encoded) const override;
  void set_validity_listener(std::shared_ptr<const SdkValidityListener> listener) const override;
  runtime::Task<identity_source::LoginResult> login(identity_source::Credentials credentials,
                                                            std::string provider) const override;
  runtime::Task<std::expected<void, AuthClientError>> logout() const override;
  runtime::Task<void> set_login_provider(std::shared_ptr<const SdkLoginProvider> provider) const override;
  bool is_login_provider_set() const override;
  runtime::Task<std::expected<void, AuthClientError>> set_peer_key(std::vector<std::uint8_t> private_key_tlv) const override;
  runtime::Task<std::expected<void, AuthClientError>> reset_peer_key_identity() const override;
  runtime::Task<std::optional<PeerPermissions>> get_peer_permissions(base::PeerPubkey peer) const override;
  runtime::Task<PermissionsChangeReceiver> subscribe_to_permission_changes() const override;
  runtime::Task<std::expected<void, PermissionRegistryError>> add_permission_certificate(
      std::vector<std::uint8_t> der) const override;
  runtime::Task<bool> is_grom_peer(base::PeerPubkey peer) const override;
  std::mutex& zelto_metadata_mutex() const override { return inner_->zelto_metadata_mu; }
  types::ZeltoMetadata& zelto_metadata() const override { return inner_->zelto_metadata; }

  const identity_config::IdentityConfig& identity() const noexcept { return identity_; }
  const std::shared_ptr<AuthClientInner>& inner() const noexcept { return inner_; }

  // The start-up routines of the kinds that run again after a peer-key reset.
  static runtime::Task<void> init_online(std::shared_ptr<AuthClientInner> inner);
  static runtime::Task<std::expected<void, AuthClientError>> init_offline_playground(
      std::shared_ptr<AuthClientInner> inner, const identity_config::OfflinePlaygroundIdentityConfig& config);
  static runtime::Task<std::expected<void, AuthClientError>> init_shared_key(
      std::shared_ptr<AuthClientInner> inner, const identity_config::SharedKeyIdentityConfig& config);

 private:
  static runtime::Task<Result> create_of_kind(identity_config::IdentityConfig identity,
                                              service_registry::ServiceRegistry services,
                                              std::optional<SharedHandle> shared_handle,
                                              std::filesystem::path persistence_directory,
                                              std::optional<text_utils::Passphrase> cache_passphrase, Issue issue,
                                              std::shared_ptr<CacheAhead> cache_ahead);

  std::shared_ptr<AuthClientInner> inner_;
  identity_config::IdentityConfig identity_;
};


// The online playground's own login provider: asked for a login, it logs in with the playground
// token on a task of its own. A newer request replaces (and so cancels) a login still running.
class AnonymousLoginProvider final : public SdkLoginProvider {
 public:
  AnonymousLoginProvider(std::string provider, std::string token, std::weak_ptr<AuthClientInner> client)
      : provider_(std::move(provider)), token_(std::move(token)), client_(std::move(client)) {}
  void authentication_expiring_blocking(std::chrono::nanoseconds time_left) const override;

 private:
  std::string provider_;
  std::string token_;
  std::weak_ptr<AuthClientInner> client_;
  mutable std::mutex login_task_mu_;
  mutable std::shared_ptr<TaskHandle> login_task_;
};

// "online_with_authentication", "online_playground", "offline_playground", "shared_key", "manual",

// "server_only", "unit_test".
std::string_view auth_kind(const identity_config::IdentityConfig& identity) noexcept;

// The kind an identity configuration runs as (a manual one as ManualV1).
IdentityType identity_type_of(const identity_config::IdentityConfig& identity) noexcept;

// The fixed access token of every offline-playground web identity.
inline constexpr std::string_view kOfflinePlaygroundToken = "dev";
// The app id of a unit-test identity that names none.
inline constexpr std::string_view kUnitTestAppId = "unit-test.zelto.dev";

}  // namespace zelto::auth::client
