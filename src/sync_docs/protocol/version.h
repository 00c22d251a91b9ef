// The replication protocol's versions and flags: which protocol two peers speak, which record and
// message formats follow from it, and the flag rules that decide whether two peers' document
// formats let them sync at all.
//
// Only "no_v2" and "no_v3" must agree between peers, because they fix the CRDT document version
// that local writes produce; every other flag is a capability either side may lack. Unknown flag
// codes from newer peers travel as raw bytes and never become a `ProtocolFlag`.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lume_peer_store/tables/protocol_flags.h"
#include "shutdown/shutdown.h"

namespace zelto::configuration {
class ParameterStore;
}  // namespace zelto::configuration

namespace zelto::sync_docs::protocol {

// ------------------------------------------------------------------------------------ versions

// Held as its own number; every number from 13 to 27 is a member.
enum class ProtocolVersion : std::uint32_t {
  V13 = 13,
  V14 = 14,
  V15 = 15,
  V16 = 16,
  V17 = 17,
  V18 = 18,
  V19 = 19,
  V20 = 20,
  V21 = 21,
  V22 = 22,
  V23 = 23,
  V24 = 24,
  V25 = 25,
  V26 = 26,
  V27 = 27,
};

inline constexpr ProtocolVersion kOldestProtocolVersion = ProtocolVersion::V13;
inline constexpr ProtocolVersion kNewestProtocolVersion = ProtocolVersion::V27;
// The oldest version this build negotiates: every version, since every record format is built.
inline constexpr ProtocolVersion kOldestNegotiableVersion = ProtocolVersion::V13;

constexpr std::uint32_t number(ProtocolVersion v) noexcept { return static_cast<std::uint32_t>(v); }

// "V13" ... "V27".
std::string_view to_string(ProtocolVersion v) noexcept;
std::ostream& operator<<(std::ostream& os, ProtocolVersion v);

// A version read from stored or received data: 13 to 27, otherwise the number itself as the error.
std::expected<ProtocolVersion, std::uint64_t> protocol_version_from_number(std::uint64_t n) noexcept;

// The update-file record format; held as 0 to 6 for V8 to V14.
enum class DocSyncRecordVersion : std::uint8_t { V8 = 0, V9, V10, V11, V12, V13, V14 };

// "V8" ... "V14".
std::string_view to_string(DocSyncRecordVersion v) noexcept;
std::ostream& operator<<(std::ostream& os, DocSyncRecordVersion v);

// 13-15 V8, 16-17 V9, 18-19 V10, 20 V11, 21 V12, 22 V13, 23 and later V14.
DocSyncRecordVersion doc_sync_record_version(ProtocolVersion v) noexcept;

// Generation of the session message format.
enum class DocSyncMessageVersion : std::uint8_t { V4, V5 };
std::string_view to_string(DocSyncMessageVersion v) noexcept;

// The revocation messages have had one version only.
enum class RevocationMessageVersion : std::uint8_t { V1 };
std::string_view to_string(RevocationMessageVersion v) noexcept;

// Asking for the attachment message version of a protocol that has none.
struct UnsupportedProtocol {
  ProtocolVersion version;
  std::string_view message() const noexcept { return "Unsupported protocol"; }
  friend bool operator==(const UnsupportedProtocol&, const UnsupportedProtocol&) = default;
};

// The attachment message version: the protocol's own number, from V19 on.
std::expected<std::uint32_t, UnsupportedProtocol> blob_message_version(ProtocolVersion v) noexcept;

// An inclusive range of versions as the chooser publishes it. `exhausted` is the marker a range
// gets once iterated to its end; it takes part in comparisons so a republished range that only
// differs in it still wakes watchers.
struct ProtocolVersionRange {
  ProtocolVersion start = kNewestProtocolVersion;
  ProtocolVersion end = kNewestProtocolVersion;
  bool exhausted = false;

  bool contains(ProtocolVersion v) const noexcept { return !exhausted && start <= v && v <= end; }
  friend bool operator==(const ProtocolVersionRange&, const ProtocolVersionRange&) = default;
};

std::ostream& operator<<(std::ostream& os, const ProtocolVersionRange& r);

// The smaller maximum, when it is at least the larger minimum; otherwise the ranges do not meet.
std::optional<ProtocolVersion> max_mutually_compatible_version(const ProtocolVersionRange& local,
                                                               const ProtocolVersionRange& remote) noexcept;

// ------------------------------------------------------------------------------------ flags

// The flag enumeration is the store's: it decides the document version from the same codes.
using ProtocolFlag = lume_peer_store::ProtocolFlag;

constexpr std::uint8_t code(ProtocolFlag f) noexcept { return static_cast<std::uint8_t>(f); }
// "no_v2", "no_v3", "prefer_ovl", "ds509_fix", "accepts_arkv_diffs", "supports_propagation_trace":
// the display form and the stored form.
std::string_view name(ProtocolFlag f) noexcept;
// "NoV2", "NoV3", ...: the debug form.
std::string_view debug_name(ProtocolFlag f) noexcept;
std::optional<ProtocolFlag> protocol_flag_from_name(std::string_view name) noexcept;
std::optional<ProtocolFlag> protocol_flag_from_code(std::uint64_t code) noexcept;

constexpr bool is_document_format_flag(ProtocolFlag f) noexcept {
  return f == ProtocolFlag::NoV2 || f == ProtocolFlag::NoV3;
}

// Flag codes as a peer sent them, unknown codes included, in order.
using RawProtocolFlags = std::vector<std::uint8_t>;

class ProtocolFlags;

// The flag on which two flag sets disagree.
struct FlagCombinationError {
  ProtocolFlag flag;
  // "Flag mismatch detected for: " and the flag's name.
  std::string message() const;
  friend bool operator==(const FlagCombinationError&, const FlagCombinationError&) = default;
};

// An ordered list of flags without duplicates.
class ProtocolFlags {
 public:
  ProtocolFlags() = default;
  // Duplicates after the first occurrence are dropped.
  ProtocolFlags(std::initializer_list<ProtocolFlag> flags);
  explicit ProtocolFlags(std::span<const ProtocolFlag> flags);
  // The known codes in order; unknown ones are left out.
  static ProtocolFlags from_raw(std::span<const std::uint8_t> raw);

  // Appends the flag when it is not already present; returns whether it was added.
  bool insert(ProtocolFlag f);
  bool contains(ProtocolFlag f) const noexcept;
  bool empty() const noexcept { return flags_.empty(); }
  std::size_t size() const noexcept { return flags_.size(); }
  auto begin() const noexcept { return flags_.begin(); }
  auto end() const noexcept { return flags_.end(); }
  std::span<const ProtocolFlag> as_span() const noexcept { return flags_; }
  RawProtocolFlags codes() const;

  // "no_v2" is satisfied by "no_v2" or "no_v3"; every other flag only by itself.
  bool satisfies(ProtocolFlag f) const noexcept;
  // V13 when the set holds "no_v3"; no minimum otherwise.
  std::optional<ProtocolVersion> min_supported() const noexcept;

  // Appends the flags every local set carries: "ds509_fix" always, "accepts_arkv_diffs" when
  // `doc_sync_allow_arkv_diffs` is on, "prefer_ovl" when `replication_over_ovl` and then
  // `network_enable_ovl` are on. Parameters are read at their current values.
  void insert_implicit_local_flags(const configuration::ParameterStore& params);
  // The same rule over values already read (`network_enable_ovl` is only consulted when
  // `replication_over_ovl` is on, so it is passed lazily).
  template <class OvlEnabled>
  void insert_implicit_local_flags(bool allow_arkv_diffs, bool replication_over_ovl, OvlEnabled&& network_enable_ovl) {
    insert(ProtocolFlag::Ds509Fix);
    if (allow_arkv_diffs) insert(ProtocolFlag::AcceptsArkvDiffs);
    if (replication_over_ovl && network_enable_ovl()) insert(ProtocolFlag::PreferOvl);
  }

  // The first document-format flag of this set that `other` does not satisfy, then the first of
  // `other` that this set does not satisfy.
  std::expected<void, FlagCombinationError> verify_compatibility_with(const ProtocolFlags& other) const;
  // Always compatible: a peer may pass a document-format flag on to the other.
  std::expected<void, FlagCombinationError> verify_compatibility_allowing_infection(const ProtocolFlags& other) const;
  // This set satisfies the document-format flag `f` and `other` does not.
  bool can_infect(const ProtocolFlags& other, ProtocolFlag f) const noexcept;
  // The flags of this set, in order, that can infect `other`.
  ProtocolFlags get_infectable_to(const ProtocolFlags& other) const;

  // "[NoV2, Ds509Fix]".
  std::string debug() const;
  // "[no_v2, ds509_fix]".
  std::string names() const;

  friend bool operator==(const ProtocolFlags&, const ProtocolFlags&) = default;

 private:
  std::vector<ProtocolFlag> flags_;
};

std::ostream& operator<<(std::ostream& os, const ProtocolFlags& f);

// The flags of one replication session, both sides kept whole.
struct CombinedFlags {
  ProtocolFlags local;
  ProtocolFlags remote;

  // Both sets unchanged when their document-format flags agree.
  static std::expected<CombinedFlags, FlagCombinationError> try_combine(ProtocolFlags local, ProtocolFlags remote);

  friend bool operator==(const CombinedFlags&, const CombinedFlags&) = default;
};

}  // namespace zelto::sync_docs::protocol

// A version is a plain value: its shutdown has nothing to do.
template <>
struct zelto::shutdown::IsPlain<zelto::sync_docs::protocol::ProtocolVersion> : std::true_type {};
