// The modification vocabulary of resolved statements that the collections act on.
#pragma once

#include <cstdint>
#include <optional>

namespace zelto::zql::resolver::modification {

// What an INSERT does with a document id that is already stored (its ON ID CONFLICT clause).
// The byte values cross the C interface and are fixed; they differ from the numbering of the
// store's own write strategies, so the two never convert by value.
enum class ConflictStrategy : std::uint8_t {
  Fail = 0,
  UpdateAll = 1,
  UpdateDifferent = 2,
  InsertIfAbsent = 3,
  InsertInitialIfAbsent = 4,
};

// The strategy of a byte from outside; none for a value no strategy has.
std::optional<ConflictStrategy> conflict_strategy_from_byte(std::uint8_t byte) noexcept;

}  // namespace zelto::zql::resolver::modification
