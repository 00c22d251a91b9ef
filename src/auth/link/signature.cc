// Handshake signatures checked with the end certificate's key. What each scheme means follows the
// TLS signature scheme registry: the key type it signs with, the hash, the padding, and for TLS 1.3
// the curve of an ECDSA key.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdio>

#include "auth/link/verifier.h"
#include "auth/x509/ossl.h"

namespace zelto::auth::link {

namespace {

using Kind = SignatureError::Kind;

// The same nine schemes have a row in info_of. A scheme added to one place alone is still refused,
// because verify asks both. The array has static storage, so the span that
// supported_signature_schemes hands out stays valid.
constexpr std::array kSupported = {
    SignatureScheme::EcdsaSecp384r1Sha384, SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::Ed25519,
    SignatureScheme::RsaPssRsaeSha512,     SignatureScheme::RsaPssRsaeSha384,     SignatureScheme::RsaPssRsaeSha256,
    SignatureScheme::RsaPkcs1Sha512,       SignatureScheme::RsaPkcs1Sha384,       SignatureScheme::RsaPkcs1Sha256,
};

enum class KeyKind : std::uint8_t { Ecdsa, Ed25519, RsaPss, RsaPkcs1 };

// One row of the scheme table: what check_key demands of the key and how verify sets up the digest
// and padding.
struct SchemeInfo {
  KeyKind key;
  const EVP_MD* (*md)();  // null for Ed25519
  int curve_nid;          // the curve TLS 1.3 binds an ECDSA scheme to; 0 otherwise
};

// Returns nullopt for a scheme without a row, so callers must test the result before reading it.
std::optional<SchemeInfo> info_of(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::EcdsaSecp256r1Sha256: return SchemeInfo{KeyKind::Ecdsa, EVP_sha256, NID_X9_62_prime256v1};
    case SignatureScheme::EcdsaSecp384r1Sha384: return SchemeInfo{KeyKind::Ecdsa, EVP_sha384, NID_secp384r1};
    case SignatureScheme::Ed25519: return SchemeInfo{KeyKind::Ed25519, nullptr, 0};
    case SignatureScheme::RsaPssRsaeSha256: return SchemeInfo{KeyKind::RsaPss, EVP_sha256, 0};
    case SignatureScheme::RsaPssRsaeSha384: return SchemeInfo{KeyKind::RsaPss, EVP_sha384, 0};
    case SignatureScheme::RsaPssRsaeSha512: return SchemeInfo{KeyKind::RsaPss, EVP_sha512, 0};
    case SignatureScheme::RsaPkcs1Sha256: return SchemeInfo{KeyKind::RsaPkcs1, EVP_sha256, 0};
    case SignatureScheme::RsaPkcs1Sha384: return SchemeInfo{KeyKind::RsaPkcs1, EVP_sha384, 0};
    case SignatureScheme::RsaPkcs1Sha512: return SchemeInfo{KeyKind::RsaPkcs1, EVP_sha512, 0};
    default: return std::nullopt;
  }
}

bool supported(SignatureScheme scheme) {
  for (auto s : kSupported) {
    if (s == scheme) return true;
  }
  return false;
}

SignatureError error(Kind kind, std::string detail) { return SignatureError{kind, std::move(detail)}; }

// The curve of an EC key, or 0.
int curve_of(EVP_PKEY* key) {
  char name[64] = {0};
  std::size_t len = 0;
  // A name too long for the buffer, or a key without a group name, makes this call fail and gives
  // 0, which check_key then refuses as an unsupported curve.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) return 0;
  // Short names such as prime256v1 resolve in the first lookup. The second also takes long names
  // and dotted OIDs, and yields NID_undef, which is 0, when nothing matches.
  return OBJ_sn2nid(name) != NID_undef ? OBJ_sn2nid(name) : OBJ_txt2nid(name);
}

// RSA keys outside 2048 to 8192 bits are refused, as any standard verifier of certificates does.
constexpr int kRsaMinBits = 2048;
constexpr int kRsaMaxBits = 8192;

// Compares the certificate's key with the scheme before any signature work. The tls13 flag matters
// only for ECDSA keys.
std::expected<void, SignatureError> check_key(EVP_PKEY* key, const SchemeInfo& info, bool tls13) {
  const int id = EVP_PKEY_get_base_id(key);
  switch (info.key) {
    case KeyKind::Ecdsa: {
      if (id != EVP_PKEY_EC) return std::unexpected(error(Kind::UnsupportedKeyForScheme, "not an ECDSA key"));
      const int curve = curve_of(key);
      // TLS 1.3 ties the curve to the hash, so a P-384 key under EcdsaSecp256r1Sha256 fails here.
      // With tls13 false the same pair passes, since the scheme then fixes just the hash.
      if (tls13 && curve != info.curve_nid)
        return std::unexpected(error(Kind::UnsupportedKeyForScheme, "the key is not on the scheme's curve"));
      // For TLS 1.2 this is the sole curve check. It also catches the 0 that curve_of returns on
      // failure.
      if (curve != NID_X9_62_prime256v1 && curve != NID_secp384r1)
        return std::unexpected(error(Kind::UnsupportedKeyForScheme, "the key's curve is not supported"));
      return {};
    }
    // The key type alone fixes the curve and size, so nothing further is compared.
    case KeyKind::Ed25519:
      if (id != EVP_PKEY_ED25519) return std::unexpected(error(Kind::UnsupportedKeyForScheme, "not an Ed25519 key"));
      return {};
    case KeyKind::RsaPss:
    case KeyKind::RsaPkcs1: {
      // A key whose own type is RSA-PSS has a different base id and is refused here, even for the
      // RsaPss kind: the rsae schemes use plain RSA keys.
      if (id != EVP_PKEY_RSA) return std::unexpected(error(Kind::UnsupportedKeyForScheme, "not an RSA key"));
      const int bits = EVP_PKEY_get_bits(key);
      // Both limits are inclusive: 2048 and 8192 bits pass, 2047 and 8193 do not.
      if (bits < kRsaMinBits || bits > kRsaMaxBits)
        return std::unexpected(error(Kind::UnsupportedKeyForScheme, "the RSA key's size is not supported"));
      return {};
    }
  }
  return std::unexpected(error(Kind::UnsupportedKeyForScheme, "unknown key kind"));
}

// Shared path of both TLS versions. It goes from scheme to certificate to key to signature and
// stops at the first failure, so the error kind tells which stage refused.
std::expected<void, SignatureError> verify(std::span<const std::uint8_t> message,
                                           std::span<const std::uint8_t> end_certificate, SignatureScheme scheme,
                                           std::span<const std::uint8_t> signature, bool tls13) {
  const auto info = info_of(scheme);
  if (!supported(scheme) || !info)
    return std::unexpected(error(Kind::UnsupportedScheme, "the scheme " + scheme_name(scheme) + " is not supported"));
  // The PKCS#1 schemes are in kSupported for TLS 1.2, so the test above lets them through and TLS
  // 1.3 needs its own refusal.
  if (tls13 && info->key == KeyKind::RsaPkcs1)
    return std::unexpected(
        error(Kind::UnsupportedScheme, "the scheme " + scheme_name(scheme) + " is not allowed in TLS 1.3"));
  auto cert = ossl::from_der(end_certificate);
  if (!cert) return std::unexpected(error(Kind::BadEncoding, ossl::take_errors("the end certificate does not decode")));
  // The key is borrowed from cert and must not be freed here; cert has to outlive its use.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return std::unexpected(error(Kind::BadEncoding, ossl::take_errors("the end certificate holds no key")));
  if (auto r = check_key(key, *info, tls13); !r) {
    ossl::clear_errors();
    return r;
  }
  std::unique_ptr<EVP_MD_CTX, ossl::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 hashes internally and OpenSSL requires a null digest for it. On success pctx points
  // into ctx, which owns it, so the padding calls below must follow this one and pctx is never
  // freed separately.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, info->md ? info->md() : nullptr, nullptr, key) != 1)
    return std::unexpected(error(Kind::BadSignature, ossl::take_errors("cannot start the verification")));
  if (info->key == KeyKind::RsaPss) {
    // The padding mode comes first because OpenSSL rejects a salt length while PSS is not
    // selected. The salt must be as long as the digest, for example 32 bytes with SHA-256, and
    // MGF1 uses the same hash as the message.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info->md()) != 1)
      return std::unexpected(error(Kind::BadSignature, ossl::take_errors("cannot set the padding")));
  } else if (info->key == KeyKind::RsaPkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
      return std::unexpected(error(Kind::BadSignature, ossl::take_errors("cannot set the padding")));
  }
  // The one-shot call is needed because Ed25519 has no update and final steps. It returns 1 for a
  // match, 0 for a mismatch and possibly a negative value for other errors, so only a comparison
  // with 1 is correct.
  const int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size());
  // OpenSSL's error queue belongs to the thread, so entries left by a failed check could be
  // mistaken for those of a later, unrelated call.
  ossl::clear_errors();
  if (ok != 1) return std::unexpected(error(Kind::BadSignature, "the signature does not verify"));
  return {};
}

}  // namespace

// Also names schemes that verify refuses, such as ed448, so that its error text can say which one
// the peer used.
std::string scheme_name(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::RsaPkcs1Sha1: return "rsa_pkcs1_sha1";
    case SignatureScheme::EcdsaSha1: return "ecdsa_sha1";
    case SignatureScheme::RsaPkcs1Sha256: return "rsa_pkcs1_sha256";
    case SignatureScheme::EcdsaSecp256r1Sha256: return "ecdsa_secp256r1_sha256";
    case SignatureScheme::RsaPkcs1Sha384: return "rsa_pkcs1_sha384";
    case SignatureScheme::EcdsaSecp384r1Sha384: return "ecdsa_secp384r1_sha384";
    case SignatureScheme::RsaPkcs1Sha512: return "rsa_pkcs1_sha512";
    case SignatureScheme::EcdsaSecp521r1Sha512: return "ecdsa_secp521r1_sha512";
    case SignatureScheme::RsaPssRsaeSha256: return "rsa_pss_rsae_sha256";
    case SignatureScheme::RsaPssRsaeSha384: return "rsa_pss_rsae_sha384";
    case SignatureScheme::RsaPssRsaeSha512: return "rsa_pss_rsae_sha512";
    case SignatureScheme::Ed25519: return "ed25519";
    case SignatureScheme::Ed448: return "ed448";
    case SignatureScheme::RsaPssPssSha256: return "rsa_pss_pss_sha256";
    case SignatureScheme::RsaPssPssSha384: return "rsa_pss_pss_sha384";
    case SignatureScheme::RsaPssPssSha512: return "rsa_pss_pss_sha512";
  }
  // Values without a case land here: 0x0a0a becomes unknown(0x0a0a), which takes 15 characters
  // plus the terminator.
  char buf[24];
  std::snprintf(buf, sizeof(buf), "unknown(0x%04x)", static_cast<unsigned>(scheme));
  return buf;
}

std::span<const SignatureScheme> supported_signature_schemes() noexcept { return kSupported; }

// Joins a fixed text for the kind with the detail in brackets, as in "invalid peer certificate:
// BadSignature (the signature does not verify)".
std::string SignatureError::message() const {
  std::string out;
  switch (kind) {
    case Kind::UnsupportedScheme: out = "peer misbehaved: signed handshake with unadvertised signature scheme"; break;
    case Kind::BadEncoding: out = "invalid peer certificate: BadEncoding"; break;
    case Kind::UnsupportedKeyForScheme:
      out = "invalid peer certificate: UnsupportedSignatureAlgorithmForPublicKey";
      break;
    case Kind::BadSignature: out = "invalid peer certificate: BadSignature"; break;
  }
  // An empty detail leaves the fixed text without brackets.
  if (!detail.empty()) out += " (" + detail + ")";
  return out;
}

// Accepts the PKCS#1 schemes and lets either supported curve go with either ECDSA scheme.
std::expected<void, SignatureError> verify_tls12_signature(std::span<const std::uint8_t> message,
                                                           std::span<const std::uint8_t> end_certificate,
                                                           SignatureScheme scheme,
                                                           std::span<const std::uint8_t> signature) {
  return verify(message, end_certificate, scheme, signature, false);
}

// The message must be the complete signed content, as nothing is added to it before the check.
std::expected<void, SignatureError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                           std::span<const std::uint8_t> end_certificate,
                                                           SignatureScheme scheme,
                                                           std::span<const std::uint8_t> signature) {
  return verify(message, end_certificate, scheme, signature, true);
}

}  // namespace zelto::auth::link
