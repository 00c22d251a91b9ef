/*
 * Merges priority codes and renders them as text, testing for the system code before any user
 * level.
 */
#include "types/ids/priority.h"

#include <algorithm>

namespace zelto::types {
namespace {
std::string user_level(std::uint16_t code) {
  switch (code) {
    case Priority::kHigh: return "High";
    case Priority::kNormal: return "Normal";
    case Priority::kLow: return "Low";
    case Priority::kBulk: return "Bulk";
    // A code without a name prints as its number: 500 gives "500".
    default: return std::to_string(code);
  }
}
}  // namespace

Priority Priority::merge(Priority a, Priority b) {
  // Needed because a code below 399 would otherwise win the minimum.
  if (a.is_system() || b.is_system()) return Priority{kSystem};
  return Priority{std::min(a.code, b.code)};
}

std::string Priority::to_string() const { return is_system() ? "system" : user_level(code); }
std::string Priority::debug() const { return is_system() ? "System(SystemPriority)" : "User(" + user_level(code) + ")"; }

}  // namespace zelto::types
