#include "utils/small_set.h"

namespace zelto::utils::smallset {

std::size_t reserve_hint(std::size_t announced) noexcept {
  // One element or none needs no reservation; more is capped so that a short input cannot
  // make us allocate for a count it does not carry.
  if (announced <= 1) return 0;
  return announced < kMaxReserve ? announced : kMaxReserve;
}

}  // namespace zelto::utils::smallset
