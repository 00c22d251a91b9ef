// Issuing X.509 identity certificates: certificate key pairs, the CA certificate of a local
// authentication service, identity certificates signed by such a CA, self-signed identity
// certificates, and their PEM texts.
//
// An identity certificate does not certify the peer key: its key pair is a TLS key pair chosen by
// the issuer, and it binds the holder's identity data through the identity data hash it carries
// (extension 1.2.3.123124), next to the certificate version (1.2.3.123123, "1").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/x509/x509_utils.h"

namespace zelto::auth::issuing {

inline constexpr const char* kVersionOid = "1.2.3.123123";
inline constexpr const char* kIdentityDataHashOid = "1.2.3.123124";

class KeyError {
 public:
  enum class Kind : std::uint8_t { CouldNotParsePrivateKey, CouldNotGenerateKey };
  KeyError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // The variant's name, with the generator's text when it carries one.
  std::string debug() const;

 private:
  Kind kind_;
  std::string detail_;
};

class CertificateError {
 public:
  enum class Kind : std::uint8_t { CouldNotCreateCertificate, InvalidCsr, FailedToParsePem };
  CertificateError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  // The generator's or the PEM reader's text.
  const std::string& detail() const noexcept { return detail_; }
  std::string debug() const;

 private:
  Kind kind_;
  std::string detail_;
};

// A fresh P-256 key pair from the system's secure random source, as PKCS#8 DER.
std::expected<std::vector<std::uint8_t>, KeyError> generate_key();

// A self-signed CA certificate for the key, named `name` (common name and DNS name), valid from
// 60 seconds ago for 7 days.
std::expected<std::vector<std::uint8_t>, CertificateError> create_ca_cert(std::string_view key_pem, std::string_view name);

// An identity certificate for the key in `subject_key_der`, signed by the CA. Without `expiry` it
// is valid until 9999-12-31T00:00:00Z; with `is_ca` it is itself a CA (a subauthority).
std::expected<std::vector<std::uint8_t>, CertificateError> sign_peer_certificate(
    std::span<const std::uint8_t> subject_key_der, std::string name, std::vector<std::uint8_t> identity_data_hash,
    std::optional<UtcTime> expiry, std::span<const std::uint8_t> ca_der, std::string_view ca_key_pem, bool is_ca);

// The same, as PEM text.
std::expected<std::string, CertificateError> sign_peer_certificate_as_pem(
    std::span<const std::uint8_t> subject_key_der, std::string name, std::vector<std::uint8_t> identity_data_hash,
    std::optional<UtcTime> expiry, std::span<const std::uint8_t> ca_der, std::string_view ca_key_pem, bool is_ca);

// A self-signed identity certificate (not a CA) carrying the hash text as it stands. The bounds
// default to 1975-01-01T00:00:00Z and 4096-01-01T00:00:00Z.
std::expected<std::vector<std::uint8_t>, CertificateError> create_self_signed_cert(
    const KeyPair& key, std::string_view identity_data_hash_text, std::string name, std::optional<UtcTime> not_before,
    std::optional<UtcTime> not_after);

// The contents of the first PEM block of the text, whatever its label; they are not parsed.
std::expected<std::vector<std::uint8_t>, CertificateError> create_certificate_from_parts(std::string_view pem);

// The label "CERTIFICATE", lines of 64 characters, LF line ends.
std::string certificate_pem(std::span<const std::uint8_t> der);

// The first PEM block of a text (LF or CR LF line ends): its label and contents; the reader's
// error text when there is none.
struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> contents;
  friend bool operator==(const PemBlock&, const PemBlock&) = default;
};
std::expected<PemBlock, std::string> read_first_pem_block(std::string_view text);

// Standard base64 with "=" padding.
std::string base64_standard(std::span<const std::uint8_t> bytes);

// A DER UTF8String holding the text (the value of the two identity extensions).
std::vector<std::uint8_t> der_utf8string(std::string_view text);

}  // namespace zelto::auth::issuing
