/*
 * Turns version numbers and flag codes into typed values and names, and decides whether two peers
 * can work together. Raw numbers pass a range check before they are cast, and the name tables
 * indexed by version depend on that. Flag sets grow through insert, which keeps them ordered and
 * free of duplicates; the compatibility checks walk that order, so it also decides which mismatch
 * is reported. Flag names and the satisfaction rule come from lume_peer_store, so both sides of
 * the program share them.
 */
#include "sync_docs/protocol/version.h"

#include <algorithm>
#include <array>

#include "configuration/store.h"

namespace zelto::sync_docs::protocol {

namespace {

// Indexed by version number minus 13, so the entries must stay in enum order without gaps. A new
// version needs its name here and a larger array size; a size raised without a name would leave an
// empty string at the end.
constexpr std::array<std::string_view, 15> kVersionNames = {"V13", "V14", "V15", "V16", "V17", "V18", "V19", "V20",
                                                            "V21", "V22", "V23", "V24", "V25", "V26", "V27"};
constexpr std::array<std::string_view, 7> kRecordVersionNames = {"V8", "V9", "V10", "V11", "V12", "V13", "V14"};

// The form argument picks the spelling, debug_name or name, so both text forms share the brackets,
// separators and order. An empty set gives "[]".
std::string flag_list(const ProtocolFlags& flags, std::string_view (*form)(ProtocolFlag) noexcept) {
  std::string out = "[";
  bool first = true;
  for (ProtocolFlag f : flags) {
    if (!first) out += ", ";
    first = false;
    out += form(f);
  }
  out += "]";
  return out;
}

// The first document-format flag of `from` that `against` does not satisfy.
std::optional<ProtocolFlag> first_unsatisfied(const ProtocolFlags& from, const ProtocolFlags& against) noexcept {
  for (ProtocolFlag f : from) {
    // Flags that are not document-format flags are skipped, so a peer lacking one of those never
    // causes a mismatch. The walk follows the order of `from`, which fixes the flag reported when
    // several fail.
    if (is_document_format_flag(f) && !against.satisfies(f)) return f;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(ProtocolVersion v) noexcept {
  // V13 gives index 0 and V27 index 14. The index is not checked, so v must be a declared version.
  return kVersionNames[number(v) - number(kOldestProtocolVersion)];
}

std::ostream& operator<<(std::ostream& os, ProtocolVersion v) { return os << to_string(v); }

std::expected<ProtocolVersion, std::uint64_t> protocol_version_from_number(std::uint64_t n) noexcept {
  // The comparison uses the full 64 bits before the cast: 4294967309, which is 2^32 + 13, is
  // refused instead of being narrowed to 13.
  if (n < number(kOldestProtocolVersion) || n > number(kNewestProtocolVersion)) return std::unexpected(n);
  return static_cast<ProtocolVersion>(n);
}

std::string_view to_string(DocSyncRecordVersion v) noexcept { return kRecordVersionNames[static_cast<std::size_t>(v)]; }

std::ostream& operator<<(std::ostream& os, DocSyncRecordVersion v) { return os << to_string(v); }

DocSyncRecordVersion doc_sync_record_version(ProtocolVersion v) noexcept {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a version is added.
  switch (v) {
    case ProtocolVersion::V13:
    case ProtocolVersion::V14:
    case ProtocolVersion::V15: return DocSyncRecordVersion::V8;
    case ProtocolVersion::V16:
    case ProtocolVersion::V17: return DocSyncRecordVersion::V9;
    case ProtocolVersion::V18:
    case ProtocolVersion::V19: return DocSyncRecordVersion::V10;
    case ProtocolVersion::V20: return DocSyncRecordVersion::V11;
    case ProtocolVersion::V21: return DocSyncRecordVersion::V12;
    case ProtocolVersion::V22: return DocSyncRecordVersion::V13;
    case ProtocolVersion::V23:
    case ProtocolVersion::V24:
    case ProtocolVersion::V25:
    case ProtocolVersion::V26:
    case ProtocolVersion::V27: return DocSyncRecordVersion::V14;
  }
  // Reached only by a value that is no declared version; it gets the newest record format.
  return DocSyncRecordVersion::V14;
}

std::string_view to_string(DocSyncMessageVersion v) noexcept { return v == DocSyncMessageVersion::V4 ? "V4" : "V5"; }

std::string_view to_string(RevocationMessageVersion) noexcept { return "V1"; }

std::expected<std::uint32_t, UnsupportedProtocol> blob_message_version(ProtocolVersion v) noexcept {
  // V18 yields the error carrying V18, while V19 yields 19.
  if (v < ProtocolVersion::V19) return std::unexpected(UnsupportedProtocol{v});
  return number(v);
}

std::ostream& operator<<(std::ostream& os, const ProtocolVersionRange& r) {
  os << to_string(r.start) << "..=" << to_string(r.end);
  if (r.exhausted) os << " (exhausted)";
  return os;
}

std::optional<ProtocolVersion> max_mutually_compatible_version(const ProtocolVersionRange& local,
                                                               const ProtocolVersionRange& remote) noexcept {
  ProtocolVersion lowest_max = std::min(local.end, remote.end);
  ProtocolVersion highest_min = std::max(local.start, remote.start);
  // For 13..27 and 20..22 the smaller maximum is 22 and the larger minimum 20, so the answer is
  // 22. For 13..15 and 16..27 it is 15 against 16, and nothing fits. Equal values still match, as
  // one shared version is enough. The exhausted marker plays no part here.
  if (lowest_max < highest_min) return std::nullopt;
  return lowest_max;
}

// ------------------------------------------------------------------------------------ flags

std::string_view name(ProtocolFlag f) noexcept { return lume_peer_store::protocol_flag_name(f); }

std::string_view debug_name(ProtocolFlag f) noexcept {
  switch (f) {
    case ProtocolFlag::NoV2: return "NoV2";
    case ProtocolFlag::NoV3: return "NoV3";
    case ProtocolFlag::PreferOvl: return "PreferOvl";
    case ProtocolFlag::Ds509Fix: return "Ds509Fix";
    case ProtocolFlag::AcceptsArkvDiffs: return "AcceptsArkvDiffs";
    case ProtocolFlag::SupportsPropagationTrace: return "SupportsPropagationTrace";
  }
  return "";
}

std::optional<ProtocolFlag> protocol_flag_from_name(std::string_view n) noexcept {
  return lume_peer_store::protocol_flag_from_name(n);
}

std::optional<ProtocolFlag> protocol_flag_from_code(std::uint64_t c) noexcept {
  // One range check suffices only while the known codes, 2 to 7, have no gaps; a gap would let an
  // undeclared code through. Comparing before the cast also keeps 258 from being narrowed to 2.
  if (c < code(ProtocolFlag::NoV2) || c > code(ProtocolFlag::SupportsPropagationTrace)) return std::nullopt;
  return static_cast<ProtocolFlag>(c);
}

std::string FlagCombinationError::message() const {
  return "Flag mismatch detected for: " + std::string(name(flag));
}

ProtocolFlags::ProtocolFlags(std::initializer_list<ProtocolFlag> flags) {
  for (ProtocolFlag f : flags) insert(f);
}

ProtocolFlags::ProtocolFlags(std::span<const ProtocolFlag> flags) {
  for (ProtocolFlag f : flags) insert(f);
}

ProtocolFlags ProtocolFlags::from_raw(std::span<const std::uint8_t> raw) {
  ProtocolFlags out;
  for (std::uint8_t c : raw) {
    // Going through insert also drops repeated codes: 9, 3, 0, 2, 3, 200 becomes NoV3, NoV2.
    if (auto f = protocol_flag_from_code(c)) out.insert(*f);
  }
  return out;
}

bool ProtocolFlags::insert(ProtocolFlag f) {
  // A flag already present keeps its place, so inserting it again changes neither the order nor
  // equality, which compares in order. The linear search is short because the set can hold no more
  // than the distinct flags.
  if (contains(f)) return false;
  flags_.push_back(f);
  return true;
}

bool ProtocolFlags::contains(ProtocolFlag f) const noexcept {
  return std::find(flags_.begin(), flags_.end(), f) != flags_.end();
}

RawProtocolFlags ProtocolFlags::codes() const {
  RawProtocolFlags out;
  out.reserve(flags_.size());
  for (ProtocolFlag f : flags_) out.push_back(code(f));
  return out;
}

bool ProtocolFlags::satisfies(ProtocolFlag f) const noexcept { return lume_peer_store::satisfies(flags_, f); }

std::optional<ProtocolVersion> ProtocolFlags::min_supported() const noexcept {
  if (contains(ProtocolFlag::NoV3)) return ProtocolVersion::V13;
  return std::nullopt;
}

void ProtocolFlags::insert_implicit_local_flags(const configuration::ParameterStore& params) {
  // The first two parameters are read at once. The third sits in a lambda, so it is read only when
  // replication_over_ovl is on.
  insert_implicit_local_flags(params.get<bool>("doc_sync_allow_arkv_diffs"), params.get<bool>("replication_over_ovl"),
                              [&] { return params.get<bool>("network_enable_ovl"); });
}

std::expected<void, FlagCombinationError> ProtocolFlags::verify_compatibility_with(const ProtocolFlags& other) const {
  // An empty side satisfies nothing, so the general walk also covers one or both sides empty.
  if (auto f = first_unsatisfied(*this, other)) return std::unexpected(FlagCombinationError{*f});
  // The second direction is needed because satisfaction is not symmetric. With NoV2 here and NoV3
  // in the other set, the first walk passes, since NoV3 satisfies NoV2, and this one reports NoV3.
  if (auto f = first_unsatisfied(other, *this)) return std::unexpected(FlagCombinationError{*f});
  return {};
}

std::expected<void, FlagCombinationError> ProtocolFlags::verify_compatibility_allowing_infection(
    const ProtocolFlags&) const {
  return {};
}

bool ProtocolFlags::can_infect(const ProtocolFlags& other, ProtocolFlag f) const noexcept {
  // Satisfying f is enough; this set need not hold it. A set with only NoV3 can therefore infect
  // an empty one with NoV2.
  return is_document_format_flag(f) && satisfies(f) && !other.satisfies(f);
}

ProtocolFlags ProtocolFlags::get_infectable_to(const ProtocolFlags& other) const {
  ProtocolFlags out;
  for (ProtocolFlag f : flags_) {
    // Each flag is tested against `other` as it stands, not against flags already collected. From
    // NoV2, NoV3 to an empty set both are returned, although NoV3 alone would satisfy both.
    if (can_infect(other, f)) out.insert(f);
  }
  return out;
}

std::string ProtocolFlags::debug() const { return flag_list(*this, &debug_name); }

std::string ProtocolFlags::names() const { return flag_list(*this, &name); }

std::ostream& operator<<(std::ostream& os, const ProtocolFlags& f) { return os << f.debug(); }

std::expected<CombinedFlags, FlagCombinationError> CombinedFlags::try_combine(ProtocolFlags local,
                                                                              ProtocolFlags remote) {
  // The check must run before the moves below, which empty the two parameters. On a mismatch
  // neither set is returned, only the flag.
  if (auto ok = local.verify_compatibility_with(remote); !ok) return std::unexpected(ok.error());
  return CombinedFlags{std::move(local), std::move(remote)};
}

}  // namespace zelto::sync_docs::protocol
