// Peer keys: the P-256 key pair that identifies a peer. LocalPeerKey is the local peer's pair and
// signs; RemotePeerKey is another peer's public key and verifies. Every signature covers the
// purpose (as 8 bytes big-endian) in front of the signed bytes, so that a signature made for one
// use is never accepted for another. Signatures are 64 bytes, r then s; signing is deterministic.
//
// Stored and sent forms: the private key as a TLV with semantic tag PrivateKey (66) and type tag
// P256 (65) around the 32-byte scalar; the public key as a TLV with semantic tag PublicKey (67) and
// type tag P256 around the 33-byte compressed point. A PeerPubkey is the encoded public-key TLV.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/keys/ecdsa_p256.h"
#include "base/peer_pubkey.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "tlv/envelope.h"
#include "tlv/errors.h"

namespace zelto::auth::keys {

// What a signature is for. The numbers enter every signed message and never change.
enum class SignaturePurpose : std::uint8_t {
  Reserved = 0,
  Test = 1,
  Test2 = 2,
  TlsKeyAttestation = 3,
  LoginKeyVerification = 4,
  NoiseChannelBindingAttestation = 5,
  PeerInfo = 6,
  InBandCertificate = 7,
  IdentityServiceInfo = 8,
  Revocation = 9,
};

std::string_view name(SignaturePurpose p) noexcept;

using Signature = ecdsa_p256::Signature;

class Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidTlv,
    InvalidKey,
    SignatureMismatch,
    MissingTlvSemantic,
    UnexpectedTlvSemantic,
    UnrecognizedTlvSemantic,
    UnexpectedTlvType,
    UnrecognizedTlvType,
  };

  static Error invalid_tlv(tlv::Error e) {
    Error r(Kind::InvalidTlv);
    r.tlv_ = std::make_shared<const tlv::Error>(std::move(e));
    return r;
  }
  // `detail` says what did not parse; empty when there is nothing to add.
  static Error invalid_key(std::string detail = {}) {
    Error r(Kind::InvalidKey);
    r.detail_ = std::move(detail);
    return r;
  }
  static Error signature_mismatch(SignaturePurpose p) { return Error(Kind::SignatureMismatch, static_cast<std::uint64_t>(p)); }
  static Error missing_tlv_semantic() { return Error(Kind::MissingTlvSemantic); }
  static Error unexpected_tlv_semantic(tlv::SemanticTag t) { return Error(Kind::UnexpectedTlvSemantic, tlv::types::to_u64(t)); }
  static Error unrecognized_tlv_semantic(std::uint64_t n) { return Error(Kind::UnrecognizedTlvSemantic, n); }
  static Error unexpected_tlv_type(tlv::TypeTag t) { return Error(Kind::UnexpectedTlvType, tlv::types::to_u64(t)); }
  static Error unrecognized_tlv_type(std::uint64_t n) { return Error(Kind::UnrecognizedTlvType, n); }

  Kind kind() const noexcept { return kind_; }
  // The inner error of InvalidTlv.
  const tlv::Error* tlv_error() const noexcept { return tlv_.get(); }
  // The parsing detail of InvalidKey (possibly empty).
  const std::string& key_detail() const noexcept { return detail_; }
  // The purpose of SignatureMismatch.
  std::optional<SignaturePurpose> purpose() const noexcept;
  // The tag of UnexpectedTlvSemantic and UnexpectedTlvType.
  std::optional<tlv::SemanticTag> semantic_tag() const noexcept;
  std::optional<tlv::TypeTag> type_tag() const noexcept;
  // The number of UnrecognizedTlvSemantic and UnrecognizedTlvType.
  std::optional<std::uint64_t> raw_tag() const noexcept;

  // "cannot parse TLV", "cannot parse provided key or signature", "Verification failure",
  // "missing TLV semantic type", "unexpected TLV semantic type: PrivateKey", ...
  std::string message() const;
  // The variant name with its payload in parentheses: "SignatureMismatch(PeerInfo)".
  std::string debug() const;

 private:
  explicit Error(Kind k, std::uint64_t number = 0) : kind_(k), number_(number) {}
  Kind kind_;
  std::uint64_t number_ = 0;  // the purpose or tag, by kind
  std::shared_ptr<const tlv::Error> tlv_;
  std::string detail_;
};

// Another peer's public key. Cheap to copy: copies share the parsed key.
class RemotePeerKey {
 public:
  static std::expected<RemotePeerKey, Error> from_pub_key_bytes_raw(std::span<const std::uint8_t> point);
  static std::expected<RemotePeerKey, Error> from_pub_key_bytes_tlv(std::span<const std::uint8_t> bytes);
  // A peer id back to a verifying key: from_pub_key_bytes_tlv over its bytes.
  static std::expected<RemotePeerKey, Error> from_peer_pubkey(const base::PeerPubkey& pk) {
    return from_pub_key_bytes_tlv(pk.bytes());
  }

  // The encoded public-key TLV; converting it back yields the same key.
  const base::PeerPubkey& public_key() const noexcept { return peer_pubkey_; }
  tlv::TLV public_key_tlv() const;
  ecdsa_p256::Compressed to_compressed_bytes() const noexcept { return key_->compressed(); }

  // Checks a 64-byte r‖s signature over the purpose-prefixed bytes.
  std::expected<void, Error> verify(SignaturePurpose purpose, std::span<const std::uint8_t> signature,
                                    std::span<const std::uint8_t> bytes) const;

  // Both the debug and the display text: the PeerPubkey's text.
  std::string to_string() const { return peer_pubkey_.to_string(); }
  std::string debug() const { return to_string(); }

  friend bool operator==(const RemotePeerKey& a, const RemotePeerKey& b) { return a.peer_pubkey_ == b.peer_pubkey_; }

 private:
  friend class LocalPeerKey;
  explicit RemotePeerKey(std::shared_ptr<const ecdsa_p256::VerifyingKey> key);
  std::shared_ptr<const ecdsa_p256::VerifyingKey> key_;
  base::PeerPubkey peer_pubkey_;
};

// The local peer's key pair. Cheap to copy: copies share the key, whose scalar is wiped when the
// last copy goes. The scalar is never shown.
class LocalPeerKey {
 public:
  // A new key from the operating system's entropy source; a failing source ends the process.
  static LocalPeerKey random();
  // 32 bytes, or 24 to 31 bytes taken as zero-filled on the left; non-zero and below the order.
  static std::expected<LocalPeerKey, Error> from_priv_key_raw_bytes(std::span<const std::uint8_t> bytes);
  // The stored form (private_key()).
  static std::expected<LocalPeerKey, Error> from_priv_key_tlv_bytes(std::span<const std::uint8_t> bytes);

  // The encoded private-key TLV: the form that is stored.
  std::vector<std::uint8_t> private_key() const;
  const RemotePeerKey& pub_key() const noexcept { return pub_key_; }
  tlv::TLV public_key_tlv() const { return pub_key_.public_key_tlv(); }
  const base::PeerPubkey& public_key() const noexcept { return pub_key_.public_key(); }

  // The 64-byte signature over the purpose-prefixed bytes; the same inputs give the same bytes.
  Signature sign(SignaturePurpose purpose, std::span<const std::uint8_t> bytes) const;

  // "LocalPeerKey { pub_key: pk... }".
  std::string debug() const;

  // Holds nothing that needs stopping.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  LocalPeerKey(std::shared_ptr<const ecdsa_p256::SigningKey> key, RemotePeerKey pub)
      : key_(std::move(key)), pub_key_(std::move(pub)) {}
  static LocalPeerKey from_scalar(const ecdsa_p256::Scalar& d);
  std::shared_ptr<const ecdsa_p256::SigningKey> key_;
  RemotePeerKey pub_key_;
};

// The digest that sign and verify cover: SHA-256 of the purpose as 8 bytes big-endian, then bytes.
ecdsa_p256::Digest signed_digest(SignaturePurpose purpose, std::span<const std::uint8_t> bytes);

}  // namespace zelto::auth::keys
