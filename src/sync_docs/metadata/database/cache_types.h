#pragma once
// The values the session metadata cache holds for the id subscriptions and the scans, declared
// here so that the cache can hold them before the code that loads and changes them exists.
//
// DocIdFilters is complete here because the cache clears and copies it; ScanContinuities only
// travels through the cache by shared pointer, so its definition lives with the scan markers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "store/doc_id_filter.h"
#include "types/ids/priority.h"

namespace zelto::service_registry {
class ServiceRegistry;
}

namespace zelto::sync_docs::metadata {

// The side of a session a per-document record belongs to.
enum class Party : std::uint8_t { Local, Remote };

// The five known subscription tiers in the order every per-tier structure uses.
inline constexpr std::array<std::uint16_t, 5> kPriorityTiers = {
    types::Priority::kSystem, types::Priority::kHigh, types::Priority::kNormal, types::Priority::kLow,
    types::Priority::kBulk};

// A (collection, document id) key, borrowed from the caller.
struct DocKeyRef {
  std::string_view collection;
  std::span<const std::uint8_t> document_id;  // the id's TLV bytes
};

// The per-tier id-subscription filters of both parties; every tier's filter exists from the start.
class DocIdFilters {
 public:
  using Filter = store::doc_id_filter::DocIdFilter;

  DocIdFilters(std::array<Filter, 5> local, std::array<Filter, 5> remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}

  // Every filter sized by the document-id filter parameters of the registry's parameter store.
  static DocIdFilters new_as_configured(const service_registry::ServiceRegistry& registry);

  // The filter of one tier; a priority outside the five tiers is a broken invariant.
  Filter& tier_mut(Party party, types::Priority tier);
  const Filter& tier(Party party, types::Priority tier) const;
  // Whether a filter of either party may hold the document; no means no stored word of it has a
  // tier bit set (a filter never misses a document it holds).
  bool may_hold(std::string_view collection, std::span<const std::uint8_t> document_id) const;
  // Removes the document from the party's filter of every tier whose bit is in `tier_mask`
  // (bit 0 system, then 400, 600, 800, 900), in tier order.
  void remove_tiers(Party party, std::uint8_t tier_mask, std::string_view collection,
                    std::span<const std::uint8_t> document_id);
  // Empties every filter of both parties.
  void clear();
  // Empties every filter of one party.
  void clear_party(Party party);

 private:
  std::array<Filter, 5>& of(Party p) { return p == Party::Local ? local_ : remote_; }
  const std::array<Filter, 5>& of(Party p) const { return p == Party::Local ? local_ : remote_; }

  std::array<Filter, 5> local_;
  std::array<Filter, 5> remote_;
};

// The position of a tier in kPriorityTiers (its bit is 1 << index); none for another code.
std::optional<std::size_t> tier_index(types::Priority tier) noexcept;

// The synced and the sending scan continuity of a session as the cache holds them (defined with
// the scan markers).
struct ScanContinuities;

}  // namespace zelto::sync_docs::metadata
