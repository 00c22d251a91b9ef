// Issuing link certificates: the short-lived certificates with which peers of the QUIC overlay
// authenticate each other inside TLS. An issuer holds one P-256 key: it self-signs the link trust
// root and signs link certificates for peers' keys under that root's name. Both name their
// subject by its overlay address (common name: the IPv6 text; alternative name: the 16 address
// bytes), are valid from 60 seconds before the issuing moment for 10 days, and carry, raw:
//   2.33.46281.0    the link marker, one byte 0x00
//   2.33.46281.1    the issuer's app id, when it has one
//   2.33.46281.2    32 random bytes of salt                      (link certificates only)
//   2.33.46282.768  the first 8 bytes of SHA-256 over the two    (link certificates only)
//                   hashed inputs and the salt
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/x509/x509_utils.h"

namespace zelto::auth::link {

inline constexpr const char* kLinkMarkerOid = "2.33.46281.0";
inline constexpr const char* kAppIdOid = "2.33.46281.1";
inline constexpr const char* kHashSaltOid = "2.33.46281.2";
inline constexpr const char* kIdentityHashOid = "2.33.46282.768";
inline constexpr std::chrono::seconds kLinkValidity{864000};

class Issuer {
 public:
  // Only a P-256 key issues link certificates; any other key is refused here, so that no later
  // step meets one.
  static std::expected<Issuer, std::string> create(KeyPair key, std::optional<std::vector<std::uint8_t>> app_id);

  // The self-signed trust root, a CA.
  std::expected<std::vector<std::uint8_t>, IssuingError> zsoq_trust_root() const;
  // A link certificate for the peer's key. An issuer bound to an app id signs only for that app
  // (bytes compared); the certificate carries the issuer's app id, not the requested one.
  std::expected<std::vector<std::uint8_t>, IssuingError> sign_zsoq_certificate(
      std::span<const std::uint8_t> app_id, std::span<const std::uint8_t> first_hashed,
      std::span<const std::uint8_t> second_hashed, const EncodedP256& subject) const;

  // The parameters of the trust root issued at `moment`.
  CertificateParams ca_params(UtcTime moment) const;
  // The subject, its address and the link marker and app id extensions.
  static void set_common_zelto_extensions(CertificateParams& params,
                                          const std::optional<std::vector<std::uint8_t>>& app_id,
                                          const base::PeerPubkey& key);

  const std::optional<std::vector<std::uint8_t>>& app_id() const noexcept { return app_id_; }
  const KeyPair& key() const noexcept { return key_; }

 private:
  Issuer(KeyPair key, EncodedP256 point, std::optional<std::vector<std::uint8_t>> app_id)
      : key_(std::move(key)), point_(point), app_id_(std::move(app_id)) {}
  KeyPair key_;
  EncodedP256 point_;
  std::optional<std::vector<std::uint8_t>> app_id_;
};

}  // namespace zelto::auth::link
