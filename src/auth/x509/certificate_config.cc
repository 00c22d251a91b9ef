/*
 * Builds a CertificateConfig from raw parts, or reports the first check that failed. create only
 * packs its arguments for try_from, so both apply the same checks. Errors carry one or two
 * strings, which message words for a reader and debug shows under the variant's name.
 */
#include "auth/x509/certificate_config.h"

#include "auth/x509/ossl.h"

namespace zelto::auth::certificate_config {

namespace {

// Gives the time's characters as the certificate stores them, so a time that cannot be converted
// can still be shown in the error. A null time gives an empty string.
std::string time_text(const ASN1_TIME* t) {
  if (t == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), static_cast<std::size_t>(ASN1_STRING_length(t)));
}

}  // namespace

std::string CertificateConfigError::message() const {
  switch (kind_) {
    case Kind::PemParsing: return "PEM parsing error: " + first_;
    case Kind::Pem: return "PEM error: " + first_;
    case Kind::X509Parsing: return "X.509 parsing error: " + first_;
    case Kind::InvalidValidityTimestamp:
      return "Invalid validity timestamp on field '" + first_ + "', timestamp: '" + second_ + "'";
    case Kind::SigningError: return first_;
  }
  return first_;
}

std::string CertificateConfigError::debug() const {
  switch (kind_) {
    case Kind::PemParsing: return "PemParsing(" + first_ + ")";
    case Kind::Pem: return "Pem(" + first_ + ")";
    case Kind::X509Parsing: return "X509Parsing(" + first_ + ")";
    // Only the field name is quoted here, while message puts both values in single quotes.
    case Kind::InvalidValidityTimestamp: return "InvalidValidityTimestamp(\"" + first_ + "\", " + second_ + ")";
    case Kind::SigningError: return "SigningError(" + first_ + ")";
  }
  return first_;
}

std::expected<CertificateConfig, CertificateConfigError> CertificateConfig::try_from(RawCertificateConfig raw) {
  auto block = issuing::read_first_pem_block(raw.user_certificate_pem);
  if (!block) return std::unexpected(CertificateConfigError::pem_parsing(block.error()));
  auto cert = ossl::from_der(block->contents);
  if (!cert) return std::unexpected(CertificateConfigError::x509_parsing(ossl::take_errors("not a certificate")));
  // Both pointers refer to memory owned by cert, so cert has to outlive their last use in
  // time_text.
  const ASN1_TIME* nb = X509_get0_notBefore(cert.get());
  const ASN1_TIME* na = X509_get0_notAfter(cert.get());
  // The times are only converted here, not compared with the clock or each other. If both fail,
  // the error names "not_after".
  auto not_after = unix_seconds(na);
  if (!not_after) return std::unexpected(CertificateConfigError::invalid_validity_timestamp("not_after", time_text(na)));
  auto not_before = unix_seconds(nb);
  if (!not_before)
    return std::unexpected(CertificateConfigError::invalid_validity_timestamp("not_before", time_text(nb)));
  // raw is moved only now, because the steps above read its PEM text.
  return CertificateConfig(std::move(raw), std::move(*block), UtcTime{std::chrono::seconds{*not_before}},
                           UtcTime{std::chrono::seconds{*not_after}});
}

std::expected<CertificateConfig, CertificateConfigError> CertificateConfig::create(
    std::vector<std::uint8_t> identity_data_encoded, std::vector<std::uint8_t> key_der, std::string user_certificate,
    std::optional<std::string> subauthority_certificate_pem, std::vector<std::string> trust_certificates_pem) {
  // The values are matched by position, and the first two have the same type, so swapping them
  // would still compile.
  return try_from(RawCertificateConfig{std::move(identity_data_encoded), std::move(key_der), std::move(user_certificate),
                                       std::move(subauthority_certificate_pem), std::move(trust_certificates_pem)});
}

}  // namespace zelto::auth::certificate_config
