// The identity-related fields that the two ends of an overlay link keep in step: each connection
// holds this side's own values (local) and what it knows of the peer's (remote), one slot per
// field kind. The ends compare 8-byte salted hashes and transfer only the values that differ;
// a peer's link certificate carries a certified hash of some of its fields, checked once the
// values have arrived.
//
// The hash concatenates the field values with nothing between them and keeps 64 bits. That is a
// format both peers must compute alike, so it stays: two different value pairs that concatenate
// to the same bytes hash alike, which the certified hash cannot tell apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zelto::auth::link {
class ZsoqCertificate;
}

namespace zelto::link2::handshake {

// Field kinds are 5-bit numbers; these are the ones this version knows.
enum class FieldKind : std::uint8_t {
  UserId = 0,
  Permissions = 1,
  PeerMetadata = 2,
  IdentityServiceMetadata = 3,
  ZeltoMetadata = 4,
};
inline constexpr std::uint8_t kKnownFieldKinds = 5;
inline constexpr bool is_known_kind(std::uint8_t kind) { return kind < kKnownFieldKinds; }
// The order in which lists of kinds built from slot states are written.
inline constexpr std::array<FieldKind, 5> kSlotOrder{FieldKind::UserId, FieldKind::IdentityServiceMetadata,
                                                     FieldKind::Permissions, FieldKind::PeerMetadata,
                                                     FieldKind::ZeltoMetadata};

enum class FieldState : std::uint8_t {
  Untracked = 0,  // never compared, never asked for
  Assumed = 1,    // held, not yet compared with the peer's
  Stale = 2,      // compared, and differs from the peer's
  Confirmed = 3,  // matches the peer's hash, or was received from the peer
};
const char* to_string(FieldState state);

// An immutable byte buffer shared between copies; never null (empty when there is nothing).
class FieldValue {
 public:
  FieldValue() : bytes_(empty_bytes()) {}
  explicit FieldValue(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  explicit FieldValue(std::span<const std::uint8_t> bytes) : FieldValue(std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {}

  std::span<const std::uint8_t> bytes() const { return *bytes_; }
  std::size_t size() const { return bytes_->size(); }
  bool empty() const { return bytes_->empty(); }
  friend bool operator==(const FieldValue& a, const FieldValue& b) { return *a.bytes_ == *b.bytes_; }

 private:
  static const std::shared_ptr<const std::vector<std::uint8_t>>& empty_bytes();
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

struct FieldSlot {
  FieldValue value;
  FieldState state = FieldState::Assumed;

  // After a hash comparison: a match confirms; a mismatch makes an assumed value stale and leaves
  // every other state as it is.
  void compared(bool matched) {
    if (matched) {
      state = FieldState::Confirmed;
    } else if (state == FieldState::Assumed) {
      state = FieldState::Stale;
    }
  }
  // A value received from the peer is taken whatever the state was.
  void replace(FieldValue v) {
    value = std::move(v);
    state = FieldState::Confirmed;
  }
  friend bool operator==(const FieldSlot&, const FieldSlot&) = default;
};

// One side's five fields.
class LinkFields {
 public:
  // This side's own values, all `Assumed`.
  static LinkFields local(FieldValue user_id, FieldValue permissions, FieldValue peer_metadata,
                          FieldValue identity_service_metadata, FieldValue zelto_metadata);
  // What a connection assumes of its peer before any comparison: empty values, except that the
  // peer is assumed to carry this side's own metadata block; the peer metadata is compared only
  // when someone (the host's connecting callback) will read it.
  static LinkFields remote_initial(FieldValue own_zelto_metadata, bool track_peer_metadata);

  FieldSlot& slot(FieldKind kind) { return slots_[index_of(kind)]; }
  const FieldSlot& slot(FieldKind kind) const { return slots_[index_of(kind)]; }
  // Nothing for a kind this version does not know.
  FieldSlot* slot(std::uint8_t kind) { return is_known_kind(kind) ? &slot(static_cast<FieldKind>(kind)) : nullptr; }
  const FieldSlot* slot(std::uint8_t kind) const {
    return is_known_kind(kind) ? &slot(static_cast<FieldKind>(kind)) : nullptr;
  }
  const FieldValue& value(FieldKind kind) const { return slot(kind).value; }

  // Stores a value received from the peer: the slot takes it and is `Confirmed`. False (and
  // nothing changed) for an unknown kind.
  bool apply_update(std::uint8_t kind, FieldValue value);

  friend bool operator==(const LinkFields&, const LinkFields&) = default;

 private:
  static std::size_t index_of(FieldKind kind);
  // Stored as user id, identity service metadata, permissions, peer metadata, metadata block.
  std::array<FieldSlot, 5> slots_;
};

// 1 to 8 field kinds hashed together, in order.
class FieldSequence {
 public:
  static constexpr std::size_t kMaxLen = 8;
  // Nothing when `kinds` is empty or longer than 8.
  static std::optional<FieldSequence> of(std::span<const std::uint8_t> kinds);
  static FieldSequence of(std::initializer_list<FieldKind> kinds);
  // The integer form used in certificates: the little-endian bytes are the kinds, as many as up to
  // the highest non-zero byte, at least one.
  static FieldSequence from_integer(std::uint64_t n);
  // Nothing when trailing zero kinds would be lost (a sequence of more than one kind ending in 0).
  std::optional<std::uint64_t> to_integer() const;

  std::span<const std::uint8_t> kinds() const { return {kinds_.data(), len_}; }
  std::size_t size() const { return len_; }
  // The kinds this version does not know, in order; empty when every kind is known.
  std::vector<std::uint8_t> filter() const;
  // "FieldSequence[0, 3]"
  std::string debug_string() const;

  friend bool operator==(const FieldSequence& a, const FieldSequence& b) {
    return a.len_ == b.len_ && std::equal(a.kinds_.begin(), a.kinds_.begin() + a.len_, b.kinds_.begin());
  }

 private:
  std::array<std::uint8_t, kMaxLen> kinds_{};
  std::size_t len_ = 0;
};

// The first 8 bytes of SHA-256 over a sequence's values, concatenated, then the salt.
struct FieldHash {
  std::array<std::uint8_t, 8> bytes{};

  // Every kind of `seq` must be known (a broken invariant otherwise).
  static FieldHash hash(const FieldSequence& seq, const LinkFields& fields, std::span<const std::uint8_t> salt);
  // Nothing when `seq` names an unknown kind.
  static std::optional<FieldHash> try_hash(const FieldSequence& seq, const LinkFields& fields,
                                           std::span<const std::uint8_t> salt);
  // The certificate form: the 8 hash bytes read as a little-endian number.
  static FieldHash from_le_integer(std::uint64_t v);

  std::string hex() const;
  friend bool operator==(const FieldHash&, const FieldHash&) = default;
};

// What a peer's link certificate certifies about its fields.
struct CertificateHashes {
  std::vector<std::pair<FieldSequence, FieldHash>> hashes;  // certificate order
  std::vector<std::uint8_t> salt;

  // Nothing when the certificate has no hash salt.
  static std::optional<CertificateHashes> from_cert(const auth::link::ZsoqCertificate& cert);
  // The first certified hash of exactly this sequence.
  const FieldHash* find(const FieldSequence& seq) const;
  // Every certified hash holds over `remote` with the certificate's salt; an unknown kind fails.
  bool verify(const LinkFields& remote) const;
};

// The permissions value: each certificate as a BEV64 length and its bytes.
struct PermissionsCodec {
  static void serialize(std::span<const std::vector<std::uint8_t>> certificates, std::vector<std::uint8_t>& out);
  // Nothing when a length header is incomplete or a length overruns the value.
  static std::optional<std::vector<std::vector<std::uint8_t>>> deserialize(std::span<const std::uint8_t> value);
};

}  // namespace zelto::link2::handshake
