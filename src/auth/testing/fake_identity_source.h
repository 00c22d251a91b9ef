// Tests only: a stand-in for the local identity source. Its watches and values are cells a test
// sets (a send on a watch is a change of that credential); login refreshes, peer-key resets and the
// permission certificates handed over are recorded. The parts that need real keys or a registry end
// the test process unless a test's own subclass answers them, so a test never leans on an answer
// nobody chose.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "auth/identity_source.h"
#include "logging/panic.h"
#include "runtime/channel.h"

namespace zelto::auth::testing {

[[noreturn]] inline void unused_call() {
  zelto::panic("a test called a part of the fake identity it does not stand in for");
}

class FakeIdentitySource : public identity_source::IdentitySourceIfc {
 public:
  template <class T>
  using Cell = std::pair<runtime::watch::Sender<T>, runtime::watch::Receiver<T>>;
  template <class T>
  static Cell<T> cell(T value) {
    return runtime::watch::channel<T>(std::move(value));
  }
  using ZsoqIdentity = std::optional<client::Identity<link::ZsoqCertificateConfig>>;

  FakeIdentitySource() = default;
  // With a peer key, which `peer_public_key` and `peer_id` answer.
  explicit FakeIdentitySource(base::PeerPubkey key) : key_cell(cell(std::move(key))) {}

  // A link certificate configuration is there (an empty one: tests give the TLS sides theirs).
  void give_link_certificate() { zsoq_cell.first.send_replace(ZsoqIdentity(client::Identity<link::ZsoqCertificateConfig>{})); }

  std::optional<Cell<base::PeerPubkey>> key_cell;
  Cell<std::uint64_t> site_cell = cell<std::uint64_t>(0);
  Cell<ZsoqIdentity> zsoq_cell = cell<ZsoqIdentity>(std::nullopt);
  Cell<std::optional<client::Identity<X509Config>>> x509_cell = cell<std::optional<client::Identity<X509Config>>>(std::nullopt);
  Cell<std::optional<client::Identity<WebConfig>>> web_cell = cell<std::optional<client::Identity<WebConfig>>>(std::nullopt);
  Cell<std::optional<client::Identity<InBandConfig>>> in_band_cell =
      cell<std::optional<client::Identity<InBandConfig>>>(std::nullopt);
  Cell<std::vector<keys::RemotePeerKey>> ca_cell = cell<std::vector<keys::RemotePeerKey>>({});
  // Both the peer metadata and the identity-service metadata.
  Cell<std::optional<keys::SignedInfo>> signed_cell = cell<std::optional<keys::SignedInfo>>(std::nullopt);

  std::string app = "fake";
  std::optional<std::string> user;
  client::IdentityType type = client::IdentityType::OfflinePlayground;
  std::optional<identity_data::IdentityData> identity_data;

  // Each login refresh, in order; `on_refresh` runs at each (e.g. to note what had happened first).
  mutable std::vector<client::RejectionReason> refreshes;
  std::function<void()> on_refresh;
  // Peer-key resets asked for; they fail while `reset_fails` is set.
  mutable int resets = 0;
  bool reset_fails = false;
  // Each permission certificate added, in order; those equal to `refused` are refused.
  mutable std::vector<std::vector<std::uint8_t>> added;
  std::vector<std::uint8_t> refused;

  mutable std::mutex metadata_mutex;
  mutable types::ZeltoMetadata metadata;

  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
  std::uint64_t current_site_id() const override { return *site_cell.first.borrow(); }
  runtime::watch::Receiver<std::uint64_t> site_id() const override { return site_cell.first.subscribe(); }
  types::PeerId peer_id() const override {
    if (!key_cell) unused_call();
    return types::PeerId{*key_cell->first.borrow()};
  }
  std::optional<std::string> user_id() const override { return user; }
  tlv::TLV peer_public_key_tlv() const override { unused_call(); }
  runtime::watch::Receiver<base::PeerPubkey> peer_public_key() const override {
    if (!key_cell) unused_call();
    return key_cell->first.subscribe();
  }
  // No certificate of its own: tests give the TLS sides theirs.
  std::optional<identity_source::CertificateResolver> get_cert_resolver(
      std::vector<std::vector<std::uint8_t>>) const override {
    return std::nullopt;
  }
  const std::string& app_id() const override { return app; }
  std::expected<std::vector<std::uint8_t>, AuthClientError> x509_public_key() const override { unused_call(); }
  runtime::watch::Receiver<std::optional<client::Identity<X509Config>>> x509() const override {
    return x509_cell.first.subscribe();
  }
  runtime::watch::Receiver<std::optional<client::Identity<WebConfig>>> web() const override {
    return web_cell.first.subscribe();
  }
  runtime::watch::Receiver<ZsoqIdentity> zsoq_certificate_chain() const override { return zsoq_cell.first.subscribe(); }
  Permission local_permission() const override { unused_call(); }
  client::IdentityType identity_type() const override { return type; }
  runtime::Task<void> set_and_sign_peer_info(std::vector<std::uint8_t>) const override { unused_call(); }
  runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_peer_metadata() const override {
    return signed_cell.first.subscribe();
  }
  runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_identity_service_metadata() const override {
    return signed_cell.first.subscribe();
  }
  runtime::Task<void> force_login_refresh(client::RejectionReason reason) const override {
    refreshes.push_back(reason);
    if (on_refresh) on_refresh();
    co_return;
  }
  std::optional<identity_data::IdentityData> default_identity_data() const override { return identity_data; }
  std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const override { unused_call(); }
  runtime::watch::Receiver<std::optional<client::Identity<InBandConfig>>> in_band() const override {
    return in_band_cell.first.subscribe();
  }
  runtime::watch::Receiver<std::vector<keys::RemotePeerKey>> in_band_verifying_keys() const override {
    return ca_cell.first.subscribe();
  }
  keys::Signature peer_key_sign(keys::SignaturePurpose, std::span<const std::uint8_t>) const override { unused_call(); }
  std::expected<keys::SignedInfo, AuthClientError> verify_identity_service_metadata(
      std::span<const std::uint8_t>) const override {
    unused_call();
  }
  void set_validity_listener(std::shared_ptr<const client::SdkValidityListener>) const override { unused_call(); }
  runtime::Task<identity_source::LoginResult> login(identity_source::Credentials, std::string) const override {
    unused_call();
  }
  runtime::Task<std::expected<void, AuthClientError>> logout() const override { unused_call(); }
  runtime::Task<void> set_login_provider(std::shared_ptr<const client::SdkLoginProvider>) const override {
    unused_call();
  }
  bool is_login_provider_set() const override { return false; }
  runtime::Task<std::expected<void, AuthClientError>> set_peer_key(std::vector<std::uint8_t>) const override {
    unused_call();
  }
  runtime::Task<std::expected<void, AuthClientError>> reset_peer_key_identity() const override {
    ++resets;
    if (reset_fails) co_return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidManualIdentity));
    co_return std::expected<void, AuthClientError>{};
  }
  runtime::Task<std::optional<PeerPermissions>> get_peer_permissions(base::PeerPubkey) const override { unused_call(); }
  runtime::Task<PermissionsChangeReceiver> subscribe_to_permission_changes() const override { unused_call(); }
  runtime::Task<std::expected<void, PermissionRegistryError>> add_permission_certificate(
      std::vector<std::uint8_t> der) const override {
    added.push_back(der);
    if (der == refused) co_return std::unexpected(PermissionRegistryError::self_signed());
    co_return std::expected<void, PermissionRegistryError>{};
  }
  runtime::Task<bool> is_grom_peer(base::PeerPubkey) const override { co_return false; }
  std::mutex& zelto_metadata_mutex() const override { return metadata_mutex; }
  types::ZeltoMetadata& zelto_metadata() const override { return metadata; }
};

}  // namespace zelto::auth::testing
