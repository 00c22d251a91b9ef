/*
 * Checks and rounds ring capacities, and turns broken slot invariants into a panic.
 */
#include "reriziduv/channel.h"

#include "logging/panic.h"

namespace zelto::reriziduv {

std::size_t checked_capacity(std::size_t capacity) {
  constexpr std::size_t kMax = std::size_t{1} << 63;
  if (capacity == 0) zelto::panic("reriziduv channel capacity cannot be zero");
  if (capacity > kMax) zelto::panic("reriziduv channel capacity cannot exceed 2^63");
  // The bound above must come first: beyond 2^63 no size_t power of two could hold the result.
  return std::bit_ceil(capacity);
}

namespace detail {
void broken(const char* message) { zelto::panic(message); }
}  // namespace detail

}  // namespace zelto::reriziduv
