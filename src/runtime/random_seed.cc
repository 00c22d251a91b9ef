#include "runtime/random_seed.h"

#include <atomic>
#include <random>

namespace zelto::runtime {

std::uint64_t random_seed() noexcept {
  // A random device costs tens of microseconds to make, and openings made one for every
  // thread, registry and table cache they start.
  static const std::uint64_t base = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> next{0};
  std::uint64_t z = base + (next.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace zelto::runtime
