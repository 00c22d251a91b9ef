// What every certificate writer and reader of the identity code shares: certificate key pairs,
// the P-256 subject key of certificates issued for a peer, the parameters of one certificate and
// the writer that turns them into signed DER, OID matching by arcs, and the peer key read from a
// certificate.
//
// Every certificate written here is version 3, names its subject by one common name, carries
// its serial number from the subject key unless the caller sets one, writes UTCTime for the years
// 1950 to 2049 and GeneralizedTime otherwise, and lays its extensions out in a fixed order:
// subject alternative name, then for a CA a subject key identifier and a critical basic
// constraints (cA, no path length), then the custom extensions in the order given, never critical.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/x509/ossl.h"
#include "base/peer_pubkey.h"

namespace zelto::auth {

// Certificate times: whole seconds, UTC.
using UtcTime = std::chrono::sys_seconds;

// Now on the clock abstraction (virtual in tests), to the second.
UtcTime utc_now();

// A signing key pair of the certificate library, shared between its holders (copies share the
// key; the library counts the references). Any key kind the library signs with is held; the
// certificates of the system use P-256 keys, which sign with ECDSA over SHA-256.
class KeyPair {
 public:
  // PKCS#8 DER, or PEM of a private key; the library's error text when the bytes hold no key.
  static std::expected<KeyPair, std::string> from_pkcs8_der(std::span<const std::uint8_t> der);
  static std::expected<KeyPair, std::string> from_pem(std::string_view pem);
  // Takes over one reference of `key`.
  explicit KeyPair(ossl::Pkey key);

  EVP_PKEY* get() const noexcept { return key_.get(); }
  bool is_p256() const;
  // The 65-byte uncompressed point of a P-256 key; nothing for other keys.
  std::optional<std::array<std::uint8_t, 65>> p256_public_point() const;
  // PKCS#8 DER of the private key.
  std::vector<std::uint8_t> to_pkcs8_der() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// The error of signing a certificate for a bare public key, and of the link and permission
// issuers.
class IssuingError {
 public:
  enum class Kind : std::uint8_t { Generator, AppIdMismatch, ParentCommonNameNotUtf8 };
  static IssuingError generator(std::string message) { return IssuingError(Kind::Generator, std::move(message)); }
  static IssuingError app_id_mismatch() { return IssuingError(Kind::AppIdMismatch, {}); }
  static IssuingError parent_common_name_not_utf8() { return IssuingError(Kind::ParentCommonNameNotUtf8, {}); }

  Kind kind() const noexcept { return kind_; }
  // The generator's own text, or "The issuer's Application ID does not match the requested
  // Application ID", or "The parent certificate's CN was not UTF8-encoded".
  std::string message() const;
  friend bool operator==(const IssuingError&, const IssuingError&) = default;

 private:
  IssuingError(Kind kind, std::string generator_message) : kind_(kind), generator_message_(std::move(generator_message)) {}
  Kind kind_;
  std::string generator_message_;
};

// One extension written as it stands: the OID in dotted text and the raw extension value (the
// bytes inside the extension's OCTET STRING).
struct CustomExtension {
  std::string oid;
  std::vector<std::uint8_t> value;
};

struct DnsName {
  std::string name;
};
using IpAddress = std::array<std::uint8_t, 16>;
using SubjectAltName = std::variant<std::monostate, DnsName, IpAddress>;

struct CertificateParams {
  std::string common_name;
  SubjectAltName subject_alt_name;
  bool is_ca = false;
  UtcTime not_before{};
  UtcTime not_after{};
  // The serial number's magnitude, big-endian; nothing for the rule that derives it from the key.
  std::optional<std::vector<std::uint8_t>> serial;
  std::vector<CustomExtension> custom_extensions;
};

// Who signs: the issuer name written into the certificate (DER of an X.509 Name) and its key.
struct CertificateSigner {
  std::vector<std::uint8_t> name_der;
  KeyPair key;

  // The signer of a CA certificate: its subject name, with the key that holds its private half.
  static std::expected<CertificateSigner, std::string> from_certificate(std::span<const std::uint8_t> ca_der,
                                                                        KeyPair key);
  // The subject name the parameters give (what a self-signed certificate names as its issuer).
  static std::expected<CertificateSigner, std::string> for_params(const CertificateParams& params, KeyPair key);
};

// Whether `name` can be a certificate's DNS name, which is an IA5 string (ASCII only); the refusal
// is the text writing the certificate would fail with.
std::expected<void, std::string> check_dns_name(std::string_view name);

// Writes and signs a certificate for `subject_key` (only its public half is read). Errors carry the
// generator's text: a name that cannot be written, an unwritable time, a signing failure.
std::expected<std::vector<std::uint8_t>, std::string> write_certificate(EVP_PKEY* subject_key,
                                                                        const CertificateParams& params,
                                                                        const CertificateSigner& signer);

// A peer's P-256 public key as its 65-byte uncompressed point; the subject key of certificates
// signed for a peer whose private key the issuer does not hold.
class EncodedP256 {
 public:
  // A compressed or uncompressed point on P-256; nothing for anything else.
  static std::optional<EncodedP256> from_point(std::span<const std::uint8_t> point);
  const std::array<std::uint8_t, 65>& bytes() const noexcept { return point_; }

  // The DER certificate over this key, or the generator's error.
  std::expected<std::vector<std::uint8_t>, IssuingError> with(const CertificateParams& params,
                                                              const CertificateSigner& signer) const;

 private:
  explicit EncodedP256(const std::array<std::uint8_t, 65>& point) : point_(point) {}
  std::array<std::uint8_t, 65> point_;
};

// The arcs of an OID; nothing when an arc does not fit in 64 bits or the encoding is broken.
std::optional<std::vector<std::uint64_t>> oid_arcs(const ASN1_OBJECT* oid);
// Whether the OID's arcs equal `arcs` in number and value.
bool oid_matches(const ASN1_OBJECT* oid, std::span<const std::uint64_t> arcs);
inline bool oid_matches(const ASN1_OBJECT* oid, std::initializer_list<std::uint64_t> arcs) {
  return oid_matches(oid, std::span<const std::uint64_t>(arcs.begin(), arcs.size()));
}

// The peer key form of a P-256 point: the TLV envelope (semantic tag PublicKey, type tag P256)
// of the 33-byte compressed point.
base::PeerPubkey peer_pubkey_of_point(const EncodedP256& point);
// The peer key of a decoded certificate: only an id-ecPublicKey key on the named curve
// prime256v1 whose point decodes; nothing otherwise.
std::optional<base::PeerPubkey> peer_pubkey(const X509* cert);
// The P-256 point of a peer key in its TLV form; nothing for any other bytes.
std::optional<EncodedP256> point_of_peer_pubkey(const base::PeerPubkey& key);

// UTC seconds of a certificate time; nothing when the text is not a valid time.
std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time);

}  // namespace zelto::auth
