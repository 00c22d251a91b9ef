/*
 * Translates RemoveTarget to and from its compact code, and runs the header's one hashing template
 * into either a byte vector or an XXH3 state, so the collected stream shows the bytes that get
 * digested.
 */
#include "zql_shared/mutators.h"

#include "xxh3/xxh3.h"

namespace zelto::zql_shared {

std::optional<RemoveTarget> RemoveTarget::from_code(std::uint8_t code) {
  // Relies on Set being the last CrdtType, just below the two special codes; code 2 gives a typed
  // Counter removal.
  if (code <= static_cast<std::uint8_t>(types::CrdtType::Set)) return typed(static_cast<types::CrdtType>(code));
  if (code == 6) return untyped();
  if (code == 7) return other();
  return std::nullopt;
}

std::uint8_t RemoveTarget::code() const noexcept {
  switch (kind_) {
    case Kind::Typed: return static_cast<std::uint8_t>(type_);
    case Kind::Untyped: return 6;
    case Kind::Other: return 7;
  }
  return 7;
}

namespace {
struct Collector {
  std::vector<std::uint8_t> out;
  void update(std::span<const std::uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); }
};
}  // namespace

std::vector<std::uint8_t> stable_hash_stream(const MapMutators& m) {
  Collector c;
  stable_hash_generic(m, c);
  // A member of a local is not moved implicitly, so without std::move the bytes would be copied.
  return std::move(c.out);
}

std::uint64_t stable_hash_xxh3_64(const MapMutators& m) {
  xxh3::Hasher64 h;
  stable_hash_generic(m, h);
  return h.digest();
}

}  // namespace zelto::zql_shared
