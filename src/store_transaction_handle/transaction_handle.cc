#include "store_transaction_handle/transaction_handle.h"

#include <cstring>
#include <random>

#include "types/ids/uuid.h"

namespace zelto::store_transaction_handle::transaction_handle {

Uuid new_v4_uuid() { return types::random_uuid_v4(); }

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  // The bits are random already; a per-process key keeps a chosen set of ids from colliding.
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  std::uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  std::uint64_t h = (a ^ key) * 0x9E3779B97F4A7C15ull;
  h ^= (b + key) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace zelto::store_transaction_handle::transaction_handle
