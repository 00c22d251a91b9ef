/*
 * Decides whether the certificate chain of a link peer is acceptable. CommonVerifier::create
 * checks the anchors against the app id, and build loads them into one OpenSSL store that the
 * server and client verifiers share through a StandardVerifier. A peer's end certificate is
 * decoded, passed through the standard chain check and only then through check_link_chain, so a
 * chain must satisfy both. Failures are returned as values holding a kind and a detail text.
 */
#include "auth/link/verifier.h"

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>

#include <cstring>

#include "auth/link/parse.h"
#include "auth/x509/ossl.h"
#include "text_utils/utf8.h"

namespace zelto::auth::link {

using Kind = TlsCertificateError::Kind;

namespace {

using StackPtr = std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); })>;

TlsCertificateError error(Kind kind, std::string detail = {}) { return TlsCertificateError{kind, std::move(detail)}; }

// Folds OpenSSL's verification codes into the reported kinds. A code not listed becomes Other, and
// the caller still puts OpenSSL's own text into the detail.
Kind kind_of(int code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return Kind::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return Kind::NotValidYet;
    case X509_V_ERR_CERT_REVOKED: return Kind::Revoked;
    // These are different ways of not reaching an anchor; a lone self-signed certificate that is
    // not in the store, for example, ends up here.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return Kind::UnknownIssuer;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return Kind::BadSignature;
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_HOSTNAME_MISMATCH: return Kind::NotValidForName;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_CA: return Kind::InvalidPurpose;
    default: return Kind::Other;
  }
}

// Compares the certificate's issuer data with its own subject data and does not verify the
// signature. The error queue is emptied so that a negative answer leaves nothing for a later call
// to pick up.
bool self_issued(X509* cert) {
  bool yes = X509_check_issued(cert, cert) == X509_V_OK;
  ossl::clear_errors();
  return yes;
}

// The overlay address a server certificate names: its first IP alternative name of 16 bytes, or
// holding an IPv6 address as text.
std::optional<std::array<std::uint8_t, 16>> server_address(X509* cert) {
  // The decoded list is a new object owned by this function. Null covers a missing extension, one
  // that does not decode and one that occurs more than once.
  ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ossl::clear_errors();
  if (!names) return std::nullopt;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_IPADD) continue;
    const unsigned char* data = ASN1_STRING_get0_data(gn->d.iPAddress);
    std::size_t len = static_cast<std::size_t>(ASN1_STRING_length(gn->d.iPAddress));
    std::array<std::uint8_t, 16> out{};
    // Tested before the text form, so an entry of exactly 16 bytes is taken as a raw address and
    // never parsed.
    if (len == 16) {
      std::memcpy(out.data(), data, 16);
      return out;
    }
    std::span<const std::uint8_t> bytes(data, len);
    // INET6_ADDRSTRLEN is 46 with the terminator, so text of up to 45 bytes is tried. The string
    // copy supplies the terminator inet_pton needs: "fd00::1" yields fd 00, thirteen zero bytes
    // and 01. An entry that does not parse, such as a 4-byte IPv4 address, is passed over and the
    // search goes on.
    if (len < INET6_ADDRSTRLEN && text_utils::is_utf8(bytes)) {
      std::string text(bytes.begin(), bytes.end());
      if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
    }
  }
  return std::nullopt;
}

}  // namespace

// The standard chain verifier over the anchors: signatures, validity at the given time, CA
// constraints and the purpose; for a server also the IP address it must name.
class StandardVerifier {
 public:
  explicit StandardVerifier(ossl::StorePtr store) : store_(std::move(store)) {}

  // Borrows the end certificate and builds a fresh context per call, leaving only the store
  // shared. Without an address, as for clients, no name is checked.
  std::expected<void, TlsCertificateError> verify(X509* end, std::span<const Der> intermediates, UtcTime now,
                                                  int purpose,
                                                  const std::optional<std::array<std::uint8_t, 16>>& ip) const {
    StackPtr untrusted(sk_X509_new_null());
    if (!untrusted) return std::unexpected(error(Kind::Other, ossl::take_errors("out of memory")));
    // Intermediates only help to build a path and gain no trust from being sent. One that does not
    // decode refuses the whole chain, even if no path would need it.
    for (const auto& der : intermediates) {
      auto cert = ossl::from_der(der);
      if (!cert) return std::unexpected(error(Kind::BadEncoding, ossl::take_errors("an intermediate does not decode")));
      if (sk_X509_push(untrusted.get(), cert.get()) == 0) return std::unexpected(error(Kind::Other, "out of memory"));
      // The push stores the bare pointer without taking a reference. Releasing only after it
      // succeeded gives the certificate exactly one owner on either path.
      cert.release();
    }
    ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The context borrows the store and the stack. The stack is declared earlier and is therefore
    // destroyed after the context.
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store_.get(), end, untrusted.get()) != 1)
      return std::unexpected(error(Kind::Other, ossl::take_errors("cannot start the verification")));
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // Validity is judged at the caller's time and not the system clock. The count is passed on as
    // a time_t, so UtcTime has to tick in seconds.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now.time_since_epoch().count()));
    X509_STORE_CTX_set_purpose(ctx.get(), purpose);
    // OpenSSL compares these bytes with the end certificate's IP alternative names; a mismatch
    // comes back through kind_of as NotValidForName.
    if (ip && X509_VERIFY_PARAM_set1_ip(param, ip->data(), ip->size()) != 1)
      return std::unexpected(error(Kind::Other, ossl::take_errors("cannot set the address")));
    int ok = X509_verify_cert(ctx.get());
    // Zero and negative results both count as refusal.
    if (ok != 1) {
      int code = X509_STORE_CTX_get_error(ctx.get());
      ossl::clear_errors();
      return std::unexpected(error(kind_of(code), X509_verify_cert_error_string(code)));
    }
    // The anchor closes the chain; nothing below it may be its own issuer.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    int n = sk_X509_num(chain);
    // The bound leaves out the last element, the anchor, which may be self-signed. With three
    // certificates, indexes 0 and 1 are checked and 2 is exempt.
    for (int i = 0; i + 1 < n; ++i) {
      if (self_issued(sk_X509_value(chain, i)))
        return std::unexpected(error(Kind::UnknownIssuer, "a certificate of the chain is its own issuer"));
    }
    // A chain of one is an anchor presented as the peer itself. The loop above does not run for
    // it, so it needs its own test.
    if (n <= 1) return std::unexpected(error(Kind::UnknownIssuer, "a trust anchor is not a peer's certificate"));
    return {};
  }

  // Counts store entries for the debug text. OpenSSL keeps a certificate added twice only once, so
  // the number can be lower than that of the configured anchors.
  std::size_t roots() const {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_.get());
    return objects ? static_cast<std::size_t>(sk_X509_OBJECT_num(objects)) : 0;
  }

 private:
  ossl::StorePtr store_;
};

std::string TlsCertificateError::message() const {
  // Indexed by the numeric kind, so the names must keep the enum's order. Expired is 2 and gives
  // "invalid peer certificate: Expired", followed by the detail in brackets if there is one.
  static constexpr const char* kNames[] = {"NoCertificate", "BadEncoding", "Expired", "NotValidYet",
                                           "Revoked", "UnknownIssuer", "BadSignature", "NotValidForName",
                                           "InvalidPurpose", "ApplicationVerificationFailure", "Other"};
  std::string out = std::string("invalid peer certificate: ") + kNames[static_cast<std::size_t>(kind)];
  if (!detail.empty()) out += " (" + detail + ")";
  return out;
}

std::string SessionConfigError::message() const {
  switch (kind) {
    case Kind::TrustAnchorWithoutLinkMarker: return "A trust anchor is not a link certificate authority";
    case Kind::TrustAnchorNotValidForAppId: return "A trust anchor is not valid for the app id " + app_id;
    case Kind::Tls: return "TLS error: " + detail;
    case Kind::VerifierBuilder: return "Certificate verifier error: " + detail;
  }
  return detail;
}

// The first anchor that fails decides the error, with the marker tested before the app id. An
// empty list passes, but no peer chain can then reach an anchor.
std::expected<CommonVerifier, SessionConfigError> CommonVerifier::create(std::string app_id,
                                                                         std::vector<Der> trust_anchors) {
  for (const auto& der : trust_anchors) {
    auto anchor = ZsoqCertificate::parse(der);
    if (!anchor) continue;
    if (!anchor->has_link_marker())
      return std::unexpected(SessionConfigError{SessionConfigError::Kind::TrustAnchorWithoutLinkMarker, {}, {}, {}});
    // A view into app_id, valid only until the string is moved into the result below.
    std::span<const std::uint8_t> id(reinterpret_cast<const std::uint8_t*>(app_id.data()), app_id.size());
    if (!anchor->is_valid_for_app_id(id))
      return std::unexpected(SessionConfigError{SessionConfigError::Kind::TrustAnchorNotValidForAppId, app_id, der, {}});
  }
  // The list is shared and const, so copies of the verifier do not duplicate the certificates.
  return CommonVerifier(std::move(app_id), std::make_shared<const std::vector<Der>>(std::move(trust_anchors)));
}

std::expected<std::pair<ServerVerifier, ClientVerifier>, SessionConfigError> CommonVerifier::build() const {
  ossl::StorePtr store(X509_STORE_new());
  if (!store)
    return std::unexpected(SessionConfigError{SessionConfigError::Kind::VerifierBuilder, {}, {}, ossl::take_errors("out of memory")});
  for (const auto& der : *trust_anchors_) {
    auto cert = ossl::from_der(der);
    // The store takes its own reference, so the local certificate can be freed at the end of each
    // round.
    if (!cert || X509_STORE_add_cert(store.get(), cert.get()) != 1)
      return std::unexpected(
          SessionConfigError{SessionConfigError::Kind::Tls, {}, {}, ossl::take_errors("a trust anchor is not a certificate")});
  }
  auto inner = std::make_shared<const StandardVerifier>(std::move(store));
  // Each verifier holds a copy of this object and a share of the chain verifier, so both may
  // outlive the CommonVerifier that built them.
  return std::pair<ServerVerifier, ClientVerifier>(ServerVerifier(*this, inner), ClientVerifier(*this, inner));
}

std::string CommonVerifier::debug() const {
  return "CommonVerifier { app_id: \"" + app_id_ + "\", trust_anchors: " + std::to_string(trust_anchors_->size()) +
         " }";
}

std::expected<void, TlsCertificateError> CommonVerifier::check_link_chain(X509* end,
                                                                          std::span<const Der> intermediates) const {
  std::span<const std::uint8_t> id(reinterpret_cast<const std::uint8_t*>(app_id_.data()), app_id_.size());
  auto check = [&](std::span<const std::uint8_t> der) -> std::expected<void, TlsCertificateError> {
    auto cert = ZsoqCertificate::parse(der);
    if (!cert) return std::unexpected(error(Kind::ApplicationVerificationFailure, "a chain certificate does not decode"));
    if (!cert->has_link_marker())
      return std::unexpected(error(Kind::ApplicationVerificationFailure, "not a link certificate"));
    if (!cert->is_valid_for_app_id(id))
      return std::unexpected(error(Kind::ApplicationVerificationFailure, "not valid for the app id " + app_id_));
    return {};
  };
  // The end certificate is encoded back to DER because the link parser works on bytes, as it does
  // for the intermediates.
  if (auto r = check(ossl::to_der(end)); !r) return r;
  // The link layer names the peer by the end certificate's P-256 key; a chain that names no such
  // key authenticates nobody.
  if (!peer_pubkey(end))
    return std::unexpected(error(Kind::ApplicationVerificationFailure, "the certificate holds no P-256 peer key"));
  // Covers every intermediate the peer sent, including those the standard check did not need for
  // its path. Anchors are not repeated here, as create has tested them.
  for (const auto& der : intermediates) {
    if (auto r = check(der); !r) return r;
  }
  return {};
}

std::expected<void, TlsCertificateError> ServerVerifier::verify_server_cert(std::span<const std::uint8_t> end_certificate,
                                                                            std::span<const Der> intermediates,
                                                                            std::string_view, std::span<const std::uint8_t>,
                                                                            UtcTime now) const {
  auto end = ossl::from_der(end_certificate);
  if (!end) return std::unexpected(error(Kind::BadEncoding, ossl::take_errors("the end certificate does not decode")));
  auto address = server_address(end.get());
  // Returned before the chain is checked, so a certificate without an address reports
  // NotValidForName even if it has also expired.
  if (!address) return std::unexpected(error(Kind::NotValidForName, "the certificate names no IPv6 address"));
  // Running before the link checks, this reports an expired or untrusted chain by its own kind and
  // not as ApplicationVerificationFailure.
  if (auto r = inner_->verify(end.get(), intermediates, now, X509_PURPOSE_SSL_SERVER, address); !r) return r;
  return common_.check_link_chain(end.get(), intermediates);
}

std::string ServerVerifier::debug() const {
  return "ServerVerifier { inner: StandardVerifier { roots: " + std::to_string(inner_->roots()) +
         " }, common: " + common_.debug() + " }";
}

std::expected<void, TlsCertificateError> ClientVerifier::verify_client_cert(std::span<const std::uint8_t> end_certificate,
                                                                            std::span<const Der> intermediates,
                                                                            UtcTime now) const {
  // Tested before decoding, which would otherwise report an absent certificate as BadEncoding.
  if (end_certificate.empty()) return std::unexpected(error(Kind::NoCertificate, "the client presented no certificate"));
  auto end = ossl::from_der(end_certificate);
  if (!end) return std::unexpected(error(Kind::BadEncoding, ossl::take_errors("the end certificate does not decode")));
  // Clients get the client purpose and no address, so their certificates need not name one.
  if (auto r = inner_->verify(end.get(), intermediates, now, X509_PURPOSE_SSL_CLIENT, std::nullopt); !r) return r;
  return common_.check_link_chain(end.get(), intermediates);
}

std::vector<Der> ClientVerifier::root_hint_subjects() const {
  std::vector<Der> out;
  for (const auto& der : common_.trust_anchors()) {
    auto cert = ossl::from_der(der);
    if (!cert) continue;
    unsigned char* buf = nullptr;
    // With a null buffer OpenSSL allocates the output, which is copied into the result and then
    // freed; freeing is harmless if the encoding failed and the pointer is still null.
    int len = i2d_X509_NAME(X509_get_subject_name(cert.get()), &buf);
    if (len > 0) out.emplace_back(buf, buf + len);
    OPENSSL_free(buf);
  }
  ossl::clear_errors();
  return out;
}

}  // namespace zelto::auth::link
