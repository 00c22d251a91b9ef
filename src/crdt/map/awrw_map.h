#pragma once
// The add-wins/remove-wins map: the body of every document. A key holds up to six concurrent
// variants, one per CRDT type, so that peers writing different kinds of value under one key
// concurrently both keep their write. Entries are kept in one vector sorted by key bytes and
// then by CRDT type code, at most one per (key, type), and found by binary search.
//
// Local updates (update) apply operations under a fresh dot; merges (apply_diff), tombstone
// application and diffs (aw_diff) are in map_merge.cc. Merges consume their diff.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/causal/actor_tracker.h"
#include "crdt/causal/dot.h"
#include "crdt/error.h"
#include "crdt/map/map_ops.h"
#include "crdt/causal/summary.h"
#include "crdt/map/tombstone.h"

namespace zelto::crdt {

class AWRWMapEntry;
class EmbeddedCrdt;

class AWRWMap {
 public:
  using Pair = std::pair<std::string, AWRWMapEntry>;

  // Sorted by (key bytes, CRDT type code); at most one entry per pair.
  std::vector<Pair> values;

  AWRWMap();
  AWRWMap(const AWRWMap&);
  AWRWMap(AWRWMap&&) noexcept;
  AWRWMap& operator=(const AWRWMap&);
  AWRWMap& operator=(AWRWMap&&) noexcept;
  ~AWRWMap();

  bool empty() const noexcept;
  std::size_t size() const noexcept;

  // Position of (key, t) or of where it would go, and whether it is there.
  std::pair<std::size_t, bool> search(std::string_view key, CrdtType t) const;
  AWRWMapEntry* find(std::string_view key, CrdtType t);
  const AWRWMapEntry* find(std::string_view key, CrdtType t) const;
  // The positions [first, last) of the key's entries.
  std::pair<std::size_t, std::size_t> key_range(std::string_view key) const;

  // Places the entry at (key, its type): replaces an entry already there, or inserts it at its
  // sorted position. Returns the position.
  std::size_t insert_variant(std::string key, AWRWMapEntry entry);

  // Applies the operations in order; the first error stops and is returned (earlier
  // operations stay applied). `dot` is this change's dot, `summary` the document's summary
  // including it, `base_dot` where values created here start.
  std::expected<void, Error> update(const Dot& base_dot, const Dot& dot, const Summary& summary,
                                    std::vector<MapFieldOp>&& ops, ActorTracker& tracker);

  bool contains_dot(const Dot& d) const;

  // Merges their map into ours under the inherited tombstone. Errors only as
  // EmbeddedCrdt::apply_diff.
  std::expected<bool, Error> apply_diff(const Summary& ours_seen, AWRWMap&& theirs, const Summary& theirs_seen,
                                        const AddWinsTombstone& inherited);
  std::expected<bool, Error> apply_tombstone(const Summary& ours_seen, const AddWinsTombstone& t);
  // The entries a peer with summary `s` lacks, each as its entry diff (always a map).
  AWRWMap aw_diff(const Summary& s) const;

  friend bool operator==(const AWRWMap& a, const AWRWMap& b);
  std::string debug() const;
};

std::ostream& operator<<(std::ostream& os, const AWRWMap& m);

}  // namespace zelto::crdt

#include "crdt/map/map_entry.h"  // completes the entry types for every includer
