/*
 * Prints byte ranges and computes their overlap.
 */
#include "peer/attachments/model/byte_range.h"

#include <algorithm>

namespace zelto::peer::attachments {

std::string ByteRange::debug() const { return "(" + std::to_string(start) + ", " + std::to_string(len) + ")"; }

ByteRange range_intersect(const ByteRange& a, const ByteRange& b) noexcept {
  const std::uint64_t start = std::max(a.start, b.start);
  const std::uint64_t end = std::min(a.end(), b.end());
  // For (0, 4) and (6, 2), end 4 is below start 6; subtracting would wrap, so the length is 0.
  return ByteRange{start, end > start ? end - start : 0};
}

}  // namespace zelto::peer::attachments
