/*
 * Remembers ids in one of three forms, picked by the constructor and kept for the life of the
 * object; the other methods branch on the form held. Looking up and recording are a single insert.
 * The hash seeds affect only bucket positions, never which ids count as equal.
 */
#include "zql/execution/scan/dedup_set.h"

#include <random>

#include "types/value/value_hash.h"

namespace zelto::zql::execution::scan {

std::size_t ValueKeyHash::operator()(const types::Value& v) const noexcept {
  xxh3::Hasher64 h(seed);
  types::stable_hash_generic(v, h);
  return static_cast<std::size_t>(h.digest());
}

std::uint64_t random_bucket_seed() {
  std::random_device rd;
  // Each draw supplies 32 bits. Widening comes before the shift, since shifting a 32-bit value by
  // 32 is undefined.
  return (std::uint64_t{rd()} << 32) ^ rd();
}

std::size_t Dedup::DigestHash::operator()(const xxh3::U128& d) const noexcept {
  // The digest is already uniform; the seed only keeps bucket positions unpredictable.
  std::uint64_t x = (d.low ^ seed) * 0x9E3779B97F4A7C15ull;
  // The low bits of a product depend only on the low bits of its factors; the shift mixes higher
  // bits into them.
  return static_cast<std::size_t>(x ^ (x >> 29) ^ d.high);
}

Dedup::Dedup(access::DeduplicateScan mode) : set_(Off{}) {
  switch (mode) {
    case access::DeduplicateScan::Hash:
      set_.emplace<Digests>(Digests{std::unordered_set<xxh3::U128, DigestHash>(0, DigestHash{random_bucket_seed()}),
                                    xxh3::Hasher128(0)});
      break;
    case access::DeduplicateScan::Id:
      set_.emplace<ValueKeySet>(0, ValueKeyHash{random_bucket_seed()});
      break;
    case access::DeduplicateScan::Off:
      break;
  }
}

xxh3::U128 Dedup::digest_of(const types::Value& id) {
  xxh3::Hasher128 h(0);
  types::stable_hash_generic(id, h);
  return h.digest_value();
}

bool Dedup::is_duplicate(const types::Value& id) {
  if (auto* digests = std::get_if<Digests>(&set_)) {
    // Clears the previous id's bytes from the reused hasher; seed 0 keeps the result equal to
    // digest_of().
    digests->hasher.reset(0);
    types::stable_hash_generic(id, digests->hasher);
    // insert() reports false for a key already present, so a, b, a gives false, false, true.
    return !digests->set.insert(digests->hasher.digest_value()).second;
  }
  if (auto* values = std::get_if<ValueKeySet>(&set_)) return !values->insert(id).second;
  return false;
}

void Dedup::reset() {
  // clear() keeps the bucket array of both sets.
  if (auto* digests = std::get_if<Digests>(&set_)) {
    digests->set.clear();
  } else if (auto* values = std::get_if<ValueKeySet>(&set_)) {
    values->clear();
  }
}

access::DeduplicateScan Dedup::mode() const noexcept {
  // The numbers follow the order of alternatives in set_; reordering the variant means changing
  // them too.
  switch (set_.index()) {
    case 0: return access::DeduplicateScan::Hash;
    case 1: return access::DeduplicateScan::Id;
    default: return access::DeduplicateScan::Off;
  }
}

std::size_t Dedup::size() const noexcept {
  if (const auto* digests = std::get_if<Digests>(&set_)) return digests->set.size();
  if (const auto* values = std::get_if<ValueKeySet>(&set_)) return values->size();
  return 0;
}

}  // namespace zelto::zql::execution::scan
