// The credential records the authentication client caches for an identity, one file each: the
// web-token credentials, the X.509 credentials and the in-band credentials. Each carries the
// identity data in its TLV form. Byte fields are written as CBOR arrays of unsigned integers (one
// per byte), times as RFC 3339 text in UTC whose fraction, when the time has one, has 3, 6 or 9
// digits; an absent optional value is written as null. Readers take the keys in any order, skip
// the keys they do not know and name the field in their errors ("missing field `access_expires`",
// "duplicate field `key_der`").
//
//   std::vector<std::uint8_t> bytes = cbor::to_bytes(config);
//   std::expected<X509Config, cbor::Error> back = cbor::from_bytes<X509Config>(bytes);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/identity_config.h"
#include "auth/identity_data/identity_data.h"
#include "auth/identity_data/in_band.h"
#include "auth/manual_identity/manual_identity.h"
#include "cbor/codec.h"

namespace zelto::auth {

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.250Z", "2024-05-01T12:00:00.000250Z": the
// shortest of 3, 6 or 9 fraction digits that holds the time exactly, none for whole seconds.
std::string cache_timestamp(const manual_identity::UtcDateTime& t);

struct WebConfig {
  std::vector<std::uint8_t> identity_data_encoded;
  std::optional<std::string> user_id;
  std::string access_token;
  manual_identity::UtcDateTime access_issued;
  manual_identity::UtcDateTime access_expires;
  std::optional<std::string> refresh_token;
  std::optional<manual_identity::UtcDateTime> refresh_expires;

  // The identity data of the record, decoded from its envelope; `Tlv` when it does not decode.
  std::expected<::zelto::auth::identity_data::IdentityData, AuthClientError> identity_data() const;

  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// The map "identity_data_encoded", "user_id", "access_token", "access_issued", "access_expires",
// "refresh_token", "refresh_expires" in this order; the user id and the refresh fields may be
// missing on reading.
void cbor_encode(cbor::Writer& w, const WebConfig& config);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, WebConfig& out);

struct X509Config {
  std::vector<std::uint8_t> identity_data_encoded;
  // The user certificate's private key, PKCS#8 DER; wiped when the record lets it go.
  std::vector<std::uint8_t> key_der;
  std::string user_certificate_pem;
  std::optional<std::string> subauthority_certificate_pem;
  std::vector<std::string> trust_certificates_pem;
  // The validity of the certificate configuration (its not-before and not-after).
  manual_identity::UtcDateTime access_issued;
  manual_identity::UtcDateTime access_expires;

  X509Config() = default;
  X509Config(const X509Config&) = default;
  X509Config(X509Config&&) noexcept = default;
  X509Config& operator=(const X509Config& other);
  X509Config& operator=(X509Config&& other) noexcept;
  ~X509Config();

  std::expected<::zelto::auth::identity_data::IdentityData, AuthClientError> identity_data() const;

  friend bool operator==(const X509Config&, const X509Config&) = default;
};

// Written as the map "identity_data_encoded", "key_der", "user_certificate_pem",
// "subauthority_certificate_pem" (text or null), "trust_certificates_pem", "access_issued",
// "access_expires" in this order; reading takes a missing subauthority as absent.
void cbor_encode(cbor::Writer& w, const X509Config& config);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, X509Config& out);

struct InBandConfig {
  std::vector<std::uint8_t> identity_data_encoded;
  ::zelto::auth::identity_data::InBandCertificate certificate;
  // The public keys of the authorities whose in-band certificates are accepted.
  std::vector<std::vector<std::uint8_t>> ca_keys;

  std::expected<::zelto::auth::identity_data::IdentityData, AuthClientError> identity_data() const;

  friend bool operator==(const InBandConfig&, const InBandConfig&) = default;
};

// The map "identity_data_encoded", "certificate", "ca_keys", every key required.
void cbor_encode(cbor::Writer& w, const InBandConfig& config);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, InBandConfig& out);

}  // namespace zelto::auth
