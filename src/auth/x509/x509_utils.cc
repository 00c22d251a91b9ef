/*
 * Builds, signs and reads X.509 certificates, and loads the keys for it. Writing starts with a
 * KeyPair and a CertificateSigner, which holds the issuer name as DER, and ends in
 * write_certificate; EncodedP256::with reaches the same function from a bare public point. Reading
 * turns a certificate's key into a PeerPubkey and its times into Unix seconds. P-256 points pass
 * through reencode_point in both directions, which checks them against the curve and fixes their
 * form. Library failures become text from the thread's error queue, so that queue is emptied
 * wherever an error is dropped.
 */
#include "auth/x509/x509_utils.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>

#include "logging/panic.h"
#include "time/instant.h"
#include "tlv/envelope.h"

namespace zelto::auth {

namespace {

using GroupPtr = std::unique_ptr<EC_GROUP, ossl::Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, ossl::Deleter<EC_POINT, EC_POINT_free>>;
using BnPtr = std::unique_ptr<BIGNUM, ossl::Deleter<BIGNUM, BN_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using BcPtr = std::unique_ptr<BASIC_CONSTRAINTS, ossl::Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

constexpr std::uint8_t kEcPublicKeyOid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kPrime256v1Oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

bool oid_content_is(const ASN1_OBJECT* oid, std::span<const std::uint8_t> want) {
  if (oid == nullptr) return false;
  const unsigned char* data = OBJ_get0_data(oid);
  std::size_t len = OBJ_length(oid);
  return data != nullptr && len == want.size() && std::memcmp(data, want.data(), len) == 0;
}

const EC_GROUP* p256_group() {
  // Made once and never freed: it is read-only and every thread may use it.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// The point in the wanted form when `bytes` is a point on P-256.
std::optional<std::vector<std::uint8_t>> reencode_point(std::span<const std::uint8_t> bytes,
                                                        point_conversion_form_t form) {
  const EC_GROUP* group = p256_group();
  if (group == nullptr || bytes.empty()) return std::nullopt;
  PointPtr point(EC_POINT_new(group));
  // EC_POINT_oct2point accepts compressed and uncompressed input and fails for coordinates off the
  // curve. The point at infinity has a valid encoding, a single zero byte, so it decodes and has
  // to be refused separately: it is no usable public key.
  if (!point || EC_POINT_oct2point(group, point.get(), bytes.data(), bytes.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(group, point.get()) == 1) {
    ossl::clear_errors();
    return std::nullopt;
  }
  // One prefix byte plus the 32-byte X makes 33; with the 32-byte Y as well it is 65. Any other
  // written length counts as a failure below.
  std::vector<std::uint8_t> out(form == POINT_CONVERSION_COMPRESSED ? 33 : 65);
  if (EC_POINT_point2oct(group, point.get(), form, out.data(), out.size(), nullptr) != out.size()) {
    ossl::clear_errors();
    return std::nullopt;
  }
  return out;
}

// A public-only P-256 key over the uncompressed point, so that the certificate stores the point
// uncompressed whatever form the caller's key was read in.
ossl::Pkey p256_public_key(const std::array<std::uint8_t, 65>& point) {
  // The builder keeps references to the pushed strings and bytes until OSSL_PARAM_BLD_to_param
  // copies them, so point has to stay alive up to that call. The caller's reference guarantees
  // that.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed", 0) != 1)
    return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return ossl::Pkey(key);
}

// The base id covers EC keys on every curve, so the group name decides. A key whose group name
// cannot be read counts as not P-256, and the error this queues is dropped because the answer is
// an ordinary false.
bool is_p256_key(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    ossl::clear_errors();
    return false;
  }
  return std::string_view(group, len) == "prime256v1";
}

std::optional<std::array<std::uint8_t, 65>> p256_point_of(EVP_PKEY* key) {
  if (!is_p256_key(key)) return std::nullopt;
  unsigned char buf[133];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1) {
    ossl::clear_errors();
    return std::nullopt;
  }
  // The key hands its point out in its own conversion form, which may be the 33-byte compressed
  // one. Re-encoding makes it 65 bytes, the size that the fixed array and the memcpy below rely
  // on.
  auto point = reencode_point({buf, len}, POINT_CONVERSION_UNCOMPRESSED);
  if (!point) return std::nullopt;
  std::array<std::uint8_t, 65> out;
  std::memcpy(out.data(), point->data(), 65);
  return out;
}

// Takes ownership of ext, whether or not it can be added. X509_add_ext stores a duplicate, so the
// original has to be freed here in both cases. A null ext gives false, which lets callers pass the
// result of a create call straight in and check once. The -1 appends, so extensions keep the order
// in which they are added.
bool add_extension(X509* x, X509_EXTENSION* ext) {
  ossl::ExtPtr owned(ext);
  return owned && X509_add_ext(x, owned.get(), -1) == 1;
}

// Writes one subject alternative name, either a DNS name or an IP address; monostate means that
// the certificate gets no such extension, and this counts as success.
std::expected<void, std::string> add_subject_alt_name(X509* x, const SubjectAltName& san) {
  if (std::holds_alternative<std::monostate>(san)) return {};
  ossl::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!names || gn == nullptr) return std::unexpected(ossl::take_errors("out of memory"));
  // From a successful push on, names owns gn and each later return frees both. Until then gn is a
  // bare pointer, so a failed push has to free it by hand.
  if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return std::unexpected(ossl::take_errors("out of memory"));
  }
  if (const auto* dns = std::get_if<DnsName>(&san)) {
    if (auto named = check_dns_name(dns->name); !named) return named;
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (ia5 == nullptr || ASN1_STRING_set(ia5, dns->name.data(), static_cast<int>(dns->name.size())) != 1) {
      ASN1_IA5STRING_free(ia5);
      return std::unexpected(ossl::take_errors("cannot write the DNS name"));
    }
    // set0 hands ia5 over to gn, so from here it must not be freed separately. The branch above
    // frees it because the hand-over has not happened yet; the address branch follows the same
    // pattern.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  } else {
    const auto& ip = std::get<IpAddress>(san);
    ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
    if (oct == nullptr || ASN1_OCTET_STRING_set(oct, ip.data(), static_cast<int>(ip.size())) != 1) {
      ASN1_OCTET_STRING_free(oct);
      return std::unexpected(ossl::take_errors("cannot write the IP address"));
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, oct);
  }
  if (!add_extension(x, X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get())))
    return std::unexpected(ossl::take_errors("cannot write the subject alternative name"));
  return {};
}

std::expected<void, std::string> add_ca_extensions(X509* x) {
  // The key identifier: SHA-1 over the subject key's bits, as RFC 5280 suggests first. Nothing
  // in the system reads it back.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
  if (bits == nullptr) return std::unexpected(ossl::take_errors("the certificate has no subject key"));
  unsigned char digest[SHA_DIGEST_LENGTH];
  // bits->data is the content of the BIT STRING without tag, length or the unused-bits byte, so
  // for an EC key the hash covers just the point. The subject key must already be set on x.
  SHA1(bits->data, static_cast<std::size_t>(bits->length), digest);
  ossl::OctetPtr ski(ASN1_OCTET_STRING_new());
  if (!ski || ASN1_OCTET_STRING_set(ski.get(), digest, sizeof digest) != 1 ||
      !add_extension(x, X509V3_EXT_i2d(NID_subject_key_identifier, 0, ski.get())))
    return std::unexpected(ossl::take_errors("cannot write the subject key identifier"));
  BcPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return std::unexpected(ossl::take_errors("out of memory"));
  // DER writes a true BOOLEAN as FF. No path length is set, so the extension puts no limit on the
  // chain below, and the 1 passed to X509V3_EXT_i2d marks it critical.
  bc->ca = 0xFF;
  if (!add_extension(x, X509V3_EXT_i2d(NID_basic_constraints, 1, bc.get())))
    return std::unexpected(ossl::take_errors("cannot write the basic constraints"));
  return {};
}

// The value goes in as the extension's content byte for byte, so the caller supplies a complete
// DER value, tag and length included. The OID must be dotted, and the extension is marked
// non-critical.
std::expected<void, std::string> add_custom_extension(X509* x, const CustomExtension& ext) {
  ossl::ObjPtr obj(OBJ_txt2obj(ext.oid.c_str(), 1));
  if (!obj) return std::unexpected(ossl::take_errors("the OID " + ext.oid + " cannot be written"));
  ossl::OctetPtr value(ASN1_OCTET_STRING_new());
  if (!value || ASN1_OCTET_STRING_set(value.get(), ext.value.data(), static_cast<int>(ext.value.size())) != 1 ||
      !add_extension(x, X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, value.get())))
    return std::unexpected(ossl::take_errors("cannot write the extension " + ext.oid));
  return {};
}

// Takes the caller's serial as a big-endian magnitude, or derives one from the subject key. The
// derived serial depends on the key bits alone, so the same key gives the same serial each time,
// and X509_set_pubkey has to come first.
std::expected<void, std::string> set_serial(X509* x, const std::optional<std::vector<std::uint8_t>>& serial) {
  std::vector<std::uint8_t> magnitude;
  if (serial) {
    magnitude = *serial;
  } else {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    if (bits == nullptr) return std::unexpected(ossl::take_errors("the certificate has no subject key"));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bits->data, static_cast<std::size_t>(bits->length), digest);
    magnitude.assign(digest, digest + 20);
    // An INTEGER whose first content byte has its top bit set would need a leading zero byte to
    // stay positive. Clearing the bit keeps the serial within 20 bytes: a digest that starts with
    // 9A gives a serial that starts with 1A.
    magnitude[0] &= 0x7F;
  }
  BnPtr bn(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
  // A failed BN_bin2bn becomes a null integer here, so the one test below covers both steps.
  ossl::IntegerPtr integer(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!integer || X509_set_serialNumber(x, integer.get()) != 1)
    return std::unexpected(ossl::take_errors("cannot write the serial number"));
  return {};
}

std::expected<void, std::string> set_time(X509* x, UtcTime when, bool is_start) {
  using namespace std::chrono;
  // GeneralizedTime has four year digits; the library would write a fifth.
  constexpr UtcTime kEarliest = sys_days{year{0} / 1 / 1};
  // The last second that fits, 9999-12-31T23:59:59. One second more would be the year 10000 and is
  // refused before the library sees it. Both bounds are themselves allowed.
  constexpr UtcTime kLatest = sys_days{year{9999} / 12 / 31} + seconds{86399};
  auto secs = when.time_since_epoch().count();
  if (when < kEarliest || when > kLatest) return std::unexpected("the time " + std::to_string(secs) + " cannot be written");
  // ASN1_TIME_set picks the type by year, UTCTime from 1950 to 2049 and GeneralizedTime otherwise.
  // The set1 calls below copy the value, so t still owns its own.
  ossl::TimePtr t(ASN1_TIME_set(nullptr, static_cast<time_t>(secs)));
  if (!t) return std::unexpected(ossl::take_errors("the time " + std::to_string(secs) + " cannot be written"));
  int ok = is_start ? X509_set1_notBefore(x, t.get()) : X509_set1_notAfter(x, t.get());
  if (ok != 1) return std::unexpected(ossl::take_errors("cannot write the validity"));
  return {};
}

// A name of one common name, written as a UTF8String without the library's length table, so
// that any text the caller names survives as it stands.
ossl::NamePtr common_name(const std::string& cn) {
  ossl::NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
      nullptr, NID_commonName, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(cn.data()),
      static_cast<int>(cn.size()));
  if (entry == nullptr) return nullptr;
  // X509_NAME_add_entry stores a copy, so entry is freed whether or not the call worked. With -1
  // and 0 it is appended as a new component of the name.
  int ok = X509_NAME_add_entry(name.get(), entry, -1, 0);
  X509_NAME_ENTRY_free(entry);
  if (ok != 1) return nullptr;
  return name;
}

std::vector<std::uint8_t> name_to_der(const X509_NAME* name) {
  unsigned char* buf = nullptr;
  int len = i2d_X509_NAME(name, &buf);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

}  // namespace

// floor rounds toward the earlier second, also for times before 1970, where a plain cast would
// round toward zero.
UtcTime utc_now() { return std::chrono::floor<std::chrono::seconds>(time::datetime()); }

// IA5 is a 7-bit alphabet, so any byte from 80 up refuses the name. Reading the bytes as unsigned
// char matters: with a signed char they would be negative and pass the comparison. Nothing else
// about the name is checked, and an empty one passes.
std::expected<void, std::string> check_dns_name(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return std::unexpected("the DNS name \"" + std::string(name) + "\" is not an IA5 string");
  }
  return {};
}

// ---- KeyPair -------------------------------------------------------------------------------

KeyPair::KeyPair(ossl::Pkey key) : key_(key.release(), EVP_PKEY_free) {}

namespace {

// PKCS#8 DER through a decoder limited to that structure: the library's general key reader tries
// every decoder it has and takes several times as long, which shows in every certificate issued.
ossl::Pkey decode_pkcs8(std::span<const std::uint8_t> der, const char* key_type) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, ossl::Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "PrivateKeyInfo", key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) return nullptr;
  const unsigned char* p = der.data();
  std::size_t len = der.size();
  // The decoder lowers len by what it consumed, so a rest other than 0 means bytes after the key,
  // which are refused. In that case key may already be set, and it is freed by hand because no
  // handle owns it yet.
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || len != 0) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return ossl::Pkey(key);
}

}  // namespace

std::expected<KeyPair, std::string> KeyPair::from_pkcs8_der(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return std::unexpected("no key bytes");
  // P-256 keys first, then any other kind the library holds.
  ossl::Pkey key = decode_pkcs8(der, "EC");
  // A null key type admits any algorithm. This slower attempt runs just for input that the EC
  // decoder refused.
  if (!key) key = decode_pkcs8(der, nullptr);
  if (!key) return std::unexpected(ossl::take_errors("not a PKCS#8 private key"));
  // A non-EC key that loads on the second attempt may leave errors from the first in the queue; a
  // later take_errors would report them as its own.
  ossl::clear_errors();
  return KeyPair(std::move(key));
}

// Reads the first PEM block itself and sends a "PRIVATE KEY" label to the strict PKCS#8 decoder,
// whose answer is final: a bad block of that label is not tried again. Any other label, or text
// where no block is found, goes to the library's general reader.
std::expected<KeyPair, std::string> KeyPair::from_pem(std::string_view pem) {
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(ossl::take_errors("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    bool pkcs8 = std::string_view(name) == "PRIVATE KEY";
    std::vector<std::uint8_t> der(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may hold a private key, so the library's buffer is wiped as it is freed. The copy
    // in der is wiped as well, on both paths out of this branch.
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    if (pkcs8) {
      auto key = from_pkcs8_der(der);
      OPENSSL_cleanse(der.data(), der.size());
      return key;
    }
    OPENSSL_cleanse(der.data(), der.size());
  }
  // Other labels (an "EC PRIVATE KEY" block, an encrypted one) through the general reader.
  ossl::clear_errors();
  // The first read moved the memory BIO past the block it took, so the general reader needs a new
  // one that starts at the beginning of the text.
  bio.reset(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(ossl::take_errors("out of memory"));
  ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(ossl::take_errors("no private key in the PEM text"));
  return KeyPair(std::move(key));
}

bool KeyPair::is_p256() const { return is_p256_key(key_.get()); }

std::optional<std::array<std::uint8_t, 65>> KeyPair::p256_public_point() const { return p256_point_of(key_.get()); }

std::vector<std::uint8_t> KeyPair::to_pkcs8_der() const {
  P8Ptr info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return {};
  unsigned char* buf = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(buf, buf + len);
  // These bytes contain the private key, so the temporary buffer is wiped, unlike the plain
  // OPENSSL_free used for names. The returned copy is the caller's to protect.
  OPENSSL_clear_free(buf, static_cast<std::size_t>(len));
  return out;
}

// ---- IssuingError --------------------------------------------------------------------------

std::string IssuingError::message() const {
  switch (kind_) {
    case Kind::Generator: return generator_message_;
    case Kind::AppIdMismatch: return "The issuer's Application ID does not match the requested Application ID";
    case Kind::ParentCommonNameNotUtf8: return "The parent certificate's CN was not UTF8-encoded";
  }
  // The switch returns for each kind it lists; this line gives any other value a defined result.
  return generator_message_;
}

// ---- Writing -------------------------------------------------------------------------------

std::expected<CertificateSigner, std::string> CertificateSigner::from_certificate(std::span<const std::uint8_t> ca_der,
                                                                                  KeyPair key) {
  auto ca = ossl::from_der(ca_der);
  if (!ca) return std::unexpected(ossl::take_errors("the CA certificate cannot be read"));
  // The CA's subject is kept as a whole encoded name instead of its common name alone, so the
  // issuer field of certificates signed later has all of its parts and string types.
  auto der = name_to_der(X509_get_subject_name(ca.get()));
  if (der.empty()) return std::unexpected(ossl::take_errors("the CA certificate's subject cannot be written"));
  return CertificateSigner{std::move(der), std::move(key)};
}

std::expected<CertificateSigner, std::string> CertificateSigner::for_params(const CertificateParams& params,
                                                                            KeyPair key) {
  // Builds the name with the same helper that write_certificate uses for the subject. Writing with
  // these same params therefore gives equal subject and issuer, as a self-signed certificate
  // needs, provided the key is the subject's own.
  auto name = common_name(params.common_name);
  if (!name) return std::unexpected(ossl::take_errors("the common name cannot be written"));
  auto der = name_to_der(name.get());
  if (der.empty()) return std::unexpected(ossl::take_errors("the common name cannot be written"));
  return CertificateSigner{std::move(der), std::move(key)};
}

// Fills in the certificate field by field, signs it and returns its DER. The order matters in two
// places: the subject key goes in before the serial and the CA extensions, which hash its bits,
// and the signature comes last because it covers everything set before it. The first failing step
// ends the call, and the handles free what was built.
std::expected<std::vector<std::uint8_t>, std::string> write_certificate(EVP_PKEY* subject_key,
                                                                        const CertificateParams& params,
                                                                        const CertificateSigner& signer) {
  // Errors left over from earlier calls on this thread would otherwise show up in the messages
  // taken below.
  ossl::clear_errors();
  ossl::Pkey normalised;
  // A P-256 key is replaced by a public-only copy with an uncompressed point, so the derived
  // serial and key identifier do not depend on the form the caller's key was read in. Other keys
  // are used as they come. subject_key then points into normalised, which lives until the function
  // returns.
  if (auto point = p256_point_of(subject_key)) {
    normalised = p256_public_key(*point);
    if (!normalised) return std::unexpected(ossl::take_errors("the subject key cannot be written"));
    subject_key = normalised.get();
  }
  ossl::X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 || X509_set_pubkey(x.get(), subject_key) != 1)
    return std::unexpected(ossl::take_errors("the subject key cannot be written"));
  if (auto r = set_serial(x.get(), params.serial); !r) return std::unexpected(r.error());

  auto subject = common_name(params.common_name);
  if (!subject || X509_set_subject_name(x.get(), subject.get()) != 1)
    return std::unexpected(ossl::take_errors("the common name cannot be written"));
  const unsigned char* p = signer.name_der.data();
  ossl::NamePtr issuer(d2i_X509_NAME(nullptr, &p, static_cast<long>(signer.name_der.size())));
  if (!issuer || X509_set_issuer_name(x.get(), issuer.get()) != 1)
    return std::unexpected(ossl::take_errors("the issuer name cannot be written"));

  if (auto r = set_time(x.get(), params.not_before, true); !r) return std::unexpected(r.error());
  if (auto r = set_time(x.get(), params.not_after, false); !r) return std::unexpected(r.error());

  if (auto r = add_subject_alt_name(x.get(), params.subject_alt_name); !r) return std::unexpected(r.error());
  if (params.is_ca) {
    if (auto r = add_ca_extensions(x.get()); !r) return std::unexpected(r.error());
  }
  for (const auto& ext : params.custom_extensions) {
    if (auto r = add_custom_extension(x.get(), ext); !r) return std::unexpected(r.error());
  }

  EVP_PKEY* key = signer.key.get();
  int id = EVP_PKEY_get_base_id(key);
  // Ed25519 and Ed448 hash inside the signature scheme, and the library refuses a separate digest
  // for them, so they get null. Other keys sign with SHA-256. X509_sign returns the signature's
  // size, hence the test against zero.
  const EVP_MD* md = (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), key, md) <= 0) return std::unexpected(ossl::take_errors("signing the certificate failed"));
  auto der = ossl::to_der(x.get());
  if (der.empty()) return std::unexpected(ossl::take_errors("the certificate cannot be written"));
  return der;
}

// ---- EncodedP256 ---------------------------------------------------------------------------

std::optional<EncodedP256> EncodedP256::from_point(std::span<const std::uint8_t> point) {
  // Accepts either point form and stores the 65-byte one. Since bytes that are no finite point on
  // the curve give nothing, later users of an object made here can count on a point that decodes.
  auto full = reencode_point(point, POINT_CONVERSION_UNCOMPRESSED);
  if (!full) return std::nullopt;
  std::array<std::uint8_t, 65> out;
  std::memcpy(out.data(), full->data(), 65);
  return EncodedP256(out);
}

std::expected<std::vector<std::uint8_t>, IssuingError> EncodedP256::with(const CertificateParams& params,
                                                                         const CertificateSigner& signer) const {
  // The subject's private key is not needed: its public point goes into the certificate and the
  // signer's key makes the signature.
  auto key = p256_public_key(point_);
  if (!key) return std::unexpected(IssuingError::generator(ossl::take_errors("the subject key cannot be written")));
  auto der = write_certificate(key.get(), params, signer);
  if (!der) return std::unexpected(IssuingError::generator(der.error()));
  return std::move(*der);
}

// ---- Reading -------------------------------------------------------------------------------

std::optional<std::vector<std::uint64_t>> oid_arcs(const ASN1_OBJECT* oid) {
  if (oid == nullptr) return std::nullopt;
  const unsigned char* data = OBJ_get0_data(oid);
  std::size_t len = OBJ_length(oid);
  if (data == nullptr || len == 0) return std::nullopt;
  std::vector<std::uint64_t> subids;
  std::uint64_t v = 0;
  bool open = false;
  for (std::size_t i = 0; i < len; ++i) {
    // The shift below moves v up by seven bits, so v must not exceed UINT64_MAX >> 7 or its top
    // bits would be lost. An arc too large for 64 bits gives nothing instead of a wrong number.
    if (v > (UINT64_MAX >> 7)) return std::nullopt;
    // Each byte adds seven bits, and a set top bit means that more follow. For 88 37 the first
    // byte gives 8 and the second 8 * 128 + 55 = 1079.
    v = (v << 7) | (data[i] & 0x7F);
    open = (data[i] & 0x80) != 0;
    if (!open) {
      subids.push_back(v);
      v = 0;
    }
  }
  // The last byte announced a continuation that is not there, so the OID is cut off. Past this
  // point subids has at least one element, because the contents were not empty and the last number
  // was closed.
  if (open) return std::nullopt;
  std::vector<std::uint64_t> arcs;
  arcs.reserve(subids.size() + 1);
  // The first number packs two arcs as 40 * root + second. Under roots 0 and 1 the second arc is
  // below 40, so 42 is 1.2, while everything from 80 up belongs to root 2: 1079 is 2.999.
  std::uint64_t first = subids.front();
  if (first < 40) {
    arcs.push_back(0);
    arcs.push_back(first);
  } else if (first < 80) {
    arcs.push_back(1);
    arcs.push_back(first - 40);
  } else {
    arcs.push_back(2);
    arcs.push_back(first - 80);
  }
  arcs.insert(arcs.end(), subids.begin() + 1, subids.end());
  return arcs;
}

// An OID that cannot be decoded matches nothing, not even an empty arc list. The sizes are
// compared first because std::equal takes its length from got alone.
bool oid_matches(const ASN1_OBJECT* oid, std::span<const std::uint64_t> arcs) {
  auto got = oid_arcs(oid);
  return got && got->size() == arcs.size() && std::equal(got->begin(), got->end(), arcs.begin());
}

base::PeerPubkey peer_pubkey_of_point(const EncodedP256& point) {
  // The compressed form is the one form a PeerPubkey made here carries, so the same key gives
  // equal bytes whatever form it arrived in. Re-encoding a point that was already validated should
  // not fail, so a failure panics instead of returning.
  auto compressed = reencode_point(point.bytes(), POINT_CONVERSION_COMPRESSED);
  if (!compressed) zelto::panic("a validated P-256 point no longer decodes");
  tlv::TLV envelope(tlv::SemanticTag::PublicKey, {tlv::TypeTag::P256}, tlv::Value(std::move(*compressed)));
  return base::PeerPubkey(tlv::into_vec(std::move(envelope)));
}

std::optional<base::PeerPubkey> peer_pubkey(const X509* cert) {
  if (cert == nullptr) return std::nullopt;
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* bits = nullptr;
  int bits_len = 0;
  X509_ALGOR* algor = nullptr;
  if (spki == nullptr || X509_PUBKEY_get0_param(&alg, &bits, &bits_len, &algor, spki) != 1) return std::nullopt;
  if (!oid_content_is(alg, kEcPublicKeyOid) || algor == nullptr) return std::nullopt;
  const ASN1_OBJECT* param_obj = nullptr;
  int param_type = 0;
  const void* param_value = nullptr;
  X509_ALGOR_get0(&param_obj, &param_type, &param_value, algor);
  // With explicit parameters the type is a different one and the key is refused, even if they
  // describe this same curve.
  if (param_type != V_ASN1_OBJECT || !oid_content_is(static_cast<const ASN1_OBJECT*>(param_value), kPrime256v1Oid))
    return std::nullopt;
  // The stored bits may be compressed or uncompressed; from_point checks them against the curve,
  // so a certificate with a malformed point has no peer key.
  auto point = EncodedP256::from_point({bits, static_cast<std::size_t>(bits_len)});
  if (!point) return std::nullopt;
  return peer_pubkey_of_point(*point);
}

// The reverse of peer_pubkey_of_point: it wants exactly one type tag, P256, under the PublicKey
// tag, and then decodes the value again, so the bytes of a PeerPubkey are not taken as a valid
// point on their own.
std::optional<EncodedP256> point_of_peer_pubkey(const base::PeerPubkey& key) {
  auto envelope = tlv::decode_strict(key.bytes());
  if (!envelope || envelope->semantic_tag != tlv::SemanticTag::PublicKey || envelope->type_tags.size() != 1 ||
      envelope->type_tags.front() != tlv::TypeTag::P256)
    return std::nullopt;
  return EncodedP256::from_point(envelope->value.bytes());
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* time) {
  struct tm tm {};
  // The null test has to come first, because ASN1_TIME_to_tm reads a null time as the current time
  // and would report success.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ossl::clear_errors();
    return std::nullopt;
  }
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, so tm_year 70 and tm_mon 0 are January 1970.
  // Calendar arithmetic keeps the result in UTC, where mktime would apply the local time zone.
  year_month_day ymd{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                     day(static_cast<unsigned>(tm.tm_mday))};
  if (!ymd.ok()) return std::nullopt;
  // The sum is in whole seconds from 1970-01-01 and is negative before it: 1969-12-31T23:59:59
  // gives -86400 + 86399 = -1.
  auto t = sys_days(ymd) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  return t.time_since_epoch().count();
}

}  // namespace zelto::auth
