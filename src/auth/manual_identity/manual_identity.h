// The manual identity: an identity the application supplies ready-made, as one PEM block labelled
// "ZELTO IDENTITY" around a CBOR record: the peer's private key, its identity data, an expiry, and
// the credentials it comes with (X.509, in-band, QUIC link, token).
//
// Byte fields of the record are CBOR arrays of byte values, never byte strings; every optional
// part may be absent or null; keys a reader does not know are skipped at every level.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "auth/identity_data/in_band.h"
#include "auth/link/config.h"
#include "cbor/codec.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/shutdown.h"
#include "tlv/errors.h"

namespace zelto::auth::manual_identity {

// Bytes written as a CBOR array of unsigned integers, one per byte. Stricter than the identity
// records' byte fields: a byte string is refused here, as every reader of this format does.
struct ByteArray {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};
void cbor_encode(cbor::Writer& w, const ByteArray& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ByteArray& out);

// An instant in UTC, to the nanosecond, over years 0000 to 9999. CBOR: RFC 3339 text with any
// offset; written with "Z" and the fraction only when there is one.
struct UtcDateTime {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::uint32_t nanos = 0;   // below 1e9
  // With `leap_second`, a second of 60 reads as the first second of the next minute; without, it
  // is refused.
  static std::optional<UtcDateTime> parse_rfc3339(std::string_view text, bool leap_second = false);
  std::string rfc3339() const;
  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};
void cbor_encode(cbor::Writer& w, const UtcDateTime& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, UtcDateTime& out);

struct X509AuthV1 {
  ByteArray private_key;     // DER of the certificate's key pair (the TLS key)
  ByteArray my_certificate;  // DER
  std::vector<ByteArray> ca_certificates;
  std::optional<ByteArray> sub_authority_certificate;
  std::map<std::string, std::string> metadata;
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const X509AuthV1&, const X509AuthV1&) = default;
};

struct InBandAuthV1 {
  identity_data::InBandCertificate inband_certificate;
  std::vector<ByteArray> inband_ca_pubkey_keys;
  std::optional<ByteArray> sub_authority_certificate;
  std::map<std::string, std::string> metadata;
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const InBandAuthV1&, const InBandAuthV1&) = default;
};

// The QUIC-link credentials: the link certificate configuration and the identity data it was
// issued for.
struct ZsoqAuthV1 {
  link::ZsoqCertificateConfig config;
  identity_data::IdentityDataFields identity_data;
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const ZsoqAuthV1&, const ZsoqAuthV1&) = default;
};

// The token credentials: a login against an authentication service, or a ready-made token.
struct JwtAuthV1 {
  struct OnlineAuth {
    std::string url;
    std::string provider;
    std::string token_credential;
    runtime::Task<shutdown::Residue> shutdown() const;
    friend bool operator==(const OnlineAuth&, const OnlineAuth&) = default;
  };
  struct Static {
    std::string jwt;
    runtime::Task<shutdown::Residue> shutdown() const;
    friend bool operator==(const Static&, const Static&) = default;
  };
  std::variant<OnlineAuth, Static> value;
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const JwtAuthV1&, const JwtAuthV1&) = default;
};
// A map of one entry named after the variant ("OnlineAuth", "Static"; 0 and 1 are read too).
void cbor_encode(cbor::Writer& w, const JwtAuthV1& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, JwtAuthV1& out);

struct ManualIdentityV1 {
  std::string app_id;
  ByteArray private_key;  // the peer key's private-key TLV bytes
  UtcDateTime expiry;     // no longer valid from this instant on
  ByteArray identity_data;  // the identity data in its TLV envelope
  std::optional<InBandAuthV1> inband_auth;
  std::optional<X509AuthV1> x509_auth;
  std::optional<ZsoqAuthV1> zsoq_auth;
  std::optional<JwtAuthV1> jwt_auth;

  // The "identity_data" bytes decoded from their envelope; the TLV decoder's error otherwise.
  std::expected<identity_data::IdentityData, tlv::Error> identity_data_record() const;
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const ManualIdentityV1&, const ManualIdentityV1&) = default;
};

// Every refusal of the reader, as the text that says what was wrong.
struct ManualIdentityError {
  std::string message;
  friend bool operator==(const ManualIdentityError&, const ManualIdentityError&) = default;
};

// The parsed text form; version 1 is its only form.
struct ManualIdentity {
  ManualIdentityV1 v1;

  // The PEM block must be labelled "ZELTO IDENTITY" ("Wrong tag"); its content one CBOR map with
  // "version" (unsigned, 16 bits) beside the version's keys. Another version gives "Unrecognized
  // version tag"; a version-1 map whose other entries do not read as the version-1 record gives
  // "Data stored does not match version tag". The expiry is not looked at.
  static std::expected<ManualIdentity, ManualIdentityError> from_pem_string(std::string_view text);

  // The stored format's CBOR (version first) and the text form, LF line ends; for tools and tests.
  std::vector<std::uint8_t> to_cbor() const;
  std::string to_pem_string() const;
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const ManualIdentity&, const ManualIdentity&) = default;
};

// Turning the PEM texts of an X.509 identity into its credentials fails with one of these.
class X509AuthV1DecodeError {
 public:
  enum class Kind : std::uint8_t {
    NoUserCertificate,
    InvalidUserCertificate,
    NoCaCertificates,
    NoCaCertificate,
    InvalidCaCertificate,
    InvalidCaCertificateDer,
    NoSubauthorityCertificate,
    InvalidSubauthorityCertificate,
  };
  static X509AuthV1DecodeError no_user_certificate() { return {Kind::NoUserCertificate}; }
  static X509AuthV1DecodeError invalid_user_certificate(std::string pem_error) {
    return {Kind::InvalidUserCertificate, 0, 0, std::move(pem_error)};
  }
  static X509AuthV1DecodeError no_ca_certificates() { return {Kind::NoCaCertificates}; }
  static X509AuthV1DecodeError no_ca_certificate(std::size_t index) { return {Kind::NoCaCertificate, index}; }
  static X509AuthV1DecodeError invalid_ca_certificate(std::size_t index, std::string pem_error) {
    return {Kind::InvalidCaCertificate, index, 0, std::move(pem_error)};
  }
  static X509AuthV1DecodeError invalid_ca_certificate_der(std::size_t pem_index, std::size_t certificate_index,
                                                          std::string error) {
    return {Kind::InvalidCaCertificateDer, pem_index, certificate_index, std::move(error)};
  }
  static X509AuthV1DecodeError no_subauthority_certificate() { return {Kind::NoSubauthorityCertificate}; }
  static X509AuthV1DecodeError invalid_subauthority_certificate(std::string pem_error) {
    return {Kind::InvalidSubauthorityCertificate, 0, 0, std::move(pem_error)};
  }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  // The inner error's text for the three variants that carry one as their source.
  std::optional<std::string> source() const;
  // "NoCaCertificate(2)", "InvalidCaCertificate { index: 1, source: \"...\" }", ...
  std::string debug() const;
  friend bool operator==(const X509AuthV1DecodeError&, const X509AuthV1DecodeError&) = default;

 private:
  X509AuthV1DecodeError(Kind kind, std::size_t index = 0, std::size_t second = 0, std::string inner = {})
      : kind_(kind), index_(index), second_(second), inner_(std::move(inner)) {}
  Kind kind_;
  std::size_t index_;
  std::size_t second_;
  std::string inner_;
};

}  // namespace zelto::auth::manual_identity

// Values that hold nothing to stop.
template <>
struct zelto::shutdown::IsPlain<zelto::auth::manual_identity::ByteArray> : std::true_type {};
template <>
struct zelto::shutdown::IsPlain<zelto::auth::manual_identity::UtcDateTime> : std::true_type {};

// The link configuration inside a manual identity, through the link module's own reader.
template <>
struct zelto::cbor::Codec<zelto::auth::link::ZsoqCertificateConfig> {
  static void encode(Writer& w, const zelto::auth::link::ZsoqCertificateConfig& v) { v.write_cbor(w); }
  static Result decode(Reader& r, const Item& head, zelto::auth::link::ZsoqCertificateConfig& out);
};

namespace zelto::auth::manual_identity {
constexpr auto cbor_record(std::type_identity<X509AuthV1>) {
  using cbor::field;
  return cbor::record("X509AuthV1", field("private_key", &X509AuthV1::private_key),
                      field("my_certificate", &X509AuthV1::my_certificate),
                      field("ca_certificates", &X509AuthV1::ca_certificates),
                      field("sub_authority_certificate", &X509AuthV1::sub_authority_certificate),
                      field("metadata", &X509AuthV1::metadata));
}
constexpr auto cbor_record(std::type_identity<InBandAuthV1>) {
  using cbor::field;
  return cbor::record("InBandAuthV1", field("inband_certificate", &InBandAuthV1::inband_certificate),
                      field("inband_ca_pubkey_keys", &InBandAuthV1::inband_ca_pubkey_keys),
                      field("sub_authority_certificate", &InBandAuthV1::sub_authority_certificate),
                      field("metadata", &InBandAuthV1::metadata));
}
constexpr auto cbor_record(std::type_identity<ZsoqAuthV1>) {
  using cbor::field;
  return cbor::record("Identity", field("config", &ZsoqAuthV1::config),
                      field("identity_data", &ZsoqAuthV1::identity_data));
}
constexpr auto cbor_record(std::type_identity<JwtAuthV1::OnlineAuth>) {
  using cbor::field;
  using T = JwtAuthV1::OnlineAuth;
  return cbor::record("OnlineAuth", field("url", &T::url), field("provider", &T::provider),
                      field("token_credential", &T::token_credential));
}
constexpr auto cbor_record(std::type_identity<JwtAuthV1::Static>) {
  return cbor::record("Static", cbor::field("jwt", &JwtAuthV1::Static::jwt));
}
constexpr auto cbor_record(std::type_identity<ManualIdentityV1>) {
  using cbor::field;
  using T = ManualIdentityV1;
  return cbor::record("ManualIdentityV1", field("app_id", &T::app_id), field("private_key", &T::private_key),
                      field("expiry", &T::expiry), field("identity_data", &T::identity_data),
                      field("inband_auth", &T::inband_auth).omit_if_empty(),
                      field("x509_auth", &T::x509_auth).omit_if_empty(),
                      field("zsoq_auth", &T::zsoq_auth).omit_if_empty(),
                      field("jwt_auth", &T::jwt_auth).omit_if_empty());
}
}  // namespace zelto::auth::manual_identity
