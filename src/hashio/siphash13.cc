/*
 * Hashes a byte stream piecewise: update() packs bytes into little-endian 64-bit words and mixes
 * each full word into the four-word state, while up to seven leftover bytes wait in the tail.
 * finish() closes the hash on a copy of the state, and siphash13() chains both under the zero key.
 */
#include "hashio/siphash13.h"

#include <bit>

namespace zelto::hashio {

namespace {

inline void sip_round(std::uint64_t (&v)[4]) noexcept {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

// One round per message word, the 1 in SipHash-1-3; finish() adds the three closing rounds.
inline void compress(std::uint64_t (&v)[4], std::uint64_t m) noexcept {
  v[3] ^= m;
  sip_round(v);
  v[0] ^= m;
}

}  // namespace

SipHasher13::SipHasher13() noexcept : SipHasher13(0, 0) {}

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v_{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
         k1 ^ 0x7465646279746573ull} {}

SipHasher13& SipHasher13::update(std::span<const std::uint8_t> bytes) noexcept {
  total_ += bytes.size();
  std::size_t i = 0;
  // Complete a pending word first.
  while (tail_len_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(v_, tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // Here either the tail is empty or the input is used up, so a whole word never overtakes pending
  // bytes.
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
    compress(v_, m);
  }
  for (; i < bytes.size(); ++i) tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_len_++);
  return *this;
}

std::uint64_t SipHasher13::finish() const noexcept {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The tail fills at most seven bytes, leaving the top one for the length modulo 256: after 300
  // bytes it holds 44.
  compress(v, tail_ | (total_ << 56));
  v[2] ^= 0xff;
  sip_round(v);
  sip_round(v);
  sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) noexcept { return SipHasher13().update(bytes).finish(); }
std::uint64_t siphash13(std::string_view bytes) noexcept { return SipHasher13().update(bytes).finish(); }

}  // namespace zelto::hashio
