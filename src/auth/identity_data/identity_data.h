// Identity data: who a peer is. The app it belongs to (or the wildcard app name, which matches
// every app), its site id, user, permission, free-form user information, optionally the signed
// identity-service metadata and a subauthority permission, and its peer key. The issuer writes the
// record once; issuing fixes its encoded bytes and their hash, which certificates refer to. Peers
// receive each other's encoded record, decode it, take the peer id from it and decide which app a
// connection serves.
//
// CBOR form: a definite map of the present fields, in the order of IdentityDataFields, absent
// optional fields left out; "si" and "pk" as arrays of byte values; "user_info" in ascending key
// order, always written. Encoded form: that CBOR in an envelope with type tag CBOR. Hash: an
// envelope with type tag Blake3 around BLAKE3 of the encoded form followed by its length (u64 LE).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identity_data/permission_slot.h"
#include "base/peer_pubkey.h"
#include "cbor/codec.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "tlv/errors.h"
#include "types/value/json_item.h"

namespace zelto::auth::identity_data {

// The app name of a record that matches every app: 16 characters, a reverse domain name.
inline constexpr std::string_view kWildcardAppName = "com.zelto.anyapp";

struct IdentityDataFields {
  std::string app_name;
  std::uint64_t site_id = 0;
  std::optional<std::string> user_id;
  Permission permission;
  std::map<std::string, std::string> user_info;
  // The encoded signed identity-service metadata (signed with purpose IdentityServiceInfo).
  std::optional<std::vector<std::uint8_t>> si;
  std::optional<Permission> subauthority;
  // Present in every record built here; a record from elsewhere may lack it.
  std::optional<base::PeerPubkey> pk;

  void write_cbor(cbor::Writer& w) const;
  static cbor::Result read_cbor(cbor::Reader& r, const cbor::Item& head, IdentityDataFields& out);
  static std::expected<IdentityDataFields, cbor::Error> from_json(const types::JsonItem& j);
  friend bool operator==(const IdentityDataFields&, const IdentityDataFields&) = default;
};

class AppRoutingError {
 public:
  enum class Kind : std::uint8_t { AppNameMismatch, BothWildcards };
  explicit AppRoutingError(Kind k) : kind_(k) {}
  Kind kind() const noexcept { return kind_; }
  // "Different app names", "Both identities are wildcards".
  std::string message() const;
  // The variant's name: "AppNameMismatch", "BothWildcards".
  std::string_view debug_name() const noexcept;
  friend bool operator==(const AppRoutingError&, const AppRoutingError&) = default;

 private:
  Kind kind_;
};

// What identity data refuses to do: a subauthority for the wildcard app, or a peer id from a record
// that carries no peer key.
class IdentityDataError {
 public:
  enum class Kind : std::uint8_t { WildcardSubauthority, MissingPeerKey };
  explicit IdentityDataError(Kind k) : kind_(k) {}
  Kind kind() const noexcept { return kind_; }
  // "a subauthority cannot be issued for the wildcard app name",
  // "identity data carries no peer key".
  std::string message() const;
  friend bool operator==(const IdentityDataError&, const IdentityDataError&) = default;

 private:
  Kind kind_;
};

struct IssuedIdentityData;

// A shared, immutable record; copies share the fields.
class IdentityData {
 public:
  explicit IdentityData(IdentityDataFields fields)
      : fields_(std::make_shared<const IdentityDataFields>(std::move(fields))) {}

  static IdentityData create(std::string app_name, std::uint64_t site_id, base::PeerPubkey pk,
                             std::optional<std::string> user_id, Permission permission,
                             std::map<std::string, std::string> user_info,
                             std::optional<std::vector<std::uint8_t>> si = std::nullopt,
                             std::optional<Permission> subauthority = std::nullopt);

  IssuedIdentityData issue() const;
  static IssuedIdentityData issue_new(std::string app_name, std::uint64_t site_id, base::PeerPubkey pk,
                                      std::optional<std::string> user_id, Permission permission,
                                      std::map<std::string, std::string> user_info,
                                      std::optional<std::vector<std::uint8_t>> si = std::nullopt);
  // Only for a named app: the wildcard app name is refused.
  static std::expected<IssuedIdentityData, IdentityDataError> issue_new_subauthority(
      std::string app_name, std::uint64_t site_id, base::PeerPubkey pk, std::optional<std::string> user_id,
      Permission permission, std::map<std::string, std::string> user_info, std::optional<std::vector<std::uint8_t>> si,
      Permission subauthority);

  static std::expected<IdentityData, tlv::Error> deserialize(std::span<const std::uint8_t> bytes);
  // The encoded hash of exactly these bytes, as received: the same function issue() uses.
  static std::vector<std::uint8_t> hash_canonical_serialized_bytes(std::span<const std::uint8_t> bytes);

  // The record's peer key; a record without one (from elsewhere) is an error, never a crash.
  std::expected<base::PeerPubkey, IdentityDataError> peer_id() const;
  bool is_wildcard() const noexcept { return fields_->app_name == kWildcardAppName; }
  // The app a connection between the two identities serves.
  std::expected<std::string, AppRoutingError> decide_app(const IdentityData& other) const;

  const IdentityDataFields& fields() const noexcept { return *fields_; }
  const IdentityDataFields* operator->() const noexcept { return fields_.get(); }

  // Holds nothing that needs stopping.
  runtime::Task<shutdown::Residue> shutdown() const;

  friend bool operator==(const IdentityData& a, const IdentityData& b) { return *a.fields_ == *b.fields_; }

 private:
  std::shared_ptr<const IdentityDataFields> fields_;
};

struct IssuedIdentityData {
  std::vector<std::uint8_t> serialized;       // the encoded identity data
  std::vector<std::uint8_t> serialized_hash;  // the encoded hash envelope (34 bytes)
  std::string serialized_hash_b64;            // its standard padded base64 (48 characters)
  IdentityData identity_data;

  // "IssuedIdentityData { serialized: .., serialized_hash: .., serialized_hash_b64: .., identity_data: .. }"
  std::string debug() const;
};

}  // namespace zelto::auth::identity_data

template <>
struct zelto::cbor::Codec<zelto::auth::identity_data::IdentityDataFields> {
  static void encode(Writer& w, const zelto::auth::identity_data::IdentityDataFields& v) { v.write_cbor(w); }
  static Result decode(Reader& r, const Item& head, zelto::auth::identity_data::IdentityDataFields& out) {
    return zelto::auth::identity_data::IdentityDataFields::read_cbor(r, head, out);
  }
};
