// Tests only: the local identity as the endpoint and its connections see it (the peer key, the
// link certificate configuration, permission certificates handed over by peers); every other
// call ends the test process.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "auth/identity_source.h"
#include "logging/panic.h"
#include "runtime/channel.h"

namespace zelto::link2::endpoint::testing {

[[noreturn]] inline void unused_call() {
  zelto::panic("a link test called a part of the identity it does not stand in for");
}

class TestIdentity final : public auth::identity_source::IdentitySourceIfc {
 public:
  using ZsoqIdentity = std::optional<auth::client::Identity<auth::link::ZsoqCertificateConfig>>;
  explicit TestIdentity(base::PeerPubkey key, bool with_link_certificate = true)
      : key_cell(runtime::watch::channel<base::PeerPubkey>(key)),
        zsoq_cell(runtime::watch::channel<ZsoqIdentity>(
            with_link_certificate ? ZsoqIdentity(auth::client::Identity<auth::link::ZsoqCertificateConfig>{})
                                  : ZsoqIdentity())) {}

  std::pair<runtime::watch::Sender<base::PeerPubkey>, runtime::watch::Receiver<base::PeerPubkey>> key_cell;
  std::pair<runtime::watch::Sender<ZsoqIdentity>, runtime::watch::Receiver<ZsoqIdentity>> zsoq_cell;
  // Each permission certificate added, in order; those equal to `refused` are refused.
  mutable std::vector<std::vector<std::uint8_t>> added;
  std::vector<std::uint8_t> refused;
  std::pair<runtime::watch::Sender<std::optional<auth::keys::SignedInfo>>,
            runtime::watch::Receiver<std::optional<auth::keys::SignedInfo>>>
      signed_cell = runtime::watch::channel<std::optional<auth::keys::SignedInfo>>(std::nullopt);
  mutable std::mutex metadata_mutex;
  mutable types::ZeltoMetadata metadata;

  runtime::watch::Receiver<base::PeerPubkey> peer_public_key() const override { return key_cell.first.subscribe(); }
  runtime::watch::Receiver<ZsoqIdentity> zsoq_certificate_chain() const override { return zsoq_cell.first.subscribe(); }
  runtime::Task<std::expected<void, auth::PermissionRegistryError>> add_permission_certificate(
      std::vector<std::uint8_t> der) const override {
    added.push_back(der);
    if (der == refused) co_return std::unexpected(auth::PermissionRegistryError::self_signed());
    co_return std::expected<void, auth::PermissionRegistryError>{};
  }
  std::mutex& zelto_metadata_mutex() const override { return metadata_mutex; }
  types::ZeltoMetadata& zelto_metadata() const override { return metadata; }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }

  std::uint64_t current_site_id() const override { unused_call(); }
  runtime::watch::Receiver<std::uint64_t> site_id() const override { unused_call(); }
  types::PeerId peer_id() const override { unused_call(); }
  std::optional<std::string> user_id() const override { return std::nullopt; }
  tlv::TLV peer_public_key_tlv() const override { unused_call(); }
  std::optional<auth::identity_source::CertificateResolver> get_cert_resolver(
      std::vector<std::vector<std::uint8_t>>) const override {
    return std::nullopt;  // no link certificates of its own: the tests give the TLS sides theirs
  }
  const std::string& app_id() const override { unused_call(); }
  std::expected<std::vector<std::uint8_t>, auth::AuthClientError> x509_public_key() const override { unused_call(); }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::X509Config>>> x509() const override {
    unused_call();
  }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::WebConfig>>> web() const override {
    unused_call();
  }
  auth::Permission local_permission() const override { unused_call(); }
  auth::client::IdentityType identity_type() const override { unused_call(); }
  runtime::Task<void> set_and_sign_peer_info(std::vector<std::uint8_t>) const override { unused_call(); }
  runtime::watch::Receiver<std::optional<auth::keys::SignedInfo>> signed_peer_metadata() const override {
    return signed_cell.first.subscribe();
  }
  runtime::watch::Receiver<std::optional<auth::keys::SignedInfo>> signed_identity_service_metadata() const override {
    return signed_cell.first.subscribe();
  }
  runtime::Task<void> force_login_refresh(auth::client::RejectionReason) const override { unused_call(); }
  std::optional<auth::identity_data::IdentityData> default_identity_data() const override { unused_call(); }
  std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const override { unused_call(); }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::InBandConfig>>> in_band() const override {
    unused_call();
  }
  runtime::watch::Receiver<std::vector<auth::keys::RemotePeerKey>> in_band_verifying_keys() const override {
    unused_call();
  }
  auth::keys::Signature peer_key_sign(auth::keys::SignaturePurpose, std::span<const std::uint8_t>) const override {
    unused_call();
  }
  std::expected<auth::keys::SignedInfo, auth::AuthClientError> verify_identity_service_metadata(
      std::span<const std::uint8_t>) const override {
    unused_call();
  }
  void set_validity_listener(std::shared_ptr<const auth::client::SdkValidityListener>) const override { unused_call(); }
  runtime::Task<auth::identity_source::LoginResult> login(auth::identity_source::Credentials,
                                                          std::string) const override {
    unused_call();
  }
  runtime::Task<std::expected<void, auth::AuthClientError>> logout() const override { unused_call(); }
  runtime::Task<void> set_login_provider(std::shared_ptr<const auth::client::SdkLoginProvider>) const override {
    unused_call();
  }
  bool is_login_provider_set() const override { unused_call(); }
  runtime::Task<std::expected<void, auth::AuthClientError>> set_peer_key(std::vector<std::uint8_t>) const override {
    unused_call();
  }
  runtime::Task<std::expected<void, auth::AuthClientError>> reset_peer_key_identity() const override {
    unused_call();
  }
  runtime::Task<std::optional<auth::PeerPermissions>> get_peer_permissions(base::PeerPubkey) const override {
    unused_call();
  }
  runtime::Task<auth::PermissionsChangeReceiver> subscribe_to_permission_changes() const override { unused_call(); }
  runtime::Task<bool> is_grom_peer(base::PeerPubkey) const override { unused_call(); }
};

}  // namespace zelto::link2::endpoint::testing
