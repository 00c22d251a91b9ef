/*
 * Converts a CRDTVersion to its display name and a raw number to a CRDTVersion, refusing numbers
 * outside the range.
 */
#include "crdt/document/version.h"

#include <ostream>

namespace zelto::crdt {

std::string_view version_name(CRDTVersion v) noexcept {
  switch (v) {
    case CRDTVersion::V3: return "V3";
    case CRDTVersion::V4: return "V4";
    case CRDTVersion::V5: return "V5";
    case CRDTVersion::V6: return "V6";
  }
  return "V?";
}

std::optional<CRDTVersion> version_from_number(std::uint64_t n) noexcept {
  // The range test must precede the cast: 6 gives V6, 7 gives nullopt.
  if (n >= 3 && n <= 6) return static_cast<CRDTVersion>(n);
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, CRDTVersion v) { return os << version_name(v); }

}  // namespace zelto::crdt
