// Identity and challenge tokens: JSON web tokens in the compact form, signed with ECDSA P-256 over
// SHA-256 (ES256), and the development key pair with which peers that have no authentication
// service sign and verify their tokens and in-band certificates.
//
// A token's header is {"typ":"JWT","alg":"ES256"}; its payload the claims as compact JSON; every
// segment base64url without padding; the signature r then s, 32 bytes each.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::auth::jwt {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The audience of a token: "sync", "http" or "challenge" in JSON.
enum class Audience : std::uint8_t { Sync, Http, Challenge };
std::string_view audience_name(Audience a) noexcept;
std::optional<Audience> audience_from_name(std::string_view name) noexcept;

// Why one verifying key refused a token, or why a key text did not load.
struct JwtError {
  enum class Kind : std::uint8_t {
    InvalidToken,          // not three base64url segments, or a header that does not read
    InvalidAlgorithm,      // the header names another algorithm than ES256
    InvalidSignature,      // the signature does not verify with this key
    ExpiredSignature,      // "exp" lies more than the leeway in the past
    InvalidAudience,       // "aud" holds none of the expected audiences
    MissingRequiredClaim,  // detail: the claim's name
    Json,                  // detail: what the claims reader refused
    InvalidKey,            // a key text that is not a P-256 key of the expected form
  };
  Kind kind = Kind::InvalidToken;
  std::string detail;

  // "ExpiredSignature", "MissingRequiredClaim(\"exp\")", "Json(\"missing field `iss`\")".
  std::string debug() const;
  friend bool operator==(const JwtError&, const JwtError&) = default;
};

// An ES256 key that signs: a P-256 private key.
class EncodingKey {
 public:
  // PEM text of a P-256 private key, PKCS#8 ("PRIVATE KEY") or SEC1 ("EC PRIVATE KEY").
  static std::expected<EncodingKey, JwtError> from_ec_pem(std::string_view pem);
  // DER of a PKCS#8 P-256 private key.
  static std::expected<EncodingKey, JwtError> from_pkcs8_der(std::span<const std::uint8_t> der);

  // The 64-byte signature (r then s) of SHA-256 over `message`; nothing when the library fails.
  std::optional<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;
  // The key as PKCS#8 DER (the caller wipes it when done).
  std::vector<std::uint8_t> pkcs8_der() const;

  struct Impl;
  explicit EncodingKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<const Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// An ES256 key that verifies: a P-256 public key.
class DecodingKey {
 public:
  // PEM text of a SubjectPublicKeyInfo ("PUBLIC KEY") holding a P-256 key.
  static std::expected<DecodingKey, JwtError> from_ec_pem(std::string_view pem);
  // The public half of a signing key.
  static DecodingKey from_encoding_key(const EncodingKey& key);

  // Whether `signature` (64 bytes, r then s) is this key's over SHA-256 of `message`.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;
  // The uncompressed point (65 bytes).
  std::vector<std::uint8_t> public_point() const;

  struct Impl;
  explicit DecodingKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// The claims of an identity token, in writing order.
struct SyncTokenClaims {
  std::string zelto_ver;  // "1"
  std::string iss;
  std::vector<Audience> aud;
  std::int64_t iat = 0;
  std::int64_t nbf = 0;
  std::int64_t exp = 0;
  std::optional<std::string> app_id;          // left out when absent
  std::optional<std::string> zelto_identity;  // left out when absent
  std::optional<std::string> zelto_id_hash;   // left out when absent
  std::optional<std::vector<std::string>> roles;  // null when absent
  friend bool operator==(const SyncTokenClaims&, const SyncTokenClaims&) = default;
};

// The claims of a challenge token, in writing order.
struct ChallengeTokenClaims {
  std::string zelto_ver;  // "1"
  std::string iss;
  std::vector<Audience> aud;  // ["challenge"] as signed here
  std::int64_t nbf = 0;
  std::int64_t exp = 0;
  std::string n_b64;  // the nonce, base64
  friend bool operator==(const ChallengeTokenClaims&, const ChallengeTokenClaims&) = default;
};

// Signing fails only when the signer does.
struct FailedToCreateJwt {
  std::string_view message() const noexcept { return "FailedToCreateJwt"; }
  friend bool operator==(const FailedToCreateJwt&, const FailedToCreateJwt&) = default;
};

// Every offered key refused the token; their errors in the order the keys were tried.
struct VerificationError {
  std::vector<JwtError> errors;
  // "All decoding keys rejected the offered JWT: [ExpiredSignature, InvalidSignature]".
  std::string message() const;
  // "AllDecodingKeysRejected([ExpiredSignature, InvalidSignature])".
  std::string debug() const;
  friend bool operator==(const VerificationError&, const VerificationError&) = default;
};

// "iat" is the issue time in whole seconds (fractions dropped), "nbf" 60 seconds before it, "exp"
// the expiry in whole seconds; "zelto_ver" is "1".
std::expected<std::string, FailedToCreateJwt> sign_new_identity_token(
    const EncodingKey& key, std::string_view issuer, std::optional<std::string> app_id,
    std::optional<std::string> identity, std::optional<std::string> identity_hash, std::vector<Audience> audiences,
    UtcTime issued_at, UtcTime expiry, std::optional<std::vector<std::string>> roles);

// "aud" is always ["challenge"].
std::expected<std::string, FailedToCreateJwt> sign_new_challenge_token(const EncodingKey& key,
                                                                       std::string_view issuer, std::string nonce,
                                                                       UtcTime not_before, UtcTime expiry);

// Tries the keys in order; the first that accepts the token gives the claims. A key accepts when
// the header names ES256, the signature verifies, "exp" is no earlier than `now` minus one second
// (in whole seconds), "aud" names one of `expected_audiences` and the claims read. "nbf", "iat"
// and "iss" are left to the caller. `now` defaults to the clock abstraction's UTC time.
std::expected<SyncTokenClaims, VerificationError> verify_sync_token(std::string_view token,
                                                                    std::span<const std::string> expected_audiences,
                                                                    std::span<const DecodingKey> keys);
std::expected<SyncTokenClaims, VerificationError> verify_sync_token(std::string_view token,
                                                                    std::span<const std::string> expected_audiences,
                                                                    std::span<const DecodingKey> keys, UtcTime now);
std::expected<ChallengeTokenClaims, VerificationError> verify_challenge_token(
    std::string_view token, std::span<const std::string> expected_audiences, std::span<const DecodingKey> keys);
std::expected<ChallengeTokenClaims, VerificationError> verify_challenge_token(
    std::string_view token, std::span<const std::string> expected_audiences, std::span<const DecodingKey> keys,
    UtcTime now);

// The development key pair. It is a setting: `builtin()` is the default every peer carries, and a
// deployment may hand its own pair to the development identities (shared key, offline playground,
// unit tests) and the local authentication server. The online identities never use it.
struct DevKeys {
  // PEM of the P-256 private key, PKCS#8.
  std::string signing_key_pem;
  // PEM of each public key (SubjectPublicKeyInfo); holds the signing key's public half.
  std::vector<std::string> verifying_keys_pem;

  static const DevKeys& builtin();
  friend bool operator==(const DevKeys&, const DevKeys&) = default;
};

// The development private key's PEM text, and the public keys' PEM texts.
std::string dev_signing_key(const DevKeys& keys = DevKeys::builtin());
std::vector<std::string> dev_verifying_keys(const DevKeys& keys = DevKeys::builtin());

// The development keys loaded for tokens and for in-band certificates. The built-in keys always
// load (a failure is a broken build and stops the process); a configured key that does not load
// gives InvalidKey.
std::expected<EncodingKey, JwtError> dev_jwt_signing_key(const DevKeys& keys);
std::expected<std::vector<DecodingKey>, JwtError> dev_jwt_verifying_keys(const DevKeys& keys);
EncodingKey dev_jwt_signing_key();
std::vector<DecodingKey> dev_jwt_verifying_keys();
// In-band certificates are signed with the same P-256 keys; these load the signing key from its
// PKCS#8 text and each verifying key from its public-key text.
std::expected<EncodingKey, JwtError> dev_in_band_signing_key(const DevKeys& keys);
std::expected<std::vector<DecodingKey>, JwtError> dev_in_band_verifying_keys(const DevKeys& keys);
EncodingKey dev_in_band_signing_key();
std::vector<DecodingKey> dev_in_band_verifying_keys();

}  // namespace zelto::auth::jwt
