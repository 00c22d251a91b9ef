/*
 * Translates v4 value types to and from their names and record texts, and finds or takes the
 * variant of a given type in a representation. The enumerator's number ties these together: it
 * indexes the text table and equals the alternative index of the variant.
 */
#include "crdt/legacy_v4_repr.h"

#include <array>

namespace zelto::crdt::v4 {
namespace {
constexpr std::array<std::string_view, 6> kCodes = {"p", "c", "O", "a", "A", "t"};
}  // namespace

std::string_view repr_type_name(ReprType t) noexcept {
  switch (t) {
    case ReprType::Primitive: return "Primitive";
    case ReprType::Counter: return "Counter";
    case ReprType::Object: return "Object";
    case ReprType::Array: return "Array";
    case ReprType::Attachment: return "Attachment";
    case ReprType::Tombstone: return "Tombstone";
    case ReprType::Touched: return "Touched";
  }
  return "Touched";
}

std::optional<std::string_view> repr_type_code(ReprType t) noexcept {
  const auto i = static_cast<std::size_t>(t);
  // Stops Touched, number 6, from reading past the six texts.
  if (i >= kCodes.size()) return std::nullopt;
  return kCodes[i];
}

std::optional<ReprType> repr_type_from_code(std::string_view code) noexcept {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == code) return static_cast<ReprType>(i);
  }
  return std::nullopt;
}

ReprType variant_type(const ReprVariant& v) noexcept { return static_cast<ReprType>(v.index()); }

const ReprVariant* Repr::variant(ReprType t) const noexcept {
  for (const auto& x : variants) {
    if (variant_type(x) == t) return &x;
  }
  return nullptr;
}

ReprVariant* Repr::variant(ReprType t) noexcept {
  for (auto& x : variants) {
    if (variant_type(x) == t) return &x;
  }
  return nullptr;
}

// Fills the gap from the end instead of shifting, so the order of the remaining variants can
// change.
std::optional<ReprVariant> Repr::take_variant(ReprType t) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variant_type(variants[i]) != t) continue;
    ReprVariant out = std::move(variants[i]);
    // The last variant takes the removed one's place, as the generation did.
    if (i + 1 != variants.size()) variants[i] = std::move(variants.back());
    // Drops the moved-from last slot; when the taken variant was itself last, no other variant
    // moves.
    variants.pop_back();
    return out;
  }
  return std::nullopt;
}

}  // namespace zelto::crdt::v4
