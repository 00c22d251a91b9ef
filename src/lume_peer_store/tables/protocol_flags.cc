/*
 * Derives the CRDT version to work at from flags stored as documents whose ids are the flag names.
 * A lookup first tries the version recorded in the target cache; failing that, it scans the flag
 * rows, adds two flags that are always active, maps the set to a version and records it.
 */
#include "lume_peer_store/tables/protocol_flags.h"

#include <array>

#include "logging/panic.h"
#include "lume_peer_store/tables/collection_tables.h"

namespace zelto::lume_peer_store {

namespace {

// Name lookup and the id map both walk this list, so a flag left out is not recognised in storage.
constexpr std::array<ProtocolFlag, 6> kAllFlags = {ProtocolFlag::NoV2,      ProtocolFlag::NoV3,
                                                   ProtocolFlag::PreferOvl, ProtocolFlag::Ds509Fix,
                                                   ProtocolFlag::AcceptsArkvDiffs,
                                                   ProtocolFlag::SupportsPropagationTrace};

}  // namespace

std::string_view protocol_flag_name(ProtocolFlag flag) noexcept {
  switch (flag) {
    case ProtocolFlag::NoV2: return "no_v2";
    case ProtocolFlag::NoV3: return "no_v3";
    case ProtocolFlag::PreferOvl: return "prefer_ovl";
    case ProtocolFlag::Ds509Fix: return "ds509_fix";
    case ProtocolFlag::AcceptsArkvDiffs: return "accepts_arkv_diffs";
    case ProtocolFlag::SupportsPropagationTrace: return "supports_propagation_trace";
  }
  return "";
}

std::optional<ProtocolFlag> protocol_flag_from_name(std::string_view name) noexcept {
  for (ProtocolFlag f : kAllFlags) {
    if (protocol_flag_name(f) == name) return f;
  }
  return std::nullopt;
}

bool satisfies(std::span<const ProtocolFlag> flags, ProtocolFlag flag) noexcept {
  for (ProtocolFlag f : flags) {
    // NoV2 is met by any flag whose numeric value is at most 3, so renumbering the enumerators
    // changes the result; every other flag is met only by itself.
    if (flag == ProtocolFlag::NoV2 ? static_cast<std::uint8_t>(f) <= 3 : f == flag) return true;
  }
  return false;
}

const std::map<types::DocumentId, ProtocolFlag>& document_ids_protocol_flags() {
  static const std::map<types::DocumentId, ProtocolFlag> ids = [] {
    std::map<types::DocumentId, ProtocolFlag> m;
    for (ProtocolFlag f : kAllFlags) {
      auto id = types::DocumentId::try_from_untrusted_str(protocol_flag_name(f));
      if (!id) zelto::panic("valid document id");
      m.emplace(std::move(*id), f);
    }
    return m;
  }();
  return ids;
}

// Panics on an empty set. NoV3 is tested first, so a set with both NoV2 and NoV3 gives V6, not V5.
crdt::CRDTVersion crdt_version_from_protocol_flags(std::span<const ProtocolFlag> flags) {
  if (flags.empty()) zelto::panic("assertion failed: !flags.is_empty()");
  if (satisfies(flags, ProtocolFlag::NoV3)) return crdt::CRDTVersion::V6;
  if (satisfies(flags, ProtocolFlag::NoV2)) return crdt::CRDTVersion::V5;
  zelto::panic("The set of active protocol flags should contain at least one of the NoV2 or NoV3 flags");
}

runtime::Task<Result<ProtocolFlagSet>> stored_protocol_flags(document_cache::DocumentCache& cache,
                                                             store_backend::ReadTransaction& txn) {
  ProtocolFlagSet flags;
  auto rows = collection_tables::document_bytes_with_tombstones(txn, {std::string(kFeatureFlagsCollection)});
  const auto& ids = document_ids_protocol_flags();
  while (auto row = co_await rows.next()) {
    if (!*row) co_return std::unexpected(std::move(row->error()));
    // No target version is passed, since target_crdt_version derives that version from these very
    // rows. An undecodable row fails the whole read here, where a collection scan would skip it.
    auto doc = cache.get_doc_cached_in(*(*row)->collection, (*row)->id, (*row)->bytes, std::nullopt);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    // The id alone decides: the content is not looked at, and ids that name no flag are ignored.
    if (auto it = ids.find(doc->id()); it != ids.end()) flags.insert(it->second);
  }
  co_return flags;
}

runtime::Task<Result<ProtocolFlagSet>> active_protocol_flags(document_cache::DocumentCache& cache,
                                                             store_backend::ReadTransaction& txn) {
  auto flags = co_await stored_protocol_flags(cache, txn);
  if (!flags) co_return std::unexpected(std::move(flags.error()));
  // Added whatever the rows held, so the set is never empty and maps to V6.
  flags->insert(ProtocolFlag::NoV2);
  flags->insert(ProtocolFlag::NoV3);
  co_return std::move(*flags);
}

std::optional<crdt::CRDTVersion> target_crdt_version_now(const TargetVersionCache& target) {
  // Only V6 counts as known; any other recorded value makes target_crdt_version read the flags
  // again.
  if (target.get() == static_cast<std::uint8_t>(crdt::CRDTVersion::V6)) return crdt::CRDTVersion::V6;
  return std::nullopt;
}

runtime::Task<Result<crdt::CRDTVersion>> target_crdt_version(TargetVersionCache& target,
                                                             document_cache::DocumentCache& cache,
                                                             store_backend::ReadTransaction& txn) {
  if (auto known = target_crdt_version_now(target)) co_return *known;
  auto flags = co_await active_protocol_flags(cache, txn);
  if (!flags) co_return std::unexpected(std::move(flags.error()));
  std::vector<ProtocolFlag> list(flags->begin(), flags->end());
  crdt::CRDTVersion v = crdt_version_from_protocol_flags(list);
  target.raise(static_cast<std::uint8_t>(v));
  co_return v;
}

}  // namespace zelto::lume_peer_store
