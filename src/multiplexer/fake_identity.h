// Tests only: a stand-in for the local identity source with the few parts the connection tasks
// use; every other call ends the test process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/identity_source.h"
#include "logging/panic.h"
#include "runtime/channel.h"

namespace zelto::multiplexer::testing {

using auth::identity_source::IdentitySourceIfc;

// Being noreturn, it lets an override with any result type consist of this call alone, with no
// made-up value to return.
[[noreturn]] inline void unused_call() { zelto::panic("a test called a part of the fake identity it does not stand in for"); }

// The local identity as the connection tasks see it: it counts login refreshes and peer-key
// resets, and its web-token and X.509 watches change when a test sends on them.
class FakeIdentity final : public IdentitySourceIfc {
 public:
  // The reasons in call order, duplicates kept. Mutable because the interface's refresh method is
  // const. No lock guards the vector, so read it only while no task can be adding to it.
  mutable std::vector<auth::client::RejectionReason> refreshes;
  // Counts attempts, not successes: a reset that reset_fails turns into an error is included, so
  // one failed and one successful call leave 2.
  mutable int resets = 0;
  // Looked at on each reset, so a test can make the first attempt fail, clear the flag and let the
  // next one succeed.
  bool reset_fails = false;
  // Runs at each login refresh (e.g. to note what had happened before it).
  std::function<void()> on_refresh;
  // The credential watches: a send here is a change of that credential.
  std::pair<runtime::watch::Sender<std::optional<auth::client::Identity<auth::WebConfig>>>,
            runtime::watch::Receiver<std::optional<auth::client::Identity<auth::WebConfig>>>>
      web_cell = runtime::watch::channel<std::optional<auth::client::Identity<auth::WebConfig>>>(std::nullopt);
  // Starts with no credential, as the web cell does. The two cells are separate channels, so a
  // send on one leaves the other's value as it was.
  std::pair<runtime::watch::Sender<std::optional<auth::client::Identity<auth::X509Config>>>,
            runtime::watch::Receiver<std::optional<auth::client::Identity<auth::X509Config>>>>
      x509_cell = runtime::watch::channel<std::optional<auth::client::Identity<auth::X509Config>>>(std::nullopt);

  // The reason is recorded before the hook runs, so during the first refresh the hook already
  // finds one entry in refreshes. The check is needed because calling an empty std::function
  // throws. Neither credential cell is touched here: a test that wants the refresh to bring a new
  // credential must send it itself, for instance from the hook.
  runtime::Task<void> force_login_refresh(auth::client::RejectionReason reason) const override {
    refreshes.push_back(reason);
    if (on_refresh) on_refresh();
    co_return;
  }
  // The attempt is counted before the outcome is chosen. InvalidManualIdentity is the one error it
  // can give, and success changes nothing but the counter, so a test sees a reset through resets
  // and not through a new key.
  runtime::Task<std::expected<void, auth::AuthClientError>> reset_peer_key_identity() const override {
    ++resets;
    if (reset_fails) co_return std::unexpected(auth::AuthClientError(auth::AuthClientError::Kind::InvalidManualIdentity));
    co_return std::expected<void, auth::AuthClientError>{};
  }

  // Answers with a default Residue instead of ending the process, so code under test may shut its
  // identity down. It leaves the recorded calls and both cells alone, and they can still be
  // inspected afterwards.
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
  std::uint64_t current_site_id() const override { unused_call(); }
  runtime::watch::Receiver<std::uint64_t> site_id() const override { unused_call(); }
  types::PeerId peer_id() const override { unused_call(); }
  std::optional<std::string> user_id() const override { unused_call(); }
  tlv::TLV peer_public_key_tlv() const override { unused_call(); }
  runtime::watch::Receiver<base::PeerPubkey> peer_public_key() const override { unused_call(); }
  // The parameter is unnamed because the call ends before any argument could matter; the other
  // overrides that take arguments and only call unused_call do the same.
  std::optional<auth::identity_source::CertificateResolver> get_cert_resolver(
      std::vector<std::vector<std::uint8_t>>) const override {
    unused_call();
  }
  // The result is a reference, yet no string has to be kept for it, since control never gets back
  // to the caller.
  const std::string& app_id() const override { unused_call(); }
  std::expected<std::vector<std::uint8_t>, auth::AuthClientError> x509_public_key() const override { unused_call(); }
  // Each call subscribes through the cell's sender instead of handing out the receiver stored
  // beside it, so every caller gets a receiver of its own and a test's send on x509_cell.first is
  // what they watch.
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::X509Config>>> x509() const override {
    return x509_cell.first.subscribe();
  }
  // Works as x509() does, on the web cell; the test drives it through web_cell.first.
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::WebConfig>>> web() const override {
    return web_cell.first.subscribe();
  }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::link::ZsoqCertificateConfig>>>
  zsoq_certificate_chain() const override {
    unused_call();
  }
  auth::Permission local_permission() const override { unused_call(); }
  auth::client::IdentityType identity_type() const override { unused_call(); }
  // With no co_await or co_return in its body this is a plain function, not a coroutine, so the
  // process ends at the call itself, even if the returned task would never have been awaited. The
  // same goes for the other task-returning overrides that only call unused_call.
  runtime::Task<void> set_and_sign_peer_info(std::vector<std::uint8_t>) const override { unused_call(); }
  runtime::watch::Receiver<std::optional<auth::keys::SignedInfo>> signed_peer_metadata() const override { unused_call(); }
  runtime::watch::Receiver<std::optional<auth::keys::SignedInfo>> signed_identity_service_metadata() const override {
    unused_call();
  }
  std::optional<auth::identity_data::IdentityData> default_identity_data() const override { unused_call(); }
  std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const override { unused_call(); }
  // There is no cell for this credential, so asking for it stops the test instead of looking like
  // a credential that is merely absent.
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
  // Ends the process rather than answering false, which a caller could take for a real state and
  // act on.
  bool is_login_provider_set() const override { unused_call(); }
  runtime::Task<std::expected<void, auth::AuthClientError>> set_peer_key(std::vector<std::uint8_t>) const override {
    unused_call();
  }
  runtime::Task<std::optional<auth::PeerPermissions>> get_peer_permissions(base::PeerPubkey) const override {
    unused_call();
  }
  runtime::Task<auth::PermissionsChangeReceiver> subscribe_to_permission_changes() const override { unused_call(); }
  runtime::Task<std::expected<void, auth::PermissionRegistryError>> add_permission_certificate(
      std::vector<std::uint8_t>) const override {
    unused_call();
  }
  runtime::Task<bool> is_grom_peer(base::PeerPubkey) const override { unused_call(); }
  // Like app_id(), it needs no object behind the reference; the class holds neither a mutex nor
  // the metadata returned below.
  std::mutex& zelto_metadata_mutex() const override { unused_call(); }
  types::ZeltoMetadata& zelto_metadata() const override { unused_call(); }
};

}  // namespace zelto::multiplexer::testing
