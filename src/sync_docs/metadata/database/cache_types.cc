/*
 * Keeps one document-id filter per party and tier, and turns a priority into the array position
 * that selects it. Lookups by tier go through tier_index and panic on an unknown priority, while
 * may_hold and the clearing methods walk the arrays directly. Both parties share the tier order of
 * kPriorityTiers, which tier masks rely on too.
 */
#include "sync_docs/metadata/database/cache_types.h"

#include <optional>
#include <string>

#include "logging/panic.h"

namespace zelto::sync_docs::metadata {

std::optional<std::size_t> tier_index(types::Priority tier) noexcept {
  for (std::size_t i = 0; i < kPriorityTiers.size(); ++i)
    if (kPriorityTiers[i] == tier.code) return i;
  return std::nullopt;
}

DocIdFilters DocIdFilters::new_as_configured(const service_registry::ServiceRegistry& registry) {
  // Called once per party, so local and remote get separate filters of the same configuration.
  auto make = [&] {
    return std::array<Filter, 5>{Filter::new_as_configured(registry), Filter::new_as_configured(registry),
                                 Filter::new_as_configured(registry), Filter::new_as_configured(registry),
                                 Filter::new_as_configured(registry)};
  };
  return DocIdFilters(make(), make());
}

DocIdFilters::Filter& DocIdFilters::tier_mut(Party party, types::Priority tier) {
  auto i = tier_index(tier);
  if (!i) zelto::panic("id-subscription filters have no tier for priority " + std::to_string(tier.code));
  return of(party)[*i];
}

const DocIdFilters::Filter& DocIdFilters::tier(Party party, types::Priority tier) const {
  auto i = tier_index(tier);
  if (!i) zelto::panic("id-subscription filters have no tier for priority " + std::to_string(tier.code));
  return of(party)[*i];
}

bool DocIdFilters::may_hold(std::string_view collection, std::span<const std::uint8_t> document_id) const {
  // One fingerprint for all ten filters; the empty ones, most of them, are not probed.
  std::optional<std::uint64_t> fingerprint;
  for (const auto* party : {&local_, &remote_}) {
    for (const auto& f : *party) {
      if (f.is_empty()) continue;
      // Computed at the first filter that is not empty and reused after that; with all ten empty,
      // nothing is hashed. A match may be a false positive, so true means only "possibly".
      if (!fingerprint) fingerprint = Filter::fingerprint(collection, document_id);
      if (f.contains_fingerprint(*fingerprint)) return true;
    }
  }
  return false;
}

void DocIdFilters::remove_tiers(Party party, std::uint8_t tier_mask, std::string_view collection,
                                std::span<const std::uint8_t> document_id) {
  auto& filters = of(party);
  // Mask 0b10100 removes from positions 2 and 4, the 600 and 900 tiers. Bits 5 to 7 match no
  // filter and are ignored.
  for (std::size_t i = 0; i < filters.size(); ++i)
    if (tier_mask & (1u << i)) filters[i].remove(collection, document_id);
}

void DocIdFilters::clear() {
  clear_party(Party::Local);
  clear_party(Party::Remote);
}

void DocIdFilters::clear_party(Party party) {
  for (auto& f : of(party)) f.clear();
}

}  // namespace zelto::sync_docs::metadata
