// The instance's shared TLS configurations, one cache per role: a configuration is built the
// first time a SessionConfig is seen and reused by every later session with it. Registered in
// the service registry on first use; shutting one down empties its cell, after which sessions of
// that role are refused.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "transports/tls/config.h"
#include "utils/caches.h"

namespace zelto::transports::tls {

// A bounded map from SessionConfig to the configuration built from it. Failed builds are not
// kept; once full, the oldest entry gives way.
class TlsConfigCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  explicit TlsConfigCache(bool is_server) : is_server_(is_server), state_(std::make_unique<State>()) {}

  // The cached configuration, or one built now (and kept).
  std::expected<std::shared_ptr<const TlsConfig>, LibraryError> get_or_build(const SessionConfig& key) const;
  std::size_t size() const;
  bool is_server() const noexcept { return is_server_; }

 private:
  struct State {
    std::mutex mutex;
    utils::cache::resizable::Cache<SessionConfig, std::shared_ptr<const TlsConfig>, SessionConfigHash> cache{
        kCapacity, SessionConfigHash{}};
  };
  bool is_server_;
  // Behind a pointer so that the cache can move into its cell.
  std::unique_ptr<State> state_;
};

class ClientTlsCache {
 public:
  static constexpr std::string_view kServiceName = "zelto_transports::tls::zelto_tls_connection::ClientTlsCache";
  static constexpr std::string_view kBorrowAction = "get the client TLS cache";

  ClientTlsCache() : cell_(TlsConfigCache(false)) {}
  const shutdown::UntilShutdown<TlsConfigCache>& cell() const noexcept { return cell_; }
  runtime::Task<shutdown::Residue> shutdown() const { return cell_.shutdown(); }

 private:
  shutdown::UntilShutdown<TlsConfigCache> cell_;
};

class ServerTlsCache {
 public:
  static constexpr std::string_view kServiceName = "zelto_transports::tls::zelto_tls_connection::ServerTlsCache";
  static constexpr std::string_view kBorrowAction = "get the server TLS cache";

  ServerTlsCache() : cell_(TlsConfigCache(true)) {}
  const shutdown::UntilShutdown<TlsConfigCache>& cell() const noexcept { return cell_; }
  runtime::Task<shutdown::Residue> shutdown() const { return cell_.shutdown(); }

 private:
  shutdown::UntilShutdown<TlsConfigCache> cell_;
};

}  // namespace zelto::transports::tls
