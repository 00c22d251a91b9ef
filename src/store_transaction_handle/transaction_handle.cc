#include "store_transaction_handle/transaction_handle.h"

#include <cstring>
#include <random>

namespace zelto::store_transaction_handle::transaction_handle {

Uuid new_v4_uuid() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  Uuid id;
  const std::uint64_t hi = rng(), lo = rng();
  std::memcpy(id.data(), &hi, 8);
  std::memcpy(id.data() + 8, &lo, 8);
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // variant 1
  return id;
}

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
