// Store query sets grouped by priority tier: what a session scans for one peer, the most urgent
// tier first. Peers whose protocol has no tiers get them flattened into one set.
#pragma once

#include <cstdint>
#include <map>

#include "store/subscription/types.h"

namespace zelto::sync_docs::compiler {

using StoreQuerySet = store::subscription::types::StoreQuerySet;

// A user priority code (400, 600, 800, 900); the smaller code is the more urgent tier.
using PriorityTier = std::uint16_t;

struct PartitionedStoreQuerySet {
  std::map<PriorityTier, StoreQuerySet> tiers;

  bool empty() const noexcept { return tiers.empty(); }
  // The tier's set, created empty (matching nothing) on first use.
  StoreQuerySet& tier(PriorityTier priority);

  // One set for a peer that knows no tiers: every document when any tier asks for every
  // document (incremental only when no tier needs a full scan), else every tier's predicates
  // in tier order.
  StoreQuerySet flatten_legacy() &&;
};

}  // namespace zelto::sync_docs::compiler
