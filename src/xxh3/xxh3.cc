#include "xxh3/xxh3.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "logging/panic.h"

// The library's plain entry points run the baseline vector code (SSE2 on x86-64); its dispatching
// ones choose AVX2 or AVX-512 at run time where the processor has them, for the same digests. Every
// stored document's digest is checked on each read, so the wider loop is worth its indirection.
#if (defined(__x86_64__) || defined(_M_X64)) && __has_include(<xxh_x86dispatch.h>)
#include <xxh_x86dispatch.h>
#endif

namespace zelto::xxh3 {
namespace {

// libxxhash reports errors only for a null state, which cannot happen here.
void check(XXH_errorcode rc) {
  if (rc != XXH_OK) zelto::panic("xxh3: the hash state reported an error");
}

}  // namespace

Digest128 to_bytes(U128 v) {
  Digest128 out;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), &v.low, 8);
    std::memcpy(out.data() + 8, &v.high, 8);
  } else {
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<std::uint8_t>(v.low >> (8 * i));
      out[8 + i] = static_cast<std::uint8_t>(v.high >> (8 * i));
    }
  }
  return out;
}

U128 from_bytes(std::span<const std::uint8_t, 16> b) {
  U128 v;
  for (int i = 7; i >= 0; --i) {
    v.low = v.low << 8 | b[i];
    v.high = v.high << 8 | b[8 + i];
  }
  return v;
}

// Seed 0 is the default secret; the unseeded entry points skip the check.
std::uint64_t hash64(std::span<const std::uint8_t> data, std::uint64_t seed) {
  if (seed == 0) return XXH3_64bits(data.data(), data.size());
  return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

U128 hash128_value(std::span<const std::uint8_t> data, std::uint64_t seed) {
  XXH128_hash_t h = seed == 0 ? XXH3_128bits(data.data(), data.size())
                              : XXH3_128bits_withSeed(data.data(), data.size(), seed);
  return {h.low64, h.high64};
}

Digest128 hash128(std::span<const std::uint8_t> data, std::uint64_t seed) {
  return to_bytes(hash128_value(data, seed));
}

void Hasher64::reset(std::uint64_t seed) { check(XXH3_64bits_reset_withSeed(&state_, seed)); }

Hasher64& Hasher64::update(std::span<const std::uint8_t> data) {
  check(XXH3_64bits_update(&state_, data.data(), data.size()));
  return *this;
}

std::uint64_t Hasher64::digest() const { return XXH3_64bits_digest(&state_); }

void Hasher128::reset(std::uint64_t seed) { check(XXH3_128bits_reset_withSeed(&state_, seed)); }

Hasher128& Hasher128::update(std::span<const std::uint8_t> data) {
  check(XXH3_128bits_update(&state_, data.data(), data.size()));
  return *this;
}

U128 Hasher128::digest_value() const {
  XXH128_hash_t h = XXH3_128bits_digest(&state_);
  return {h.low64, h.high64};
}

}  // namespace zelto::xxh3
