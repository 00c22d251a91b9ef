// The certificate configuration of an X.509 identity: its encoded identity data, private key, own
// certificate, the certificate of the subauthority that issued it and the certificates it trusts.
// Only the identity's own certificate is checked when a configuration is made (it must be PEM of
// an X.509 certificate with representable validity times); the others travel unread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "auth/x509/issuing.h"
#include "auth/x509/x509_utils.h"

namespace zelto::auth::certificate_config {

class CertificateConfigError {
 public:
  enum class Kind : std::uint8_t { PemParsing, Pem, X509Parsing, InvalidValidityTimestamp, SigningError };

  static CertificateConfigError pem_parsing(std::string inner) { return {Kind::PemParsing, std::move(inner), {}}; }
  static CertificateConfigError pem(std::string inner) { return {Kind::Pem, std::move(inner), {}}; }
  static CertificateConfigError x509_parsing(std::string inner) { return {Kind::X509Parsing, std::move(inner), {}}; }
  static CertificateConfigError invalid_validity_timestamp(std::string field, std::string timestamp) {
    return {Kind::InvalidValidityTimestamp, std::move(field), std::move(timestamp)};
  }
  static CertificateConfigError signing(const IssuingError& e) { return {Kind::SigningError, e.message(), {}}; }

  Kind kind() const noexcept { return kind_; }
  // "PEM parsing error: ...", "PEM error: ...", "X.509 parsing error: ...", "Invalid validity
  // timestamp on field 'F', timestamp: 'T'", or the signing error's own text.
  std::string message() const;
  // The variant's name with what it carries.
  std::string debug() const;
  // The field name of InvalidValidityTimestamp.
  const std::string& field() const noexcept { return first_; }
  friend bool operator==(const CertificateConfigError&, const CertificateConfigError&) = default;

 private:
  CertificateConfigError(Kind kind, std::string first, std::string second)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;   // the inner error's text, or the field name
  std::string second_;  // the timestamp
};

struct RawCertificateConfig {
  std::vector<std::uint8_t> identity_data_encoded;
  std::vector<std::uint8_t> key_der;
  std::string user_certificate_pem;
  std::optional<std::string> subauthority_certificate_pem;
  std::vector<std::string> trust_certificates_pem;
  friend bool operator==(const RawCertificateConfig&, const RawCertificateConfig&) = default;
};

class CertificateConfig {
 public:
  // Stops at the first failing step: the PEM, then the certificate, then not-after, then
  // not-before.
  static std::expected<CertificateConfig, CertificateConfigError> try_from(RawCertificateConfig raw);
  // `user_certificate` is the PEM text of the identity's certificate.
  static std::expected<CertificateConfig, CertificateConfigError> create(
      std::vector<std::uint8_t> identity_data_encoded, std::vector<std::uint8_t> key_der, std::string user_certificate,
      std::optional<std::string> subauthority_certificate_pem, std::vector<std::string> trust_certificates_pem);

  const RawCertificateConfig& raw() const noexcept { return raw_; }
  const std::vector<std::uint8_t>& identity_data_encoded() const noexcept { return raw_.identity_data_encoded; }
  const std::vector<std::uint8_t>& key_der() const noexcept { return raw_.key_der; }
  const std::string& user_certificate_pem() const noexcept { return raw_.user_certificate_pem; }
  const std::optional<std::string>& subauthority_certificate_pem() const noexcept {
    return raw_.subauthority_certificate_pem;
  }
  const std::vector<std::string>& trust_certificates_pem() const noexcept { return raw_.trust_certificates_pem; }
  const issuing::PemBlock& user_certificate() const noexcept { return user_certificate_; }
  UtcTime not_before() const noexcept { return not_before_; }
  UtcTime not_after() const noexcept { return not_after_; }
  friend bool operator==(const CertificateConfig&, const CertificateConfig&) = default;

 private:
  CertificateConfig(RawCertificateConfig raw, issuing::PemBlock block, UtcTime not_before, UtcTime not_after)
      : raw_(std::move(raw)), user_certificate_(std::move(block)), not_before_(not_before), not_after_(not_after) {}
  RawCertificateConfig raw_;
  issuing::PemBlock user_certificate_;
  UtcTime not_before_;
  UtcTime not_after_;
};

}  // namespace zelto::auth::certificate_config
