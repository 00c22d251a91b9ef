/*
 * Maps a priority onto the five session tiers and to and from its stored bytes. Both writers share
 * one DTO encoding; reading keeps the level as written until priority_tier_from_bytes folds it
 * into a tier.
 */
#include "sync_docs/metadata/records/tiers.h"

#include <string>

#include "sync_docs/subscription/dto.h"

namespace zelto::sync_docs::metadata {

std::string_view party_key(Party party) noexcept { return party == Party::Local ? "l" : "r"; }
std::string_view party_name(Party party) noexcept { return party == Party::Local ? "Local" : "Remote"; }

std::optional<std::uint8_t> tier_bit(Priority priority) noexcept {
  auto i = tier_index(priority);
  if (!i) return std::nullopt;
  // The index is known to exist here, so the shift stays within the byte: 600 has index 2 and
  // gives 1 << 2 = 0x04.
  return static_cast<std::uint8_t>(1u << *i);
}

Priority normalise_tier(Priority priority) noexcept {
  return tier_index(priority) ? priority : Priority{Priority::kNormal};
}

std::string priority_label(Priority priority) {
  return priority.is_system() ? std::string("system") : std::to_string(priority.code);
}

void write_priority_dto(cbor::Writer& w, Priority priority) {
  cbor_encode(w, subscription::dto::PriorityDto::from_priority(priority));
}

std::vector<std::uint8_t> priority_dto_bytes(Priority priority) {
  cbor::Writer w;
  write_priority_dto(w, priority);
  return w.take();
}

std::expected<Priority, cbor::Error> read_priority_dto(cbor::Reader& r, const cbor::Item& head) {
  subscription::dto::PriorityDto p;
  if (auto d = cbor_decode(r, head, p); !d) return std::unexpected(std::move(d.error()));
  // The level counts only for the non-system kind.
  return p.kind == subscription::dto::PriorityDto::Kind::System ? Priority{Priority::kSystem} : Priority{p.level};
}

std::expected<Priority, cbor::Error> priority_tier_from_bytes(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  auto p = read_priority_dto(r, *head);
  if (!p) return p;
  // Refuses anything after the priority: 61 73 reads as system, but 61 73 00 is an error.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return normalise_tier(*p);
}

}  // namespace zelto::sync_docs::metadata
