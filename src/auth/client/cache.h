// The identity cache of the authentication client: a blob store of its own in the persistence
// directory's entry "zelto_auth" (temporary files in "zelto_auth_tmp"), encrypted under the
// passphrase when one is given, holding one CBOR record per file:
//
//   "site.cbor"       CachedSiteInfo                         every kind that caches
//   "peer_info.cbor"  the signed peer information, or null   every kind that caches
//   "zsoq.cbor"       CachedIdentity<Identity<ZsoqCertificateConfig>>  the online kinds only
//   "x509.cbor"       CachedIdentity<X509Config>                        the online kinds only
//   "web.cbor"        CachedIdentity<WebConfig>                         the online kinds only
//   "in_band.cbor"    CachedIdentity<InBandConfig>                      the online kinds only
//
// A file is always replaced whole: the store writes it to a temporary file, syncs it, renames it
// over the old one and syncs the directory, so a crash leaves the old file or the new one, never a
// part. Stores of one file are serialised, so the last store to start is the one that stays.
//
// The client's state is reached through `IdentityCacheHost`, which the client's shared state
// implements; the operations here never fail: a file that cannot be read counts as missing, and a
// write that fails is dropped (the next store of that file tries again).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "auth/keys/peer_key.h"
#include "auth/keys/signed_info.h"
#include "auth/records/identity_cache.h"
#include "base/peer_pubkey.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "cbor/codec.h"
#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "text_utils/passphrase.h"
#include "utils/task_executor.h"

namespace zelto::auth::client {

inline constexpr std::string_view kCacheDirName = "zelto_auth";
inline constexpr std::string_view kCacheTempDirName = "zelto_auth_tmp";

inline constexpr std::string_view kSiteInfoFile = "site.cbor";
inline constexpr std::string_view kPeerInfoFile = "peer_info.cbor";
inline constexpr std::string_view kZsoqFile = "zsoq.cbor";
inline constexpr std::string_view kX509File = "x509.cbor";
inline constexpr std::string_view kWebFile = "web.cbor";
inline constexpr std::string_view kInBandFile = "in_band.cbor";

// What one store writes.
enum class StoreRequest : std::uint8_t { SiteInfo = 0, Web = 1, X509 = 2, InBand = 3, SignedPeerInfo = 4, Zsoq = 5 };

// "SiteInfo", "Web", "X509", "InBand", "SignedPeerInfo", "Zsoq".
std::string_view name(StoreRequest request) noexcept;
std::string_view file_name(StoreRequest request) noexcept;

// One lock per cache file: a store holds its file's lock from taking its snapshot of the state
// until the file is in place.
class CacheFileLocks {
 public:
  runtime::Task<runtime::Mutex<std::monostate>::Guard> lock(StoreRequest request) {
    return locks_[static_cast<std::size_t>(request)].lock();
  }

 private:
  std::array<runtime::Mutex<std::monostate>, 6> locks_;
};

// What the cache reads and writes of the authentication client's state, and the credential
// installs the start-up load calls.
class IdentityCacheHost {
 public:
  virtual ~IdentityCacheHost() = default;

  virtual IdentityType cache_identity_type() const = 0;
  virtual std::string cache_app_id() const = 0;
  // The serialised text of the authentication server's URL; none for a client without one.
  virtual std::optional<std::string> cache_auth_url() const = 0;
  // None for the kinds that keep no cache: every operation is then a no-op.
  virtual const blob_storage::DynamicBlobStore* cache_storage() const = 0;
  virtual CacheFileLocks& cache_file_locks() = 0;

  virtual const runtime::watch::Sender<std::uint64_t>& cache_site_id() const = 0;
  virtual const runtime::watch::Sender<base::PeerPubkey>& cache_peer_public_key() const = 0;
  virtual const runtime::watch::Sender<keys::LocalPeerKey>& cache_peer_key() const = 0;
  virtual const runtime::watch::Sender<std::optional<Identity<WebConfig>>>& cache_web() const = 0;
  virtual const runtime::watch::Sender<std::optional<Identity<X509Config>>>& cache_x509() const = 0;
  virtual const runtime::watch::Sender<std::optional<Identity<ZsoqCertificateConfig>>>& cache_zsoq() const = 0;
  virtual const runtime::watch::Sender<std::optional<Identity<InBandConfig>>>& cache_in_band() const = 0;
  virtual const runtime::watch::Sender<std::optional<keys::SignedInfo>>& cache_signed_peer_metadata() const = 0;

  // The installs of a restored credential; the X.509 one decodes the configuration's own identity
  // data.
  virtual runtime::Task<void> cache_update_zsoq(Identity<ZsoqCertificateConfig> identity) = 0;
  virtual runtime::Task<std::expected<void, AuthClientError>> cache_update_x509(X509Config config) = 0;
  virtual runtime::Task<std::expected<void, AuthClientError>> cache_update_web(WebConfig config) = 0;
  virtual runtime::Task<std::expected<void, AuthClientError>> cache_update_in_band(InBandConfig config) = 0;
  // Publishes a restored signed peer information (system information and its channel).
  virtual void cache_update_peer_metadata(keys::SignedInfo signed_info) = 0;
  // The site id and peer key the start-up load settles on when the cache holds none: the ones
  // the host holds, unless it left them to be drawn only then.
  virtual std::uint64_t cache_fallback_site_id() const { return *cache_site_id().borrow(); }
  virtual keys::LocalPeerKey cache_fallback_peer_key() const { return *cache_peer_key().borrow(); }
  // What "x509.cbor" keeps: the published configuration unless the host holds it apart from
  // what was merged into it.
  virtual std::optional<X509Config> cache_x509_to_store() const {
    auto current = cache_x509().borrow();
    if (!*current) return std::nullopt;
    return (*current)->config;
  }
};

// The cache store in `persistence_directory`: plain files, or encrypted under the passphrase
// (which is wiped). A failure of the blob store is `Ombra` with the store's message.
runtime::Task<std::expected<blob_storage::DynamicBlobStore, AuthClientError>> obtain_storage(
    service_registry::ServiceRegistry registry, std::filesystem::path persistence_directory,
    std::optional<text_utils::Passphrase> passphrase);

// The cache store opened ahead of its client, by an opening that has other files to open
// meanwhile; the client takes it where it would open the store itself. Dropped untaken, the
// opening ends with it.
class CacheAhead {
 public:
  using Storage = std::expected<blob_storage::DynamicBlobStore, AuthClientError>;
  // Whether a client of the identity's kind keeps a cache store.
  static bool kept_for(const identity_config::IdentityConfig& identity);
  // Starts obtain_storage on the executor.
  static std::shared_ptr<CacheAhead> start(const utils::TaskExecutor& executor, service_registry::ServiceRegistry registry,
                                           std::filesystem::path persistence_directory,
                                           std::optional<text_utils::Passphrase> passphrase);
  explicit CacheAhead(utils::KronTaskHandle<Storage> opening) : opening_(std::move(opening)) {}

  // The store or the failure of its opening, once; a later take is an `Ombra` failure.
  runtime::Task<Storage> take();

 private:
  utils::KronTaskHandle<Storage> opening_;
  bool taken_ = false;
};

// Writes the request's file from a snapshot of the client's state. The identity files are kept
// only for the two online kinds; a `Zsoq` request without a link identity writes nothing.
runtime::Task<void> store_to_file(IdentityCacheHost& host, StoreRequest request);

// The bytes of one cache file; none when it is missing or cannot be opened ("unexpected blob read
// error" for anything but a missing file).
runtime::Task<std::optional<std::vector<std::uint8_t>>> read_cache_file(const IdentityCacheHost& host,
                                                                        std::string file);

// One cache file read as one record of type T; none when there is no readable record.
template <class T>
runtime::Task<std::optional<T>> load_blob_from_storage(const IdentityCacheHost& host, std::string file) {
  auto bytes = co_await read_cache_file(host, std::move(file));
  if (!bytes) co_return std::nullopt;
  auto record = cbor::from_bytes<T>(*bytes);
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
}

// Removes the files in the order given, each awaited; failures are dropped.
runtime::Task<void> remove_cache_files(const IdentityCacheHost& host, std::vector<std::string> files);

// Publishes a site id and a peer key on the site channels: the site id, the public key, the key.
void apply_cached_site_info(const IdentityCacheHost& host, std::uint64_t site_id, keys::LocalPeerKey key);

// Whether a cached identity was written by a client of this identity type, authentication server
// and app (an absent cached app id matches any); logs the mismatch with the file name.
bool cached_identity_matches(const IdentityCacheHost& host, const std::optional<IdentityType>& identity_type,
                             const std::optional<std::string>& auth_url, const std::optional<std::string>& app_id,
                             std::string_view blob);

// The cached configuration when the record was written by a client like this one.
template <class C>
std::optional<C> validate_cached_config(const IdentityCacheHost& host, CachedIdentity<C> cached,
                                        std::string_view blob) {
  if (!cached_identity_matches(host, cached.identity_type, cached.auth_url, cached.app_id, blob)) return std::nullopt;
  return std::move(cached.config);
}

// The configuration without its blank trust certificates (empty after trimming whitespace);
// `InvalidCertificate` when none is left.
std::expected<X509Config, AuthClientError> normalize_online_x509_config(X509Config config);

// The start-up load: settles the site id and peer key (the cached pair when the cache holds both,
// otherwise the client's own, which is then stored while every cached credential is removed), and
// restores the signed peer information and, for the online kinds, the cached credentials written
// by a client like this one. Never fails.
runtime::Task<void> load_from_cache_and_ensure_valid_site_info(IdentityCacheHost& host);

}  // namespace zelto::auth::client
