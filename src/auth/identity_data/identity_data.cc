/*
 * Converts identity records between C++ fields, CBOR and JSON, and hashes, issues and compares
 * them. Writing runs through write_cbor in one fixed order; issue() puts that output in an
 * envelope, hashes the envelope and keeps bytes, hash and record together. Reading starts in
 * deserialize, which ends in read_cbor or from_json. Both take a map or an array and share the
 * Field numbering, the kKeys names and the require check, so a change to the fields has to reach
 * all of them. The finished record sits behind a pointer to const.
 */
#include "auth/identity_data/identity_data.h"

#include "auth/keys/byte_array.h"
#include "auth/keys/record_envelope.h"
#include "auth/text/base64.h"
#include "tlv/packagers/hashes.h"
#include "types/value/json_item_cbor.h"

namespace zelto::auth::identity_data {

namespace {

using keys::ByteArray;

// The order of the fields when written, and of the elements of the array form.
enum Field : int { AppName, SiteId, UserId, PermissionF, UserInfo, Si, Subauthority, Pk, kFieldCount };
// Indexed by Field, so each name must sit at its enumerator's value: kKeys[3] is "permission"
// because PermissionF is 3. A new field also needs a case in both value readers and a place in
// write_cbor.
constexpr std::string_view kKeys[kFieldCount] = {"app_name", "site_id", "user_id", "permission",
                                                 "user_info", "si", "subauthority", "pk"};

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto x : b) {
    // High half first, so 0x4f becomes "4f".
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 15]);
  }
  return out;
}

std::optional<Field> field_of(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i)
    if (kKeys[i] == key) return static_cast<Field>(i);
  return std::nullopt;
}

// Reads the value of one field whose head was just read.
cbor::Result read_value(cbor::Reader& r, const cbor::Item& head, Field f, IdentityDataFields& out) {
  switch (f) {
    case AppName: return cbor::decode(r, head, out.app_name);
    case SiteId: return cbor::decode(r, head, out.site_id);
    case UserId: return cbor::decode(r, head, out.user_id);
    case PermissionF: return cbor::decode(r, head, out.permission);
    case UserInfo: return cbor::decode(r, head, out.user_info);
    // Decoding through an optional lets null, the array form's mark for an absent field, leave si
    // unset instead of failing.
    case Si: {
      std::optional<ByteArray> b;
      if (auto d = cbor::decode(r, head, b); !d) return d;
      if (b) out.si = std::move(b->bytes);
      return {};
    }
    case Subauthority: return cbor::decode(r, head, out.subauthority);
    case Pk: {
      std::optional<ByteArray> b;
      if (auto d = cbor::decode(r, head, b); !d) return d;
      if (b) out.pk = base::PeerPubkey(b->bytes);
      return {};
    }
    case kFieldCount: break;
  }
  return {};
}

// These three fields have no usable default. The others may be missing: user_info stays an empty
// map and the optionals stay unset. The first gap in this order is reported, so a record lacking
// both site_id and permission fails on site_id.
cbor::Result require(const bool (&seen)[kFieldCount]) {
  for (Field f : {AppName, SiteId, PermissionF})
    if (!seen[f]) return std::unexpected(cbor::missing_field(kKeys[f]));
  return {};
}


// Re-encodes the JSON value as CBOR and decodes that, so a permission goes through the same
// decoder whichever form it arrived in.
std::expected<Permission, cbor::Error> json_permission(const types::JsonItem& j) {
  cbor::Writer w;
  types::write_cbor(w, j);
  auto bytes = w.take();
  return cbor::from_bytes<Permission>(bytes);
}

// Null is an error here too, so a caller reading an optional field must test for null first.
std::expected<std::string, cbor::Error> json_text(const types::JsonItem& j) {
  if (auto* s = j.if_string()) return *s;
  return std::unexpected(cbor::invalid_type(j.describe(), "a string"));
}

cbor::Result read_json_value(const types::JsonItem& j, Field f, IdentityDataFields& out) {
  // The helpers return expected values of different types; this carries just the error over into a
  // cbor::Result.
  auto fail = [](cbor::Error e) -> cbor::Result { return std::unexpected(std::move(e)); };
  switch (f) {
    case AppName: {
      auto s = json_text(j);
      if (!s) return fail(s.error());
      out.app_name = std::move(*s);
      return {};
    }
    case SiteId: {
      auto n = types::json_u64(j);
      if (!n) return fail(n.error());
      out.site_id = *n;
      return {};
    }
    case UserId: {
      if (j.is_null()) return {};
      auto s = json_text(j);
      if (!s) return fail(s.error());
      out.user_id = std::move(*s);
      return {};
    }
    case PermissionF:
    case Subauthority: {
      // Null means absent for subauthority alone. A null permission goes on to the decoder like
      // any other value.
      if (f == Subauthority && j.is_null()) return {};
      auto p = json_permission(j);
      if (!p) return fail(p.error());
      (f == PermissionF ? out.permission : out.subauthority.emplace()) = std::move(*p);
      return {};
    }
    case UserInfo: {
      const auto* o = j.if_object();
      if (!o) return fail(cbor::invalid_type(j.describe(), "a map"));
      for (const auto& m : *o) {
        auto s = json_text(m.value);
        if (!s) return fail(s.error());
        // A key that comes twice keeps its later value, unlike a repeated field name, which
        // from_json refuses.
        out.user_info.insert_or_assign(m.key, std::move(*s));
      }
      return {};
    }
    case Si: {
      if (j.is_null()) return {};
      auto b = keys::json_byte_array(j);
      if (!b) return fail(b.error());
      out.si = std::move(*b);
      return {};
    }
    case Pk: {
      if (j.is_null()) return {};
      // Two spellings are accepted: the key's text form, which must parse, or an array of byte
      // values.
      if (auto* s = j.if_string()) {
        auto pk = base::PeerPubkey::parse(*s);
        if (!pk) return fail(cbor::invalid_value(j.describe(), "a peer key"));
        out.pk = std::move(*pk);
        return {};
      }
      auto b = keys::json_byte_array(j);
      if (!b) return fail(b.error());
      out.pk = base::PeerPubkey(*b);
      return {};
    }
    case kFieldCount: break;
  }
  return {};
}

}  // namespace

// ---- CBOR and JSON forms -----------------------------------------------------------------------

void IdentityDataFields::write_cbor(cbor::Writer& w) const {
  // The count is written before the entries, so it must equal the number of pairs written below.
  // Each negated optional counts 1 when absent: with pk set but user_id, si and subauthority
  // missing, 8 - 1 - 1 - 1 - 0 = 5. A new field must change this sum as well.
  w.map(8 - !user_id - !si - !subauthority - !pk);
  w.text("app_name");
  w.text(app_name);
  w.text("site_id");
  w.u64(site_id);
  if (user_id) {
    w.text("user_id");
    w.text(*user_id);
  }
  w.text("permission");
  cbor::encode(w, permission);
  w.text("user_info");
  w.map(user_info.size());
  // std::map iterates in ascending key order, so entries inserted as z, a, m are written a, m, z.
  // The bytes, and with them the hash, do not depend on insertion order.
  for (const auto& [k, v] : user_info) {
    w.text(k);
    w.text(v);
  }
  if (si) {
    w.text("si");
    keys::write_byte_array(w, *si);
  }
  if (subauthority) {
    w.text("subauthority");
    cbor::encode(w, *subauthority);
  }
  if (pk) {
    w.text("pk");
    keys::write_byte_array(w, pk->bytes());
  }
}

// The caller has already read head. On an error, out may hold the fields read so far and should be
// dropped.
cbor::Result IdentityDataFields::read_cbor(cbor::Reader& r, const cbor::Item& head, IdentityDataFields& out) {
  bool seen[kFieldCount] = {};
  if (head.type == cbor::Type::Array) {
    int i = 0;
    // i counts the elements met before End; it selects the field and is checked for length
    // afterwards.
    for (;; ++i) {
      auto e = r.next();
      if (!e) return std::unexpected(std::move(e.error()));
      if (e->type == cbor::Type::End) break;
      // Elements after the eighth are consumed whole, nested content included, so that the reader
      // stands at the next element.
      if (i < kFieldCount) {
        if (auto d = read_value(r, *e, static_cast<Field>(i), out); !d) return d;
      } else if (auto s = r.skip_rest(*e); !s) {
        return s;
      }
    }
    // Pk is 7, so the last element alone may be left out: seven elements pass and give a record
    // without a peer key, six are refused. Earlier absent fields must hold their place with null.
    if (i < Pk) return std::unexpected(cbor::invalid_length(static_cast<std::uint64_t>(i), "struct IdentityDataFields with 8 elements"));
    return {};
  }
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct IdentityDataFields"));
  for (;;) {
    auto k = r.next();
    if (!k) return std::unexpected(std::move(k.error()));
    if (k->type == cbor::Type::End) break;
    std::optional<Field> f;
    // A byte string key matches like a text key. For a key of another type, or a string sent in
    // chunks, the rest of the key is consumed and f stays empty, so its value is skipped like that
    // of an unknown name.
    if ((k->type == cbor::Type::Text || k->type == cbor::Type::Bytes) && !k->indefinite)
      f = field_of(std::string_view(reinterpret_cast<const char*>(k->data.data()), k->data.size()));
    else if (auto s = r.skip_rest(*k); !s)
      return s;
    if (!f) {
      // Skips the value too; otherwise it would be taken for the next key.
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    // Checked before the value is read, so a second value cannot replace the first. Unknown keys
    // are not tracked and may repeat.
    if (seen[*f]) return std::unexpected(cbor::duplicate_field(kKeys[*f]));
    seen[*f] = true;
    auto v = r.next();
    if (!v) return std::unexpected(std::move(v.error()));
    // The map closed right after a key, leaving it without a value.
    if (v->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*v));
    if (auto d = read_value(r, *v, *f, out); !d) return d;
  }
  return require(seen);
}

std::expected<IdentityDataFields, cbor::Error> IdentityDataFields::from_json(const types::JsonItem& j) {
  IdentityDataFields out;
  if (const auto* arr = j.if_array()) {
    // Same length rule as in read_cbor: at least seven elements, and those past the eighth are
    // ignored.
    if (arr->size() < Pk)
      return std::unexpected(cbor::invalid_length(arr->size(), "struct IdentityDataFields with 8 elements"));
    for (std::size_t i = 0; i < arr->size() && i < kFieldCount; ++i)
      if (auto d = read_json_value((*arr)[i], static_cast<Field>(i), out); !d) return std::unexpected(d.error());
    return out;
  }
  const auto* obj = j.if_object();
  if (!obj) return std::unexpected(cbor::invalid_type(j.describe(), "struct IdentityDataFields"));
  bool seen[kFieldCount] = {};
  for (const auto& m : *obj) {
    auto f = field_of(m.key);
    if (!f) continue;
    if (seen[*f]) return std::unexpected(cbor::duplicate_field(m.key));
    seen[*f] = true;
    if (auto d = read_json_value(m.value, *f, out); !d) return std::unexpected(d.error());
  }
  if (auto ok = require(seen); !ok) return std::unexpected(ok.error());
  return out;
}

// ---- Errors ------------------------------------------------------------------------------------

std::string_view AppRoutingError::debug_name() const noexcept {
  return kind_ == Kind::AppNameMismatch ? "AppNameMismatch" : "BothWildcards";
}

std::string AppRoutingError::message() const {
  return kind_ == Kind::AppNameMismatch ? "Different app names" : "Both identities are wildcards";
}

std::string IdentityDataError::message() const {
  return kind_ == Kind::WildcardSubauthority ? "a subauthority cannot be issued for the wildcard app name"
                                             : "identity data carries no peer key";
}

// ---- Records -----------------------------------------------------------------------------------

IdentityData IdentityData::create(std::string app_name, std::uint64_t site_id, base::PeerPubkey pk,
                                  std::optional<std::string> user_id, Permission permission,
                                  std::map<std::string, std::string> user_info,
                                  std::optional<std::vector<std::uint8_t>> si, std::optional<Permission> subauthority) {
  IdentityDataFields f;
  f.app_name = std::move(app_name);
  f.site_id = site_id;
  f.user_id = std::move(user_id);
  f.permission = std::move(permission);
  f.user_info = std::move(user_info);
  f.si = std::move(si);
  f.subauthority = std::move(subauthority);
  f.pk = std::move(pk);
  return IdentityData(std::move(f));
}

// Takes the whole envelope, not just the CBOR inside. A received record has to be hashed from the
// bytes that arrived, because decoding and issuing it again may give other bytes, for example when
// user_info was left out.
std::vector<std::uint8_t> IdentityData::hash_canonical_serialized_bytes(std::span<const std::uint8_t> bytes) {
  return tlv::into_vec(tlv::packagers::hashes::Hasher<tlv::packagers::hashes::Blake3>().hash(bytes));
}

IssuedIdentityData IdentityData::issue() const {
  auto serialized = keys::cbor_envelope(cbor::to_bytes(*fields_));
  auto hash = hash_canonical_serialized_bytes(serialized);
  // Must run before hash is moved into the result. The 34 bytes make 11 groups of three and one
  // byte over, so 12 groups of four characters, 48 in all, ending in "==".
  auto b64 = text::base64_encode(hash);
  return IssuedIdentityData{std::move(serialized), std::move(hash), std::move(b64), *this};
}

IssuedIdentityData IdentityData::issue_new(std::string app_name, std::uint64_t site_id, base::PeerPubkey pk,
                                           std::optional<std::string> user_id, Permission permission,
                                           std::map<std::string, std::string> user_info,
                                           std::optional<std::vector<std::uint8_t>> si) {
  return create(std::move(app_name), site_id, std::move(pk), std::move(user_id), std::move(permission),
                std::move(user_info), std::move(si))
      .issue();
}

std::expected<IssuedIdentityData, IdentityDataError> IdentityData::issue_new_subauthority(
    std::string app_name, std::uint64_t site_id, base::PeerPubkey pk, std::optional<std::string> user_id,
    Permission permission, std::map<std::string, std::string> user_info, std::optional<std::vector<std::uint8_t>> si,
    Permission subauthority) {
  // Tested while app_name still holds its value; the call below moves it away.
  if (app_name == kWildcardAppName) return std::unexpected(IdentityDataError(IdentityDataError::Kind::WildcardSubauthority));
  return create(std::move(app_name), site_id, std::move(pk), std::move(user_id), std::move(permission),
                std::move(user_info), std::move(si), std::move(subauthority))
      .issue();
}

// The lambda serves JSON content, while CBOR content reaches read_cbor through the Codec
// specialization. The input bytes are not kept in the record, so a caller that needs their hash
// must take it from its own copy.
std::expected<IdentityData, tlv::Error> IdentityData::deserialize(std::span<const std::uint8_t> bytes) {
  auto f = keys::decode_record<IdentityDataFields>(bytes, [](const types::JsonItem& j) { return IdentityDataFields::from_json(j); });
  if (!f) return std::unexpected(std::move(f.error()));
  return IdentityData(std::move(*f));
}

std::expected<base::PeerPubkey, IdentityDataError> IdentityData::peer_id() const {
  if (!fields_->pk) return std::unexpected(IdentityDataError(IdentityDataError::Kind::MissingPeerKey));
  return *fields_->pk;
}

std::expected<std::string, AppRoutingError> IdentityData::decide_app(const IdentityData& other) const {
  bool a = is_wildcard(), b = other.is_wildcard();
  // Has to come first: with two wildcards the next line would return the wildcard name as if it
  // were an app. After it, a wildcard against "tasks" gives "tasks" from either side, and two
  // named apps must match exactly, case included.
  if (a && b) return std::unexpected(AppRoutingError(AppRoutingError::Kind::BothWildcards));
  if (a) return other->app_name;
  if (b) return fields_->app_name;
  if (fields_->app_name == other->app_name) return fields_->app_name;
  return std::unexpected(AppRoutingError(AppRoutingError::Kind::AppNameMismatch));
}

runtime::Task<shutdown::Residue> IdentityData::shutdown() const { co_return shutdown::Residue{}; }

// The nested record is cut down to app_name and site_id; its other fields appear just within the
// hex of serialized.
std::string IssuedIdentityData::debug() const {
  return "IssuedIdentityData { serialized: " + hex(serialized) +
         ", serialized_hash: " + hex(serialized_hash) + ", serialized_hash_b64: \"" + serialized_hash_b64 +
         "\", identity_data: IdentityData { app_name: \"" + identity_data->app_name + "\", site_id: " +
         std::to_string(identity_data->site_id) + " } }";
}

}  // namespace zelto::auth::identity_data
