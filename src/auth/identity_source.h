// Who the local peer is, how it proves it, and the live views of its credentials: the one
// interface every other part of an instance reads the local identity through.
//
// Credentials change while the instance runs, so they are handed out as watch receivers that
// readers keep and wait on; values are replaced whole, never changed in place.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/host/host.h"
#include "auth/identity_config.h"
#include "auth/identity_data/identity_data.h"
#include "auth/keys/peer_key.h"
#include "auth/keys/signed_info.h"
#include "auth/link/config.h"
#include "auth/permissions/permission.h"
#include "auth/permissions_certificate/registry.h"
#include "auth/records/credentials.h"
#include "auth/records/identity_cache.h"  // IWYU pragma: export
#include "base/peer_pubkey.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "tlv/envelope.h"
#include "types/ids/peer_id.h"
#include "types/ids/zelto_metadata.h"

namespace zelto::auth::identity_source {

using client::Identity;
using client::IdentityType;
using client::RejectionReason;
using client::SdkLoginProvider;
using client::SdkValidityListener;

// What a login presents to the authentication server: a user name with a password, a token from
// an identity provider, or a shared token. Holds secrets: it has no text form.
struct UsernamePassword {
  std::string username;
  std::string password;
};
struct ProviderToken {
  std::string token;
};
struct SharedToken {
  std::string shared_token;
};
using Credentials = std::variant<UsernamePassword, ProviderToken, SharedToken>;

// What a successful login brings back besides the credentials it installs: the client
// information the server sent, as JSON text, when it sent any.
struct LoginSuccess {
  std::optional<std::string> client_info;
};
using LoginResult = std::expected<LoginSuccess, AuthClientError>;

// The local certificate that every TLS handshake of this peer presents, as server and as client:
// the caller's chain (DER, end-entity first) with a signing key made from the peer's private key,
// and no OCSP response. A snapshot: later changes of the peer key do not reach it.
struct CertifiedKey {
  std::vector<std::vector<std::uint8_t>> chain;
  // The signing key, PKCS#8 DER (ECDSA P-256); wiped when the last holder lets it go.
  std::vector<std::uint8_t> key_pkcs8;
  ~CertifiedKey();
};

class CertificateResolver {
 public:
  // Nothing when the scalar cannot be made into a signing key, when the chain is empty or its
  // first certificate does not parse, or when that certificate was issued for another key.
  // `scalar` is overwritten with zeros in every case.
  static std::optional<CertificateResolver> create(std::vector<std::vector<std::uint8_t>> chain,
                                                   std::span<std::uint8_t> scalar);

  // What a handshake presents when asked for the local certificate.
  const std::shared_ptr<const CertifiedKey>& certified_key() const noexcept { return certified_key_; }

 private:
  explicit CertificateResolver(std::shared_ptr<const CertifiedKey> key) : certified_key_(std::move(key)) {}
  std::shared_ptr<const CertifiedKey> certified_key_;
};

// The local identity. Every operation may be called from any thread or task, concurrently; the
// synchronous ones only take short internal locks. Missing credentials are empty watch values,
// none results or the named errors, never a crash.
class IdentitySourceIfc {
 public:
  virtual ~IdentitySourceIfc() = default;

  // Ends the identity source's tasks and empties its cells.
  virtual runtime::Task<shutdown::Residue> shutdown() const = 0;

  virtual std::uint64_t current_site_id() const = 0;
  // Changes when the site id is set from configuration, from the cache or by a peer-key reset.
  virtual runtime::watch::Receiver<std::uint64_t> site_id() const = 0;
  // The peer id of the current peer public key (a copy: the key can be replaced).
  virtual types::PeerId peer_id() const = 0;
  // The user id of the current web-token identity; none without one or when it names no user.
  virtual std::optional<std::string> user_id() const = 0;
  virtual tlv::TLV peer_public_key_tlv() const = 0;
  // Changes when the peer key is replaced.
  virtual runtime::watch::Receiver<base::PeerPubkey> peer_public_key() const = 0;
  // The chain bound to the current peer private key; none whenever that cannot be done, and the
  // caller then runs without a local certificate.
  virtual std::optional<CertificateResolver> get_cert_resolver(std::vector<std::vector<std::uint8_t>> chain) const = 0;
  // Fixed for the life of the identity source.
  virtual const std::string& app_id() const = 0;
  // The current X.509 user certificate's public key in TLV form; every failure is NoX509Identity.
  virtual std::expected<std::vector<std::uint8_t>, AuthClientError> x509_public_key() const = 0;
  // The X.509 identity used for TLS; none until one is issued or loaded.
  virtual runtime::watch::Receiver<std::optional<Identity<X509Config>>> x509() const = 0;
  // The web-token identity; none until a login succeeds, a cached token is loaded or one is
  // issued locally.
  virtual runtime::watch::Receiver<std::optional<Identity<WebConfig>>> web() const = 0;
  // The link-certificate identity of the QUIC overlay.
  virtual runtime::watch::Receiver<std::optional<Identity<link::ZsoqCertificateConfig>>> zsoq_certificate_chain()
      const = 0;
  // The permission of default_identity_data(), or without it one that allows everything.
  virtual Permission local_permission() const = 0;
  // Issues the credentials of a kind that issues its own when their issuing was left until they
  // were first needed; nothing to do otherwise, or once they are issued. Whatever presents the
  // local credentials (the peer, its transports, sync) awaits this first. A failure leaves them
  // unissued, for the next need to try again.
  virtual runtime::Task<std::expected<void, AuthClientError>> ensure_credentials() const;
  virtual bool is_offline_playground_identity() const { return identity_type() == IdentityType::OfflinePlayground; }
  // Fixed for the life of the identity source.
  virtual IdentityType identity_type() const = 0;
  // Signs the payload for PeerInfo and publishes it on signed_peer_metadata().
  virtual runtime::Task<void> set_and_sign_peer_info(std::vector<std::uint8_t> payload) const = 0;
  virtual runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_peer_metadata() const = 0;
  // The identity-service metadata that came with the current credentials, when any.
  virtual runtime::watch::Receiver<std::optional<keys::SignedInfo>> signed_identity_service_metadata() const = 0;
  // Discards the current web token and has the login provider asked again, after a delay that
  // depends on the reason.
  virtual runtime::Task<void> force_login_refresh(RejectionReason reason) const = 0;
  // A server-only identity's own record; otherwise the web identity's, else the X.509 identity's.
  virtual std::optional<identity_data::IdentityData> default_identity_data() const = 0;
  // The encoded form of the same record, with the same precedence.
  virtual std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const = 0;
  // The in-band certificate identity.
  virtual runtime::watch::Receiver<std::optional<Identity<InBandConfig>>> in_band() const = 0;
  // The in-band certificate-authority keys that the local peer trusts.
  virtual runtime::watch::Receiver<std::vector<keys::RemotePeerKey>> in_band_verifying_keys() const = 0;
  virtual keys::Signature peer_key_sign(keys::SignaturePurpose purpose, std::span<const std::uint8_t> bytes) const = 0;
  // Accepts a signed record only under one of the current in-band verifying keys; otherwise
  // InvalidCertificate.
  virtual std::expected<keys::SignedInfo, AuthClientError> verify_identity_service_metadata(
      std::span<const std::uint8_t> encoded) const = 0;
  // Replaces the host's validity listener; none removes it.
  virtual void set_validity_listener(std::shared_ptr<const SdkValidityListener> listener) const = 0;
  // Kinds without an authentication server answer LoginUnavailable.
  virtual runtime::Task<LoginResult> login(Credentials credentials, std::string provider) const = 0;
  // Never fails.
  virtual runtime::Task<std::expected<void, AuthClientError>> logout() const = 0;
  // Installs (or with none removes) the provider asked for tokens, and restarts the web-token
  // refresh.
  virtual runtime::Task<void> set_login_provider(std::shared_ptr<const SdkLoginProvider> provider) const = 0;
  virtual bool is_login_provider_set() const = 0;
  // Replaces the peer key with one in its stored TLV form; the kinds that issue their own
  // credentials issue them again for the new key, and a failure of that leaves the identity as it
  // was.
  virtual runtime::Task<std::expected<void, AuthClientError>> set_peer_key(std::vector<std::uint8_t> private_key_tlv) const = 0;
  // A new random peer key and site id, and the credentials rebuilt for them; refused for
  // identities given directly (manual, unit test). A failure leaves the identity as it was.
  virtual runtime::Task<std::expected<void, AuthClientError>> reset_peer_key_identity() const = 0;
  // What the collected permission certificates grant the peer now (the compiled Nothing for a
  // peer without certificates). The cached answer is read under the registry's read lock; only a
  // computation takes its write lock.
  virtual runtime::Task<std::optional<PeerPermissions>> get_peer_permissions(base::PeerPubkey peer) const = 0;
  // Told whenever the registry's permissions change.
  virtual runtime::Task<PermissionsChangeReceiver> subscribe_to_permission_changes() const = 0;
  // Adds a permission certificate (DER) to the registry: the registry's result.
  virtual runtime::Task<std::expected<void, PermissionRegistryError>> add_permission_certificate(
      std::vector<std::uint8_t> der) const = 0;
  // Whether the collected certificates, all valid now, mark the peer as a Grom Peer.
  virtual runtime::Task<bool> is_grom_peer(base::PeerPubkey peer) const = 0;
  // The local peer's metadata block, behind its mutex; it starts empty and the peer fills its
  // entries when it is built.
  virtual std::mutex& zelto_metadata_mutex() const = 0;
  virtual types::ZeltoMetadata& zelto_metadata() const = 0;
};

// The registered identity source of an instance (a shared handle).
class IdentitySource {
 public:
  static constexpr std::string_view kServiceName = "zelto_auth::identity_source::IdentitySource";

  explicit IdentitySource(std::shared_ptr<const IdentitySourceIfc> source) : source_(std::move(source)) {}
  const IdentitySourceIfc& operator*() const noexcept { return *source_; }
  const IdentitySourceIfc* operator->() const noexcept { return source_.get(); }
  // The source itself, for a component that keeps it.
  const std::shared_ptr<const IdentitySourceIfc>& shared() const noexcept { return source_; }
  // Only what the source behind it does to stop.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  std::shared_ptr<const IdentitySourceIfc> source_;
};

}  // namespace zelto::auth::identity_source
