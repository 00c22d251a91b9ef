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

#include "auth/identity_data/identity_data.h"
#include "auth/x509/issuing.h"
#include "auth/x509/x509_utils.h"
#include "tlv/errors.h"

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

// The values a locally made configuration falls back on. Both are settings: a caller may pass its
// own; the built-in ones serve the development identities only.
struct CertificateDefaults {
  // The name written as app name and certificate name when none is given (9 characters).
  std::string app_name;
  // The certificate key of development identities: PKCS#8 DER of a P-256 private key.
  std::vector<std::uint8_t> dev_certificate_key_der;

  static const CertificateDefaults& builtin();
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

  // A self-signed configuration: identity data issued for the peer key (with the subauthority
  // when one is given), and a certificate of the key in `key_der` naming the app and carrying the
  // identity data's hash, appended to `trust_certificates_pem` as its own trust anchor. A key
  // that does not load or a name that cannot be written is an error.
  //
  // `subauthority` is an addition of ours: it lets a locally made identity be one that issues
  // permission certificates to others (the authorities tests set up), with the same self-signed
  // credential. The client's own identities (shared key, development) always pass none, so their
  // identity data carries no subauthority and is issued exactly as without the argument.
  static std::expected<std::pair<CertificateConfig, identity_data::IdentityData>, CertificateConfigError>
  make_certificate_config(std::uint64_t site_id, base::PeerPubkey peer_pubkey, std::optional<std::string> app_name,
                          std::span<const std::uint8_t> key_der, std::vector<std::string> trust_certificates_pem,
                          identity_data::Permission permission,
                          std::optional<std::vector<std::uint8_t>> signed_identity_info,
                          std::optional<identity_data::Permission> subauthority, std::optional<UtcTime> not_before,
                          std::optional<UtcTime> not_after,
                          const CertificateDefaults& defaults = CertificateDefaults::builtin());

  // The same with the development certificate key and an empty trust list. A development key
  // that is not a P-256 key in PKCS#8 is an error.
  static std::expected<std::pair<CertificateConfig, identity_data::IdentityData>, CertificateConfigError>
  make_dev_certificate_config(std::uint64_t site_id, base::PeerPubkey peer_pubkey, std::optional<std::string> app_name,
                              identity_data::Permission permission,
                              std::optional<std::vector<std::uint8_t>> signed_identity_info,
                              std::optional<identity_data::Permission> subauthority,
                              std::optional<UtcTime> not_before, std::optional<UtcTime> not_after,
                              const CertificateDefaults& defaults = CertificateDefaults::builtin());

  // The identity data of `identity_data_encoded`.
  std::expected<identity_data::IdentityData, tlv::Error> identity_data() const;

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
