// The shared state of the authentication client: every credential in its own watch channel, the
// cells that empty at shutdown, the locks, and the operations that install credentials.
//
// Each credential is replaced as a whole value; readers hold receivers, never references into
// this state. The state is shared by reference count between the client and its tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/host/host.h"
#include "auth/client/cache.h"
#include "auth/client/http_client.h"
#include "auth/records/identity_cache.h"
#include "auth/identity_config.h"
#include "auth/identity_data/identity_data.h"
#include "auth/identity_source.h"
#include "auth/keys/peer_key.h"
#include "auth/keys/signed_info.h"
#include "auth/link/config.h"
#include "auth/permissions_certificate/registry.h"
#include "auth/server/dto/records.h"
#include "auth/x509/certificate_config.h"
#include "base/peer_pubkey.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "service_registry/service_registry.h"
#include "shutdown/until_shutdown.h"
#include "text_utils/passphrase.h"
#include "types/ids/zelto_metadata.h"
#include "types/value/value.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::auth::client {

// The authentication server's base URL (the online kinds only).
struct WebEndpoint {
  std::string url;
  runtime::Task<shutdown::Residue> shutdown() const;
};

using TaskHandle = utils::KronTaskHandle<void>;

// What the parameter of additional trusted CA certificates held when it was last read.
struct AdditionalCas {
  std::vector<types::Value> certificates;
};

// The ids a link configuration put into the permissions registry, so that they leave it with the
// configuration.
struct LinkRegistryEntries {
  std::vector<CertificateId> ids;
};

// A site id drawn uniformly from 2 up to 2^64 - 2.
std::uint64_t random_site_id();

// A login request and the login session it was built in.
struct LoginRequest {
  server::dto::AuthenticateRequest request;
  std::uint64_t generation = 0;
};

// What an accepted login request brought: the X.509 configuration the answer carried (issued and
// normalised) and the server's client information as JSON text.
struct SubmittedLogin {
  std::optional<X509Config> x509;
  std::optional<std::string> client_info;
};

// A certificate request ready to send and the login session it was built in.
struct CertificateRequest {
  HttpRequestSpec http;
  std::uint64_t generation = 0;
};

// The signed challenge of a login: the token as it came, the signature of its bytes under the
// login purpose and the peer's public-key TLV, both in standard base64.
server::dto::CompletedChallenge sign_key_challenge(const keys::LocalPeerKey& key, std::string challenge_token);

// The base URL joined with a route's relative reference: a base path without a final "/" loses
// its last segment.
std::expected<boost::urls::url, AuthClientError> join_endpoint(std::string_view base, std::string_view route);

// When to renew a credential valid from `start` to `end`: at half its life but at most 3 days
// after `start`, 0 to 30 s early, and 30 to 60 s after `last_refresh` at the soonest; an expired
// one now, or 30 to 60 s after the last refresh.
using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;
UtcInstant next_refresh_time(UtcInstant start, UtcInstant end, std::optional<UtcInstant> last_refresh);
UtcInstant utc_instant(const manual_identity::UtcDateTime& t);
// The clock abstraction's wall clock (virtual in tests).
UtcInstant utc_instant_now();

// The wait before the login provider is asked after a remote peer refused the token: a random
// 1 to "forced_login_refresh_jitter_ms" milliseconds for a revoked authentication, none otherwise.
std::chrono::nanoseconds login_refresh_initial_delay(const configuration::ParameterStore* parameters,
                                                     RejectionReason reason);

class AuthClientInner final : public IdentityCacheHost, public std::enable_shared_from_this<AuthClientInner> {
 public:
  struct Services {
    utils::TaskExecutor executor;
    std::shared_ptr<configuration::ParameterStore> parameters;  // none for the unit-test kind
    std::shared_ptr<SystemInfoNamespace> system_info;           // none without a store
  };

  // When the peer key and site id of a fresh state are drawn: at once, or by the start-up load
  // of the identity cache, and only when the cache holds none (a drawn key costs a point
  // multiplication that a cached one makes worthless). Until that load the state holds a
  // stand-in that nothing may read.
  enum class PairDraw { AtCreation, AtCacheLoad };

  // The fresh state of a kind: a random peer key and site id, empty credential watches.
  static std::expected<std::shared_ptr<AuthClientInner>, AuthClientError> create(
      IdentityType identity_type, std::string app_id, const service_registry::ServiceRegistry& services,
      std::optional<SharedHandle> shared_handle, PairDraw draw = PairDraw::AtCreation);
  // The same from services already looked up (the unit-test kind takes the current runtime's).
  AuthClientInner(IdentityType identity_type, std::string app_id, Services services, keys::LocalPeerKey key,
                  std::uint64_t site_id, std::optional<SharedHandle> shared_handle);

  // ---- credential installation
  // The X.509 identity; the identity data decoded from the configuration unless one is given.
  runtime::Task<std::expected<void, AuthClientError>> update_x509(
      X509Config config, std::optional<identity_data::IdentityData> identity_data = std::nullopt);
  // The link identity: its trust anchors and permission certificates enter the registry, and those
  // of the identity it replaces leave it. Bad entries are skipped with a warning.
  runtime::Task<void> update_zsoq(Identity<link::ZsoqCertificateConfig> identity);
  runtime::Task<std::expected<void, AuthClientError>> update_web(WebConfig config);
  runtime::Task<std::expected<void, AuthClientError>> update_in_band(InBandConfig config);
  void update_in_band_ca_keys(const InBandConfig& config);
  void update_identity_service_metadata(const identity_data::IdentityData& identity_data);
  X509Config apply_additional_cas_to_x509_config(X509Config config) const;
  // Empties the link identity and takes its entries out of the registry.
  runtime::Task<void> clear_zsoq();
  // Empties the X.509 identity (and its issued configuration); whether one was there.
  bool clear_x509();

  // ---- publishing and host notification
  // The key's public half first, then the key.
  void publish_peer_key(keys::LocalPeerKey key);
  void update_peer_metadata(keys::SignedInfo signed_info);
  // Tells the validity listener, when one is set, which of web and X.509 are present.
  runtime::Task<void> validity_update();
  void set_validity_listener(std::shared_ptr<const SdkValidityListener> listener);
  // The refresh tasks of the online kinds (web token, X.509 certificate). Those tasks are not run
  // by this client yet: for the other kinds these only log that they skip.
  runtime::Task<void> reset_refresh_task(std::optional<std::chrono::nanoseconds> initial_delay,
                                         RejectionReason reason);
  void reset_x509_watcher();

  // ---- login and certificate requests (login.cc)
  runtime::Task<identity_source::LoginResult> login(std::string provider, server::dto::Credentials credentials);
  runtime::Task<std::expected<std::string, AuthClientError>> get_challenge();
  runtime::Task<LoginRequest> make_auth_request(std::string challenge_token, std::string provider,
                                                server::dto::Credentials credentials);
  runtime::Task<std::expected<SubmittedLogin, AuthClientError>> submit_auth_request(LoginRequest request);
  runtime::Task<std::expected<std::optional<X509Config>, AuthClientError>> handle_auth_response(
      server::dto::AuthenticateResponseSuccess answer, std::uint64_t generation);
  runtime::Task<std::expected<CertificateRequest, AuthClientError>> make_certificate_request();
  // The new configuration as issued and normalised, without the additional CAs.
  runtime::Task<std::expected<X509Config, AuthClientError>> submit_certificate_request();
  runtime::Task<std::expected<X509Config, AuthClientError>> handle_cert_response(
      server::dto::IssueCertificateResponseSuccess answer, std::uint64_t generation);
  // Forgets every credential a login brought, in memory and in the cache; never fails.
  runtime::Task<void> logout();
  void send_auth_state_change_event_on_error(const AuthClientError& error);

  // ---- the additional trusted CAs (refresh.cc)
  // Follows "additional_p2p_trusted_ca_certs": the value at start applies, and each change
  // installs the current X.509 identity again, from its issued configuration.
  void start_additional_ca_watcher();

  // ---- reads
  std::optional<identity_data::IdentityData> web_or_x509_identity_data() const;
  std::optional<std::vector<std::uint8_t>> web_or_x509_identity_data_encoded() const;

  // ---- identity cache (the store of the kinds that cache; no-ops for the others)
  runtime::Task<void> load_from_cache_and_ensure_valid_site_info();
  runtime::Task<void> store_to_file(StoreRequest request);
  // Removes cache files in the order given; failures are dropped.
  runtime::Task<void> remove_cache_files(std::vector<std::string> names);

  // What the cache reads and installs.
  IdentityType cache_identity_type() const override { return identity_type; }
  std::string cache_app_id() const override { return app_id; }
  std::optional<std::string> cache_auth_url() const override;
  const blob_storage::DynamicBlobStore* cache_storage() const override { return storage ? &*storage : nullptr; }
  CacheFileLocks& cache_file_locks() override { return cache_file_locks_; }
  const runtime::watch::Sender<std::uint64_t>& cache_site_id() const override { return site_id; }
  const runtime::watch::Sender<base::PeerPubkey>& cache_peer_public_key() const override { return peer_public_key; }
  const runtime::watch::Sender<keys::LocalPeerKey>& cache_peer_key() const override { return peer_key; }
  const runtime::watch::Sender<std::optional<Identity<WebConfig>>>& cache_web() const override { return web; }
  const runtime::watch::Sender<std::optional<Identity<X509Config>>>& cache_x509() const override { return x509; }
  const runtime::watch::Sender<std::optional<Identity<ZsoqCertificateConfig>>>& cache_zsoq() const override {
    return zsoq;
  }
  const runtime::watch::Sender<std::optional<Identity<InBandConfig>>>& cache_in_band() const override {
    return in_band;
  }
  const runtime::watch::Sender<std::optional<keys::SignedInfo>>& cache_signed_peer_metadata() const override {
    return signed_peer_metadata;
  }
  runtime::Task<void> cache_update_zsoq(Identity<ZsoqCertificateConfig> identity) override {
    return update_zsoq(std::move(identity));
  }
  runtime::Task<std::expected<void, AuthClientError>> cache_update_x509(X509Config config) override {
    return update_x509(std::move(config));
  }
  runtime::Task<std::expected<void, AuthClientError>> cache_update_web(WebConfig config) override {
    return update_web(std::move(config));
  }
  runtime::Task<std::expected<void, AuthClientError>> cache_update_in_band(InBandConfig config) override {
    return update_in_band(std::move(config));
  }
  void cache_update_peer_metadata(keys::SignedInfo signed_info) override { update_peer_metadata(std::move(signed_info)); }
  std::uint64_t cache_fallback_site_id() const override;
  keys::LocalPeerKey cache_fallback_peer_key() const override;
  // Whether the peer key and site id are still the stand-in of PairDraw::AtCacheLoad.
  bool pair_undrawn() const noexcept { return pair_undrawn_.load(std::memory_order_acquire); }
  std::optional<X509Config> cache_x509_to_store() const override;

  runtime::Task<shutdown::Residue> shutdown() const;

  // Fields in the order their shutdown visits them.
  IdentityType identity_type;
  utils::TaskExecutor executor;
  std::shared_ptr<configuration::ParameterStore> parameters;
  std::optional<WebEndpoint> web_endpoint;
  std::optional<blob_storage::DynamicBlobStore> storage;
  shutdown::UntilShutdown<std::shared_ptr<const HttpClient>> http_client;
  std::shared_ptr<SystemInfoNamespace> system_info;
  std::string app_id;
  runtime::watch::Sender<keys::LocalPeerKey> peer_key;
  runtime::watch::Sender<base::PeerPubkey> peer_public_key;
  runtime::watch::Sender<std::uint64_t> site_id;
  runtime::watch::Sender<std::optional<Identity<WebConfig>>> web;
  runtime::watch::Sender<std::optional<Identity<X509Config>>> x509;
  runtime::watch::Sender<std::optional<Identity<link::ZsoqCertificateConfig>>> zsoq;
  runtime::watch::Sender<std::optional<Identity<InBandConfig>>> in_band;
  runtime::watch::Sender<std::vector<keys::RemotePeerKey>> in_band_verifying_keys;
  runtime::watch::Sender<std::optional<keys::SignedInfo>> signed_peer_metadata;
  runtime::watch::Sender<std::optional<keys::SignedInfo>> signed_identity_service_metadata;
  shutdown::UntilShutdown<std::shared_ptr<const SdkLoginProvider>> login_provider;
  shutdown::UntilShutdown<std::shared_ptr<const StateChangeSink>> state_change_sink;
  mutable std::atomic<std::shared_ptr<const SdkValidityListener>> validity_listener;
  std::shared_ptr<shutdown::UntilShutdown<SharedHandle>> shared_handle;
  mutable runtime::Mutex<std::uint64_t> login_session;
  shutdown::UntilShutdown<std::shared_ptr<TaskHandle>> web_refresh_task;
  shutdown::UntilShutdown<std::shared_ptr<TaskHandle>> x509_refresh_task;
  shutdown::UntilShutdown<std::shared_ptr<TaskHandle>> additional_ca_watcher_task;
  mutable std::shared_mutex additional_cas_mu;
  AdditionalCas additional_cas;
  mutable runtime::RwLock<PermissionsCertificateRegistry> permissions_registry;
  mutable std::mutex zelto_metadata_mu;
  mutable types::ZeltoMetadata zelto_metadata;
  shutdown::UntilShutdown<std::shared_ptr<runtime::RwLock<std::optional<std::chrono::sys_seconds>>>> last_x509_refresh;
  // The X.509 configuration as it was installed, before the additional CAs were merged in: what
  // a change of those CAs merges into, and what the cache keeps (so that a CA dropped from the
  // setting is not still trusted from the cache at the next opening).
  mutable std::mutex x509_issued_mu;
  std::optional<X509Config> x509_issued;
  // Written only under the write lock of `permissions_registry`.
  LinkRegistryEntries link_registry_entries;
  // Set while the credentials a kind issues for itself wait for their first need; cleared, under
  // the login-session lock, by whatever issues them (that need, a key change or a reset).
  std::atomic<bool> credentials_pending{false};
  CacheFileLocks cache_file_locks_;

 private:
  std::atomic<bool> pair_undrawn_{false};
  // The merge and publication of update_x509: whether an identity was there, and its data.
  std::expected<std::pair<bool, identity_data::IdentityData>, AuthClientError> publish_x509(
      X509Config issued, std::optional<identity_data::IdentityData> identity_data);
  // Replaces the registry entries of the current link identity by those of `config` (none: the

  // current ones only leave).
  runtime::Task<void> replace_link_registry_entries(const link::ZsoqCertificateConfig* config);
};

}  // namespace zelto::auth::client
