/*
 * Finds, adds, takes out and converts the typed variants of a v4 representation. The number of a
 * ReprType is both the index into the text table and the alternative index of ReprVariant, so
 * lookups only compare numbers. Conversion to plain values is a mutual recursion:
 * into_untyped_value_of takes one variant out and descends into map fields, rga_into_value
 * descends into array elements, and each nested value is read by its own current type. The input
 * is consumed on the way.
 */
#include "crdt/legacy/legacy_v4_repr.h"

#include <array>
#include <cstdlib>

#include "logging/log.h"
#include "logging/panic.h"
#include "types/ids/attachment_handle.h"

namespace zelto::crdt::v4 {
namespace {
// Indexed by ReprType, so the order must follow the enumerators. Touched, number 6, lies past the
// end and therefore has no text.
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
  if (i >= kCodes.size()) return std::nullopt;
  return kCodes[i];
}

std::optional<ReprType> repr_type_from_code(std::string_view code) noexcept {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    // The match is case-sensitive and the position is the type: "O" at 2 gives Object, while "o"
    // matches nothing.
    if (kCodes[i] == code) return static_cast<ReprType>(i);
  }
  return std::nullopt;
}

// Holds only while the alternatives of ReprVariant stand in ReprType order; an Rga has index 3,
// which is Array.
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

// Order is not kept: taking Primitive from [Primitive, Counter, Object] leaves [Object, Counter].
// Pointers from variant() into the list may then show another variant or dangle.
std::optional<ReprVariant> Repr::take_variant(ReprType t) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variant_type(variants[i]) != t) continue;
    ReprVariant out = std::move(variants[i]);
    // The last variant takes the removed one's place, as the generation did.
    if (i + 1 != variants.size()) variants[i] = std::move(variants.back());
    variants.pop_back();
    return out;
  }
  return std::nullopt;
}


// The reference points into repr.variants, so a later append or take may invalidate it.
ReprVariant& get_mut_or_default(Repr& repr, ReprType t) {
  if (auto* v = repr.variant(t)) return *v;
  switch (t) {
    case ReprType::Primitive: return repr.variants.emplace_back(ValueRegister(types::Value::null(), Dot::zero(), false));
    case ReprType::Counter: return repr.variants.emplace_back(CausalCounter<double>());
    case ReprType::Object: return repr.variants.emplace_back(RWMap<Repr>());
    case ReprType::Array: return repr.variants.emplace_back(Rga());
    case ReprType::Attachment: return repr.variants.emplace_back(AttachmentRegister());
    case ReprType::Tombstone:
    case ReprType::Touched: break;
  }
  zelto::panic("A repr variant can't hold a tombstone or a touched marker");
}

types::Value rga_into_value(Rga&& rga) {
  types::Value::Array out;
  out.reserve(rga.size());
  for (auto& vertex : rga) {
    if (!vertex.v) continue;
    Repr& element = **vertex.v;
    const ReprType type = element.v;
    if (auto v = into_untyped_value_of(std::move(element), type)) out.push_back(std::move(*v));
  }
  return types::Value::array(std::move(out));
}

std::optional<types::Value> into_untyped_value_of(Repr&& repr, ReprType t) {
  // Markers return before anything is taken, so the representation stays whole.
  if (t == ReprType::Tombstone || t == ReprType::Touched) return std::nullopt;
  auto variant = repr.take_variant(t);
  if (!variant) return std::nullopt;
  switch (t) {
    case ReprType::Primitive: return std::move(std::get<ValueRegister>(*variant).value);
    case ReprType::Counter: return types::Value::f64(std::get<CausalCounter<double>>(*variant).counter_value());
    case ReprType::Object: {
      types::Value::Object out;
      for (auto& [key, entry] : std::get<RWMap<Repr>>(*variant)) {
        // Only the presence of a value counts; the entry's dots are not consulted.
        if (!entry.v) continue;
        Repr& field = **entry.v;
        const ReprType type = field.v;
        if (auto v = into_untyped_value_of(std::move(field), type)) out.insert_or_assign(key, std::move(*v));
      }
      return types::Value::object(std::move(out));
    }
    case ReprType::Array: return rga_into_value(std::move(std::get<Rga>(*variant)));
    case ReprType::Attachment: return std::get<AttachmentRegister>(*variant).value.to_typed_value();
    default: return std::nullopt;
  }
}

}  // namespace zelto::crdt::v4
