/*
 * Decodes a certificate into a ParsedX509. Control runs from parse_pem to parse, which decodes the
 * DER, converts both validity times and then fills the key and the two extension texts. A validity
 * time that does not convert ends the parse just as undecodable bytes do, both with a warning.
 */
#include "auth/x509/x509.h"

#include <openssl/objects.h>

#include <cstring>

#include "auth/x509/issuing.h"
#include "auth/x509/ossl.h"
#include "auth/x509/x509_utils.h"
#include "logging/log.h"
#include "tlv/envelope.h"

namespace zelto::auth::x509 {

namespace {

// Both arrays hold OID contents without tag and length, the form OBJ_get0_data returns.
constexpr std::uint8_t kEcPublicKeyOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kPrime256v1Oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

bool content_is(const ASN1_OBJECT* oid, std::span<const std::uint8_t> want) {
  if (oid == nullptr) return false;
  const unsigned char* data = OBJ_get0_data(oid);
  return data != nullptr && OBJ_length(oid) == want.size() && std::memcmp(data, want.data(), want.size()) == 0;
}

// The algorithm OID says that the key is an EC key and its parameters name the curve, so both are
// tested. Explicit parameters are not of type V_ASN1_OBJECT and give an empty key. The point is
// copied without being decoded.
SubjectPublicKey subject_key(const X509* cert) {
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* bits = nullptr;
  int len = 0;
  X509_ALGOR* algor = nullptr;
  if (spki == nullptr || X509_PUBKEY_get0_param(&alg, &bits, &len, &algor, spki) != 1) return {};
  if (!content_is(alg, kEcPublicKeyOid) || algor == nullptr) return {};
  const ASN1_OBJECT* obj = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&obj, &type, &value, algor);
  if (type != V_ASN1_OBJECT || !content_is(static_cast<const ASN1_OBJECT*>(value), kPrime256v1Oid)) return {};
  return SubjectPublicKey{std::vector<std::uint8_t>(bits, bits + len)};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> SubjectPublicKey::as_zelto_public_key_tlv() const {
  if (!bytes) return std::nullopt;
  tlv::TLV envelope(tlv::SemanticTag::PublicKey, {tlv::TypeTag::P256}, tlv::Value(*bytes));
  return tlv::into_vec(std::move(envelope));
}

std::optional<std::string> extract_utf8string(const X509* cert, std::string_view oid) {
  // The 1 limits OBJ_txt2obj to dotted numbers, so a registered name is refused.
  ossl::ObjPtr want(OBJ_txt2obj(std::string(oid).c_str(), 1));
  if (!want) {
    ossl::clear_errors();
    return std::nullopt;
  }
  int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), want.get()) != 0) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(value);
    long len = ASN1_STRING_length(value);
    long inner_len = 0;
    int tag = 0, cls = 0;
    // Moves p past the header. The result has 0x80 set on an error, 0x20 for a constructed value
    // and 0x01 for an indefinite length, so 0 is what the test below wants. For 0C 01 31, len is 3
    // and inner_len 1, and p + 1 is the end of the value; with one more byte it falls short.
    int ret = ASN1_get_object(&p, &inner_len, &tag, &cls, len);
    // One primitive, definite UTF8String filling the whole value.
    if ((ret & 0x80) != 0 || ret != 0 || tag != V_ASN1_UTF8STRING || cls != V_ASN1_UNIVERSAL ||
        p + inner_len != ASN1_STRING_get0_data(value) + len) {
      ossl::clear_errors();
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(inner_len));
  }
  return std::nullopt;
}

std::optional<ParsedX509> parse(std::span<const std::uint8_t> der) {
  auto cert = ossl::from_der(der);
  if (!cert) {
    // from_der refuses empty input without queueing an error, which is when the fallback text
    // serves.
    auto error = ossl::take_errors("empty input");
    ZLOG_WARN("zelto::auth::x509", "Failed to parse x509", logging::field("error", error));
    return std::nullopt;
  }
  auto not_before = unix_seconds(X509_get0_notBefore(cert.get()));
  auto not_after = unix_seconds(X509_get0_notAfter(cert.get()));
  if (!not_before || !not_after) {
    ZLOG_WARN("zelto::auth::x509", "Failed to parse x509", logging::field("error", std::string("invalid validity time")));
    return std::nullopt;
  }
  ParsedX509 out;
  out.public_key = subject_key(cert.get());
  out.version = extract_utf8string(cert.get(), issuing::kVersionOid);
  out.identity_data_hash = extract_utf8string(cert.get(), issuing::kIdentityDataHashOid);
  out.not_before = *not_before;
  out.not_after = *not_after;
  return out;
}

std::optional<ParsedX509> parse_pem(std::string_view pem) {
  auto block = issuing::read_first_pem_block(pem);
  if (!block) return std::nullopt;
  return parse(block->contents);
}

}  // namespace zelto::auth::x509
