/*
 * Creates priority tiers on first use and collapses them into a single set. Flattening first looks
 * for a tier that asks for everything; if one exists, the other tiers affect just the scan mode of
 * the result.
 */
#include "sync_docs/compiler/partitioned.h"

#include <utility>

namespace zelto::sync_docs::compiler {

namespace st = store::subscription::types;

StoreQuerySet& PartitionedStoreQuerySet::tier(PriorityTier priority) {
  auto it = tiers.find(priority);
  if (it == tiers.end()) it = tiers.emplace(priority, StoreQuerySet::new_nothing()).first;
  return it->second;
}

StoreQuerySet PartitionedStoreQuerySet::flatten_legacy() && {
  bool any_everything = false;
  for (const auto& [priority, set] : tiers) any_everything = any_everything || set.everything() != nullptr;
  if (any_everything) {
    bool incremental = true;
    for (const auto& [priority, set] : tiers) {
      const auto mode = set.determine_general_scan_mode();
      // A tier reporting None has nothing to force a full scan. An Incremental everything tier
      // beside a tier of Full predicates gives Full.
      incremental = incremental && (mode == st::GeneralScanMode::Incremental || mode == st::GeneralScanMode::None);
    }
    return StoreQuerySet::new_everything_with_scan_mode(incremental ? st::ScanMode::Incremental : st::ScanMode::Full);
  }
  StoreQuerySet flat = StoreQuerySet::new_nothing();
  for (const auto& [priority, set] : tiers) {
    for (auto& [collection, queries] : set.predicates_with_scan_mode()) {
      for (auto& [query, mode] : queries) flat.add_query(collection, std::move(query), mode);
    }
  }
  // The queries were handed on to the flat set, so the tiers are emptied.
  tiers.clear();
  return flat;
}

}  // namespace zelto::sync_docs::compiler
