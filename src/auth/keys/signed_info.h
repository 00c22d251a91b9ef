// Signed info records: a payload and a peer-key signature over it. Peer metadata travels this way
// (signed with purpose PeerInfo by the peer it describes), and so does the identity service's
// metadata (purpose IdentityServiceInfo, by its authority key). The purpose is not stored: signer
// and verifier agree on it by context. The record never interprets its payload except in to_map.
//
// CBOR form: a map of two entries, "p" (the payload) and "s" (the 64-byte signature), both as
// arrays of byte values. Encoded form: that CBOR in an envelope with type tag CBOR. Readers also
// take the JSON form ({"p": [..], "s": [..]} or [payload, signature]), skip other keys and refuse
// repeated or missing ones.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "auth/keys/peer_key.h"
#include "cbor/codec.h"
#include "tlv/errors.h"
#include "types/value/json_item.h"

namespace zelto::auth::keys {

// Metadata: text keys in ascending byte order, JSON values.
using MetadataMap = std::map<std::string, boost::json::value>;

// Compact JSON (no whitespace) with the members of every object in ascending byte order of their
// keys, so that the same map always gives the same text.
std::string canonical_json(const boost::json::value& v);
std::string canonical_json(const MetadataMap& map);

class SignedInfoError {
 public:
  enum class Kind : std::uint8_t { PeerKey, Tlv, Json };

  static SignedInfoError peer_key(Error e) { return SignedInfoError(std::move(e)); }
  static SignedInfoError tlv(tlv::Error e) { return SignedInfoError(std::move(e)); }
  static SignedInfoError json(std::string detail) { return SignedInfoError(JsonDetail{std::move(detail)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Error* peer_key_error() const noexcept { return std::get_if<Error>(&v_); }
  const tlv::Error* tlv_error() const noexcept { return std::get_if<tlv::Error>(&v_); }

  // "Peer key error", "TLV deserialization error", "JSON {de,}serialization error": the fixed
  // text alone.
  std::string message() const;
  // "PeerKey(SignatureMismatch(IdentityServiceInfo))", "Tlv(...)", "Json(...)".
  std::string debug() const;

 private:
  struct JsonDetail {
    std::string text;
  };
  template <class T>
  explicit SignedInfoError(T v) : v_(std::move(v)) {}
  std::variant<Error, tlv::Error, JsonDetail> v_;
};

class SignedInfo {
 public:
  SignedInfo() = default;
  SignedInfo(std::vector<std::uint8_t> payload, std::vector<std::uint8_t> signature)
      : payload_(std::move(payload)), signature_(std::move(signature)) {}

  static SignedInfo from_unsigned_payload(std::vector<std::uint8_t> payload, const LocalPeerKey& key,
                                          SignaturePurpose purpose);
  // The payload is the canonical JSON text of the map.
  static std::expected<SignedInfo, SignedInfoError> from_unsigned_map(const MetadataMap& map, const LocalPeerKey& key,
                                                                      SignaturePurpose purpose);
  // Decodes the encoded form and verifies it with the key and purpose.
  static std::expected<SignedInfo, SignedInfoError> from_signed_encoded(std::span<const std::uint8_t> bytes,
                                                                        const RemotePeerKey& key,
                                                                        SignaturePurpose purpose);
  // Decodes without verifying: for readers that verify later with a key they find afterwards.
  static std::expected<SignedInfo, tlv::Error> decode_unverified(std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t> to_encoded_vec() const;
  // The payload read as one JSON object (whitespace around it allowed).
  std::expected<MetadataMap, SignedInfoError> to_map() const;

  const std::vector<std::uint8_t>& payload() const noexcept { return payload_; }
  const std::vector<std::uint8_t>& signature() const noexcept { return signature_; }

  // CBOR form (the map with "p" then "s").
  void write_cbor(cbor::Writer& w) const;
  static cbor::Result read_cbor(cbor::Reader& r, const cbor::Item& head, SignedInfo& out);
  static std::expected<SignedInfo, cbor::Error> from_json(const types::JsonItem& j);

  friend bool operator==(const SignedInfo&, const SignedInfo&) = default;

 private:
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> signature_;
};

}  // namespace zelto::auth::keys

template <>
struct zelto::cbor::Codec<zelto::auth::keys::SignedInfo> {
  static void encode(Writer& w, const zelto::auth::keys::SignedInfo& v) { v.write_cbor(w); }
  static Result decode(Reader& r, const Item& head, zelto::auth::keys::SignedInfo& out) {
    return zelto::auth::keys::SignedInfo::read_cbor(r, head, out);
  }
};
