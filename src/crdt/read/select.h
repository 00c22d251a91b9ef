#pragma once
// Which variant of a map key a reader sees.
//
// A key can hold up to six concurrent variants (one per CRDT type); whoever reads it as one
// plain value picks one by one of two rules. Only entries that still have a value take part.
// The entry dot of an entry is its greatest live dot (the zero dot without any).
//
//  - The current rule (get_most_recent_variant): the greatest entry dot wins; on equal entry
//    dots the higher CRDT type code. Used by query field lookups, query results with unknown
//    types shown as their latest variant, and index extraction.
//  - The legacy rule (get_legacy_latest_variant, LatestVariants): among the variants with the
//    greatest entry dot, those whose own content holds that dot are preferred; among the rest
//    the lowest CRDT type code. Variants converted from the older map generation share their
//    dots, and the content decides between them. Used by the typed and untyped views, path reads
//    and the object view of a map.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "crdt/map/awrw_map.h"
#include "crdt/causal/dot.h"

namespace zelto::crdt {

// The value of the (key, t) entry; null when there is none or it has been removed.
const EmbeddedCrdt* get_variant(const AWRWMap& map, std::string_view key, CrdtType t);
// The current rule.
const EmbeddedCrdt* get_most_recent_variant(const AWRWMap& map, std::string_view key);
// The legacy rule.
const EmbeddedCrdt* get_legacy_latest_variant(const AWRWMap& map, std::string_view key);

// The accumulator of the legacy rule for one key: offer each variant with its entry dot, then
// finalize.
class LatestVariants {
 public:
  void maybe_insert(const Dot& d, const EmbeddedCrdt& v);
  // The candidate with the lowest CRDT type code (the first one on equal codes); null when
  // nothing was offered.
  const EmbeddedCrdt* finalize() const;

  const std::optional<Dot>& latest() const noexcept { return latest_; }
  std::size_t candidate_count() const noexcept { return candidates_.size(); }

 private:
  enum class Holds : std::uint8_t { Undecided, Yes, No };
  std::optional<Dot> latest_;
  boost::container::small_vector<const EmbeddedCrdt*, 6> candidates_;
  Holds holds_ = Holds::Undecided;
};

// One accumulator per distinct key with at least one valued entry, each fed with all of that
// key's entries. The pairs come in key order (callers must not rely on any order); keys and
// chosen values borrow from the map.
std::vector<std::pair<std::string_view, LatestVariants>> legacy_latest_variant_for_keys(const AWRWMap& map);

}  // namespace zelto::crdt
