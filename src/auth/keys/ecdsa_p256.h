// ECDSA over P-256 with SHA-256 digests, at the level of scalars, points and digests. Signing
// derives its nonce from the key and the digest (RFC 6979 with HMAC-SHA-256) through libgcrypt, so
// that the same key and message always give the same signature; verifying runs through OpenSSL.
// peer_key.h builds the purpose-prefixed scheme on top of these.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace zelto::auth::keys::ecdsa_p256 {

using Scalar = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;  // r then s, big-endian
using Uncompressed = std::array<std::uint8_t, 65>;
using Compressed = std::array<std::uint8_t, 33>;

// Whether the big-endian number is non-zero and below the group order.
bool in_scalar_range(std::span<const std::uint8_t, 32> n) noexcept;

// A private key ready to sign: the scalar (wiped on release) and libgcrypt's form of the pair.
class SigningKey {
 public:
  // The scalar must be in range (in_scalar_range); the public point is derived from it.
  explicit SigningKey(const Scalar& d);
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  const Scalar& scalar() const noexcept { return d_; }
  const Uncompressed& public_point() const noexcept { return q_; }
  // Deterministic signature of a SHA-256 digest. A failure of the library is a broken invariant.
  Signature sign_digest(const Digest& digest) const;

 private:
  Scalar d_{};
  Uncompressed q_{};
  struct Sexp;
  std::unique_ptr<Sexp> key_;
};

// A public key ready to verify (OpenSSL's form of the point).
class VerifyingKey {
 public:
  // A SEC1 point, compressed (33 bytes) or uncompressed (65 bytes), on the curve; nothing else.
  static std::optional<std::shared_ptr<const VerifyingKey>> from_sec1(std::span<const std::uint8_t> point);
  VerifyingKey(const VerifyingKey&) = delete;
  VerifyingKey& operator=(const VerifyingKey&) = delete;
  ~VerifyingKey();

  const Uncompressed& uncompressed() const noexcept { return q_; }
  Compressed compressed() const noexcept;
  // r and s must already be in range; true when the signature matches the digest.
  bool verify_digest(const Digest& digest, const Signature& signature) const;

 private:
  VerifyingKey() = default;
  Uncompressed q_{};
  struct Pkey;
  std::unique_ptr<Pkey> pkey_;
};

// SHA-256 of the concatenation of the parts.
Digest sha256(std::span<const std::span<const std::uint8_t>> parts);

}  // namespace zelto::auth::keys::ecdsa_p256
