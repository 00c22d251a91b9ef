/*
 * Feeds the stable hash walk into a byte vector or an XXH3-64 hasher.
 */
#include "types/value/value_hash.h"

#include "xxh3/xxh3.h"

namespace zelto::types {

namespace {
struct Collector {
  std::vector<std::uint8_t> out;
  void update(std::span<const std::uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); }
};
}  // namespace

std::vector<std::uint8_t> stable_hash_stream(const Value& v) {
  Collector c;
  stable_hash_generic(v, c);
  // Returning a member of a local would copy it without the explicit move.
  return std::move(c.out);
}

std::uint64_t stable_hash_xxh3_64(const Value& v) {
  xxh3::Hasher64 h;
  stable_hash_generic(v, h);
  return h.digest();
}

}  // namespace zelto::types
