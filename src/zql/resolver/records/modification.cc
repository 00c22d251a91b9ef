/*
 * Turns an outside byte into a conflict strategy, checking its range before the cast.
 */
#include "zql/resolver/records/modification.h"

namespace zelto::zql::resolver::modification {

std::optional<ConflictStrategy> conflict_strategy_from_byte(std::uint8_t byte) noexcept {
  // Relies on the values running from 0 without gaps and on this enumerator staying the largest: 4
  // passes, 5 gives nothing.
  if (byte > static_cast<std::uint8_t>(ConflictStrategy::InsertInitialIfAbsent)) return std::nullopt;
  return static_cast<ConflictStrategy>(byte);
}

}  // namespace zelto::zql::resolver::modification
