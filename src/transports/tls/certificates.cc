/*
 * Turns PEM texts into the certificate material of a TLS configuration. Both loaders split a text
 * with certificates_of, check each block with parse_whole and stop at the first failure. Trust
 * certificates are reduced to subject and key, while the local chain is handed back as the DER
 * bytes it came in.
 */
#include "transports/tls/certificates.h"

#include <openssl/x509.h>

#include "auth/text/pem.h"

namespace zelto::transports::tls {

namespace {

// The certificates of one PEM text; blocks with other labels (a key next to the chain) are
// passed over.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> certificates_of(const std::string& pem) {
  auto blocks = auth::text::pem_decode_all(pem);
  if (!blocks) return std::unexpected(blocks.error().message());
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& block : *blocks) {
    if (block.label == auth::text::kCertificateLabel) out.push_back(std::move(block.contents));
  }
  return out;
}

// A DER certificate that must be whole: trailing bytes are refused as the library refuses them
// in a chain.
auth::ossl::X509Ptr parse_whole(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  auth::ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it consumed. If an 800-byte certificate sits in an 801-byte
  // block, p stops one short of the end and the block is refused.
  if (cert && p != der.data() + der.size()) return nullptr;
  return cert;
}

}  // namespace

std::expected<RootStore, LibraryError> load_trust_certificates(const std::vector<std::string>& pems) {
  RootStore store;
  for (std::size_t i = 0; i < pems.size(); ++i) {
    auto certs = certificates_of(pems[i]);
    if (!certs) return std::unexpected(LibraryError::other(CertificateConfigError::trust_certificate_pem(i, certs.error())));
    if (certs->empty()) return std::unexpected(LibraryError::other(CertificateConfigError::empty_trust_certificate(i)));
    for (std::size_t j = 0; j < certs->size(); ++j) {
      // OpenSSL queues errors per thread; emptying the queue first keeps older failures out of the
      // text taken below.
      auth::ossl::clear_errors();
      auto cert = parse_whole((*certs)[j]);
      // Null covers both a certificate that does not parse and one whose public key cannot be
      // decoded.
      EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
      if (key == nullptr) {
        return std::unexpected(LibraryError::other(CertificateConfigError::trust_certificate_der(
            i, j, auth::ossl::take_errors("certificate does not parse"))));
      }
      // Starting from null makes OpenSSL allocate the buffer, which must be released with
      // OPENSSL_free once the anchor has copied it.
      unsigned char* subject = nullptr;
      int len = i2d_X509_NAME(X509_get_subject_name(cert.get()), &subject);
      if (len <= 0) {
        return std::unexpected(LibraryError::other(CertificateConfigError::trust_certificate_der(
            i, j, auth::ossl::take_errors("certificate subject cannot be encoded"))));
      }
      // X509_get0_pubkey only lends the key. The anchor's Pkey needs a reference of its own,
      // because cert is freed at the end of this iteration.
      EVP_PKEY_up_ref(key);
      TrustAnchor anchor{std::vector<std::uint8_t>(subject, subject + len), auth::ossl::Pkey(key)};
      OPENSSL_free(subject);
      store.add(std::move(anchor));
    }
  }
  // Reached only for an empty list of texts: a text without certificates has already failed above.
  if (store.empty()) {
    return std::unexpected(LibraryError::other(CertificateConfigError::empty_trust_certificate_collection()));
  }
  return store;
}

std::expected<std::vector<std::vector<std::uint8_t>>, LibraryError> load_user_certificate_chain(const std::string& pem) {
  auto certs = certificates_of(pem);
  if (!certs) return std::unexpected(LibraryError::other(CertificateConfigError::user_certificate_pem(certs.error())));
  if (certs->empty()) return std::unexpected(LibraryError::other(CertificateConfigError::empty_user_certificate_chain()));
  for (std::size_t i = 0; i < certs->size(); ++i) {
    auth::ossl::clear_errors();
    // The parsed certificate is dropped at once; only the DER is returned.
    if (!parse_whole((*certs)[i])) {
      return std::unexpected(LibraryError::other(
          CertificateConfigError::user_certificate_der(i, auth::ossl::take_errors("certificate does not parse"))));
    }
  }
  return std::move(*certs);
}

}  // namespace zelto::transports::tls
