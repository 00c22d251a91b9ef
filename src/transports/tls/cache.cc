/*
 * Looks up the TLS configuration of a session key under the cache's lock and builds it on a miss,
 * for the role the cache was made with.
 */
#include "transports/tls/cache.h"

namespace zelto::transports::tls {

std::expected<std::shared_ptr<const TlsConfig>, LibraryError> TlsConfigCache::get_or_build(
    const SessionConfig& key) const {
  // Held during the build too, so concurrent callers with one key share a single successful build.
  std::lock_guard lock(state_->mutex);
  auto found = state_->cache.query(key, [this](const SessionConfig& k) {
    return is_server_ ? new_server_config(k) : new_client_config(k);
  });
  if (!found) return std::unexpected(found.error());
  return **found;
}

std::size_t TlsConfigCache::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->cache.size();
}

}  // namespace zelto::transports::tls
