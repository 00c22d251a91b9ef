/*
 * Keeps one process-wide byte total per direction in relaxed atomics: concurrent adders lose no
 * counts, but a read orders no other memory around it.
 */
#include "multiplexer/copies.h"

#include <atomic>

namespace zelto::multiplexer {

namespace {
std::atomic<std::uint64_t> sent{0};
std::atomic<std::uint64_t> received{0};
}  // namespace

void count_copied(CopyDirection direction, std::size_t bytes) noexcept {
  (direction == CopyDirection::Send ? sent : received).fetch_add(bytes, std::memory_order_relaxed);
}

std::uint64_t copied_bytes(CopyDirection direction) noexcept {
  return (direction == CopyDirection::Send ? sent : received).load(std::memory_order_relaxed);
}

}  // namespace zelto::multiplexer
