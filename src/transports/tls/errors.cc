/*
 * Turns the TLS error values into text and ties certificate check failures to std::error_code
 * through a category of their own. Error picks its text by kind from the matching payload, and its
 * certificate queries recognise a refused peer by that category.
 */
#include "transports/tls/errors.h"

#include <openssl/x509.h>

#include <fmt/format.h>

namespace zelto::transports::tls {

// The kinds that mean "empty" have no underlying error and give nothing, rather than an empty
// string.
std::optional<std::string> CertificateConfigError::source() const {
  switch (kind_) {
    case Kind::TrustCertificatePem:
    case Kind::TrustCertificateDer:
    case Kind::UserCertificatePem:
    case Kind::UserCertificateDer:
    case Kind::UserCertificateChain:
      return source_;
    default:
      return std::nullopt;
  }
}

// trust_certificate_der(1, 0, "x") reads "invalid trust certificate DER at PEM index 1,
// certificate index 0: x". Indices count from zero.
std::string CertificateConfigError::message() const {
  switch (kind_) {
    case Kind::EmptyTrustCertificateCollection:
      return "trust certificate collection contains no certificates";
    case Kind::TrustCertificatePem:
      return fmt::format("failed to parse trust certificate PEM at index {}: {}", index_, source_);
    case Kind::EmptyTrustCertificate:
      return fmt::format("trust certificate PEM at index {} contains no certificates", index_);
    case Kind::TrustCertificateDer:
      return fmt::format("invalid trust certificate DER at PEM index {}, certificate index {}: {}", index_,
                         cert_index_, source_);
    case Kind::UserCertificatePem:
      return "failed to parse user certificate chain PEM: " + source_;
    case Kind::EmptyUserCertificateChain:
      return "user certificate chain PEM contains no certificates";
    case Kind::UserCertificateDer:
      return fmt::format("invalid user certificate DER at certificate index {}: {}", index_, source_);
    case Kind::UserCertificateChain:
      return "invalid user certificate chain or private key: " + source_;
  }
  return {};
}

namespace {

class VerifyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls-verify"; }
  std::string message(int code) const override { return X509_verify_cert_error_string(code); }
};

}  // namespace

const std::error_category& verify_category() noexcept {
  // Error categories compare by address, so there has to be exactly one instance; a local static
  // is initialised once even when threads race.
  static const VerifyCategory category;
  return category;
}

std::error_code make_verify_error(int x509_v_code) noexcept { return {x509_v_code, verify_category()}; }

// Each factory fills the payload that belongs to its kind, which is what allows the optionals to
// be dereferenced here unchecked.
std::string Error::message() const {
  switch (kind_) {
    case Kind::InvalidAppId:
      return "invalid dns name";
    case Kind::Tls:
      return tls_->message();
    case Kind::NoPeerCertificate:
      return "No peer certificate found";
    case Kind::Io:
      return io_->message();
    case Kind::Shutdown:
      return shutdown_->message();
  }
  return {};
}

std::optional<std::array<std::uint8_t, 32>> Error::refused_certificate_key() const {
  // The kind is tested first because io_ is set only for Io. An I/O error of another category,
  // such as a reset connection, gives nothing.
  if (kind_ != Kind::Io || io_->code.category() != verify_category()) return std::nullopt;
  return io_->refused_key;
}

bool Error::is_certificate_not_yet_valid() const noexcept {
  // Compares value and category together, so an equal number from another category does not match.
  return kind_ == Kind::Io && io_->code == make_verify_error(X509_V_ERR_CERT_NOT_YET_VALID);
}

}  // namespace zelto::transports::tls
