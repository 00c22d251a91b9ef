/*
 * Chooses how blocking work runs on the calling thread from the flavor of its current runtime, if
 * it has one, and gives each choice the label recorded on spans.
 */
#include "utils/coop.h"

namespace zelto::utils {

std::string_view strategy_label(BlockingStrategy strategy) noexcept {
  switch (strategy) {
    case BlockingStrategy::kron_bare: return "kron_bare";
    case BlockingStrategy::kron_single_threaded: return "kron_single_threaded";
    case BlockingStrategy::kron_in_place: return "kron_in_place";
  }
  // Reached only by a value outside the enumerators.
  return "kron_bare";
}

BlockingStrategy current_blocking_strategy() noexcept {
  auto current = runtime::Handle::try_current();
  if (!current) return BlockingStrategy::kron_bare;
  return current->flavor() == runtime::Flavor::current_thread ? BlockingStrategy::kron_single_threaded
                                                              : BlockingStrategy::kron_in_place;
}

}  // namespace zelto::utils
