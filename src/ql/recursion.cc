/*
 * Keeps one count of open activations per thread and panics when a guard would take it below zero.
 */
#include "ql/recursion.h"

#include "logging/panic.h"

namespace zelto::ql::recursion {

std::size_t& depth() noexcept {
  thread_local std::size_t counter = 0;
  return counter;
}

RecursionGuard::RecursionGuard() noexcept { ++depth(); }

RecursionGuard::~RecursionGuard() {
  if (depth() == 0) zelto::panic("Depth underflow!?");
  --depth();
}

}  // namespace zelto::ql::recursion
