// The two writes the multihop manager makes to `__presence`: the local peer's own document,
// rewritten from its current record, and the eviction of documents that piled up from peers no
// longer alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/peer_pubkey.h"
#include "lume_peer_store/lume_peer_store.h"
#include "presence/multihop_record.h"
#include "presence/types.h"
#include "runtime/task.h"

namespace zelto::presence {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;

inline constexpr std::string_view kPresenceCollection = "__presence";
// Below this many documents that no live record accounts for, nothing is evicted.
inline constexpr std::uint64_t kEvictionThreshold = 500;

// Writes `update` into the own document (created when absent) in one write transaction; nothing
// is committed when any step fails.
runtime::Task<std::expected<void, Error>> persist_update(Store store, base::PeerPubkey own_key, MultihopPeerV3 update);

struct EvictionOutcome {
  std::uint64_t num_docs = 0;
  std::uint64_t num_active_docs = 0;
  // Whether the threshold was reached and the eviction ran.
  bool ran = false;
  std::uint64_t evicted = 0;
  // Some ids could not be evicted (logged).
  bool partial = false;
};

// Evicts every document but the own one and those of live records in `current`, once enough
// documents are unaccounted for. `current` is none until the live query delivered its first
// event: an empty list then says nothing about which peers live, so nothing is evicted.
runtime::Task<std::expected<EvictionOutcome, Error>> evict_data_if_needed(Store store, base::PeerPubkey own_key,
                                                                          std::optional<MultihopList> current,
                                                                          std::chrono::milliseconds ttl,
                                                                          std::uint64_t now);

}  // namespace zelto::presence
