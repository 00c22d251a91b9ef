/*
 * Turns key bytes into checked P-256 keys and uses them to sign and verify with a purpose bound
 * into each digest. Enveloped bytes pass the tag checks in key_envelope_value and then go to the
 * raw constructors, so both input forms meet the same length, range and curve checks. Imported and
 * random private scalars meet in from_scalar, which builds the signing half and its public half
 * together. Bad input comes back as an Error value, while a failing entropy source or an
 * underivable public point ends in a panic.
 */
#include "auth/keys/peer_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "logging/panic.h"
#include "tlv/types.h"

namespace zelto::auth::keys {

using tlv::SemanticTag;
using tlv::TypeTag;

std::string_view name(SignaturePurpose p) noexcept {
  switch (p) {
    case SignaturePurpose::Reserved: return "Reserved";
    case SignaturePurpose::Test: return "Test";
    case SignaturePurpose::Test2: return "Test2";
    case SignaturePurpose::TlsKeyAttestation: return "TlsKeyAttestation";
    case SignaturePurpose::LoginKeyVerification: return "LoginKeyVerification";
    case SignaturePurpose::NoiseChannelBindingAttestation: return "NoiseChannelBindingAttestation";
    case SignaturePurpose::PeerInfo: return "PeerInfo";
    case SignaturePurpose::InBandCertificate: return "InBandCertificate";
    case SignaturePurpose::IdentityServiceInfo: return "IdentityServiceInfo";
    case SignaturePurpose::Revocation: return "Revocation";
  }
  // Reached by a value outside the list, such as one cast from a larger number. The returned views
  // point at string literals, so they stay valid for the whole run.
  return "Unknown";
}

// ---- Error -------------------------------------------------------------------------------------

std::optional<SignaturePurpose> Error::purpose() const noexcept {
  // number_ holds a purpose or a tag depending on the kind, so the kind decides how it may be
  // read. Without this check an unexpected semantic tag 67 would come back as purpose 67.
  if (kind_ != Kind::SignatureMismatch) return std::nullopt;
  return static_cast<SignaturePurpose>(number_);
}
std::optional<tlv::SemanticTag> Error::semantic_tag() const noexcept {
  if (kind_ != Kind::UnexpectedTlvSemantic) return std::nullopt;
  return tlv::types::semantic_tag_from_u64(number_);
}
std::optional<tlv::TypeTag> Error::type_tag() const noexcept {
  if (kind_ != Kind::UnexpectedTlvType) return std::nullopt;
  return tlv::types::type_tag_from_u64(number_);
}
std::optional<std::uint64_t> Error::raw_tag() const noexcept {
  if (kind_ != Kind::UnrecognizedTlvSemantic && kind_ != Kind::UnrecognizedTlvType) return std::nullopt;
  return number_;
}

// Dereferences each optional just in the cases whose kind makes that accessor return a number or
// tag. The key detail and the mismatched purpose are left out here and appear in debug().
std::string Error::message() const {
  switch (kind_) {
    case Kind::InvalidTlv: return "cannot parse TLV";
    case Kind::InvalidKey: return "cannot parse provided key or signature";
    case Kind::SignatureMismatch: return "Verification failure";
    case Kind::MissingTlvSemantic: return "missing TLV semantic type";
    case Kind::UnexpectedTlvSemantic: return "unexpected TLV semantic type: " + std::string(tlv::types::name(*semantic_tag()));
    case Kind::UnrecognizedTlvSemantic: return "unrecognized TLV semantic type value: " + std::to_string(*raw_tag());
    case Kind::UnexpectedTlvType: return "unexpected TLV type: " + std::string(tlv::types::name(*type_tag()));
    case Kind::UnrecognizedTlvType: return "unrecognized TLV type value: " + std::to_string(*raw_tag());
  }
  return "unknown peer key error";
}

std::string Error::debug() const {
  switch (kind_) {
    // invalid_tlv is the one factory for this kind and it sets the inner error, so the pointer is
    // not null here.
    case Kind::InvalidTlv: return "InvalidTlv(" + tlv_error()->debug() + ")";
    case Kind::InvalidKey: return "InvalidKey(\"" + detail_ + "\")";
    case Kind::SignatureMismatch: return "SignatureMismatch(" + std::string(name(*purpose())) + ")";
    case Kind::MissingTlvSemantic: return "MissingTlvSemantic";
    case Kind::UnexpectedTlvSemantic:
      return "UnexpectedTlvSemantic(" + std::string(tlv::types::name(*semantic_tag())) + ")";
    case Kind::UnrecognizedTlvSemantic: return "UnrecognizedTlvSemantic(" + std::to_string(*raw_tag()) + ")";
    case Kind::UnexpectedTlvType: return "UnexpectedTlvType(" + std::string(tlv::types::name(*type_tag())) + ")";
    case Kind::UnrecognizedTlvType: return "UnrecognizedTlvType(" + std::to_string(*raw_tag()) + ")";
  }
  return "Unknown";
}

// ---- Shared helpers ----------------------------------------------------------------------------

ecdsa_p256::Digest signed_digest(SignaturePurpose purpose, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 8> prefix{};
  // A purpose fits in one byte, so the other seven stay zero: PeerInfo (6) becomes 00 00 00 00 00
  // 00 00 06. The fixed width keeps the border between purpose and message unambiguous.
  prefix[7] = static_cast<std::uint8_t>(purpose);
  std::span<const std::uint8_t> parts[2] = {prefix, bytes};
  return ecdsa_p256::sha256(parts);
}

namespace {

// The value of a key envelope once its tags have been checked, in the order that decides which
// error a malformed envelope reports.
std::expected<std::span<const std::uint8_t>, Error> key_envelope_value(std::span<const std::uint8_t> bytes,
                                                                       SemanticTag want) {
  auto tlv = tlv::decode_lenient(bytes);
  if (!tlv) return std::unexpected(Error::invalid_tlv(std::move(tlv.error())));
  if (!tlv->semantic_tag) return std::unexpected(Error::missing_tlv_semantic());
  auto sem = tlv->semantic_tag->validated();
  // A number with no known tag is reported raw, while a known tag in the wrong place is reported
  // by name below. Tag 66 where 67 is wanted is therefore unexpected, not unrecognized.
  if (!sem) return std::unexpected(Error::unrecognized_tlv_semantic(tlv->semantic_tag->number()));
  if (*sem != want) return std::unexpected(Error::unexpected_tlv_semantic(*sem));
  auto type = tlv->primary();
  auto t = type.validated();
  if (!t) return std::unexpected(Error::unrecognized_tlv_type(type.number()));
  if (*t != TypeTag::P256) return std::unexpected(Error::unexpected_tlv_type(*t));
  return tlv->value.bytes();
}

tlv::TLV key_envelope(SemanticTag sem, std::span<const std::uint8_t> value) {
  return tlv::TLV(sem, {TypeTag::P256}, std::vector<std::uint8_t>(value.begin(), value.end()));
}

}  // namespace

// ---- RemotePeerKey -----------------------------------------------------------------------------

RemotePeerKey::RemotePeerKey(std::shared_ptr<const ecdsa_p256::VerifyingKey> key) : key_(std::move(key)) {
  // Uses key_, because the parameter has already been moved from. Building the id from the
  // compressed form gives a key the same id however its point was written, and operator== compares
  // just these ids.
  auto c = key_->compressed();
  peer_pubkey_ = base::PeerPubkey(tlv::encode_to_vec(key_envelope(SemanticTag::PublicKey, c)));
}

std::expected<RemotePeerKey, Error> RemotePeerKey::from_pub_key_bytes_raw(std::span<const std::uint8_t> point) {
  auto key = ecdsa_p256::VerifyingKey::from_sec1(point);
  if (!key) return std::unexpected(Error::invalid_key("not a P-256 point in SEC1 form"));
  return RemotePeerKey(std::move(*key));
}

std::expected<RemotePeerKey, Error> RemotePeerKey::from_pub_key_bytes_tlv(std::span<const std::uint8_t> bytes) {
  auto value = key_envelope_value(bytes, SemanticTag::PublicKey);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_pub_key_bytes_raw(*value);
}

tlv::TLV RemotePeerKey::public_key_tlv() const { return key_envelope(SemanticTag::PublicKey, key_->compressed()); }

std::expected<void, Error> RemotePeerKey::verify(SignaturePurpose purpose, std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> bytes) const {
  // Must come before the copy, which reads 64 bytes whatever the span holds.
  if (signature.size() != 64) return std::unexpected(Error::invalid_key());
  Signature sig;
  std::memcpy(sig.data(), signature.data(), 64);
  // Checks r and then s, so a signature that can't be valid under any key is InvalidKey.
  // SignatureMismatch is left for well-formed signatures that don't fit this key, purpose or
  // message.
  if (!ecdsa_p256::in_scalar_range(std::span<const std::uint8_t, 32>(sig.data(), 32)) ||
      !ecdsa_p256::in_scalar_range(std::span<const std::uint8_t, 32>(sig.data() + 32, 32)))
    return std::unexpected(Error::invalid_key());
  if (!key_->verify_digest(signed_digest(purpose, bytes), sig))
    return std::unexpected(Error::signature_mismatch(purpose));
  return {};
}

// ---- LocalPeerKey ------------------------------------------------------------------------------

LocalPeerKey LocalPeerKey::from_scalar(const ecdsa_p256::Scalar& d) {
  // Expects a scalar already found in range; both callers check that first. The point of such a
  // scalar lies on the curve, so a failure below is an internal fault and not bad input.
  auto signing = std::make_shared<const ecdsa_p256::SigningKey>(d);
  auto verifying = ecdsa_p256::VerifyingKey::from_sec1(signing->public_point());
  if (!verifying) zelto::panic("the public point derived from a private key is not on the curve");
  return LocalPeerKey(std::move(signing), RemotePeerKey(std::move(*verifying)));
}

LocalPeerKey LocalPeerKey::random() {
  ecdsa_p256::Scalar d{};
  // Bounded in practice: a draw is out of range with probability below 2^-32.
  for (;;) {
    std::size_t got = 0;
    while (got < d.size()) {
      // May deliver fewer bytes than asked: after 20 bytes the next call asks for the remaining
      // 12. An interrupted call leaves got unchanged and is simply repeated.
      ssize_t n = getrandom(d.data() + got, d.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        zelto::panic(std::string("the entropy source failed: ") + std::strerror(errno));
      }
      got += static_cast<std::size_t>(n);
    }
    // An out-of-range draw is thrown away whole rather than reduced modulo the order, which keeps
    // the valid scalars equally likely.
    if (ecdsa_p256::in_scalar_range(d)) break;
  }
  LocalPeerKey key = from_scalar(d);
  // Wipes the stack copy once the key has been built from it. A plain memset here could be dropped
  // by the optimizer, since d is not read again.
  OPENSSL_cleanse(d.data(), d.size());
  return key;
}

std::expected<LocalPeerKey, Error> LocalPeerKey::from_priv_key_raw_bytes(std::span<const std::uint8_t> bytes) {
  // The upper limit also keeps 32 - size from wrapping around in the offset below.
  if (bytes.size() < 24 || bytes.size() > 32) return std::unexpected(Error::invalid_key("private key length"));
  ecdsa_p256::Scalar d{};
  // Aligns the big-endian number to the right: 28 bytes land at offset 4 behind four zero bytes,
  // which leaves its value unchanged.
  std::memcpy(d.data() + (32 - bytes.size()), bytes.data(), bytes.size());
  if (!ecdsa_p256::in_scalar_range(d)) {
    OPENSSL_cleanse(d.data(), d.size());
    return std::unexpected(Error::invalid_key("private scalar out of range"));
  }
  LocalPeerKey key = from_scalar(d);
  OPENSSL_cleanse(d.data(), d.size());
  return key;
}

std::expected<LocalPeerKey, Error> LocalPeerKey::from_priv_key_tlv_bytes(std::span<const std::uint8_t> bytes) {
  auto value = key_envelope_value(bytes, SemanticTag::PrivateKey);
  if (!value) return std::unexpected(std::move(value.error()));
  return from_priv_key_raw_bytes(*value);
}

std::vector<std::uint8_t> LocalPeerKey::private_key() const {
  // Writes the full 32-byte scalar, so a key imported from 28 bytes is stored in its padded form.
  // The result contains the private scalar itself.
  return tlv::encode_to_vec(key_envelope(SemanticTag::PrivateKey, key_->scalar()));
}

Signature LocalPeerKey::sign(SignaturePurpose purpose, std::span<const std::uint8_t> bytes) const {
  return key_->sign_digest(signed_digest(purpose, bytes));
}

std::string LocalPeerKey::debug() const { return "LocalPeerKey { pub_key: " + pub_key_.debug() + " }"; }

runtime::Task<shutdown::Residue> LocalPeerKey::shutdown() const { co_return shutdown::Residue{}; }

}  // namespace zelto::auth::keys
