/*
 * Converts priorities between memory, tier bits, labels and CBOR. The writer gives system as the
 * text "s" and other priorities as a one-entry map from "u" to the code; the reader takes both
 * back. Stored bytes go through priority_tier_from_bytes, which reads one value, finishes the
 * reader and maps codes outside the tiers to normal.
 */
#include "sync_docs/metadata/tiers.h"

#include <string>

namespace zelto::sync_docs::metadata {

std::string_view party_key(Party party) noexcept { return party == Party::Local ? "l" : "r"; }
std::string_view party_name(Party party) noexcept { return party == Party::Local ? "Local" : "Remote"; }

// The bit is 1 shifted by the tier's index, so index 2 gives 4; a priority that has no tier gives
// no bit.
std::optional<std::uint8_t> tier_bit(Priority priority) noexcept {
  auto i = tier_index(priority);
  if (!i) return std::nullopt;
  return static_cast<std::uint8_t>(1u << *i);
}

Priority normalise_tier(Priority priority) noexcept {
  return tier_index(priority) ? priority : Priority{Priority::kNormal};
}

std::string priority_label(Priority priority) {
  return priority.is_system() ? std::string("system") : std::to_string(priority.code);
}

void write_priority_dto(cbor::Writer& w, Priority priority) {
  if (priority.is_system()) {
    w.text("s");
    return;
  }
  w.map(1);
  w.text("u");
  w.u64(priority.code);
}

std::vector<std::uint8_t> priority_dto_bytes(Priority priority) {
  cbor::Writer w;
  write_priority_dto(w, priority);
  return w.take();
}

namespace {
constexpr std::array<std::string_view, 2> kVariants{"s", "u"};
}

// The caller has already taken `head` from `r`; the rest of the value is read here. "s", {"s":
// null} and {"u": n} are accepted.
std::expected<Priority, cbor::Error> read_priority_dto(cbor::Reader& r, const cbor::Item& head) {
  if (head.type == cbor::Type::Text) {
    auto name = head.text();
    if (name == "s") return Priority{Priority::kSystem};
    // "u" carries a level, so its bare name is as wrong as an unknown one.
    return std::unexpected(cbor::unknown_variant(name, kVariants));
  }
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum PriorityDto"));
  if (head.indefinite || head.arg != 1)
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "map with a single key"));
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  auto name = key->text();
  if (name == "s") {
    // The unit variant in its map form carries null.
    if (auto n = r.read_null(); !n) return std::unexpected(std::move(n.error()));
  } else if (name != "u") {
    return std::unexpected(cbor::unknown_variant(name, kVariants));
  }
  // The name is "s" or "u" by now, so system stands unless a level replaces it.
  Priority out{Priority::kSystem};
  if (name == "u") {
    auto level = r.read_u64();
    if (!level) return std::unexpected(std::move(level.error()));
    // Checked before the narrowing cast, which would turn 65536 into 0.
    if (*level > 0xFFFF) return std::unexpected(cbor::invalid_value("integer `" + std::to_string(*level) + "`", "u16"));
    out = Priority{static_cast<std::uint16_t>(*level)};
  }
  // Taking the End item also rejects a second entry and leaves the reader just past the value.
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if (end->type != cbor::Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  return out;
}

std::expected<Priority, cbor::Error> priority_tier_from_bytes(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  auto p = read_priority_dto(r, *head);
  if (!p) return p;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  // A well-formed level outside the tiers is therefore no error here.
  return normalise_tier(*p);
}

}  // namespace zelto::sync_docs::metadata
