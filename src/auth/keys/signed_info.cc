/*
 * Builds, encodes, decodes and verifies records that pair payload bytes with a signature over
 * them. A map is first turned into canonical JSON, and the signed bytes are stored exactly as
 * signed, so verification never has to rebuild the text. Reading goes through decode_record, which
 * leads to read_cbor or from_json; from_signed_encoded then checks the signature, while
 * decode_unverified leaves that to its caller. to_map parses the payload without looking at the
 * signature, so verification has to come first where the content matters.
 */
#include "auth/keys/signed_info.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "auth/keys/byte_array.h"
#include "auth/keys/record_envelope.h"

namespace zelto::auth::keys {

// ---- Canonical JSON ----------------------------------------------------------------------------

namespace {

// Appends the canonical text of one value and recurses into arrays and objects, so nested objects
// are sorted too. The output gets signed: a change to the order, spacing or number format here
// changes the payload, and so the signature, of each map whose text it affects.
void append_json(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      // Sorts pointers, because the object is const and keeps its members in insertion order. The
      // comparison goes by unsigned byte value, so "Beta" comes before "alpha". Keys within an
      // object are unique, which leaves no ties for the unstable sort to order differently.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        out += boost::json::serialize(boost::json::string_view(kv->key()));
        out.push_back(':');
        append_json(out, kv->value());
      }
      out.push_back('}');
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::double_: {
      // Shortest text that reads back as the same number, with a fraction so that it stays a float.
      double d = v.get_double();
      // JSON has no spelling for infinity or NaN. Without this branch to_chars would give "inf",
      // and the suffix step below would make it "inf.0".
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      char buf[64];
      // The shortest form of a double takes at most 24 characters, so 64 leaves enough room and
      // the error code needs no check.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string_view text(buf, static_cast<std::size_t>(end - buf));
      out += text;
      // 2.0 comes out of to_chars as "2" and becomes "2.0"; 2.5 and "1e+300" already read back as
      // doubles and stay as they are.
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
    default:
      out += boost::json::serialize(v);
      return;
  }
}

}  // namespace

std::string canonical_json(const boost::json::value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// Gives the same text as the overload above would for an object with these members. An empty map
// gives "{}".
std::string canonical_json(const MetadataMap& map) {
  // std::map orders its keys by byte value already.
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    out += boost::json::serialize(boost::json::string_view(k));
    out.push_back(':');
    append_json(out, v);
  }
  out.push_back('}');
  return out;
}

// ---- Errors ------------------------------------------------------------------------------------

std::string SignedInfoError::message() const {
  // kind() casts the variant's index, so Kind has to list its values in the order of the variant's
  // alternatives.
  switch (kind()) {
    case Kind::PeerKey: return "Peer key error";
    case Kind::Tlv: return "TLV deserialization error";
    case Kind::Json: return "JSON {de,}serialization error";
  }
  return "signed info error";
}

std::string SignedInfoError::debug() const {
  if (auto* e = peer_key_error()) return "PeerKey(" + e->debug() + ")";
  if (auto* e = tlv_error()) return "Tlv(" + e->debug() + ")";
  // Only JsonDetail is left once the two checks above have failed, so this get cannot throw.
  return "Json(\"" + std::get<JsonDetail>(v_).text + "\")";
}

// ---- Records -----------------------------------------------------------------------------------

SignedInfo SignedInfo::from_unsigned_payload(std::vector<std::uint8_t> payload, const LocalPeerKey& key,
                                             SignaturePurpose purpose) {
  // Signing stands in a statement of its own because the next line moves the payload away.
  auto sig = key.sign(purpose, payload);
  return SignedInfo(std::move(payload), std::vector<std::uint8_t>(sig.begin(), sig.end()));
}

std::expected<SignedInfo, SignedInfoError> SignedInfo::from_unsigned_map(const MetadataMap& map,
                                                                         const LocalPeerKey& key,
                                                                         SignaturePurpose purpose) {
  std::string text = canonical_json(map);
  return from_unsigned_payload(std::vector<std::uint8_t>(text.begin(), text.end()), key, purpose);
}

// Checks the structure alone: the payload and signature may hold any bytes, and even the
// signature's length is left for verification to judge.
std::expected<SignedInfo, tlv::Error> SignedInfo::decode_unverified(std::span<const std::uint8_t> bytes) {
  return decode_record<SignedInfo>(bytes, [](const types::JsonItem& j) { return SignedInfo::from_json(j); });
}

std::expected<SignedInfo, SignedInfoError> SignedInfo::from_signed_encoded(std::span<const std::uint8_t> bytes,
                                                                           const RemotePeerKey& key,
                                                                           SignaturePurpose purpose) {
  auto info = decode_unverified(bytes);
  // Decoding failures become Tlv errors and verification failures PeerKey errors, so a caller can
  // tell a malformed record from one that its key or purpose does not fit.
  if (!info) return std::unexpected(SignedInfoError::tlv(std::move(info.error())));
  if (auto v = key.verify(purpose, info->signature_, info->payload_); !v)
    return std::unexpected(SignedInfoError::peer_key(std::move(v.error())));
  return std::move(*info);
}

std::vector<std::uint8_t> SignedInfo::to_encoded_vec() const { return cbor_envelope(cbor::to_bytes(*this)); }

std::expected<MetadataMap, SignedInfoError> SignedInfo::to_map() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(
      boost::json::string_view(reinterpret_cast<const char*>(payload_.data()), payload_.size()), ec);
  // Also taken for an empty payload and for text after the first value, since parse accepts
  // exactly one JSON value.
  if (ec) return std::unexpected(SignedInfoError::json(ec.message()));
  auto* o = v.if_object();
  if (!o) return std::unexpected(SignedInfoError::json("the payload is not a JSON object"));
  MetadataMap out;
  // The values can be moved out because the parsed document is local; the payload itself stays
  // untouched.
  for (auto& kv : *o) out.insert_or_assign(std::string(kv.key()), std::move(kv.value()));
  return out;
}

void SignedInfo::write_cbor(cbor::Writer& w) const {
  // The count is a promise to the reader and must match the number of key and value pairs written
  // below.
  w.map(2);
  w.text("p");
  write_byte_array(w, payload_);
  w.text("s");
  write_byte_array(w, signature_);
}

// Reads a record whose head the caller has already taken from the reader, and consumes everything
// up to the record's end. On failure out may already hold one of the two fields, so it is
// meaningful only after success.
cbor::Result SignedInfo::read_cbor(cbor::Reader& r, const cbor::Item& head, SignedInfo& out) {
  // The array form carries the fields by position: payload first, then signature.
  if (head.type == cbor::Type::Array) {
    std::vector<std::uint8_t>* fields[2] = {&out.payload_, &out.signature_};
    std::size_t i = 0;
    for (;;) {
      auto e = r.next();
      if (!e) return std::unexpected(std::move(e.error()));
      if (e->type == cbor::Type::End) break;
      // Elements after the second are passed over but still counted, so [p, s, 5] is accepted.
      // skip_rest is needed because the element's head has already been read.
      if (i < 2) {
        if (auto d = read_byte_array(r, *e, *fields[i]); !d) return d;
      } else if (auto s = r.skip_rest(*e); !s) {
        return s;
      }
      ++i;
    }
    // An array holding just the payload arrives here with i = 1 and is refused with that length.
    if (i < 2) return std::unexpected(cbor::invalid_length(i, "struct SignedInfo with 2 elements"));
    return {};
  }
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct SignedInfo"));
  bool seen_p = false, seen_s = false;
  for (;;) {
    auto k = r.next();
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->type == cbor::Type::End) break;
    std::optional<std::string_view> key;
    if (k->type == cbor::Type::Text || k->type == cbor::Type::Bytes) key = k->text_view();
    if (!key && k->type == cbor::Type::Bytes && !k->indefinite)
      key = std::string_view(reinterpret_cast<const char*>(k->data.data()), k->data.size());
    // A key that gives no text cannot name a field. The rest of the key is skipped first and then
    // its whole value, which leaves the reader at the next key.
    if (!key) {
      if (auto s = r.skip_rest(*k); !s) return s;
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    bool* seen = *key == "p" ? &seen_p : *key == "s" ? &seen_s : nullptr;
    if (!seen) {
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    // Refused before the value is read, so a second "p" can never replace the payload taken from
    // the first.
    if (*seen) return std::unexpected(cbor::duplicate_field(*key));
    *seen = true;
    auto v = r.next();
    if (!v) return std::unexpected(std::move(v.error()));
    if (auto d = read_byte_array(r, *v, *key == "p" ? out.payload_ : out.signature_); !d) return d;
  }
  // Absence is known only once the map has ended, as the keys may come in any order. When both are
  // missing, "p" is the one reported.
  if (!seen_p) return std::unexpected(cbor::missing_field("p"));
  if (!seen_s) return std::unexpected(cbor::missing_field("s"));
  return {};
}

std::expected<SignedInfo, cbor::Error> SignedInfo::from_json(const types::JsonItem& j) {
  SignedInfo out;
  if (const auto* arr = j.if_array()) {
    // Longer arrays pass and their extra elements are ignored, as in read_cbor.
    if (arr->size() < 2) return std::unexpected(cbor::invalid_length(arr->size(), "struct SignedInfo with 2 elements"));
    auto p = json_byte_array((*arr)[0]);
    if (!p) return std::unexpected(std::move(p.error()));
    auto s = json_byte_array((*arr)[1]);
    if (!s) return std::unexpected(std::move(s.error()));
    return SignedInfo(std::move(*p), std::move(*s));
  }
  const auto* obj = j.if_object();
  if (!obj) return std::unexpected(cbor::invalid_type(j.describe(), "struct SignedInfo"));
  bool seen_p = false, seen_s = false;
  for (const auto& m : *obj) {
    bool* seen = m.key == "p" ? &seen_p : m.key == "s" ? &seen_s : nullptr;
    // Unknown members need no skipping as in CBOR, because the item is already parsed in full.
    if (!seen) continue;
    // Works because JsonItem keeps repeated members; a container with unique keys would have
    // hidden the second one.
    if (*seen) return std::unexpected(cbor::duplicate_field(m.key));
    *seen = true;
    auto b = json_byte_array(m.value);
    if (!b) return std::unexpected(std::move(b.error()));
    (m.key == "p" ? out.payload_ : out.signature_) = std::move(*b);
  }
  if (!seen_p) return std::unexpected(cbor::missing_field("p"));
  if (!seen_s) return std::unexpected(cbor::missing_field("s"));
  return out;
}

}  // namespace zelto::auth::keys
