/*
 * Makes short-lived P-256 certificates with OpenSSL and turns DER back into PEM. make_self_signed
 * returns the certificate and its key as DER, the form both PEM functions take. OpenSSL objects
 * sit in unique_ptr with the Free deleter, so a check that throws midway still releases what was
 * created before it.
 */
#include "link2/testing/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace zelto::link2::testing {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bio_text(BIO* bio) {
  // The bytes belong to the BIO, so they are copied out before the caller's BIO is freed.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

quic::CertifiedKey make_self_signed(const std::string& common_name) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  std::unique_ptr<X509, Free> cert(X509_new());
  check(cert != nullptr, "certificate");
  // The X.509 version field counts from zero: 2 means v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps the certificate valid for a verifier whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject makes it self-signed. Every signed field has to be set before
  // X509_sign, since a later change would break the signature.
  X509_set_issuer_name(cert.get(), name);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  // X509_sign returns the signature's length, hence the test for more than zero rather than for 1.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  quic::CertifiedKey out;
  // With a null output i2d only reports the length. The second call writes and moves its pointer
  // past the data, so it is given the scratch pointer p.
  int cert_len = i2d_X509(cert.get(), nullptr);
  check(cert_len > 0, "certificate encoding");
  quic::Bytes der(static_cast<std::size_t>(cert_len));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  out.chain.push_back(std::move(der));

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free> p8(EVP_PKEY2PKCS8(key.get()));
  check(p8 != nullptr, "PKCS#8");
  int key_len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  check(key_len > 0, "key encoding");
  out.private_key_pkcs8.resize(static_cast<std::size_t>(key_len));
  p = out.private_key_pkcs8.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return out;
}

std::string certificate_pem(const quic::Bytes& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  check(cert != nullptr, "certificate decoding");
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "certificate PEM");
  return bio_text(bio.get());
}

std::string private_key_pem(const quic::Bytes& pkcs8_der) {
  const unsigned char* p = pkcs8_der.data();
  std::unique_ptr<EVP_PKEY, Free> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8_der.size())));
  check(key != nullptr, "key decoding");
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written as unencrypted PEM.
  check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bio_text(bio.get());
}

}  // namespace zelto::link2::testing
