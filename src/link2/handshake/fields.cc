/*
 * Stores the link fields, hashes chosen sequences of them and converts both to and from their wire
 * and certificate forms. Values from the peer enter through `apply_update`;
 * `CertificateHashes::verify` then recomputes each certified hash over those slots, so it gives a
 * meaningful answer only once the values have arrived. Malformed or unknown input is reported as
 * an empty optional or false, while a broken internal invariant panics.
 */
#include "link2/handshake/fields.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

#include "auth/link/parse.h"
#include "bev64/bev64.h"
#include "logging/panic.h"

namespace zelto::link2::handshake {

const char* to_string(FieldState state) {
  switch (state) {
    case FieldState::Untracked: return "Untracked";
    case FieldState::Assumed: return "Assumed";
    case FieldState::Stale: return "Stale";
    case FieldState::Confirmed: return "Confirmed";
  }
  return "?";
}

// One buffer, created on first use, is shared by all default-constructed values, which keeps the
// pointer non-null without an allocation each time.
const std::shared_ptr<const std::vector<std::uint8_t>>& FieldValue::empty_bytes() {
  static const auto empty = std::make_shared<const std::vector<std::uint8_t>>();
  return empty;
}

// Storage positions are not the enum numbers: `Permissions` is kind 1 but sits at position 2. The
// positions follow `kSlotOrder`, so slots must be reached through here and not by casting a kind
// to an index.
std::size_t LinkFields::index_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::UserId: return 0;
    case FieldKind::IdentityServiceMetadata: return 1;
    case FieldKind::Permissions: return 2;
    case FieldKind::PeerMetadata: return 3;
    case FieldKind::ZeltoMetadata: return 4;
  }
  zelto::panic("field kind out of range");
}

// All five parameters have the same type and their order differs from the storage order, so the
// compiler will not catch swapped arguments.
LinkFields LinkFields::local(FieldValue user_id, FieldValue permissions, FieldValue peer_metadata,
                             FieldValue identity_service_metadata, FieldValue zelto_metadata) {
  LinkFields f;
  f.slot(FieldKind::UserId) = {std::move(user_id), FieldState::Assumed};
  f.slot(FieldKind::Permissions) = {std::move(permissions), FieldState::Assumed};
  f.slot(FieldKind::PeerMetadata) = {std::move(peer_metadata), FieldState::Assumed};
  f.slot(FieldKind::IdentityServiceMetadata) = {std::move(identity_service_metadata), FieldState::Assumed};
  f.slot(FieldKind::ZeltoMetadata) = {std::move(zelto_metadata), FieldState::Assumed};
  return f;
}

LinkFields LinkFields::remote_initial(FieldValue own_zelto_metadata, bool track_peer_metadata) {
  LinkFields f = local({}, {}, {}, {}, std::move(own_zelto_metadata));
  // `FieldSlot::compared` leaves an untracked slot as it is on a mismatch, so this field does not
  // turn stale that way.
  if (!track_peer_metadata) f.slot(FieldKind::PeerMetadata).state = FieldState::Untracked;
  return f;
}

bool LinkFields::apply_update(std::uint8_t kind, FieldValue value) {
  FieldSlot* s = slot(kind);
  if (s == nullptr) return false;
  s->replace(std::move(value));
  return true;
}

std::optional<FieldSequence> FieldSequence::of(std::span<const std::uint8_t> kinds) {
  if (kinds.empty() || kinds.size() > kMaxLen) return std::nullopt;
  FieldSequence s;
  std::copy(kinds.begin(), kinds.end(), s.kinds_.begin());
  s.len_ = kinds.size();
  return s;
}

// Meant for kinds named in code, so a bad count panics here, while the span overload returns
// nothing.
FieldSequence FieldSequence::of(std::initializer_list<FieldKind> kinds) {
  if (kinds.size() == 0 || kinds.size() > kMaxLen) zelto::panic("a field sequence holds 1 to 8 kinds");
  FieldSequence s;
  for (FieldKind k : kinds) s.kinds_[s.len_++] = static_cast<std::uint8_t>(k);
  return s;
}

// The lowest byte is the first kind: 0x0300 gives [0, 3]. Zero gives [0], since the length starts
// at 1 and the search finds no non-zero byte.
FieldSequence FieldSequence::from_integer(std::uint64_t n) {
  FieldSequence s;
  for (std::size_t i = 0; i < kMaxLen; ++i) s.kinds_[i] = static_cast<std::uint8_t>(n >> (8 * i));
  s.len_ = 1;
  for (std::size_t i = kMaxLen; i-- > 0;) {
    if (s.kinds_[i] != 0) {
      s.len_ = i + 1;
      break;
    }
  }
  return s;
}

std::optional<std::uint64_t> FieldSequence::to_integer() const {
  // The integer has no room for a length, so [3, 0] would come back from `from_integer` as [3]. A
  // lone [0] is fine, because zero decodes to it.
  if (len_ > 1 && kinds_[len_ - 1] == 0) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < len_; ++i) n |= std::uint64_t{kinds_[i]} << (8 * i);
  return n;
}

std::vector<std::uint8_t> FieldSequence::filter() const {
  std::vector<std::uint8_t> unknown;
  for (std::uint8_t k : kinds()) {
    if (!is_known_kind(k)) unknown.push_back(k);
  }
  return unknown;
}

std::string FieldSequence::debug_string() const {
  std::string out = "FieldSequence[";
  for (std::size_t i = 0; i < len_; ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(kinds_[i]);
  }
  out += "]";
  return out;
}

std::optional<FieldHash> FieldHash::try_hash(const FieldSequence& seq, const LinkFields& fields,
                                             std::span<const std::uint8_t> salt) {
  // All kinds are checked before any hashing, so the casts below yield valid kinds and `index_of`
  // cannot panic on peer input.
  for (std::uint8_t k : seq.kinds()) {
    if (!is_known_kind(k)) return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (std::uint8_t k : seq.kinds()) {
    auto bytes = fields.slot(static_cast<FieldKind>(k)).value.bytes();
    // Once a step has failed, `ok` short-circuits the later calls, so a null context is never
    // used. The order of the updates is part of the hash: values in sequence order, then the salt.
    ok = ok && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1;
  }
  ok = ok && EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) == 1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len >= 8;
  if (!ok) zelto::panic("SHA-256 is unavailable");
  FieldHash h;
  std::copy(digest, digest + 8, h.bytes.begin());
  return h;
}

FieldHash FieldHash::hash(const FieldSequence& seq, const LinkFields& fields, std::span<const std::uint8_t> salt) {
  auto h = try_hash(seq, fields, salt);
  if (!h) zelto::panic("All fields should be known if this point is reached");
  return *h;
}

FieldHash FieldHash::from_le_integer(std::uint64_t v) {
  FieldHash h;
  // Byte 0 takes the lowest 8 bits, whatever the host's byte order: 0x0807060504030201 becomes 01
  // 02 up to 08, comparable with the start of a digest.
  for (std::size_t i = 0; i < 8; ++i) h.bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return h;
}

std::string FieldHash::hex() const {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::optional<CertificateHashes> CertificateHashes::from_cert(const auth::link::ZsoqCertificate& cert) {
  auto salt = cert.hash_salt();
  if (!salt) return std::nullopt;
  CertificateHashes out;
  out.salt = std::move(*salt);
  for (const auto& [arc, value] : cert.hashes()) {
    out.hashes.emplace_back(FieldSequence::from_integer(arc), FieldHash::from_le_integer(value));
  }
  return out;
}

// The pointer refers into `hashes` and is valid only while that vector is unchanged. Sequences
// match by length and order, so [0, 3] does not find [3, 0].
const FieldHash* CertificateHashes::find(const FieldSequence& seq) const {
  for (const auto& [s, h] : hashes) {
    if (s == seq) return &h;
  }
  return nullptr;
}

bool CertificateHashes::verify(const LinkFields& remote) const {
  for (const auto& [seq, certified] : hashes) {
    auto h = FieldHash::try_hash(seq, remote, salt);
    if (!h || *h != certified) return false;
  }
  return true;
}

// Appends to `out` without clearing it, and writes no count: the reader goes on until the bytes
// run out.
void PermissionsCodec::serialize(std::span<const std::vector<std::uint8_t>> certificates,
                                 std::vector<std::uint8_t>& out) {
  for (const auto& c : certificates) {
    bev64::encode_append(c.size(), out);
    out.insert(out.end(), c.begin(), c.end());
  }
}

// An empty value is a valid empty list, distinct from the empty optional for malformed input.
std::optional<std::vector<std::vector<std::uint8_t>>> PermissionsCodec::deserialize(
    std::span<const std::uint8_t> value) {
  std::vector<std::vector<std::uint8_t>> out;
  while (!value.empty()) {
    auto len = bev64::decode_slice(value);
    if (!len) return std::nullopt;
    value = value.subspan(len->second);
    // The header is already cut off, so the length is compared with the bytes that remain. This
    // must come before the cast and the iterator arithmetic, which rely on the length fitting.
    if (len->first > value.size()) return std::nullopt;
    auto n = static_cast<std::size_t>(len->first);
    out.emplace_back(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
    value = value.subspan(n);
  }
  return out;
}

}  // namespace zelto::link2::handshake
