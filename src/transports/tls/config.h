// TLS configurations of mesh sessions and their key.
//
// Both sides speak TLS 1.3 only, present the local certificate chain with its key, and verify
// the peer's chain against the trust anchors of the local identity (verifier.h); the server
// requires a client certificate. Clients keep no sessions for resumption; neither side offers
// application protocols or logs keys. A configuration is immutable once built and shared by
// every session made with the same SessionConfig.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "transports/tls/certificates.h"
#include "transports/tls/errors.h"

namespace zelto::transports::tls {

// The key of a configuration, copied from the local X.509 credential and the app id. It holds
// the private key, so it has no text form, and the key bytes are wiped when it is released.
struct SessionConfig {
  std::vector<std::string> trust_certificates_pem;
  // PKCS#8 DER.
  std::vector<std::uint8_t> key_der;
  // End-entity certificate first.
  std::string user_certificate_pem;
  // The server name a client checks the server's certificate against.
  std::string app_id;

  SessionConfig() = default;
  SessionConfig(std::vector<std::string> trust, std::vector<std::uint8_t> key, std::string chain, std::string app)
      : trust_certificates_pem(std::move(trust)),
        key_der(std::move(key)),
        user_certificate_pem(std::move(chain)),
        app_id(std::move(app)) {}
  SessionConfig(const SessionConfig&) = default;
  SessionConfig(SessionConfig&&) noexcept = default;
  SessionConfig& operator=(const SessionConfig& other);
  SessionConfig& operator=(SessionConfig&& other) noexcept;
  ~SessionConfig();

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

struct SessionConfigHash {
  std::size_t operator()(const SessionConfig& key) const noexcept;
};

// One built configuration: the library context with the anchors its verifier reads.
class TlsConfig {
 public:
  // Made by new_client_config and new_server_config.
  TlsConfig(boost::asio::ssl::context context, std::unique_ptr<RootStore> roots, bool is_server)
      : context_(std::move(context)), roots_(std::move(roots)), is_server_(is_server) {}
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  boost::asio::ssl::context& context() const noexcept { return context_; }
  SSL_CTX* native() const noexcept { return context_.native_handle(); }
  bool is_server() const noexcept { return is_server_; }
  const RootStore& roots() const noexcept { return *roots_; }

 private:
  // The library changes the context's reference count, never its configuration.
  mutable boost::asio::ssl::context context_;
  // Behind a pointer: the context's verifier holds its address.
  std::unique_ptr<RootStore> roots_;
  bool is_server_;
};

using ClientConfig = TlsConfig;
using ServerConfig = TlsConfig;

std::expected<std::shared_ptr<const TlsConfig>, LibraryError> new_client_config(const SessionConfig& key);
std::expected<std::shared_ptr<const TlsConfig>, LibraryError> new_server_config(const SessionConfig& key);

}  // namespace zelto::transports::tls
