/*
 * Keeps each party's subscriptions by document id in two forms: a byte of tier bits per party
 * inside an IdSubs value, and one DocIdFilter per party and tier. Bit i of a party's byte stands
 * for kTiers[i], and filters_ holds the local tiers first, then the remote ones.
 * apply_party_id_sub_change, when given filters, changes both forms together, so that they keep
 * agreeing even when a filter is full.
 */
#include "sync_docs/metadata/id_subscriptions.h"

#include "logging/panic.h"
#include "service_registry/service_registry.h"

namespace zelto::sync_docs::metadata {

std::string_view id_filter_type_text(IdFilterType kind) noexcept {
  switch (kind) {
    case IdFilterType::LocalIdSubs:
      return "local id subscriptions";
    case IdFilterType::RemoteIdSubs:
      return "remote id subscriptions";
    case IdFilterType::SummaryRequests:
      return "summary requests";
  }
  return "summary requests";
}

std::string IdFilterCapacityExceeded::message() const {
  std::string out = "The maximum number (" + std::to_string(max_capacity) + ") of ";
  out += id_filter_type_text(kind);
  out += " was exceeded";
  if (priority) out += " (priority: " + priority_label(*priority) + ")";
  return out;
}

std::string FilteredIdsError::message() const {
  if (const auto* m = metadata()) return m->message();
  return std::get<IdFilterCapacityExceeded>(inner_).message();
}

DocIdFilters DocIdFilters::new_as_configured(const service_registry::ServiceRegistry& registry) {
  return DocIdFilters(DocIdFilter::new_as_configured(registry));
}

DocIdFilters::DocIdFilters(const DocIdFilter& prototype) : filters_(2 * kTiers.size(), prototype) {}

namespace {
std::size_t slot(Party party, Priority tier) {
  // A priority outside kTiers has no slot and panics rather than picking another tier's filter. If
  // there were three tiers, the tier at index 1 would be slot 1 for the local party and 3 + 1 = 4
  // for the remote one.
  auto i = tier_index(tier);
  if (!i) zelto::panic("id-subscription filters: no filter for priority " + std::to_string(tier.code));
  return (party == Party::Local ? 0 : kTiers.size()) + *i;
}
}  // namespace

DocIdFilter& DocIdFilters::tier_mut(Party party, Priority tier) { return filters_[slot(party, tier)]; }
const DocIdFilter& DocIdFilters::tier(Party party, Priority tier) const { return filters_[slot(party, tier)]; }

void DocIdFilters::remove_tiers(Party party, std::uint8_t mask, std::string_view collection,
                                std::span<const std::uint8_t> doc_id) {
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    // Mask bits at or above kTiers.size() are ignored.
    if (mask & (1u << i)) tier_mut(party, kTiers[i]).remove(collection, doc_id);
  }
}

void DocIdFilters::clear_party(Party party) {
  for (const auto& t : kTiers) tier_mut(party, t).clear();
}

void DocIdFilters::clear() {
  for (auto& f : filters_) f.clear();
}

std::expected<bool, IdFilterCapacityExceeded> apply_party_id_sub_change(IdSubs& subs, Party party,
                                                                        const PartyIdSubChange& change,
                                                                        DocIdFilters* filters,
                                                                        std::string_view collection,
                                                                        std::span<const std::uint8_t> doc_id) {
  // The result compares against this copy, so a new bit that is both added and removed returns
  // false.
  const IdSubs before = subs;
  std::uint8_t byte = party_byte(subs, party);
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << i);
    // A tier the party already has is skipped, so its filter gets no second insert for this id.
    if (!(change.add & bit) || (byte & bit)) continue;
    if (filters) {
      auto inserted = filters->tier_mut(party, kTiers[i]).insert_new(collection, doc_id);
      if (!inserted) {
        // Tiers inserted before the failing one stay in their filters, so their bits are stored
        // too. From byte 0 with add 0b011, a failure at the second tier leaves 0b001, and no
        // removal has run.
        subs = with_party_byte(subs, party, byte);
        return std::unexpected(IdFilterCapacityExceeded{id_filter_type_of(party), inserted.error().max_capacity, kTiers[i]});
      }
    }
    byte |= bit;
  }
  // Removals follow additions, so a bit in both masks ends up clear. Byte 0b001 with add 0b010 and
  // remove 0b001 goes through 0b011 to 0b010.
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << i);
    if (!(change.remove & bit) || !(byte & bit)) continue;
    byte &= static_cast<std::uint8_t>(~bit);
    if (filters) filters->tier_mut(party, kTiers[i]).remove(collection, doc_id);
  }
  subs = with_party_byte(subs, party, byte);
  return subs != before;
}

}  // namespace zelto::sync_docs::metadata
