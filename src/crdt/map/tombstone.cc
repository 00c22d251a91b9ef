/*
 * Merges the removal records of map entries and thins them out as summaries cover their dots.
 * Where both sides hold a part, apply_diff merges the dots first and then drops what the inherited
 * tombstone covers; apply_tombstone works on our side alone. Tombstone collects the change flags
 * of its parts and resets a part that has become empty, so that presence can be read as non-empty.
 */
#include "crdt/map/tombstone.h"

#include <fmt/format.h>

namespace zelto::crdt {

namespace {

// The dots of `dots` that neither summary covers.
Dotset not_covered_by_either(const Dotset& dots, const Summary& a, const Summary& b) {
  Dotset::Set::Storage kept;
  for (const Dot& d : dots) {
    if (!a.contains(d) && !b.contains(d)) kept.push_back(d);
  }
  // Filtering in iteration order keeps the dots ordered, so the set is built without sorting;
  // pushing them in another order would break it.
  return Dotset(Dotset::Set::from_ordered_unchecked(std::move(kept)));
}

}  // namespace

bool drop_covered(Dotset& dots, const Summary& s) {
  if (dots.empty() || s.empty()) return false;
  Dotset::Set::Storage kept;
  for (const Dot& d : dots) {
    if (!s.contains(d)) kept.push_back(d);
  }
  // Nothing was covered, so dots stays as it is. With {d1, d2} and s covering d1, kept is {d2} and
  // the function goes on to replace the set and return true.
  if (kept.size() == dots.size()) return false;
  dots = Dotset(Dotset::Set::from_ordered_unchecked(std::move(kept)));
  return true;
}

bool AddWinsTombstone::has_dot_not_covered_by(const Summary& s) const {
  for (const Dot& d : dots_) {
    if (!s.contains(d)) return true;
  }
  return false;
}

void AddWinsTombstone::join(const AddWinsTombstone& other) {
  dots_.union_with(other.dots_);
  summary_.merge(other.summary_);
}

bool AddWinsTombstone::apply_diff(const Summary& ours_seen, AddWinsTombstone&& theirs, const Summary& theirs_seen,
                                  const AddWinsTombstone& inherited) {
  bool changed = dots_.convergent_merge(ours_seen, theirs.dots_, theirs_seen);
  changed |= drop_covered(dots_, inherited.summary_);
  // This comes after both dot steps, since either can empty the set, and a summary is not kept
  // without dots.
  if (!dots_.empty()) {
    summary_.merge(theirs.summary_);
  } else {
    summary_ = Summary();
  }
  return changed;
}

bool AddWinsTombstone::apply_tombstone(const AddWinsTombstone& t) {
  // Taken before the drop, to tell a tombstone emptied by this call from one that had no dots.
  // With dots {d1} and t covering d1, the drop empties the set, the merged summary is cleared and
  // the result is true.
  const bool had_dots = !dots_.empty();
  const bool dropped = drop_covered(dots_, t.summary_);
  const bool raised = summary_.merge(t.summary_);
  if (had_dots && dots_.empty()) {
    summary_ = Summary();
    return true;
  }
  return dropped || raised;
}

std::string AddWinsTombstone::debug() const {
  return fmt::format("AddWinsTombstone {{ dots: {}, tombstone: {} }}", dots_.debug(), summary_.debug());
}

std::optional<Tombstone> Tombstone::from_dotset(Dotset dots) {
  if (dots.empty()) return std::nullopt;
  Tombstone t;
  t.remove_wins = std::move(dots);
  return t;
}

bool Tombstone::apply_diff(const Summary& ours_seen, Tombstone&& theirs, const Summary& theirs_seen,
                           const AddWinsTombstone& inherited) {
  bool changed = false;
  // Remove-wins part.
  if (remove_wins && theirs.remove_wins) {
    changed |= remove_wins->convergent_merge(ours_seen, *theirs.remove_wins, theirs_seen);
    changed |= drop_covered(*remove_wins, inherited.summary());
  } else if (remove_wins) {
    changed |= drop_covered(*remove_wins, inherited.summary());
  } else if (theirs.remove_wins) {
    // Ours has no such part, so a dot that ours_seen covers is one already dealt with here and
    // must not come back.
    Dotset fresh = not_covered_by_either(*theirs.remove_wins, inherited.summary(), ours_seen);
    if (!fresh.empty()) {
      remove_wins = std::move(fresh);
      changed = true;
    }
  }
  if (remove_wins && remove_wins->empty()) {
    remove_wins.reset();
    changed = true;
  }
  // Add-wins part.
  if (add_wins && theirs.add_wins) {
    changed |= add_wins->apply_diff(ours_seen, std::move(*theirs.add_wins), theirs_seen, inherited);
  } else if (add_wins) {
    changed |= add_wins->apply_tombstone(inherited);
  } else if (theirs.add_wins) {
    Dotset fresh = not_covered_by_either(theirs.add_wins->dots(), inherited.summary(), ours_seen);
    if (!fresh.empty()) {
      add_wins.emplace(std::move(fresh), std::move(theirs.add_wins->summary()));
      changed = true;
    }
  }
  if (add_wins && add_wins->empty()) {
    add_wins.reset();
    changed = true;
  }
  return changed;
}

bool Tombstone::apply_tombstone(const AddWinsTombstone& t) {
  bool changed = false;
  if (remove_wins) {
    changed |= drop_covered(*remove_wins, t.summary());
    // No flag is needed here: a present part is non-empty, so it can have emptied only through
    // drop_covered, which then returned true.
    if (remove_wins->empty()) remove_wins.reset();
  }
  if (add_wins) {
    changed |= add_wins->apply_tombstone(t);
    if (add_wins->empty()) {
      add_wins.reset();
      changed = true;
    }
  }
  return changed;
}

std::string Tombstone::debug() const {
  return fmt::format("Tombstone {{ remove_wins: {}, add_wins: {} }}",
                     remove_wins ? "Some(" + remove_wins->debug() + ")" : std::string("None"),
                     add_wins ? "Some(" + add_wins->debug() + ")" : std::string("None"));
}

}  // namespace zelto::crdt
