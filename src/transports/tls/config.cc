/*
 * Builds the OpenSSL contexts of mesh sessions and looks after the private key bytes in their
 * cache key. Client and server share build, which loads the anchors and the chain before it
 * creates a context, then installs the verifier and the certificate and hands context and anchors
 * over together. SessionConfig wipes its key bytes before their storage is replaced or freed.
 */
#include "transports/tls/config.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/container_hash/hash.hpp>
#include <boost/system/system_error.hpp>

#include "auth/x509/ossl.h"
#include "auth/x509/x509_utils.h"
#include "transports/tls/verifier.h"

namespace zelto::transports::tls {

namespace {

// OPENSSL_cleanse is not optimised away, as a plain memset on memory about to be freed can be.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// A TLS 1.3-only context of the library with its default provider.
std::expected<boost::asio::ssl::context, LibraryError> tls13_context(bool is_server) {
  try {
    return boost::asio::ssl::context(is_server ? boost::asio::ssl::context::tlsv13_server
                                               : boost::asio::ssl::context::tlsv13_client);
  } catch (const boost::system::system_error& e) {
    // The Boost constructor throws, while callers here expect errors as values.
    return std::unexpected(LibraryError::general(e.what()));
  }
}

// The chain and the key as the context's own certificate; a mismatch of key and certificate,
// or a key that does not load, is UserCertificateChain.
std::expected<void, LibraryError> set_certified_key(SSL_CTX* ctx, const std::vector<std::vector<std::uint8_t>>& chain,
                                                    const std::vector<std::uint8_t>& key_der) {
  auto fail = [](std::string text) {
    return std::unexpected(LibraryError::other(CertificateConfigError::user_certificate_chain(std::move(text))));
  };
  auth::ossl::clear_errors();
  // The chain must not be empty; load_user_certificate_chain has refused an empty one before build
  // gets here.
  auto end_entity = auth::ossl::from_der(chain.front());
  if (!end_entity || SSL_CTX_use_certificate(ctx, end_entity.get()) != 1) {
    return fail(auth::ossl::take_errors("the end-entity certificate is refused"));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto cert = auth::ossl::from_der(chain[i]);
    // OpenSSL attaches chain certificates to the context's current certificate, so the end-entity
    // certificate has to be set first. The add1 call takes its own reference, and cert still
    // releases the local one.
    if (!cert || SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1) {
      return fail(auth::ossl::take_errors("a chain certificate is refused"));
    }
  }
  auto key = auth::KeyPair::from_pkcs8_der(key_der);
  if (!key) return fail(key.error());
  // The check compares the key with the certificate already in the context, so it has to come
  // after the certificate is set.
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return fail(auth::ossl::take_errors("the private key does not match the certificate"));
  }
  return {};
}

std::expected<std::shared_ptr<const TlsConfig>, LibraryError> build(const SessionConfig& key, bool is_server) {
  auto roots = load_trust_certificates(key.trust_certificates_pem);
  if (!roots) return std::unexpected(roots.error());
  auto chain = load_user_certificate_chain(key.user_certificate_pem);
  if (!chain) return std::unexpected(chain.error());
  auto context = tls13_context(is_server);
  if (!context) return std::unexpected(context.error());
  SSL_CTX* ctx = context->native_handle();
  // The verifier keeps this raw address. Moving the unique_ptr into TlsConfig leaves the RootStore
  // where it is, so the address stays valid.
  auto store = std::make_unique<RootStore>(std::move(*roots));
  // The side named here is the peer's, the opposite of the role being built.
  install_verifier(ctx, store.get(), is_server ? PeerSide::Client : PeerSide::Server);
  if (auto r = set_certified_key(ctx, *chain, key.key_der); !r) return std::unexpected(r.error());
  if (!is_server) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return std::make_shared<const TlsConfig>(std::move(*context), std::move(store), is_server);
}

}  // namespace

SessionConfig& SessionConfig::operator=(const SessionConfig& other) {
  // Without this test a self-assignment would wipe the very key it is about to copy.
  if (this != &other) {
    // Wiped before the assignment, which may free the old buffer with the key still in it.
    wipe(key_der);
    trust_certificates_pem = other.trust_certificates_pem;
    key_der = other.key_der;
    user_certificate_pem = other.user_certificate_pem;
    app_id = other.app_id;
  }
  return *this;
}

SessionConfig& SessionConfig::operator=(SessionConfig&& other) noexcept {
  if (this != &other) {
    // The move releases the old buffer, so it has to be wiped while this object still owns it.
    wipe(key_der);
    trust_certificates_pem = std::move(other.trust_certificates_pem);
    key_der = std::move(other.key_der);
    user_certificate_pem = std::move(other.user_certificate_pem);
    app_id = std::move(other.app_id);
  }
  return *this;
}

// After a move construction the source's key is empty, and wiping it does nothing.
SessionConfig::~SessionConfig() { wipe(key_der); }

// Covers the same four fields as equality, so equal keys hash alike. The order of the trust texts
// counts in both: the same texts in another order make a different key.
std::size_t SessionConfigHash::operator()(const SessionConfig& key) const noexcept {
  std::size_t h = 0;
  boost::hash_combine(h, key.trust_certificates_pem);
  boost::hash_combine(h, boost::hash_range(key.key_der.begin(), key.key_der.end()));
  boost::hash_combine(h, key.user_certificate_pem);
  boost::hash_combine(h, key.app_id);
  return h;
}

std::expected<std::shared_ptr<const TlsConfig>, LibraryError> new_client_config(const SessionConfig& key) {
  return build(key, false);
}

std::expected<std::shared_ptr<const TlsConfig>, LibraryError> new_server_config(const SessionConfig& key) {
  return build(key, true);
}

}  // namespace zelto::transports::tls
