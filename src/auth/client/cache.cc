/*
 * Moves the client's site id, peer key and credentials between the watch channels behind
 * IdentityCacheHost and CBOR files in a blob store. Going out, store_to_file locks one file,
 * snapshot turns the current state into bytes, and the store replaces the file. Coming in,
 * load_from_cache_and_ensure_valid_site_info settles the site id and peer key first, because the
 * credentials are bound to that pair, and restores the rest after it. Credential records are
 * stamped with identity type, server URL and app id when written, and those three are compared
 * with the host's before a record is used.
 */
#include "auth/client/cache.h"

#include <openssl/crypto.h>

#include <memory>
#include <utility>

#include "blob_storage/config.h"
#include "blob_storage/io.h"
#include "logging/log.h"

namespace zelto::auth::client {

namespace {

constexpr std::string_view kTarget = "zelto_auth::client";

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away. An empty vector may have a null data pointer, hence the test. The vector keeps its size
// and holds zeros afterwards.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The log form of an optional text: the text, or null.
logging::Field optional_text(std::string_view name, const std::optional<std::string>& text) {
  if (text) return logging::field(name, *text);
  return logging::field(name, logging::Display{"null"});
}

logging::Field optional_type(std::string_view name, const std::optional<IdentityType>& type) {
  if (type) return logging::field(name, client::name(*type));
  return logging::field(name, logging::Display{"null"});
}

// An absent config still gives a record: stamped, with nothing inside. Storing after a credential
// was cleared therefore overwrites the old file with one that restores nothing.
template <class C>
CachedIdentity<C> stamped(const IdentityCacheHost& host, std::optional<C> config) {
  return CachedIdentity<C>{host.cache_identity_type(), host.cache_auth_url(), host.cache_app_id(), std::move(config)};
}

// The configuration of the identity in a credential channel, copied under its read lock.
template <class C>
std::optional<C> config_of(const runtime::watch::Sender<std::optional<Identity<C>>>& channel) {
  // One borrow spans both the test and the copy, so the identity cannot be replaced between them.
  auto current = channel.borrow();
  if (!*current) return std::nullopt;
  return (*current)->config;
}

// The record of a request as bytes; none when there is nothing to write.
std::optional<std::vector<std::uint8_t>> snapshot(const IdentityCacheHost& host, StoreRequest request) {
  switch (request) {
    case StoreRequest::SiteInfo: {
      // Each borrow ends with its own statement, so neither channel stays locked while the record
      // is encoded. The resulting bytes contain the private key, which is why store_to_file wipes
      // them.
      const std::uint64_t site_id = *host.cache_site_id().borrow();
      keys::LocalPeerKey key = *host.cache_peer_key().borrow();
      CachedSiteInfo info(site_id, key.private_key());
      return cbor::to_bytes(info);
    }
    case StoreRequest::Web: return cbor::to_bytes(stamped(host, config_of(host.cache_web())));
    case StoreRequest::X509: return cbor::to_bytes(stamped(host, host.cache_x509_to_store()));
    case StoreRequest::InBand: return cbor::to_bytes(stamped(host, config_of(host.cache_in_band())));
    case StoreRequest::SignedPeerInfo: {
      // Missing peer information is encoded as a null record rather than skipped, so a store also
      // clears what the file held before.
      std::optional<keys::SignedInfo> info = *host.cache_signed_peer_metadata().borrow();
      return cbor::to_bytes(info);
    }
    case StoreRequest::Zsoq: {
      // Unlike the other credentials, the whole identity is kept and not just its configuration,
      // so the load can install it as it was. Without an identity no record is made and the
      // existing file stays untouched.
      std::optional<Identity<ZsoqCertificateConfig>> identity = *host.cache_zsoq().borrow();
      if (!identity) {
        ZLOG_DEBUG(kTarget, "Attempted to persist ZSOQ identity to cache, but no identity is present.");
        return std::nullopt;
      }
      return cbor::to_bytes(stamped(host, std::move(identity)));
    }
  }
  return std::nullopt;
}

// The files of credentials bound to the site id and peer key, in the order they are removed.
// (Built outside the coroutines: g++ 12 cannot keep a braced list in a coroutine frame.)
std::vector<std::string> identity_files() {
  // The site file is deliberately absent from this list: the load writes the new pair there just
  // before it removes these.
  return {std::string(kWebFile), std::string(kZsoqFile), std::string(kX509File), std::string(kInBandFile)};
}

}  // namespace

std::string_view name(StoreRequest request) noexcept {
  switch (request) {
    case StoreRequest::SiteInfo: return "SiteInfo";
    case StoreRequest::Web: return "Web";
    case StoreRequest::X509: return "X509";
    case StoreRequest::InBand: return "InBand";
    case StoreRequest::SignedPeerInfo: return "SignedPeerInfo";
    case StoreRequest::Zsoq: return "Zsoq";
  }
  return "SiteInfo";
}

// Each request has a file of its own, which is what lets the per-request locks of CacheFileLocks
// serve as per-file locks. Two requests sharing a name could write it at the same time.
std::string_view file_name(StoreRequest request) noexcept {
  switch (request) {
    case StoreRequest::SiteInfo: return kSiteInfoFile;
    case StoreRequest::Web: return kWebFile;
    case StoreRequest::X509: return kX509File;
    case StoreRequest::InBand: return kInBandFile;
    case StoreRequest::SignedPeerInfo: return kPeerInfoFile;
    case StoreRequest::Zsoq: return kZsoqFile;
  }
  // Reached only by a value outside the enumerators. A new request needs its case here, or its
  // record would go over the site id and peer key in site.cbor. It also needs a slot in
  // CacheFileLocks, whose 6 locks are indexed by enumerator value, 0 up to Zsoq = 5.
  return kSiteInfoFile;
}

// The parameters are taken by value because the coroutine can outlive its caller's arguments, as
// it does when CacheAhead::start spawns it.
runtime::Task<std::expected<blob_storage::DynamicBlobStore, AuthClientError>> obtain_storage(
    service_registry::ServiceRegistry registry, std::filesystem::path persistence_directory,
    std::optional<text_utils::Passphrase> passphrase) {
  blob_storage::BlobStoreConfig config;
  // Both directories sit under the persistence directory. Keep them on one filesystem, since a
  // rename cannot cross from one to another.
  config.working_dir = persistence_directory / kCacheDirName;
  config.temp_dir = persistence_directory / kCacheTempDirName;
  config.registry = std::move(registry);
  // The cache holds the peer's private key: nobody but the owner reads its files.
  config.owner_only = true;
  auto choice = passphrase ? blob_storage::DynStorageChoice::encrypted(std::move(*passphrase))
                           : blob_storage::DynStorageChoice::fs();
  // Moving from the optional leaves it engaged, so it is emptied here, before the coroutine
  // suspends, and the frame carries no passphrase object through the opening.
  passphrase.reset();
  auto store = co_await blob_storage::DynamicBlobStore::create(std::move(config).dyn_storage_choice(std::move(choice)));
  if (!store) co_return std::unexpected(AuthClientError::ombra(store.error().message()));
  co_return std::move(*store);
}

// Wider than the test for credential files: offline playground and shared key clients also need a
// store, for their site and peer information, even though store_to_file writes no credentials for
// them.
bool CacheAhead::kept_for(const identity_config::IdentityConfig& identity) {
  return std::holds_alternative<identity_config::OnlineWithAuthenticationIdentityConfig>(identity) ||
         std::holds_alternative<identity_config::OnlinePlaygroundIdentityConfig>(identity) ||
         std::holds_alternative<identity_config::OfflinePlaygroundIdentityConfig>(identity) ||
         std::holds_alternative<identity_config::SharedKeyIdentityConfig>(identity);
}

std::shared_ptr<CacheAhead> CacheAhead::start(const utils::TaskExecutor& executor,
                                              service_registry::ServiceRegistry registry,
                                              std::filesystem::path persistence_directory,
                                              std::optional<text_utils::Passphrase> passphrase) {
  return std::make_shared<CacheAhead>(
      executor.spawn_scoped(utils::TaskSpan::named("identity_cache_opening", logging::Level::Debug),
                            obtain_storage(std::move(registry), std::move(persistence_directory), std::move(passphrase))));
}

runtime::Task<CacheAhead::Storage> CacheAhead::take() {
  if (taken_) co_return std::unexpected(AuthClientError::ombra("the identity cache's store was taken already"));
  // Set before the await, so a second call made while the first is still suspended gets the
  // failure instead of joining the same task again.
  taken_ = true;
  auto joined = co_await opening_.join();
  // Two failures are kept apart: this one means the task itself did not deliver a result, while a
  // failure of obtain_storage lies inside the joined value and is passed on unchanged below.
  if (!joined) co_return std::unexpected(AuthClientError::ombra(joined.error().message()));
  co_return std::move(*joined);
}

runtime::Task<void> store_to_file(IdentityCacheHost& host, StoreRequest request) {
  const blob_storage::DynamicBlobStore* storage = host.cache_storage();
  if (storage == nullptr) co_return;
  // Site and peer information pass for every kind that has a store; the four credential requests
  // also need a kind with an authentication server. The load applies the same condition before it
  // reads those files.
  if (request != StoreRequest::SiteInfo && request != StoreRequest::SignedPeerInfo &&
      !has_auth_server(host.cache_identity_type())) {
    co_return;
  }
  // Held from the snapshot to the rename, so a later store of the file is also the later write.
  auto guard = co_await host.cache_file_locks().lock(request);
  std::optional<std::vector<std::uint8_t>> bytes = snapshot(host, request);
  if (!bytes) co_return;
  ZLOG_DEBUG(kTarget, "storing to cache", logging::field("req", name(request)));
  // A failed write leaves the previous file whole; the next store of the file tries again.
  (void)co_await storage->write_all(std::filesystem::path(file_name(request)),
                                    std::make_unique<blob_storage::SliceReader>(*bytes), true);
  // Must stay after the awaited write, which reads from this buffer. For SiteInfo it contains the
  // peer's private key.
  wipe(*bytes);
}

runtime::Task<std::optional<std::vector<std::uint8_t>>> read_cache_file(const IdentityCacheHost& host,
                                                                        std::string file) {
  const blob_storage::DynamicBlobStore* storage = host.cache_storage();
  if (storage == nullptr) co_return std::nullopt;
  auto blob = co_await storage->open_blob(std::filesystem::path(file));
  if (!blob) {
    const auto* io = blob.error().get_if<blob_storage::BlobStoreError::Io>();
    // A missing file is normal, for instance on a first start, and stays silent. Other errors are
    // logged, but the caller gets the same empty result for both.
    if (io == nullptr || io->error.code != std::errc::no_such_file_or_directory) {
      ZLOG_WARN(kTarget, "unexpected blob read error", logging::field("error", blob.error().message()),
                logging::field("filename", file));
    }
    co_return std::nullopt;
  }
  std::vector<std::uint8_t> content;
  std::vector<std::uint8_t> buffer(8 * 1024);
  // Reads until a length of 0 marks the end. With full reads, a 20000-byte file arrives as 8192,
  // 8192 and 3616 bytes, then 0. An empty file gives an empty vector, not an empty optional, and
  // is left for the decoder to judge.
  for (;;) {
    auto n = blob->read(buffer);
    if (!n) {
      // An interrupted read delivered nothing, so repeating it neither loses nor doubles bytes.
      if (n.error().code == std::errc::interrupted) continue;
      // What was read so far is dropped, so the decoder is never handed the front part of a
      // record.
      wipe(content);
      co_return std::nullopt;
    }
    if (*n == 0) break;
    // Only the first n bytes are new; the rest of the buffer may still hold data from an earlier,
    // longer read.
    content.insert(content.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // The buffer still holds file content, possibly key material, after the last chunk was copied
  // out.
  wipe(buffer);
  co_return content;
}

runtime::Task<void> remove_cache_files(const IdentityCacheHost& host, std::vector<std::string> files) {
  const blob_storage::DynamicBlobStore* storage = host.cache_storage();
  if (storage == nullptr) co_return;
  // A failed removal does not stop the loop, so the remaining files are still tried.
  for (const auto& file : files) (void)co_await storage->remove(std::filesystem::path(file));
}

void apply_cached_site_info(const IdentityCacheHost& host, std::uint64_t site_id, keys::LocalPeerKey key) {
  host.cache_site_id().send_replace(site_id);
  // Has to come before the next line, which moves the key away. Deriving the public half from the
  // same object keeps the two channels matching.
  host.cache_peer_public_key().send_replace(key.public_key());
  host.cache_peer_key().send_replace(std::move(key));
}

bool cached_identity_matches(const IdentityCacheHost& host, const std::optional<IdentityType>& identity_type,
                             const std::optional<std::string>& auth_url, const std::optional<std::string>& app_id,
                             std::string_view blob) {
  const IdentityType current_type = host.cache_identity_type();
  const std::optional<std::string> current_url = host.cache_auth_url();
  const std::string current_app_id = host.cache_app_id();
  // A record without an identity type never matches, because an empty optional is unequal to any
  // value. Two absent URLs are equal, but an absent one against a present one is a mismatch. Only
  // the app id is lenient when absent.
  const bool matches = identity_type == current_type && auth_url == current_url && (!app_id || *app_id == current_app_id);
  if (!matches) {
    ZLOG_INFO(kTarget, "cached blob had mismatched identity data, will not load",
              optional_type("cached_identity_type", identity_type), optional_text("cached_auth_url", auth_url),
              optional_text("cached_app_id", app_id), logging::field("current_identity_type", name(current_type)),
              optional_text("current_auth_url", current_url), logging::field("current_app_id", current_app_id),
              logging::field("blob", blob));
  }
  return matches;
}

std::expected<X509Config, AuthClientError> normalize_online_x509_config(X509Config config) {
  // True for an empty string as well as for pure whitespace, since neither has a character outside
  // the set. Entries that are kept are not trimmed.
  auto blank = [](const std::string& pem) {
    return pem.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
  };
  const std::size_t before = config.trust_certificates_pem.size();
  std::erase_if(config.trust_certificates_pem, blank);
  // For the entries "", "\n" and one real PEM, before is 3, one is left and removed is 2.
  const std::size_t removed = before - config.trust_certificates_pem.size();
  if (removed > 0) {
    ZLOG_INFO(kTarget, "discarding blank trust-certificate entries from server-issued online X.509 identity",
              logging::field("removed_count", removed));
  }
  // Also catches a list that was empty from the start, in which case removed is 0 and only this
  // warning is logged.
  if (config.trust_certificates_pem.empty()) {
    ZLOG_WARN(kTarget, "server-issued online X.509 identity contains no non-empty trust certificates");
    return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidCertificate));
  }
  return config;
}

runtime::Task<void> load_from_cache_and_ensure_valid_site_info(IdentityCacheHost& host) {
  // Site information: an unreadable file counts as one with both halves missing.
  std::optional<CachedSiteInfo> site = co_await load_blob_from_storage<CachedSiteInfo>(host, std::string(kSiteInfoFile));
  std::optional<std::uint64_t> cached_id;
  std::optional<keys::LocalPeerKey> cached_key;
  if (site) {
    // The two halves are judged separately, so a usable site id survives a key that is missing or
    // does not parse.
    cached_id = site->random_site_id_u64;
    if (site->peer_privkey) {
      auto key = keys::LocalPeerKey::from_priv_key_tlv_bytes(*site->peer_privkey);
      if (key) {
        ZLOG_INFO(kTarget, "peer key loaded from site info cache",
                  logging::field("peer_pubkey", key->public_key().to_string()));
        cached_key = std::move(*key);
      } else {
        ZLOG_WARN(kTarget, "unable to parse persisted key, fallback to new key",
                  logging::field("error", key.error().message()));
      }
    }
    // The record, with its private key bytes, is no longer needed and should not stay in the
    // coroutine frame across the awaits below.
    site.reset();
  }

  // One missing half is enough to drop the credentials. With cached id 7 and an unreadable key, id
  // 7 is kept, the host supplies the key, the new pair is stored and the credential files go.
  if (!cached_id || !cached_key) {
    if (!cached_id) ZLOG_DEBUG(kTarget, "CachedSiteInfo is missing a SiteId, invalidating auth");
    if (!cached_key) ZLOG_DEBUG(kTarget, "CachedSiteInfo is missing a peer key, invalidating auth");
    // The fallbacks are called only for the half that is missing, because a host may draw the
    // value at that moment.
    const std::uint64_t id = cached_id ? *cached_id : host.cache_fallback_site_id();
    keys::LocalPeerKey key = cached_key ? *cached_key : host.cache_fallback_peer_key();
    apply_cached_site_info(host, id, std::move(key));
    // The credentials on disk belong to the pair that was lost: the new pair goes in first, then
    // they go.
    co_await store_to_file(host, StoreRequest::SiteInfo);
    co_await remove_cache_files(host, identity_files());
    // Ending here means everything below can rely on the cached pair being the one in use.
    co_return;
  }
  apply_cached_site_info(host, *cached_id, std::move(*cached_key));

  auto peer_info =
      co_await load_blob_from_storage<std::optional<keys::SignedInfo>>(host, std::string(kPeerInfoFile));
  // The outer optional is empty when no record could be read, the inner one when the record holds
  // null. Only a record with real content is published.
  if (peer_info && *peer_info) host.cache_update_peer_metadata(std::move(**peer_info));

  if (!has_auth_server(host.cache_identity_type())) co_return;

  if (auto cached = co_await load_blob_from_storage<CachedIdentity<Identity<ZsoqCertificateConfig>>>(
          host, std::string(kZsoqFile))) {
    if (auto identity = validate_cached_config(host, std::move(*cached), kZsoqFile)) {
      co_await host.cache_update_zsoq(std::move(*identity));
    }
  }

  if (auto cached = co_await load_blob_from_storage<CachedIdentity<X509Config>>(host, std::string(kX509File))) {
    if (auto config = validate_cached_config(host, std::move(*cached), kX509File)) {
      // Counted before the configuration is moved into the normalisation, for the comparison that
      // decides on a rewrite.
      const std::size_t trust_before = config->trust_certificates_pem.size();
      auto normalized = normalize_online_x509_config(std::move(*config));
      if (!normalized) {
        // An unusable configuration is skipped without ending the load; the web and in-band
        // credentials are still tried.
        ZLOG_WARN(kTarget, "cached online X.509 identity is unusable",
                  logging::field("error", normalized.error().message()));
      } else {
        const bool trimmed = normalized->trust_certificates_pem.size() < trust_before;
        auto updated = co_await host.cache_update_x509(std::move(*normalized));
        if (!updated) {
          ZLOG_WARN(kTarget, "failed to load cached online X.509 identity",
                    logging::field("error", updated.error().message()));
        } else if (trimmed) {
          // Rewrites the file without the blank entries, so the next start need not trim them
          // again. It runs only after a successful install, because the snapshot is taken from the
          // host's state and not from the local configuration.
          co_await store_to_file(host, StoreRequest::X509);
        }
      }
    }
  }

  // A failed install is ignored here and for the in-band credential below: the client then starts
  // without that credential.
  if (auto cached = co_await load_blob_from_storage<CachedIdentity<WebConfig>>(host, std::string(kWebFile))) {
    if (auto config = validate_cached_config(host, std::move(*cached), kWebFile)) {
      (void)co_await host.cache_update_web(std::move(*config));
    }
  }

  if (auto cached = co_await load_blob_from_storage<CachedIdentity<InBandConfig>>(host, std::string(kInBandFile))) {
    if (auto config = validate_cached_config(host, std::move(*cached), kInBandFile)) {
      (void)co_await host.cache_update_in_band(std::move(*config));
    }
  }
}

}  // namespace zelto::auth::client
