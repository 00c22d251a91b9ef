#pragma once
// Generations of the document model. Documents that carry no version are read as V5; that
// absence is std::optional's empty state, not a fifth generation.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace zelto::crdt {

enum class CRDTVersion : std::uint8_t { V3 = 3, V4 = 4, V5 = 5, V6 = 6 };

// "V3" ... "V6".
std::string_view version_name(CRDTVersion v) noexcept;
// The version with that number; nothing outside 3 to 6.
std::optional<CRDTVersion> version_from_number(std::uint64_t n) noexcept;
constexpr std::uint64_t version_number(CRDTVersion v) noexcept { return static_cast<std::uint64_t>(v); }

std::ostream& operator<<(std::ostream& os, CRDTVersion v);

}  // namespace zelto::crdt
