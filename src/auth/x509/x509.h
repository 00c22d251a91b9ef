// Reading peer certificates: the few fields of an X.509 identity certificate that the connection
// authentication checks (format version, identity data hash, subject key, validity).
//
// Reading never refuses a certificate for what it holds: a key of another kind or curve, a
// missing or mistyped extension leave their field empty, and the caller decides. Only bytes that
// do not decode as a certificate give nothing.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::auth::x509 {

// The subject key's BIT STRING contents as the certificate stores them, present only for an
// id-ecPublicKey key on the named curve prime256v1.
struct SubjectPublicKey {
  std::optional<std::vector<std::uint8_t>> bytes;

  // The key TLV form (semantic tag PublicKey, type tag P256) around the bytes as stored.
  std::optional<std::vector<std::uint8_t>> as_zelto_public_key_tlv() const;
  friend bool operator==(const SubjectPublicKey&, const SubjectPublicKey&) = default;
};

struct ParsedX509 {
  std::optional<std::string> version;             // 1.2.3.123123
  std::optional<std::string> identity_data_hash;  // 1.2.3.123124
  SubjectPublicKey public_key;
  std::int64_t not_before = 0;  // Unix seconds
  std::int64_t not_after = 0;
  friend bool operator==(const ParsedX509&, const ParsedX509&) = default;
};

// One DER certificate (bytes after it are ignored). Logs "Failed to parse x509" when it does not
// decode.
std::optional<ParsedX509> parse(std::span<const std::uint8_t> der);
// The first PEM block of the text, parsed; nothing without a block.
std::optional<ParsedX509> parse_pem(std::string_view pem);

// The text of the first extension with the OID (dotted) when its value is one DER UTF8String;
// later extensions with the same OID are not consulted.
std::optional<std::string> extract_utf8string(const X509* cert, std::string_view oid);

}  // namespace zelto::auth::x509
