// Tests only: the messages the transport's tests send.
#pragma once

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace zelto::transport_ble::testing {

// `len` bytes counting up from `seed`, so a misplaced fragment shows in the bytes.
inline std::vector<std::uint8_t> counting_bytes(std::size_t len, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> out(len);
  std::iota(out.begin(), out.end(), seed);
  return out;
}

// `len` pseudo-random bytes, the same for the same seed.
inline std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint32_t seed) {
  std::vector<std::uint8_t> out(len);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace zelto::transport_ble::testing
