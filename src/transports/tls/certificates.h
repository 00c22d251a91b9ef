// Certificate material of a TLS configuration: the trust anchors read from the trust PEM texts and
// the local certificate chain.
//
// An anchor is only a subject name and a public key, as the web PKI treats a root: the anchor
// certificate's validity, extensions and CA flag are never looked at, and a certificate is
// issued by an anchor when it names the anchor's subject as its issuer and the anchor's key
// verifies its signature. So two self-signed certificates of the same subject and key stand for
// one anchor.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "auth/x509/ossl.h"
#include "transports/tls/errors.h"

namespace zelto::transports::tls {

struct TrustAnchor {
  std::vector<std::uint8_t> subject_der;
  auth::ossl::Pkey key;
};

class RootStore {
 public:
  void add(TrustAnchor anchor) { anchors_.push_back(std::move(anchor)); }
  const std::vector<TrustAnchor>& anchors() const noexcept { return anchors_; }
  bool empty() const noexcept { return anchors_.empty(); }
  std::size_t size() const noexcept { return anchors_.size(); }

 private:
  std::vector<TrustAnchor> anchors_;
};

// Every certificate of every text, in order. The first failure ends the load; an empty store at
// the end (also for an empty list) is EmptyTrustCertificateCollection. Errors are the "other"
// kind carrying the CertificateConfigError.
std::expected<RootStore, LibraryError> load_trust_certificates(const std::vector<std::string>& pems);

// The certificates of the text as DER, in the order of the text (end-entity first), each checked
// to parse.
std::expected<std::vector<std::vector<std::uint8_t>>, LibraryError> load_user_certificate_chain(const std::string& pem);

}  // namespace zelto::transports::tls
