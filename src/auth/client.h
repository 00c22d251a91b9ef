// The authentication client, as far as the instance runs without a network: it knows the app id,
// the identity kind, the local peer key and site id, signs with the key and publishes what it
// signs. Credentials that need a server or local issuing stay empty until those exist.
//
// Every identity kind but the unit-test one (which names its key) gets a peer key pair of its own
// when the client is made; the key is not kept on disk, so the local peer id changes with every
// opening.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "runtime/semaphore.h"

namespace zelto::auth::client {

class AuthClient final : public identity_source::IdentitySourceIfc {
 public:
  // Logs "initializing auth client" with the identity, then builds the client of its kind.
  static std::expected<std::shared_ptr<AuthClient>, AuthClientError> create(identity_config::IdentityConfig identity);

  AuthClient(identity_config::IdentityConfig identity, std::string app_id, keys::LocalPeerKey peer_key,
             std::uint64_t site_id);

  runtime::Task<shutdown::Residue> shutdown() const override;
  std::uint64_t current_site_id() const override;
  runtime::watch::Receiver<std::uint64_t> site_id() const override { return site_id_.subscribe(); }
  types::PeerId peer_id() const override;
  std::optional<std::string> user_id() const override { return std::nullopt; }
  tlv::TLV peer_public_key_tlv() const override;
  runtime::watch::Receiver<base::PeerPubkey> peer_public_key() const override { return peer_public_key_.subscribe(); }
  std::optional<identity_source::CertificateResolver> get_cert_resolver(
      std::vector<std::vector<std::uint8_t>> chain) const override;
  const std::string& app_id() const override { return app_id_; }
  std::expected<std::vector<std::uint8_t>, AuthClientError> x509_public_key() const override;
  Permission local_permission() const override;
  IdentityType identity_type() const override { return identity_type_; }
  runtime::Task<void> set_and_sign_peer_info(std::vector<std::uint8_t> payload) const override;
  runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_peer_metadata() const override {
    return signed_peer_metadata_.subscribe();
  }
  runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_identity_service_metadata() const override {
    return signed_identity_service_metadata_.subscribe();
  }
  std::optional<identity_data::IdentityData> default_identity_data() const override;
  std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const override;
  runtime::watch::Receiver<std::vector<keys::RemotePeerKey>> in_band_verifying_keys() const override {
    return in_band_verifying_keys_.subscribe();
  }
  keys::Signature peer_key_sign(keys::SignaturePurpose purpose, std::span<const std::uint8_t> bytes) const override;
  std::expected<keys::SignedInfo, AuthClientError> verify_identity_service_metadata(
      std::span<const std::uint8_t> encoded) const override;
  runtime::Task<std::expected<void, AuthClientError>> login(identity_source::Credentials credentials,
                                                            std::string provider) const override;
  runtime::Task<std::expected<void, AuthClientError>> logout() const override;
  bool is_login_provider_set() const override { return false; }
  std::expected<void, AuthClientError> set_peer_key(std::span<const std::uint8_t> private_key_tlv) const override;
  runtime::Task<std::expected<void, AuthClientError>> reset_peer_key_identity() const override;
  runtime::Task<std::optional<PeerPermissions>> get_peer_permissions(base::PeerPubkey peer) const override;
  runtime::Task<PermissionsChangeReceiver> subscribe_to_permission_changes() const override;
  runtime::Task<std::expected<void, PermissionRegistryError>> add_permission_certificate(
      std::vector<std::uint8_t> der) const override;
  runtime::Task<bool> is_grom_peer(base::PeerPubkey peer) const override;
  std::mutex& zelto_metadata_mutex() const override { return zelto_metadata_mu_; }
  types::ZeltoMetadata& zelto_metadata() const override { return zelto_metadata_; }

  const identity_config::IdentityConfig& identity() const noexcept { return identity_; }

 private:
  // The key and its public half change together, so readers never see one without the other.
  void install_peer_key(keys::LocalPeerKey key) const;

  identity_config::IdentityConfig identity_;
  std::string app_id_;
  IdentityType identity_type_;
  runtime::watch::Sender<keys::LocalPeerKey> peer_key_;
  runtime::watch::Sender<base::PeerPubkey> peer_public_key_;
  runtime::watch::Sender<std::uint64_t> site_id_;
  runtime::watch::Sender<std::optional<keys::SignedInfo>> signed_peer_metadata_;
  runtime::watch::Sender<std::optional<keys::SignedInfo>> signed_identity_service_metadata_;
  runtime::watch::Sender<std::vector<keys::RemotePeerKey>> in_band_verifying_keys_;
  // Serialises the key replacements so that a key and its public half are installed as a pair.
  mutable std::mutex key_change_mu_;
  mutable std::mutex zelto_metadata_mu_;
  // The permission certificates collected from peers, with their trust anchors.
  mutable runtime::RwLock<PermissionsCertificateRegistry> permissions_;
  mutable types::ZeltoMetadata zelto_metadata_;
};

// "online_with_authentication", "online_playground", "offline_playground", "shared_key", "manual",
// "server_only", "unit_test".
std::string_view auth_kind(const identity_config::IdentityConfig& identity) noexcept;

// The kind an identity configuration runs as (a manual one as ManualV1).
IdentityType identity_type_of(const identity_config::IdentityConfig& identity) noexcept;

}  // namespace zelto::auth::client
