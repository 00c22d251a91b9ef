// An instance as securing a connection sees it, for tests: an identity source with a fixed app
// id, site id and peer key, a protocol-version chooser, and the X.509 credential it secures with.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/identity_source.h"
#include "service_registry/service_registry.h"
#include "transports/connect/protocol_chooser.h"
#include "transports/connect/secure.h"
#include "transports/tls/config.h"
#include "transports/tls/test_tcp.h"

namespace zelto::auth::identity_source::testing {

class FixedIdentity final : public IdentitySourceIfc {
 public:
  FixedIdentity(std::string app_id, std::uint64_t site_id) : app_(std::move(app_id)), site_id_(site_id) {}

  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue{}; }
  std::uint64_t current_site_id() const override { return site_id_; }
  runtime::watch::Receiver<std::uint64_t> site_id() const override { return site_.subscribe(); }
  types::PeerId peer_id() const override { return types::PeerId{key_.public_key()}; }
  std::optional<std::string> user_id() const override { return std::nullopt; }
  tlv::TLV peer_public_key_tlv() const override { return key_.public_key_tlv(); }
  runtime::watch::Receiver<base::PeerPubkey> peer_public_key() const override { return pub_.subscribe(); }
  std::optional<CertificateResolver> get_cert_resolver(std::vector<std::vector<std::uint8_t>>) const override {
    return std::nullopt;
  }
  const std::string& app_id() const override { return app_; }
  std::expected<std::vector<std::uint8_t>, AuthClientError> x509_public_key() const override {
    return std::unexpected(AuthClientError(AuthClientError::Kind::NoX509Identity));
  }
  Permission local_permission() const override { return {}; }
  IdentityType identity_type() const override { return IdentityType::SharedKey; }
  runtime::Task<void> set_and_sign_peer_info(std::vector<std::uint8_t>) const override { co_return; }
  runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_peer_metadata() const override {
    return info_.subscribe();
  }
  runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_identity_service_metadata() const override {
    return info_.subscribe();
  }
  std::optional<identity_data::IdentityData> default_identity_data() const override { return std::nullopt; }
  std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const override { return std::nullopt; }
  runtime::watch::Receiver<std::vector<keys::RemotePeerKey>> in_band_verifying_keys() const override {
    return ca_.subscribe();
  }
  keys::Signature peer_key_sign(keys::SignaturePurpose p, std::span<const std::uint8_t> b) const override {
    return key_.sign(p, b);
  }
  std::expected<keys::SignedInfo, AuthClientError> verify_identity_service_metadata(
      std::span<const std::uint8_t>) const override {
    return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidCertificate));
  }
  runtime::Task<std::expected<void, AuthClientError>> login(Credentials, std::string) const override {
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::LoginUnavailable));
  }
  runtime::Task<std::expected<void, AuthClientError>> logout() const override {
    co_return std::expected<void, AuthClientError>{};
  }
  bool is_login_provider_set() const override { return false; }
  std::expected<void, AuthClientError> set_peer_key(std::span<const std::uint8_t>) const override { return {}; }
  runtime::Task<std::expected<void, AuthClientError>> reset_peer_key_identity() const override {
    co_return std::expected<void, AuthClientError>{};
  }
  runtime::Task<std::optional<PeerPermissions>> get_peer_permissions(base::PeerPubkey) const override {
    co_return std::nullopt;
  }
  runtime::Task<PermissionsChangeReceiver> subscribe_to_permission_changes() const override {
    co_return registry_.subscribe_to_permissions_changes();
  }
  runtime::Task<std::expected<void, PermissionRegistryError>> add_permission_certificate(
      std::vector<std::uint8_t> der) const override {
    co_return registry_.add_certificate(std::move(der));
  }
  runtime::Task<bool> is_grom_peer(base::PeerPubkey) const override { co_return false; }
  std::mutex& zelto_metadata_mutex() const override { return mu_; }
  types::ZeltoMetadata& zelto_metadata() const override { return metadata_; }

 private:
  mutable PermissionsCertificateRegistry registry_;
  keys::LocalPeerKey key_ = keys::LocalPeerKey::random();
  std::string app_;
  std::uint64_t site_id_;
  runtime::watch::Sender<std::uint64_t> site_{runtime::watch::channel(site_id_).first};
  runtime::watch::Sender<base::PeerPubkey> pub_{runtime::watch::channel(key_.public_key()).first};
  runtime::watch::Sender<std::optional<keys::SignedInfo>> info_{
      runtime::watch::channel(std::optional<keys::SignedInfo>()).first};
  runtime::watch::Sender<std::vector<keys::RemotePeerKey>> ca_{
      runtime::watch::channel(std::vector<keys::RemotePeerKey>()).first};
  mutable std::mutex mu_;
  mutable types::ZeltoMetadata metadata_;
};

}  // namespace zelto::auth::identity_source::testing

namespace zelto::transports::testing {

class FixedChooser final : public ProtocolVersionChooserIfc {
 public:
  explicit FixedChooser(std::expected<std::vector<std::uint8_t>, ProtocolChooserError> flags)
      : flags_(std::move(flags)) {}
  runtime::Task<std::expected<std::vector<std::uint8_t>, ProtocolChooserError>> active_flags() const override {
    co_return flags_;
  }

 private:
  std::expected<std::vector<std::uint8_t>, ProtocolChooserError> flags_;
};

// One endpoint: its registry (identity, chooser, TLS caches), its credential and announce.
struct Endpoint {
  service_registry::ServiceRegistry registry;
  std::shared_ptr<const auth::identity_source::testing::FixedIdentity> identity;
  LocalX509Credential credential;
  LocalAnnounceData announce;

  static Endpoint make(const tls::SessionConfig& tls, std::uint64_t site_id, std::string device,
                       std::expected<std::vector<std::uint8_t>, ProtocolChooserError> flags =
                           std::vector<std::uint8_t>{2, 5}) {
    Endpoint e;
    e.identity = std::make_shared<auth::identity_source::testing::FixedIdentity>(tls.app_id, site_id);
    (void)e.registry.register_service(auth::identity_source::IdentitySource(e.identity));
    (void)e.registry.register_service(
        ProtocolVersionChooser(std::make_shared<FixedChooser>(std::move(flags))));
    auto credential = std::make_shared<auth::X509Config>();
    credential->key_der = tls.key_der;
    credential->user_certificate_pem = tls.user_certificate_pem;
    credential->trust_certificates_pem = tls.trust_certificates_pem;
    e.credential = credential;
    e.announce.device_name = std::move(device);
    return e;
  }
};

}  // namespace zelto::transports::testing
