/*
 * Writes, reads and signs in-band certificates, and checks identity-service records against a list
 * of keys. Signing encodes the payload once and stores those exact bytes as an opaque byte string,
 * so a certificate can be re-encoded without disturbing what was signed. Reading goes the other
 * way, from an envelope to either the CBOR or the JSON reader. Both accept a positional array or a
 * keyed map and turn each entry into an index from 0 to 3, which selects the target field.
 */
#include "auth/identity_data/in_band.h"

#include "auth/keys/byte_array.h"
#include "auth/keys/record_envelope.h"
#include "auth/text/base64.h"

namespace zelto::auth::identity_data {

namespace {

// The order is part of the format: an index here is also the position in the array form, the slot
// in the `seen` arrays and the field number in read_field and read_json_field. Reordering the
// names alone would store values in the wrong fields.
constexpr std::string_view kInBandKeys[4] = {"v", "p", "k", "s"};

// A byte field: a byte string, or an array of byte values.
cbor::Result read_field(cbor::Reader& r, const cbor::Item& head, int i, InBandCertificate& out) {
  // `head` is the already read start of the value, so each branch consumes only what is left of
  // it. Callers pass only 0 to 3, so the default branch means the signature.
  switch (i) {
    case 0: return cbor::decode(r, head, out.version);
    case 1: return keys::read_byte_array(r, head, out.payload);
    case 2: return keys::read_byte_array(r, head, out.key);
    default: return keys::read_byte_array(r, head, out.signature);
  }
}

// From JSON a byte field is an array of numbers, or a string taken as its UTF-8 bytes.
std::expected<std::vector<std::uint8_t>, cbor::Error> json_bytes(const types::JsonItem& j) {
  // The string is not base64-decoded: "AQID" gives the four bytes 41 51 49 44.
  if (auto* s = j.if_string()) return std::vector<std::uint8_t>(s->begin(), s->end());
  return keys::json_byte_array(j);
}

cbor::Result read_json_field(const types::JsonItem& j, int i, InBandCertificate& out) {
  if (i == 0) {
    auto n = types::json_u64(j, "u32");
    if (!n) return std::unexpected(std::move(n.error()));
    // Checked before narrowing: 4294967296 would otherwise be stored as version 0.
    if (*n > UINT32_MAX) return std::unexpected(cbor::invalid_value(j.describe(), "u32"));
    out.version = static_cast<std::uint32_t>(*n);
    return {};
  }
  // Converted before the target is chosen, so a failed conversion leaves the field as it was.
  auto b = json_bytes(j);
  if (!b) return std::unexpected(std::move(b.error()));
  (i == 1 ? out.payload : i == 2 ? out.key : out.signature) = std::move(*b);
  return {};
}

}  // namespace

std::string InBandCertificateError::message() const {
  switch (kind_) {
    case Kind::InvalidKey: return "error parsing key";
    case Kind::InvalidPayload: return "invalid payload";
    case Kind::InvalidSignature: return "invalid signature";
    case Kind::TooEarly: return "certificate is not yet valid";
    case Kind::Expired: return "certificate has expired";
  }
  // Reached only when kind_ holds none of the listed values. Leaving out a default case lets the
  // compiler warn when a new kind has no text.
  return "in-band certificate error";
}

std::string InBandCertificateError::debug() const {
  switch (kind_) {
    case Kind::InvalidKey: return "InvalidKey";
    case Kind::InvalidPayload: return "InvalidPayload";
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::TooEarly: return "TooEarly";
    case Kind::Expired: return "Expired";
  }
  return "Unknown";
}

// The order a, n, e, h decides the signed bytes, so changing it changes the signature of the same
// payload.
void InBandPayload::write_cbor(cbor::Writer& w) const {
  w.map(4);
  w.text("a");
  w.text(app_id);
  w.text("n");
  w.i64(not_before);
  w.text("e");
  w.i64(expires);
  w.text("h");
  w.bytes(holder);
}

std::vector<std::uint8_t> InBandPayload::encode() const {
  cbor::Writer w;
  write_cbor(w);
  return keys::cbor_envelope(w.take());
}

void InBandCertificate::write_cbor(cbor::Writer& w) const {
  w.map(4);
  w.text("v");
  w.u64(version);
  w.text("p");
  w.bytes(payload);
  w.text("k");
  w.bytes(key);
  w.text("s");
  w.bytes(signature);
}

// The caller has already read `head`. On an error `out` may hold some of the fields, so its
// content counts only after success.
cbor::Result InBandCertificate::read_cbor(cbor::Reader& r, const cbor::Item& head, InBandCertificate& out) {
  if (head.type == cbor::Type::Array) {
    int i = 0;
    // The loop takes no length from the head and stops at the End item. Elements after the fourth
    // are skipped whole, nested content included.
    for (;; ++i) {
      auto e = r.next();
      if (!e) return std::unexpected(std::move(e.error()));
      if (e->type == cbor::Type::End) break;
      if (i < 4) {
        if (auto d = read_field(r, *e, i, out); !d) return d;
      } else if (auto s = r.skip_rest(*e); !s) {
        return s;
      }
    }
    // Here i is the number of elements read: an array of two is reported as length 2.
    if (i < 4) return std::unexpected(cbor::invalid_length(static_cast<std::uint64_t>(i), "struct InBandCertificate with 4 elements"));
    return {};
  }
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct InBandCertificate"));
  bool seen[4] = {};
  for (;;) {
    auto k = r.next();
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->type == cbor::Type::End) break;
    int field = -1;
    // A key may be text or a byte string. One of another type, or one sent in chunks, is consumed
    // to its end and then treated as unknown.
    if ((k->type == cbor::Type::Text || k->type == cbor::Type::Bytes) && !k->indefinite) {
      std::string_view name(reinterpret_cast<const char*>(k->data.data()), k->data.size());
      for (int i = 0; i < 4; ++i)
        if (kInBandKeys[i] == name) field = i;
    } else if (auto s = r.skip_rest(*k); !s) {
      return s;
    }
    // The value of an unknown key must be consumed too, or the next pass would take it for a key.
    if (field < 0) {
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    // Tested before the value is read, so a repeated key cannot replace the first value. Repeated
    // unknown keys are skipped without an error.
    if (seen[field]) return std::unexpected(cbor::duplicate_field(kInBandKeys[field]));
    seen[field] = true;
    auto v = r.next();
    if (!v) return std::unexpected(std::move(v.error()));
    // The map closed after a key, where its value was due.
    if (v->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*v));
    if (auto d = read_field(r, *v, field, out); !d) return d;
  }
  // Names the first gap in kInBandKeys order: with "p" and "s" both absent, the error names "p".
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) return std::unexpected(cbor::missing_field(kInBandKeys[i]));
  return {};
}

std::expected<InBandCertificate, cbor::Error> InBandCertificate::from_json(const types::JsonItem& j) {
  InBandCertificate out;
  if (const auto* arr = j.if_array()) {
    // As in the CBOR form, a longer array is accepted and its extra elements are ignored.
    if (arr->size() < 4) return std::unexpected(cbor::invalid_length(arr->size(), "struct InBandCertificate with 4 elements"));
    for (int i = 0; i < 4; ++i)
      if (auto d = read_json_field((*arr)[i], i, out); !d) return std::unexpected(d.error());
    return out;
  }
  const auto* obj = j.if_object();
  if (!obj) return std::unexpected(cbor::invalid_type(j.describe(), "struct InBandCertificate"));
  bool seen[4] = {};
  for (const auto& m : *obj) {
    int field = -1;
    for (int i = 0; i < 4; ++i)
      if (kInBandKeys[i] == m.key) field = i;
    if (field < 0) continue;
    if (seen[field]) return std::unexpected(cbor::duplicate_field(m.key));
    seen[field] = true;
    if (auto d = read_json_field(m.value, field, out); !d) return std::unexpected(d.error());
  }
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) return std::unexpected(cbor::missing_field(kInBandKeys[i]));
  return out;
}

std::vector<std::uint8_t> InBandCertificate::to_vec() const { return keys::cbor_envelope(cbor::to_bytes(*this)); }

std::string InBandCertificate::to_text() const { return text::base64_encode(to_vec()); }

// The lambda supplies the reader for records whose envelope holds JSON instead of CBOR.
std::expected<InBandCertificate, tlv::Error> InBandCertificate::from_vec(std::span<const std::uint8_t> bytes) {
  return keys::decode_record<InBandCertificate>(bytes, [](const types::JsonItem& j) { return from_json(j); });
}

runtime::Task<shutdown::Residue> InBandCertificate::shutdown() const { co_return shutdown::Residue{}; }

std::expected<InBandCertificate, InBandCertificateError> sign_certificate(const InBandPayload& payload,
                                                                          const keys::LocalPeerKey& key,
                                                                          keys::SignaturePurpose purpose) {
  InBandCertificate cert;
  // Encoding comes first because the signature is made over cert.payload itself, the same bytes a
  // verifier receives.
  cert.payload = payload.encode();
  auto sig = key.sign(purpose, cert.payload);
  cert.signature.assign(sig.begin(), sig.end());
  auto point = key.pub_key().to_compressed_bytes();
  cert.key.assign(point.begin(), point.end());
  cert.version = 1;
  return cert;
}

std::expected<keys::SignedInfo, InBandCertificateError> verify_identity_service_info(
    std::span<const std::uint8_t> bytes, std::span<const keys::RemotePeerKey> trusted) {
  for (const auto& k : trusted) {
    // Decoding and checking happen together for each key, so a failure just moves on to the next
    // one and its own reason is dropped.
    auto info = keys::SignedInfo::from_signed_encoded(bytes, k, keys::SignaturePurpose::IdentityServiceInfo);
    if (info) return std::move(*info);
  }
  return std::unexpected(InBandCertificateError(InBandCertificateError::Kind::InvalidSignature));
}

}  // namespace zelto::auth::identity_data
