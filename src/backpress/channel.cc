/*
 * Validates a requested capacity and rounds it up for the ring.
 */
#include "backpress/channel.h"

#include <bit>
#include <limits>

#include "logging/panic.h"

namespace zelto::backpress {

std::size_t checked_capacity(std::size_t capacity) {
  if (capacity == 0) zelto::panic("backpress channel capacity cannot be zero");
  if (capacity >= std::numeric_limits<std::size_t>::max() / 2) {
    zelto::panic("backpress channel capacity cannot exceed MAX / 2");
  }
  // 100 becomes 128 and 64 stays 64; the upper bound keeps the result representable.
  return std::bit_ceil(capacity);
}

}  // namespace zelto::backpress
