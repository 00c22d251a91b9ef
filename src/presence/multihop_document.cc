/*
 * Turns stored presence documents back into records and compares two sets of them. read_update
 * parses the untyped JSON strictly. read_document wraps it: it takes the peer key from the
 * document id, verifies the signed fields "p" and "f", and accepts one format version. A failed
 * signature just leaves that info empty, while a bad id, a failed parse or another version drops
 * the document. process_documents reads the previous and current sets this way, stamps both
 * through AheadOfClock and passes them to process_records.
 */
#include "presence/multihop_document.h"

#include <cmath>
#include <limits>

#include "auth/identity_data/in_band.h"
#include "logging/log.h"

namespace zelto::presence {

namespace {

using logging::field;
using Fail = std::unexpected<Error>;

Error wrong(std::string what) { return Error::deserialization(std::move(what)); }

// An integer of at most `max`: an integral JSON number, not negative.
std::expected<std::uint64_t, Error> unsigned_of(const boost::json::value& v, std::uint64_t max, std::string_view key) {
  // Stays empty for negative numbers, fractions and other types, so one check below rejects them
  // together with values that are too large. The double 3.0 gives 3 and 2.5 fails the floor test;
  // with a max of 255, 256 is refused.
  std::optional<std::uint64_t> n;
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_double()) {
    // 2^64 itself is a float (UINT64_MAX rounds up to it), and no 64-bit integer holds it: only a
    // float below it converts, and the width is checked on the integer. NaN fails every test.
    constexpr double kTwoTo64 = 18446744073709551616.0;
    const double d = v.get_double();
    if (d >= 0 && d < kTwoTo64 && std::floor(d) == d) n = static_cast<std::uint64_t>(d);
  }
  if (!n || *n > max) return Fail(wrong("invalid value for field `" + std::string(key) + "`"));
  return *n;
}

// One bad element fails the whole array, so [1, 256] gives an error and not a shortened result.
std::expected<std::vector<std::uint8_t>, Error> bytes_of(const boost::json::value& v, std::string_view key) {
  if (!v.is_array()) return Fail(wrong("invalid type for field `" + std::string(key) + "`, expected a byte array"));
  std::vector<std::uint8_t> out;
  out.reserve(v.get_array().size());
  for (const auto& b : v.get_array()) {
    auto n = unsigned_of(b, 255, key);
    if (!n) return Fail(n.error());
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

std::expected<std::string, Error> text_of(const boost::json::value& v, std::string_view key) {
  if (!v.is_string()) return Fail(wrong("invalid type for field `" + std::string(key) + "`, expected a string"));
  return std::string(v.get_string());
}

}  // namespace

// "v" is the one required key. Other missing keys keep the defaults of MultihopPeerV3, and unknown
// keys are skipped. The version is returned without being judged, so a document of another version
// whose known fields have a different form fails here, before the caller compares versions.
std::expected<std::pair<std::uint64_t, MultihopPeerV3>, Error> read_update(const boost::json::value& untyped) {
  if (!untyped.is_object()) return Fail(wrong("invalid type: expected struct MultihopUpdate"));
  const auto& obj = untyped.get_object();
  const auto* v = obj.if_contains("v");
  if (!v) return Fail(wrong("missing field `v`"));
  auto version = unsigned_of(*v, 255, "v");
  if (!version) return Fail(version.error());
  MultihopPeerV3 r;
  for (const auto& [k, value] : obj) {
    const std::string_view key = k;
    if (key == "p" || key == "f") {
      // Null means absent for "p", "f" and "u"; for the other known keys it is a type error.
      if (value.is_null()) continue;
      auto b = bytes_of(value, key);
      if (!b) return Fail(b.error());
      (key == "p" ? r.p : r.f) = std::move(*b);
    } else if (key == "n") {
      auto n = unsigned_of(value, UINT32_MAX, key);
      if (!n) return Fail(n.error());
      r.n = static_cast<std::uint32_t>(*n);
    } else if (key == "u") {
      if (value.is_null()) continue;
      auto t = text_of(value, key);
      if (!t) return Fail(t.error());
      r.u = std::move(*t);
    } else if (key == "i") {
      if (!value.is_object()) return Fail(wrong("invalid type for field `i`, expected a map"));
      for (const auto& [ik, iv] : value.get_object()) {
        auto t = text_of(iv, "i");
        if (!t) return Fail(t.error());
        r.i.emplace(std::string(ik), std::move(*t));
      }
    } else if (key == "d") {
      auto t = text_of(value, key);
      if (!t) return Fail(t.error());
      r.d = std::move(*t);
    } else if (key == "o") {
      auto n = unsigned_of(value, 255, key);
      if (!n) return Fail(n.error());
      // The number is a letter's code, such as 73 for 'I'. A code that matches no known system
      // fails the whole record, not just this field.
      auto os = transports::announce_os_from_letter(static_cast<std::uint8_t>(*n));
      if (!os) return Fail(wrong("invalid value for field `o`"));
      r.o = *os;
    } else if (key == "r") {
      if (!value.is_object()) return Fail(wrong("invalid type for field `r`, expected struct PeerVersionInfo"));
      // As at the top level, missing parts keep their defaults and unknown ones are ignored, but a
      // known part of the wrong type fails the record.
      for (const auto& [rk, rv] : value.get_object()) {
        const std::string_view sub = rk;
        if (sub == "d") {
          auto t = text_of(rv, "r.d");
          if (!t) return Fail(t.error());
          r.r.d = std::move(*t);
        } else if (sub == "o" || sub == "n" || sub == "x") {
          // "o" is a single byte, while "n" and "x" may use 32 bits; the limit is checked before
          // the narrowing casts below.
          auto n = unsigned_of(rv, sub == "o" ? 255 : UINT32_MAX, sub);
          if (!n) return Fail(n.error());
          if (sub == "o") r.r.o = static_cast<std::uint8_t>(*n);
          if (sub == "n") r.r.n = static_cast<std::uint32_t>(*n);
          if (sub == "x") r.r.x = static_cast<std::uint32_t>(*n);
        }
      }
    } else if (key == "t") {
      auto n = unsigned_of(value, UINT64_MAX, key);
      if (!n) return Fail(n.error());
      r.t = *n;
    } else if (key == "c") {
      auto b = bytes_of(value, key);
      if (!b) return Fail(b.error());
      // There are two layers to get through: the JSON array must hold bytes, and those bytes must
      // decode as connections. A failure in either rejects the record.
      auto c = Connections::new_from_cbor(*b);
      if (!c) return Fail(c.error());
      r.c = std::move(*c);
    }
  }
  return std::make_pair(*version, std::move(r));
}

std::optional<MultihopPeerV3> read_document(const StoredDocument& doc,
                                            std::span<const auth::keys::RemotePeerKey> in_band_keys) {
  const std::string docid = " (docid: " + doc.id_display + ")";
  // The id bytes must parse as a public key, because they become the record's peer key and the key
  // that "p" is verified with.
  if (!doc.id_bytes || !auth::keys::RemotePeerKey::from_pub_key_bytes_tlv(*doc.id_bytes)) {
    ZLOG_WARN(kPresenceTarget, "multihop update is missing peer key, ignoring" + docid);
    return std::nullopt;
  }
  const base::PeerPubkey peer_key(*doc.id_bytes);
  // Null when the document is not an object. Both signed fields are then skipped, and read_update
  // below rejects the document and logs it.
  const auto* obj = doc.untyped.if_object();

  std::optional<auth::keys::MetadataMap> peer_info;
  if (const auto* p = obj ? obj->if_contains("p") : nullptr) {
    if (p->is_array()) {
      auto key = auth::keys::RemotePeerKey::from_peer_pubkey(peer_key);
      // A conversion failure is not logged here, because read_update converts the same array again
      // and rejects the whole document.
      auto bytes = bytes_of(*p, "p");
      if (!key) {
        ZLOG_WARN(kPresenceTarget, "malformed remote pubkey for peer" + docid, field("error", key.error().message()));
      } else if (bytes) {
        // The check uses the key from the document id and the PeerInfo purpose, so the info has to
        // be signed by the peer the document belongs to.
        auto signed_info =
            auth::keys::SignedInfo::from_signed_encoded(*bytes, *key, auth::keys::SignaturePurpose::PeerInfo);
        if (!signed_info) {
          ZLOG_WARN(kPresenceTarget, "signed peer info verify failed" + docid,
                    field("error", signed_info.error().message()));
        } else if (auto map = signed_info->to_map(); !map) {
          ZLOG_WARN(kPresenceTarget, "peer info not a valid dictionary" + docid, field("error", map.error().message()));
        } else {
          peer_info = std::move(*map);
        }
      }
    } else {
      ZLOG_WARN(kPresenceTarget, "signed peer info is wrong type for" + docid);
    }
  }

  std::optional<auth::keys::MetadataMap> identity_info;
  if (const auto* f = obj ? obj->if_contains("f") : nullptr) {
    if (f->is_array()) {
      if (auto bytes = bytes_of(*f, "f")) {
        // Unlike "p", this is checked against the in-band keys supplied by the caller, not the
        // peer's own key. A failed check is logged at debug level and does not cost the record.
        auto verified = auth::identity_data::verify_identity_service_info(*bytes, in_band_keys);
        if (!verified) {
          ZLOG_DEBUG(kPresenceTarget, "failed to verify identity service info" + docid,
                     field("error", verified.error().message()));
        } else if (auto map = verified->to_map(); !map) {
          ZLOG_WARN(kPresenceTarget, "signed identity service info not a valid dictionary" + docid,
                    field("error", map.error().message()));
        } else {
          identity_info = std::move(*map);
        }
      }
    } else {
      ZLOG_WARN(kPresenceTarget, "signed identity service info is wrong type for" + docid);
    }
  }

  auto update = read_update(doc.untyped);
  if (!update) {
    ZLOG_WARN(kPresenceTarget, "failed to deserialize multihop presence update", field("error", update.error().message()));
    return std::nullopt;
  }
  if (update->first != kMultihopFormatVersion) {
    ZLOG_WARN(kPresenceTarget, "unsupported multihop update version", field("update.version", update->first));
    return std::nullopt;
  }
  MultihopPeerV3 record = std::move(update->second);
  // The key comes from the document id; nothing in the document's contents sets it.
  record.peer_key = peer_key;
  // The raw bytes in record.p are kept even when their signature failed, so a reader that needs
  // verified contents must use peer_info, which is empty in that case.
  record.peer_info = std::move(peer_info);
  record.identity_service_info = std::move(identity_info);
  return record;
}

ProcessedRecords process_documents(std::span<const StoredDocument> previous, std::span<const StoredDocument> current,
                                   std::span<const auth::keys::RemotePeerKey> in_band_keys,
                                   std::chrono::milliseconds ttl, std::uint64_t now, AheadOfClock& ahead) {
  auto read_all = [&](std::span<const StoredDocument> docs) {
    std::vector<MultihopPeerV3> out;
    // Unreadable documents are left out. One that could be read in the previous set but not in the
    // current one therefore looks to process_records like a record that has gone.
    for (const auto& d : docs) {
      if (auto r = read_document(d, in_band_keys)) out.push_back(std::move(*r));
    }
    return out;
  };
  auto prev = read_all(previous);
  auto cur = read_all(current);
  // Both sets are stamped alike (the previous one without forgetting anyone), so that a record
  // ahead of the clock compares equal with itself.
  AheadOfClock before = ahead;
  before.stamp(prev, now);
  ahead.stamp(cur, now);
  // Both sets are moved in and must not be read after this call.
  auto processed = process_records(std::move(prev), std::move(cur), ttl, now);
  ZLOG_TRACE(kPresenceTarget, "Multihop live query: state updated",
             field("change_categories", processed.categories.debug()));
  return processed;
}

}  // namespace zelto::presence
