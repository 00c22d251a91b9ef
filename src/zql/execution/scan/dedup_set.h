// The set through which an index scan drops a document it already emitted in the same pass: a
// scan over several key ranges can meet one document in more than one of them.
//
// Ids are remembered as 128-bit digests of their stable hash stream (16 bytes whatever the id),
// as the id values themselves, or not at all. Emptying keeps the storage, so the passes of a
// correlated scan do not reallocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <variant>

#include "types/value/value.h"
#include "xxh3/xxh3.h"
#include "zql/access/scan_descriptor.h"

namespace zelto::zql::execution::scan {

// A bucket hash of values that agrees with Value's own equality, which tells variants apart
// (U64 1 and I64 1 are different ids): the stable hash stream covers the variant. Seeded per
// set, so ids chosen by a peer cannot aim at one bucket.
struct ValueKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const types::Value& v) const noexcept;
};
using ValueKeySet = std::unordered_set<types::Value, ValueKeyHash>;

// A fresh random seed for a set's bucket hashing.
std::uint64_t random_bucket_seed();

class Dedup {
 public:
  explicit Dedup(access::DeduplicateScan mode);

  // Records the id; true when it was already recorded since creation or the last reset. Never
  // true when de-duplication is off.
  bool is_duplicate(const types::Value& id);
  // Forgets every id, keeping the storage.
  void reset();

  access::DeduplicateScan mode() const noexcept;
  // Ids (or digests) recorded.
  std::size_t size() const noexcept;

  // XXH3-128, default secret, seed 0, of the id's stable hash stream.
  static xxh3::U128 digest_of(const types::Value& id);

 private:
  struct DigestHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const xxh3::U128& d) const noexcept;
  };
  struct Digests {
    std::unordered_set<xxh3::U128, DigestHash> set;
    xxh3::Hasher128 hasher;
  };
  struct Off {};
  std::variant<Digests, ValueKeySet, Off> set_;
};

}  // namespace zelto::zql::execution::scan
