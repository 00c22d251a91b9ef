#pragma once
// Removal records of the add-wins/remove-wins map.
//
// AddWinsTombstone: the dots of add-wins removals and the summary their remover had seen.
// Everything that summary covers is gone; a write it does not cover (a concurrent one) survives.
// It is also the "tombstone in force" that a merge hands down from enclosing entries to the
// values below them (empty at the document root).
//
// Tombstone: the removal record of one map entry, an optional remove-wins part (dots of
// remove-wins removals, which beat concurrent writes) and an optional add-wins part. A part that
// empties is dropped; a tombstone whose parts are both gone is dropped by its entry.
#include <cstdint>
#include <optional>
#include <string>

#include "crdt/causal/dot.h"
#include "crdt/causal/dotset.h"
#include "crdt/causal/summary.h"

namespace zelto::crdt {

class AddWinsTombstone {
 public:
  AddWinsTombstone() = default;
  AddWinsTombstone(Dotset dots, Summary seen) : dots_(std::move(dots)), summary_(std::move(seen)) {}

  // The removal dots.
  const Dotset& dots() const noexcept { return dots_; }
  Dotset& dots() noexcept { return dots_; }
  // What the remover had seen.
  const Summary& summary() const noexcept { return summary_; }
  Summary& summary() noexcept { return summary_; }

  bool empty() const noexcept { return dots_.empty(); }
  // The greatest removal dot; the zero dot when there is none.
  Dot max_dot() const { return dots_.max_dot(); }
  // Whether some removal dot is not covered by `s` (the removal is new to its holder).
  bool has_dot_not_covered_by(const Summary& s) const;

  // The combined tombstone of an inherited one and an entry's own add-wins part: the union of
  // the dots and the pointwise maximum of the summaries.
  void join(const AddWinsTombstone& other);

  // Merges theirs into ours (dot-set merge under both summaries, then drops what the inherited
  // tombstone covers; the summaries join while dots remain, otherwise ours is cleared). True
  // when the dots changed.
  bool apply_diff(const Summary& ours_seen, AddWinsTombstone&& theirs, const Summary& theirs_seen,
                  const AddWinsTombstone& inherited);
  // Drops the dots `t` covers and joins its summary into ours; clears the summary when that
  // empties the dots. True when a dot went or the summary changed.
  bool apply_tombstone(const AddWinsTombstone& t);

  friend bool operator==(const AddWinsTombstone&, const AddWinsTombstone&) = default;
  std::string debug() const;

 private:
  Dotset dots_;
  Summary summary_;
};

struct Tombstone {
  // Present means non-empty.
  std::optional<Dotset> remove_wins;
  std::optional<AddWinsTombstone> add_wins;

  // A tombstone holding `dots` as its remove-wins part; nothing for an empty set (conversions
  // of older map entries).
  static std::optional<Tombstone> from_dotset(Dotset dots);

  bool empty() const noexcept { return !remove_wins && !add_wins; }

  // Merges theirs into ours, part by part; true when either part changed. An emptied part
  // becomes absent.
  bool apply_diff(const Summary& ours_seen, Tombstone&& theirs, const Summary& theirs_seen,
                  const AddWinsTombstone& inherited);
  // Drops the remove-wins dots `t` covers and applies `t` to the add-wins part.
  bool apply_tombstone(const AddWinsTombstone& t);

  friend bool operator==(const Tombstone&, const Tombstone&) = default;
  std::string debug() const;
};

// Drops the dots `s` covers; true when one went.
bool drop_covered(Dotset& dots, const Summary& s);

}  // namespace zelto::crdt
