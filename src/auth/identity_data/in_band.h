// In-band certificates: a certificate authority's signed statement that the holder of an identity
// (named by its identity data hash) belongs to an app for a validity window. They travel inside
// the system's own messages rather than in TLS. The authority signs the encoded payload with its
// peer key and purpose InBandCertificate.
//
// Payload CBOR: a map of "a" (app id), "n" (not before) and "e" (expires), whole seconds since the
// Unix epoch, and "h" (identity data hash, a byte string); wrapped in a CBOR envelope it is what
// is signed. Certificate CBOR: a map of "v" (version, 1), "p" (the encoded payload), "k" (the
// authority's 33-byte compressed point) and "s" (the 64-byte signature), byte fields as byte
// strings. Encoded form: that CBOR in a CBOR envelope; text form: its standard padded base64.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "auth/keys/peer_key.h"
#include "auth/keys/signed_info.h"
#include "cbor/codec.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "tlv/errors.h"
#include "types/value/json_item.h"

namespace zelto::auth::identity_data {

class InBandCertificateError {
 public:
  enum class Kind : std::uint8_t { InvalidKey, InvalidPayload, InvalidSignature, TooEarly, Expired };
  explicit InBandCertificateError(Kind k) : kind_(k) {}
  Kind kind() const noexcept { return kind_; }
  // "error parsing key", "invalid payload", "invalid signature", "certificate is not yet valid",
  // "certificate has expired".
  std::string message() const;
  // The variant name.
  std::string debug() const;
  friend bool operator==(const InBandCertificateError&, const InBandCertificateError&) = default;

 private:
  Kind kind_;
};

struct InBandPayload {
  std::string app_id;          // "a"
  std::int64_t not_before = 0;  // "n"
  std::int64_t expires = 0;     // "e"
  std::vector<std::uint8_t> holder;  // "h": the identity data hash of the holder

  // The payload's CBOR in its envelope: the bytes that are signed.
  std::vector<std::uint8_t> encode() const;
  void write_cbor(cbor::Writer& w) const;
};

struct InBandCertificate {
  std::uint32_t version = 1;
  std::vector<std::uint8_t> payload;    // the encoded payload
  std::vector<std::uint8_t> key;        // the authority's compressed point
  std::vector<std::uint8_t> signature;  // over `payload`, purpose InBandCertificate

  std::vector<std::uint8_t> to_vec() const;
  // The text form in which certificates are handed out: base64 of to_vec().
  std::string to_text() const;
  static std::expected<InBandCertificate, tlv::Error> from_vec(std::span<const std::uint8_t> bytes);

  void write_cbor(cbor::Writer& w) const;
  static cbor::Result read_cbor(cbor::Reader& r, const cbor::Item& head, InBandCertificate& out);
  static std::expected<InBandCertificate, cbor::Error> from_json(const types::JsonItem& j);

  // Holds nothing that needs stopping.
  runtime::Task<shutdown::Residue> shutdown() const;

  friend bool operator==(const InBandCertificate&, const InBandCertificate&) = default;
};

// Signs the payload with the authority's key. Writing into memory cannot fail, so the error is
// never produced; the result type leaves room for signers that can.
std::expected<InBandCertificate, InBandCertificateError> sign_certificate(const InBandPayload& payload,
                                                                          const keys::LocalPeerKey& key,
                                                                          keys::SignaturePurpose purpose);

// The signed identity-service metadata, verified with the first of the trusted authority keys that
// accepts it (purpose IdentityServiceInfo). Undecodable bytes, an empty list and a record no key
// accepts are all InvalidSignature.
std::expected<keys::SignedInfo, InBandCertificateError> verify_identity_service_info(
    std::span<const std::uint8_t> bytes, std::span<const keys::RemotePeerKey> trusted);

}  // namespace zelto::auth::identity_data

template <>
struct zelto::cbor::Codec<zelto::auth::identity_data::InBandCertificate> {
  static void encode(Writer& w, const zelto::auth::identity_data::InBandCertificate& v) { v.write_cbor(w); }
  static Result decode(Reader& r, const Item& head, zelto::auth::identity_data::InBandCertificate& out) {
    return zelto::auth::identity_data::InBandCertificate::read_cbor(r, head, out);
  }
};
