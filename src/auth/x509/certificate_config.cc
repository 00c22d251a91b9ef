#include "auth/x509/certificate_config.h"

#include "auth/identity_config.h"
#include "auth/x509/ossl.h"
#include "logging/panic.h"

namespace zelto::auth::certificate_config {

namespace {

std::string time_text(const ASN1_TIME* t) {
  if (t == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), static_cast<std::size_t>(ASN1_STRING_length(t)));
}

}  // namespace

const CertificateDefaults& CertificateDefaults::builtin() {
  static const CertificateDefaults defaults = [] {
    CertificateDefaults d;
    d.app_name = "zelto.app";
    // A P-256 key for development identities only; it protects nothing.
    static constexpr std::string_view kDevKeyB64 =
        "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgOKYyS1fcI/r/G3bIeKHpk1qOqFzX3fQf7YZRI6AP2LChRANCAAS7VFS+"
        "8bcXM8rKsHlbJkmgxmMYKb8M0OIkHJEhsNrN/kzpk9Y3wyS2W7CWBP2b/RiozIpH45/HnH8RX4wbeH1J";
    d.dev_certificate_key_der.resize(kDevKeyB64.size());
    int n = EVP_DecodeBlock(d.dev_certificate_key_der.data(), reinterpret_cast<const unsigned char*>(kDevKeyB64.data()),
                            static_cast<int>(kDevKeyB64.size()));
    if (n != 138) zelto::panic("the built-in development certificate key is base64 of 138 bytes");
    d.dev_certificate_key_der.resize(138);
    return d;
  }();
  return defaults;
}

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
  const ASN1_TIME* nb = X509_get0_notBefore(cert.get());
  const ASN1_TIME* na = X509_get0_notAfter(cert.get());
  auto not_after = unix_seconds(na);
  if (!not_after) return std::unexpected(CertificateConfigError::invalid_validity_timestamp("not_after", time_text(na)));
  auto not_before = unix_seconds(nb);
  if (!not_before)
    return std::unexpected(CertificateConfigError::invalid_validity_timestamp("not_before", time_text(nb)));
  return CertificateConfig(std::move(raw), std::move(*block), UtcTime{std::chrono::seconds{*not_before}},
                           UtcTime{std::chrono::seconds{*not_after}});
}

std::expected<CertificateConfig, CertificateConfigError> CertificateConfig::create(
    std::vector<std::uint8_t> identity_data_encoded, std::vector<std::uint8_t> key_der, std::string user_certificate,
    std::optional<std::string> subauthority_certificate_pem, std::vector<std::string> trust_certificates_pem) {
  return try_from(RawCertificateConfig{std::move(identity_data_encoded), std::move(key_der), std::move(user_certificate),
                                       std::move(subauthority_certificate_pem), std::move(trust_certificates_pem)});
}

std::expected<std::pair<CertificateConfig, identity_data::IdentityData>, CertificateConfigError>
CertificateConfig::make_certificate_config(std::uint64_t site_id, base::PeerPubkey peer_pubkey,
                                           std::optional<std::string> app_name, std::span<const std::uint8_t> key_der,
                                           std::vector<std::string> trust_certificates_pem,
                                           identity_data::Permission permission,
                                           std::optional<std::vector<std::uint8_t>> signed_identity_info,
                                           std::optional<identity_data::Permission> subauthority,
                                           std::optional<UtcTime> not_before, std::optional<UtcTime> not_after,
                                           const CertificateDefaults& defaults) {
  std::string name = app_name.value_or(defaults.app_name);
  std::optional<identity_data::IssuedIdentityData> issued;
  if (subauthority) {
    auto r = identity_data::IdentityData::issue_new_subauthority(name, site_id, peer_pubkey, std::nullopt,
                                                                 std::move(permission), {},
                                                                 std::move(signed_identity_info), std::move(*subauthority));
    if (!r) return std::unexpected(CertificateConfigError::signing(IssuingError::generator(r.error().message())));
    issued = std::move(*r);
  } else {
    issued = identity_data::IdentityData::issue_new(name, site_id, peer_pubkey, std::nullopt, std::move(permission), {},
                                                    std::move(signed_identity_info));
  }
  // The key and the name come from the host's configuration: refusing them is an error to report,
  // not a broken invariant.
  auto key = KeyPair::from_pkcs8_der(key_der);
  if (!key)
    return std::unexpected(
        CertificateConfigError::signing(IssuingError::generator("the certificate key does not load: " + key.error())));
  auto der = issuing::create_self_signed_cert(*key, issued->serialized_hash_b64, name, not_before, not_after);
  if (!der) return std::unexpected(CertificateConfigError::signing(IssuingError::generator(der.error().detail())));
  auto pem = issuing::certificate_pem(*der);
  trust_certificates_pem.push_back(pem);
  auto config = try_from(RawCertificateConfig{issued->serialized, std::vector<std::uint8_t>(key_der.begin(), key_der.end()),
                                              std::move(pem), std::nullopt, std::move(trust_certificates_pem)});
  if (!config) return std::unexpected(config.error());
  return std::pair<CertificateConfig, identity_data::IdentityData>(std::move(*config), issued->identity_data);
}

std::expected<std::pair<CertificateConfig, identity_data::IdentityData>, CertificateConfigError>
CertificateConfig::make_dev_certificate_config(std::uint64_t site_id, base::PeerPubkey peer_pubkey,
                                               std::optional<std::string> app_name,
                                               identity_data::Permission permission,
                                               std::optional<std::vector<std::uint8_t>> signed_identity_info,
                                               std::optional<identity_data::Permission> subauthority,
                                               std::optional<UtcTime> not_before, std::optional<UtcTime> not_after,
                                               const CertificateDefaults& defaults) {
  auto key = identity_config::ValidatedPrivateKey::try_from(defaults.dev_certificate_key_der);
  if (!key)
    return std::unexpected(CertificateConfigError::signing(
        IssuingError::generator("the development certificate key is not a P-256 key in PKCS#8")));
  return make_certificate_config(site_id, std::move(peer_pubkey), std::move(app_name), key->bytes(), {},
                                 std::move(permission), std::move(signed_identity_info), std::move(subauthority),
                                 not_before, not_after, defaults);
}

std::expected<identity_data::IdentityData, tlv::Error> CertificateConfig::identity_data() const {
  return identity_data::IdentityData::deserialize(raw_.identity_data_encoded);
}

}  // namespace zelto::auth::certificate_config
