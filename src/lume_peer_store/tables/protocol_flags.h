#pragma once
// Protocol flags and the target CRDT version.
//
// Peers agree on protocol flags; some decide which document format this device may produce. The
// flags switched on are kept as documents of the internal collection "__feature_flags" (one per
// flag, the flag's name as document id; only the presence of a row counts, tombstones included),
// and the target CRDT version that stored documents are read in follows from them. "no_v2" and
// "no_v3" are always in force, so the target here is V6; once a computation has reached V6 the
// flags are never read again by the same store.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "crdt/document/version.h"
#include "lume_peer_store/tables/document_cache.h"
#include "runtime/task.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store {

using store::error::Result;

inline constexpr std::string_view kFeatureFlagsCollection = "__feature_flags";

enum class ProtocolFlag : std::uint8_t {
  NoV2 = 2,
  NoV3 = 3,
  PreferOvl = 4,
  Ds509Fix = 5,
  AcceptsArkvDiffs = 6,
  SupportsPropagationTrace = 7,
};

// "no_v2", "no_v3", "prefer_ovl", "ds509_fix", "accepts_arkv_diffs", "supports_propagation_trace".
std::string_view protocol_flag_name(ProtocolFlag flag) noexcept;
std::optional<ProtocolFlag> protocol_flag_from_name(std::string_view name) noexcept;

using ProtocolFlagSet = std::set<ProtocolFlag>;

// "no_v2" is satisfied by any flag of code 3 or less (so "no_v3" satisfies it); every other flag
// only by itself.
bool satisfies(std::span<const ProtocolFlag> flags, ProtocolFlag flag) noexcept;

// Each flag's document id (its name as a string id) to the flag; built once per process.
const std::map<types::DocumentId, ProtocolFlag>& document_ids_protocol_flags();

// V6 when the flags satisfy "no_v3", V5 when they satisfy "no_v2"; an empty set or one with
// neither is a broken invariant.
crdt::CRDTVersion crdt_version_from_protocol_flags(std::span<const ProtocolFlag> flags);

// The flags that have a row in "__feature_flags" (read through the document cache; an
// undecodable flag row fails the read with the cache's DocumentError).
runtime::Task<Result<ProtocolFlagSet>> stored_protocol_flags(document_cache::DocumentCache& cache,
                                                             store_backend::ReadTransaction& txn);
// The stored flags plus "no_v2" and "no_v3".
runtime::Task<Result<ProtocolFlagSet>> active_protocol_flags(document_cache::DocumentCache& cache,
                                                             store_backend::ReadTransaction& txn);

// The highest target version code computed so far (0 before the first computation); only grows.
class TargetVersionCache {
 public:
  std::uint8_t get() const noexcept { return code_.load(std::memory_order_acquire); }
  // Atomic maximum: a smaller code never replaces a larger one.
  void raise(std::uint8_t code) noexcept {
    std::uint8_t cur = code_.load(std::memory_order_relaxed);
    while (cur < code && !code_.compare_exchange_weak(cur, code, std::memory_order_acq_rel)) {
    }
  }

 private:
  std::atomic<std::uint8_t> code_{0};
};

// The version stored documents are read in for use and writes. An error leaves the cache as it was.
runtime::Task<Result<crdt::CRDTVersion>> target_crdt_version(TargetVersionCache& target,
                                                             document_cache::DocumentCache& cache,
                                                             store_backend::ReadTransaction& txn);
// target_crdt_version from a plain call where it needs no read; none otherwise.
std::optional<crdt::CRDTVersion> target_crdt_version_now(const TargetVersionCache& target);

}  // namespace zelto::lume_peer_store
