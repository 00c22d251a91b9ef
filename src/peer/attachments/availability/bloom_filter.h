// The growable Bloom filter of attachment ids that peers exchange as their availability. Every
// peer tests ids against filters other peers built, so the hashing, bit layout and growth below
// are a shared format: change none of them.
//
// Hashing: XXH3-128 (seed 0) of the id's TLV bytes; h1 is the low and h2 the high 64 bits (an
// h2 of 0 becomes 1). Layout: a sub-filter of k hashes splits its bits (bytes × 8, bit b of the
// buffer being bit b % 8 of byte b / 8) into k slices of floor(bits / k) bits; the id's i-th
// position, for i in 0..k-1, is i × slice + (h1 + i × h2) mod slice, 64-bit arithmetic wrapping.
// Growth: sub-filter j (from 0) is made for t × 2^j ids at the error probability e × 2^-(j+1)
// (so that all of them together stay below e) with k = ceil(log2(1 / error)) and
// ceil(capacity / ln 2) bits per slice; a new one is added when the insertions reach the
// capacity, the sum of all sub-filters' capacities. New ids go into the newest sub-filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "cbor/codec.h"

namespace zelto::peer::attachments::availability {

// The two hashes of an id from which its position in every sub-filter follows.
struct IdHashes {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 1;  // never 0
  friend bool operator==(const IdHashes&, const IdHashes&) = default;
};
IdHashes hash_id(std::span<const std::uint8_t> id_bytes);

struct SubFilter {
  std::vector<std::uint8_t> bits;
  std::uint32_t k = 1;
  // The ids it was made for (not sent: follows from its place, kept for growth).
  std::uint64_t capacity = 0;

  std::uint64_t slice_len() const { return k == 0 ? 0 : (std::uint64_t{bits.size()} * 8) / k; }
  bool contains(const IdHashes& h) const;
  void insert(const IdHashes& h);
};

class GrowableBloomFilter {
 public:
  // What a filter built here or read from a peer may hold at most: beyond these a received
  // filter is refused, and a local one stops growing (it then fills its newest sub-filter, which
  // raises false positives but never loses an id). 16 MiB of bits hold a few million ids.
  static constexpr std::size_t kMaxSubFilters = 32;
  static constexpr std::uint32_t kMaxHashes = 64;
  static constexpr std::size_t kMaxTotalBytes = std::size_t{16} << 20;
  static constexpr std::uint64_t kMaxEstimatedInsertions = std::uint64_t{1} << 32;

  // The filter of the local availability: error 0.01, 100 expected ids.
  static constexpr double kDefaultErrorProbability = 0.01;
  static constexpr std::uint64_t kDefaultEstimatedInsertions = 100;

  // An empty filter with its first sub-filter. 0 < error < 1 and 1 <= est <= the maximum are the
  // caller's promise; anything else ends the process.
  GrowableBloomFilter(double error_probability = kDefaultErrorProbability,
                      std::uint64_t est_insertions = kDefaultEstimatedInsertions);

  // Adds the id; false (nothing changes) when the filter already reports it present.
  bool insert(std::span<const std::uint8_t> id_bytes);
  bool insert(const IdHashes& h);
  // False is certain; true may be a false positive.
  bool may_contain(std::span<const std::uint8_t> id_bytes) const;
  bool may_contain(const IdHashes& h) const;

  const std::vector<SubFilter>& sub_filters() const { return subs_; }
  double error_probability() const { return error_; }
  std::uint64_t est_insertions() const { return est_; }
  std::uint64_t insertions() const { return inserts_; }
  std::uint64_t capacity() const { return capacity_; }
  std::size_t total_bytes() const;

  // {"b": [{"b": bits, "k": hashes}...], "e": error (shortest exact float), "t": expected ids,
  // "i": insertions, "c": capacity}.
  void write_cbor(cbor::Writer& w) const;
  std::vector<std::uint8_t> to_cbor() const;
  // A filter a peer sent, refused unless every later lookup is defined and bounded: 1 to 32
  // sub-filters of 1 to 64 hashes and at least one bit per slice, 16 MiB of bits in all,
  // 0 < e < 1, 1 <= t <= 2^32. Keys in any order; unknown keys skipped; each known key once.
  static std::expected<GrowableBloomFilter, cbor::Error> read_cbor(std::span<const std::uint8_t> cbor);

 private:
  struct Empty {};
  explicit GrowableBloomFilter(Empty) {}
  // Adds the next sub-filter unless that would pass a bound; whether it did.
  bool grow();

  std::vector<SubFilter> subs_;
  double error_ = kDefaultErrorProbability;
  std::uint64_t est_ = kDefaultEstimatedInsertions;
  std::uint64_t inserts_ = 0;
  std::uint64_t capacity_ = 0;
};

}  // namespace zelto::peer::attachments::availability
