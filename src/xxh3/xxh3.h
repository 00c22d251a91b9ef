// XXH3-64 and XXH3-128 (seed 0 and the default secret unless told), one-shot
// and streaming, over libxxhash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#ifndef XXH_STATIC_LINKING_ONLY
#define XXH_STATIC_LINKING_ONLY  // the streaming state is kept by value
#endif
#include <xxhash.h>

namespace zelto::xxh3 {

struct U128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const U128&, const U128&) = default;
};

// The stored form of a 128-bit digest: least significant byte first, so the
// low 64 bits come first, each half little-endian. This is the byte reverse
// of the canonical big-endian text that command-line tools print.
using Digest128 = std::array<std::uint8_t, 16>;

Digest128 to_bytes(U128 v);
U128 from_bytes(std::span<const std::uint8_t, 16> b);

std::uint64_t hash64(std::span<const std::uint8_t> data, std::uint64_t seed = 0);
U128 hash128_value(std::span<const std::uint8_t> data, std::uint64_t seed = 0);
Digest128 hash128(std::span<const std::uint8_t> data, std::uint64_t seed = 0);

class Hasher64 {
 public:
  explicit Hasher64(std::uint64_t seed = 0) { reset(seed); }
  void reset(std::uint64_t seed = 0);
  Hasher64& update(std::span<const std::uint8_t> data);
  // Does not change the state; more input may follow.
  std::uint64_t digest() const;

 private:
  XXH3_state_t state_;
};

class Hasher128 {
 public:
  explicit Hasher128(std::uint64_t seed = 0) { reset(seed); }
  void reset(std::uint64_t seed = 0);
  Hasher128& update(std::span<const std::uint8_t> data);
  U128 digest_value() const;
  Digest128 digest() const { return to_bytes(digest_value()); }

 private:
  XXH3_state_t state_;
};

}  // namespace zelto::xxh3
