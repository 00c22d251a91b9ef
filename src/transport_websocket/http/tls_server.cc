/*
 * Prepares the TLS side of the HTTP listener in two steps: `read_tls_identity` turns files or PEM
 * texts into a parsed key and chain, and `new_http_server_config` loads these into an OpenSSL
 * context that also chooses the application protocol. Failures come back as text, with OpenSSL's
 * own reason added where it left one. The context has an owner from the moment it exists, so the
 * early returns need no clean-up of it.
 */
#include "transport_websocket/http/tls_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>

namespace zelto::transport_websocket::http {

namespace {

// Reports the oldest queued error and then empties the thread's queue, so a later failure does not
// pick up a stale reason. Call it right after the call that failed.
std::string library_error(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Picks "h2" when offered, else "http/1.1"; a client that offers neither gets no protocol and is
// served HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // The outer loop follows the server's preference, so a client offering "http/1.1" before "h2"
  // still gets "h2".
  for (std::string_view wanted : {kAlpnH2, kAlpnHttp11}) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      // Entries are a length byte followed by that many bytes. One that claims more than is left
      // ends the scan.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == wanted) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // The handshake goes on without a negotiated protocol instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

// The caller owns the returned key and must free it; null means it did not decode. PKCS#8 names
// its own algorithm, while any other form is decoded as an RSA key.
EVP_PKEY* load_key(const transport_tcp::tls::TlsPrivateKey& key) {
  const unsigned char* p = key.der.data();
  const long len = static_cast<long>(key.der.size());
  if (key.form == transport_tcp::tls::PrivateKeyForm::Pkcs8) {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info == nullptr) return nullptr;
    EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    return pkey;
  }
  return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
}

}  // namespace

std::expected<transport_tcp::tls::TlsIdentity, std::string> read_tls_identity(const TlsSource& source) {
  if (const auto* files = std::get_if<transport_tcp::tls::TlsParameters>(&source)) {
    auto identity = files->parse_files();
    if (!identity) return std::unexpected(identity.error().message());
    return std::move(*identity);
  }
  const auto& pem = std::get<TlsPem>(source);
  auto chain = transport_tcp::tls::parse_certificate_chain(
      std::string_view(reinterpret_cast<const char*>(pem.certificate.data()), pem.certificate.size()));
  if (!chain) return std::unexpected(chain.error().message());
  auto key = transport_tcp::tls::parse_private_key(
      std::string_view(reinterpret_cast<const char*>(pem.private_key.data()), pem.private_key.size()));
  if (!key) return std::unexpected(key.error().message());
  return transport_tcp::tls::TlsIdentity{std::move(*key), std::move(*chain)};
}

std::expected<std::shared_ptr<const transports::tls::TlsConfig>, std::string> new_http_server_config(
    const transport_tcp::tls::TlsIdentity& identity) {
  if (identity.certificate_chain.empty()) return std::unexpected(std::string("no certificate in the chain"));
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return std::unexpected(library_error("cannot make a TLS context"));
  // Takes ownership of `ctx`, so each return below releases it. The raw pointer stays valid for
  // the calls that follow.
  boost::asio::ssl::context context(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, &select_alpn, nullptr);
  for (std::size_t i = 0; i < identity.certificate_chain.size(); ++i) {
    const auto& der = identity.certificate_chain[i];
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return std::unexpected(library_error("Could not parse TLS certificate"));
    // The first certificate is the server's own; the rest are sent as its chain, in the order
    // given. OpenSSL takes its own reference in both cases, which is why `cert` is freed on every
    // path.
    if (i == 0) {
      const int ok = SSL_CTX_use_certificate(ctx, cert);
      X509_free(cert);
      if (ok != 1) return std::unexpected(library_error("certificate refused"));
    } else if (SSL_CTX_add1_chain_cert(ctx, cert) != 1) {
      X509_free(cert);
      return std::unexpected(library_error("chain certificate refused"));
    } else {
      X509_free(cert);
    }
  }
  EVP_PKEY* pkey = load_key(identity.private_key);
  if (pkey == nullptr) return std::unexpected(library_error("Could not parse TLS private key"));
  const int used = SSL_CTX_use_PrivateKey(ctx, pkey);
  EVP_PKEY_free(pkey);
  if (used != 1) return std::unexpected(library_error("private key refused"));
  // Needs both the certificate and the key in place, so it comes last.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(library_error("the private key does not match the certificate"));
  }
  return std::make_shared<const transports::tls::TlsConfig>(std::move(context),
                                                            std::unique_ptr<transports::tls::RootStore>(), true);
}

}  // namespace zelto::transport_websocket::http
