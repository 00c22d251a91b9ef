/*
 * Creates certificate keys and certificates and converts between DER and PEM. Each issuing
 * function fills a CertificateParams, obtains a CertificateSigner from either the certificate's
 * own key or a CA, and hands both to write_certificate. Failures in those steps come back as
 * CouldNotCreateCertificate with the text of the failing step. The encoding helpers at the end
 * supply the PEM text, the base64 form of the hash and the DER values of the identity extensions.
 */
#include "auth/x509/issuing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>

#include "auth/x509/clock_skew.h"

namespace zelto::auth::issuing {

namespace {

using namespace std::chrono;

constexpr UtcTime at(int y, unsigned m, unsigned d) { return sys_days{year{y} / m / d}; }

CertificateError creation_error(std::string detail) {
  return CertificateError(CertificateError::Kind::CouldNotCreateCertificate, std::move(detail));
}

// The order here is the order in the certificate: version first, then hash. The version value "1"
// becomes the bytes 0C 01 31.
std::vector<CustomExtension> identity_extensions(std::string_view hash_text) {
  return {CustomExtension{kVersionOid, der_utf8string("1")},
          CustomExtension{kIdentityDataHashOid, der_utf8string(hash_text)}};
}

// The signer is made from the same params and key that the certificate describes, which is what
// makes issuer and subject equal.
std::expected<std::vector<std::uint8_t>, CertificateError> self_signed(const KeyPair& key,
                                                                         const CertificateParams& params) {
  auto signer = CertificateSigner::for_params(params, key);
  if (!signer) return std::unexpected(creation_error(signer.error()));
  auto der = write_certificate(key.get(), params, *signer);
  if (!der) return std::unexpected(creation_error(der.error()));
  return std::move(*der);
}

}  // namespace

std::string KeyError::debug() const {
  switch (kind_) {
    case Kind::CouldNotParsePrivateKey: return "CouldNotParsePrivateKey(" + detail_ + ")";
    case Kind::CouldNotGenerateKey: return "CouldNotGenerateKey";
  }
  // Reached only if kind_ holds a value outside the enumerators, as each of them returns from the
  // switch.
  return "CouldNotGenerateKey";
}

std::string CertificateError::debug() const {
  switch (kind_) {
    case Kind::CouldNotCreateCertificate: return "CouldNotCreateCertificate(" + detail_ + ")";
    case Kind::InvalidCsr: return "InvalidCsr";
    case Kind::FailedToParsePem: return "FailedToParsePem(" + detail_ + ")";
  }
  return "InvalidCsr";
}

std::expected<std::vector<std::uint8_t>, KeyError> generate_key() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    // OpenSSL keeps errors in a per-thread queue. This KeyError carries no text, so the queue is
    // emptied here; entries left behind could turn up in the report of a later, unrelated failure.
    ossl::clear_errors();
    return std::unexpected(KeyError(KeyError::Kind::CouldNotGenerateKey));
  }
  auto der = KeyPair(std::move(key)).to_pkcs8_der();
  // An empty vector is how a failed PKCS#8 encoding shows itself.
  if (der.empty()) {
    ossl::clear_errors();
    return std::unexpected(KeyError(KeyError::Kind::CouldNotGenerateKey));
  }
  return der;
}

std::expected<std::vector<std::uint8_t>, CertificateError> create_ca_cert(std::string_view key_pem,
                                                                          std::string_view name) {
  auto key = KeyPair::from_pem(key_pem);
  if (!key) return std::unexpected(creation_error(key.error()));
  // Read once, so both bounds are counted from the same moment.
  auto now = utc_now();
  CertificateParams params;
  params.common_name = std::string(name);
  params.subject_alt_name = DnsName{std::string(name)};
  params.is_ca = true;
  params.not_before = clock_skew::backdated(now);
  // Seven days counted from now, not from the backdated start, so the whole validity spans 604800
  // + 60 = 604860 seconds.
  params.not_after = clock_skew::add_checked(now, seconds{604800});
  return self_signed(*key, params);
}

std::expected<std::vector<std::uint8_t>, CertificateError> sign_peer_certificate(
    std::span<const std::uint8_t> subject_key_der, std::string name, std::vector<std::uint8_t> identity_data_hash,
    std::optional<UtcTime> expiry, std::span<const std::uint8_t> ca_der, std::string_view ca_key_pem, bool is_ca) {
  auto subject = KeyPair::from_pkcs8_der(subject_key_der);
  if (!subject) return std::unexpected(creation_error(subject.error()));
  auto ca_key = KeyPair::from_pem(ca_key_pem);
  if (!ca_key) return std::unexpected(creation_error(ca_key.error()));
  CertificateParams params;
  params.common_name = name;
  // The name is moved only here, after common_name has taken its copy; in the reverse order the
  // common name would be read from a moved-from string.
  params.subject_alt_name = DnsName{std::move(name)};
  params.is_ca = is_ca;
  params.not_before = clock_skew::backdated(utc_now());
  // Midnight at the start of that day, not its last second.
  params.not_after = expiry.value_or(at(9999, 12, 31));
  // The raw hash bytes go in as base64 text: the bytes of "abc" are stored as "YWJj".
  // create_self_signed_cert differs, as its caller passes text that is stored unchanged.
  params.custom_extensions = identity_extensions(base64_standard(identity_data_hash));
  // The signer takes over the CA key, so ca_key must not be used after this line.
  auto signer = CertificateSigner::from_certificate(ca_der, std::move(*ca_key));
  if (!signer) return std::unexpected(creation_error(signer.error()));
  auto der = write_certificate(subject->get(), params, *signer);
  if (!der) return std::unexpected(creation_error(der.error()));
  return std::move(*der);
}

std::expected<std::string, CertificateError> sign_peer_certificate_as_pem(
    std::span<const std::uint8_t> subject_key_der, std::string name, std::vector<std::uint8_t> identity_data_hash,
    std::optional<UtcTime> expiry, std::span<const std::uint8_t> ca_der, std::string_view ca_key_pem, bool is_ca) {
  auto der = sign_peer_certificate(subject_key_der, std::move(name), std::move(identity_data_hash), expiry, ca_der,
                                   ca_key_pem, is_ca);
  if (!der) return std::unexpected(der.error());
  return certificate_pem(*der);
}

std::expected<std::vector<std::uint8_t>, CertificateError> create_self_signed_cert(
    const KeyPair& key, std::string_view identity_data_hash_text, std::string name, std::optional<UtcTime> not_before,
    std::optional<UtcTime> not_after) {
  CertificateParams params;
  params.not_before = not_before.value_or(at(1975, 1, 1));
  params.not_after = not_after.value_or(at(4096, 1, 1));
  params.common_name = name;
  params.custom_extensions = identity_extensions(identity_data_hash_text);
  params.subject_alt_name = DnsName{std::move(name)};
  return self_signed(key, params);
}

std::expected<std::vector<std::uint8_t>, CertificateError> create_certificate_from_parts(std::string_view pem) {
  auto block = read_first_pem_block(pem);
  if (!block) return std::unexpected(CertificateError(CertificateError::Kind::FailedToParsePem, block.error()));
  return std::move(block->contents);
}

std::string certificate_pem(std::span<const std::uint8_t> der) {
  std::string body = base64_standard(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // append clamps the count at the end of the body, so the last line may be shorter: 100 bytes
  // give 136 characters, written as lines of 64, 64 and 8. An empty input gives no body line at
  // all.
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

std::expected<PemBlock, std::string> read_first_pem_block(std::string_view text) {
  // The memory BIO takes an int length and reads a negative one as a request to find the
  // terminating NUL, which a string_view need not have.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("the text is too long");
  ossl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(ossl::take_errors("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text ahead of the first BEGIN line is skipped. On success the three buffers belong to the
  // caller.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
    return std::unexpected(ossl::take_errors("no PEM block in the text"));
  // Label and contents are copied before the OpenSSL buffers are released below.
  PemBlock block{name, std::vector<std::uint8_t>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

std::string base64_standard(std::span<const std::uint8_t> bytes) {
  // Every started group of three bytes takes four characters: 3 bytes give 4, 4 bytes give 8.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; certificates and hashes are far below that.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<std::uint8_t> der_utf8string(std::string_view text) {
  // 0x0C is the DER tag of a UTF8String.
  std::vector<std::uint8_t> out{0x0C};
  std::size_t n = text.size();
  // Below 128 the length is a single byte. From there on, a byte of 0x80 plus the number of length
  // bytes comes first, then the length, most significant byte first. A text of 300 bytes starts 0C
  // 82 01 2C: the loop puts 2C in, then 01 in front of it.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::vector<std::uint8_t> len;
    for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

}  // namespace zelto::auth::issuing
