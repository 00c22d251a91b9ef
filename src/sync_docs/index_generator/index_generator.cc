/*
 * Draws initial indices by stepping a 256-bit state, filled by OpenSSL's RAND_bytes or given by
 * the caller. Both constructors keep it from being all zeros, a state the step could never leave.
 * Each draw changes the state without a lock.
 */
#include "sync_docs/index_generator/index_generator.h"

#include <openssl/rand.h>

#include "logging/panic.h"

namespace zelto::sync_docs::index_generator {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

bool all_zero(const std::array<std::uint64_t, 4>& s) { return (s[0] | s[1] | s[2] | s[3]) == 0; }

}  // namespace

RngIndexGenerator::RngIndexGenerator() {
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s_.data()), static_cast<int>(sizeof s_)) != 1) {
      zelto::panic("the secure random source works");
    }
  } while (all_zero(s_));
}

RngIndexGenerator::RngIndexGenerator(std::array<std::uint64_t, 4> state) : s_(state) {
  if (all_zero(s_)) s_[0] = 1;
}

std::uint64_t RngIndexGenerator::new_initial_index() {
  // Taken from the state before it is stepped: {1, 2, 3, 4} gives rotl(5, 23) + 1 = 41943041.
  const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

}  // namespace zelto::sync_docs::index_generator
