/*
 * Turns a certificate chain and a raw P-256 private scalar into the certified key that TLS
 * handshakes present. The scalar becomes an OpenSSL key, then PKCS#8 DER, which is loaded again
 * and compared with the public key of the first certificate. A failing step yields an empty
 * result, and CertificateResolver::create wipes the caller's scalar either way. The rest is the
 * default ensure_credentials and the forwarding of shutdown.
 */
#include "auth/identity_source.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "auth/x509/ossl.h"

namespace zelto::auth {

namespace identity_source {

// Succeeds at once; a source that postpones issuing its credentials overrides this.
runtime::Task<std::expected<void, AuthClientError>> IdentitySourceIfc::ensure_credentials() const {
  co_return std::expected<void, AuthClientError>{};
}

namespace {

// BN_clear_free zeroes the number before releasing it, which matters because it holds the private
// scalar.
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The scalar as an OpenSSL P-256 key with its public point; nothing when it is not a valid key.
ossl::Pkey p256_key(std::span<const std::uint8_t> scalar) {
  if (scalar.size() != 32) return nullptr;
  auto peer = keys::LocalPeerKey::from_priv_key_raw_bytes(scalar);  // non-zero and below the order
  if (!peer) return nullptr;
  const auto point = peer->pub_key().to_compressed_bytes();
  // Secure allocation uses OpenSSL's secure heap when the process has set one up.
  std::unique_ptr<BIGNUM, BnFree> d(BN_secure_new());
  if (!d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  // The builder keeps pointers to the number and the point until this call copies them, so `d` and
  // `point` must live at least this long.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return ossl::Pkey(out);
}

// An empty vector means failure. The first i2d call only measures; the second writes and advances
// its pointer, hence the separate `p`.
std::vector<std::uint8_t> pkcs8_der(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (n <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != n) {
    // The buffer may already hold part of the private key, so it is wiped before being dropped.
    OPENSSL_cleanse(der.data(), der.size());
    return {};
  }
  return der;
}

std::shared_ptr<const CertifiedKey> certified_key_of(std::vector<std::vector<std::uint8_t>> chain,
                                                     std::span<const std::uint8_t> scalar) {
  auto key = p256_key(scalar);
  if (!key) return nullptr;
  auto certified = std::make_shared<CertifiedKey>();
  // Stored in the object straight away, so each later early return wipes it through the
  // destructor.
  certified->key_pkcs8 = pkcs8_der(key.get());
  if (certified->key_pkcs8.empty()) return nullptr;
  // Load it back the way a TLS stack loads any ECDSA key, so that what is held is what will load.
  const unsigned char* p = certified->key_pkcs8.data();
  ossl::Pkey loaded(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(certified->key_pkcs8.size())));
  if (!loaded || EVP_PKEY_get_base_id(loaded.get()) != EVP_PKEY_EC) return nullptr;
  if (chain.empty()) return nullptr;
  auto leaf = ossl::from_der(chain.front());
  if (!leaf) return nullptr;
  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf.get());
  // EVP_PKEY_eq returns 0 or a negative number when keys differ or cannot be compared, so only 1
  // counts as a match.
  if (!leaf_key || EVP_PKEY_eq(leaf_key, loaded.get()) != 1) return nullptr;
  // Moved last, because the checks above still read chain.front().
  certified->chain = std::move(chain);
  return certified;
}

}  // namespace

// Declaring a destructor removes the implicit move operations, so moving a CertifiedKey copies it,
// and each copy wipes its own buffer.
CertifiedKey::~CertifiedKey() { OPENSSL_cleanse(key_pkcs8.data(), key_pkcs8.size()); }

std::optional<CertificateResolver> CertificateResolver::create(std::vector<std::vector<std::uint8_t>> chain,
                                                               std::span<std::uint8_t> scalar) {
  auto certified = certified_key_of(std::move(chain), scalar);
  // Must follow certified_key_of, which reads the scalar, and precede the failure return, so that
  // both outcomes wipe it.
  OPENSSL_cleanse(scalar.data(), scalar.size());
  // OpenSSL queues errors per thread; entries left by a failed step could be mistaken for those of
  // a later call.
  ossl::clear_errors();
  if (!certified) return std::nullopt;
  return CertificateResolver(std::move(certified));
}

runtime::Task<shutdown::Residue> IdentitySource::shutdown() const { co_return co_await source_->shutdown(); }

}  // namespace identity_source

}  // namespace zelto::auth
