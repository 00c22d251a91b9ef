// Merging, tombstone application and diffs of the add-wins/remove-wins map.
//
// Terms: "ours" is the state being changed, with the summary of everything we have seen;
// "theirs" is the incoming diff with its sender's summary. The inherited tombstone is the
// add-wins removal recorded above the value being merged (the enclosing entries' add-wins
// parts joined); it is empty at the document root. Every function reports whether our state
// changed. A summary "covers" a dot when it holds a counter for the dot's actor at least as
// high as the dot's.
//
// Failures: merges themselves never fail; the only error passed up is a counter's refusal to be
// emptied by a tombstone while its entry still has live dots, which only crafted data can
// cause. The caller then discards the partly merged state.

#include <algorithm>
#include <iterator>
#include <type_traits>

#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include "crdt/map/awrw_map.h"
#include "logging/log.h"

namespace zelto::crdt {

namespace {

constexpr std::string_view kLogTarget = "zelto::crdt::awrwmap";

// Leaf merges report either a flag or a flag-or-error; the map passes both on as the latter.
std::expected<bool, Error> as_result(bool b) { return b; }
std::expected<bool, Error> as_result(std::expected<bool, Error> r) { return r; }

template <class T>
std::optional<T> as_optional(std::optional<T> v) {
  return v;
}
template <class T>
std::optional<T> as_optional(T v) {
  return std::optional<T>(std::move(v));
}

// Map pairs in map order: key bytes, then CRDT type code.
int compare_pair(const AWRWMap::Pair& p, std::string_view key, CrdtType t) {
  if (int c = std::string_view(p.first).compare(key); c != 0) return c;
  const CrdtType pt = p.second.crdt_type();
  return pt < t ? -1 : (pt == t ? 0 : 1);
}

bool pair_less(const AWRWMap::Pair& a, const AWRWMap::Pair& b) {
  return compare_pair(a, b.first, b.second.crdt_type()) < 0;
}

// Finds their entries among ours. Diffs list their entries in map order too, so each search
// starts where the last one ended, and usually ends there or one entry on; an entry out of
// order searches the whole map. Gives what AWRWMap::search gives on our (sorted) entries.
class SortedCursor {
 public:
  explicit SortedCursor(const std::vector<AWRWMap::Pair>& values) : values_(values) {}

  std::pair<std::size_t, bool> search(std::string_view key, CrdtType t) {
    auto less = [&](const AWRWMap::Pair& p) { return compare_pair(p, key, t) < 0; };
    // Everything before the last position is less when the one just before it is.
    std::size_t lo = next_ != 0 && less(values_[next_ - 1]) ? next_ : 0;
    const std::size_t probe_end = std::min(lo + 4, values_.size());
    for (; lo < probe_end; ++lo) {
      if (int c = compare_pair(values_[lo], key, t); c >= 0) {
        next_ = lo;
        return {lo, c == 0};
      }
    }
    auto it = std::partition_point(values_.begin() + static_cast<std::ptrdiff_t>(lo), values_.end(), less);
    next_ = static_cast<std::size_t>(it - values_.begin());
    return {next_, it != values_.end() && compare_pair(*it, key, t) == 0};
  }

 private:
  const std::vector<AWRWMap::Pair>& values_;
  std::size_t next_ = 0;  // where the last search ended
};

// The dots of `theirs` that `is_new` takes.
template <class Pred>
Dotset new_dots(const Dotset& theirs, Pred is_new) {
  Dotset::Set::Storage kept;
  for (const Dot& d : theirs) {
    if (is_new(d)) kept.push_back(d);
  }
  return Dotset(Dotset::Set::from_ordered_unchecked(std::move(kept)));
}


// Entries left with nothing at all (no dots, no value, no tombstone) say nothing; removing them
// as soon as they empty keeps replicas' maps equal whatever order merges came in.
bool erase_empty_entries(std::vector<AWRWMap::Pair>& values) {
  return std::erase_if(values, [](const AWRWMap::Pair& p) {
           return p.second.dots.empty() && !p.second.tombstone && !p.second.has_value();
         }) != 0;
}

// A register keeps one value: the newest of the writes and the add-wins removals that reached
// it, whether or not the remover had seen the write. The entry holding it follows the same rule,
// so that a removal newer than every write of the entry takes the entry too; otherwise the
// entry would stay live around a register emptied by the removal, a field holding null, which
// no write wrote. Entries of other kinds keep every write their remover had not seen.
bool follows_register(const AWRWMapEntry& e) {
  const CrdtType t = e.crdt_type();
  return t == CrdtType::Register || t == CrdtType::Attachment;
}
// The dots of `dots` older than `removal` go; true when one went.
bool drop_older(Dotset& dots, const Dot& removal) {
  if (dots.empty() || !(*dots.begin() < removal)) return false;
  Dotset::Set::Storage kept;
  for (const Dot& d : dots) {
    if (!(d < removal)) kept.push_back(d);
  }
  dots = Dotset(Dotset::Set::from_ordered_unchecked(std::move(kept)));
  return true;
}

bool has_new_dot(const OptionalBox<Tombstone>& t, const Summary& a, const Summary& b) {
  if (!t || !t->remove_wins) return false;
  return std::any_of(t->remove_wins->begin(), t->remove_wins->end(),
                     [&](const Dot& d) { return !a.contains(d) && !b.contains(d); });
}

}  // namespace

// ---- Map ------------------------------------------------------------------------------------

std::expected<bool, Error> AWRWMap::apply_diff(const Summary& ours_seen, AWRWMap&& theirs, const Summary& theirs_seen,
                                               const AddWinsTombstone& inherited) {
  bool changed = false;
  const Summary& removed_seen = inherited.summary();
  // 1. Entries the removal above has completely seen go (so do entries with neither dots nor
  //    tombstone, which every summary has seen).
  const std::size_t before = values.size();
  std::erase_if(values, [&](const Pair& p) { return p.second.all_seen_by(removed_seen); });
  changed = values.size() != before;

  // 2. Their entries, in their (sorted) order. Entries new to us are moved to the front of
  //    their vector, whose slots are free once read, and merged into place in one pass at the
  //    end: inserting each one where it belongs would move the entries behind it every time,
  //    and a vector of their own would cost one more allocation the size of the diff. They
  //    count as touched, so step 3 is unaffected.
  boost::container::small_vector<char, 12> touched(values.size(), 0);
  std::vector<Pair>& slots = theirs.values;
  std::size_t added = 0;  // slots [0, added) hold the new entries, in their order
  SortedCursor cursor(values);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    AWRWMapEntry& their_entry = slots[i].second;
    if (their_entry.all_seen_by(removed_seen) || their_entry.all_seen_by(ours_seen)) continue;
    const CrdtType t = their_entry.crdt_type();
    auto [pos, found] = cursor.search(slots[i].first, t);
    std::expected<bool, Error> r;
    if (found) {
      touched[pos] = 1;
      r = values[pos].second.apply_diff(ours_seen, std::move(their_entry), theirs_seen, inherited);
    } else if (added != 0 && slots[added - 1].first == slots[i].first && slots[added - 1].second.crdt_type() == t) {
      // A repeated variant in their map merges into the first.
      r = slots[added - 1].second.apply_diff(ours_seen, std::move(their_entry), theirs_seen, inherited);
    } else {
      AWRWMapEntry entry = AWRWMapEntry::removed(t);
      r = entry.apply_diff(ours_seen, std::move(their_entry), theirs_seen, inherited);
      if (r) {
        if (added != i) slots[added].first = std::move(slots[i].first);
        slots[added].second = std::move(entry);
        ++added;
      }
      changed = true;
    }
    if (!r) return r;
    changed = *r || changed;
  }

  // 3. A removal above that is new to us also acts on the entries they did not send.
  if (inherited.has_dot_not_covered_by(ours_seen)) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (touched[i]) continue;
      auto r = values[i].second.apply_tombstone(ours_seen, inherited);
      if (!r) return r;
      changed = *r || changed;
    }
  }

  if (added != 0) {
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(added), slots.end());
    if (!std::is_sorted(slots.begin(), slots.end(), pair_less)) std::sort(slots.begin(), slots.end(), pair_less);
    if (values.empty()) {
      values = std::move(slots);
      return erase_empty_entries(values) || changed;
    }
    std::vector<Pair> merged;
    merged.reserve(values.size() + slots.size());
    std::merge(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()),
               std::make_move_iterator(slots.begin()), std::make_move_iterator(slots.end()),
               std::back_inserter(merged), pair_less);
    values = std::move(merged);
  }
  return erase_empty_entries(values) || changed;
}

std::expected<bool, Error> AWRWMap::apply_tombstone(const Summary& ours_seen, const AddWinsTombstone& t) {
  bool changed = false;
  const std::size_t before = values.size();
  std::erase_if(values, [&](const Pair& p) { return p.second.all_seen_by(t.summary()); });
  changed = values.size() != before;
  for (Pair& p : values) {
    auto r = p.second.apply_tombstone(ours_seen, t);
    if (!r) return r;
    changed = *r || changed;
  }
  return erase_empty_entries(values) || changed;
}

AWRWMap AWRWMap::aw_diff(const Summary& s) const {
  AWRWMap out;
  for (const Pair& p : values) {
    if (auto d = p.second.aw_diff(s)) out.values.emplace_back(p.first, std::move(*d));
  }
  return out;
}

// ---- Entry ----------------------------------------------------------------------------------

std::expected<bool, Error> AWRWMapEntry::apply_diff(const Summary& ours_seen, AWRWMapEntry&& theirs,
                                                    const Summary& theirs_seen, const AddWinsTombstone& inherited) {
  const Summary& removed_seen = inherited.summary();
  // A remove-wins dot is new to the other side when neither that side nor the removal above
  // has seen it.
  const bool ours_new_rw = has_new_dot(tombstone, theirs_seen, removed_seen);
  const bool theirs_new_rw = has_new_dot(theirs.tombstone, ours_seen, removed_seen);

  // 1. Our remove-wins removal is new to them: it beats everything they did without seeing it.
  if (ours_new_rw) {
    if (!theirs_new_rw) return false;
    // Both removed with remove-wins concurrently: a pure tombstone with both removals.
    const bool had_dots = !dots.empty();
    const bool had = remove_value() || had_dots;
    dots.clear();
    const bool tchanged = tombstone->apply_diff(ours_seen, std::move(*theirs.tombstone), theirs_seen, inherited);
    if (tombstone->empty()) tombstone.reset();
    return had || tchanged;
  }

  // 2. Their remove-wins removal is new to us: their entry replaces ours.
  if (theirs_new_rw) {
    dots = std::move(theirs.dots);
    if (EmbeddedCrdt* their_value = theirs.value_ptr()) {
      EmbeddedCrdt fresh = EmbeddedCrdt::new_for_embedded(their_value->kind(), theirs.tombstone->remove_wins->max_dot());
      auto r = fresh.apply_diff(ours_seen, std::move(*their_value), theirs_seen, inherited);
      if (!r) return std::unexpected(std::move(r.error()));
      value = std::move(fresh);
    } else {
      remove_value();
    }
    tombstone = std::move(theirs.tombstone);
    return true;
  }

  // 3. Add-wins merge.
  bool changed = false;
  // a. Tombstones.
  if (tombstone && theirs.tombstone) {
    changed = tombstone->apply_diff(ours_seen, std::move(*theirs.tombstone), theirs_seen, inherited) || changed;
  } else if (tombstone) {
    changed = tombstone->apply_tombstone(inherited) || changed;
  } else if (theirs.tombstone) {
    Tombstone t = std::move(*theirs.tombstone);
    t.apply_tombstone(inherited);
    if (!t.empty()) {
      tombstone = std::move(t);
      changed = true;
    }
  }
  if (tombstone && tombstone->empty()) {
    tombstone.reset();
    changed = true;
  }

  // b. The combined tombstone J: the removal above joined with our add-wins part.
  const AddWinsTombstone* j = &inherited;
  std::optional<AddWinsTombstone> joined;
  if (tombstone && tombstone->add_wins) {
    joined.emplace(inherited);
    joined->join(*tombstone->add_wins);
    j = &*joined;
  }
  const Summary& j_seen = j->summary();
  const bool j_new_to_us = j->has_dot_not_covered_by(ours_seen);

  // c. Our dots J has seen or is newer than go; so do the ones they saw and no longer have.
  const Dot j_max = follows_register(*this) ? j->max_dot() : Dot::zero();
  changed = drop_covered(dots, j_seen) || changed;
  changed = drop_older(dots, j_max) || changed;
  if (dots.empty() && has_value()) {
    remove_value();
    changed = true;
  } else if (!dots.empty()) {
    auto kept = [&](const Dot& d) { return theirs.dots.contains(d) || !theirs_seen.contains(d); };
    if (!std::all_of(dots.begin(), dots.end(), kept)) {
      Dotset::Set::Storage left;
      for (const Dot& d : dots) {
        if (kept(d)) left.push_back(d);
      }
      dots = Dotset(Dotset::Set::from_ordered_unchecked(std::move(left)));
      changed = true;  // when this empties the dots the value stays for now
    }
  }

  // d. Their dots that neither we nor J have seen (usually all of them: then taken as they are).
  auto is_new = [&](const Dot& d) { return !ours_seen.contains(d) && !j_seen.contains(d) && !(d < j_max); };
  Dotset their_new = std::all_of(theirs.dots.begin(), theirs.dots.end(), is_new) ? std::move(theirs.dots)
                                                                                 : new_dots(theirs.dots, is_new);

  // e. Values.
  EmbeddedCrdt* ours_v = value_ptr();
  EmbeddedCrdt* theirs_v = theirs.value_ptr();
  if (ours_v && !theirs_v) {
    if (j_new_to_us) {
      // Applies the removal to our value's contents.
      auto r = ours_v->apply_diff(ours_seen, EmbeddedCrdt::new_for_embedded(ours_v->kind(), j->max_dot()), theirs_seen,
                                  *j);
      if (!r) return r;
      changed = *r || changed;
    } else {
      ZLOG_DEBUG(kLogTarget, ours_seen.debug() + " has seen all of " + j->debug());
    }
  } else if (ours_v && theirs_v && !their_new.empty()) {
    auto r = ours_v->apply_diff(ours_seen, std::move(*theirs_v), theirs_seen, *j);
    if (!r) return r;
    changed = *r || changed;
  } else if (ours_v && theirs_v) {
    if (j_new_to_us) {
      auto r = ours_v->apply_tombstone(ours_seen, *j);
      if (!r) return r;
      changed = *r || changed;
    }
  } else if (!ours_v && theirs_v && !their_new.empty()) {
    EmbeddedCrdt fresh = EmbeddedCrdt::new_for_embedded(theirs_v->kind(), j->max_dot());
    auto r = fresh.apply_diff(ours_seen, std::move(*theirs_v), theirs_seen, *j);
    if (!r) return r;
    value = std::move(fresh);
    changed = true;
  }

  // f. Their new dots join ours. The union of one dot with none is that dot.
  if (dots.empty() && their_new.size() == 1) {
    dots = std::move(their_new);
    changed = true;
  } else {
    changed = dots.union_with(their_new) || changed;
  }
  // g. No dots left: both sides saw every write of the entry removed. A value kept without dots
  //    would stay readable at the document root, where no enclosing merge ever sweeps it.
  if (dots.empty() && has_value()) {
    remove_value();
    changed = true;
  }
  return changed;
}

std::expected<bool, Error> AWRWMapEntry::apply_tombstone(const Summary& ours_seen, const AddWinsTombstone& t) {
  bool changed = drop_covered(dots, t.summary());
  if (follows_register(*this)) {
    Dot removal = t.max_dot();
    if (tombstone && tombstone->add_wins) removal = std::max(removal, tombstone->add_wins->max_dot());
    changed = drop_older(dots, removal) || changed;
  }
  if (tombstone) {
    changed = tombstone->apply_tombstone(t) || changed;
    if (tombstone->empty()) {
      tombstone.reset();
      changed = true;
    }
  }
  if (EmbeddedCrdt* v = value_ptr()) {
    if (!dots.empty()) {
      auto r = v->apply_tombstone(ours_seen, t);
      if (!r) return r;
      changed = *r || changed;
    } else {
      remove_value();
      changed = true;
    }
  }
  return changed;
}

// ---- Values ---------------------------------------------------------------------------------

std::expected<bool, Error> EmbeddedCrdt::apply_diff(const Summary& ours_seen, EmbeddedCrdt&& theirs,
                                                    const Summary& theirs_seen, const AddWinsTombstone& inherited) {
  if (kind() != theirs.kind()) {
    // Entries are matched by type, so this needs a value that changed kind under its entry;
    // keep ours rather than mix two kinds.
    ZLOG_WARN(kLogTarget, fmt::format("ignoring a {} value merged into a {} value", embedded_kind_name(theirs.kind()), embedded_kind_name(kind())));
    return false;
  }
  switch (kind()) {
    case EmbeddedKind::Map:
      return if_map()->apply_diff(ours_seen, std::move(*theirs.if_map()), theirs_seen, inherited);
    case EmbeddedKind::Register:
      return if_register()->apply_diff(ours_seen, std::move(*theirs.if_register()), theirs_seen, inherited);
    case EmbeddedKind::Attachment:
      return if_attachment()->apply_diff(ours_seen, std::move(*theirs.if_attachment()), theirs_seen, inherited);
    case EmbeddedKind::Counter:
      return as_result(if_counter()->apply_diff(std::move(*theirs.if_counter()), inherited.summary()));
    case EmbeddedKind::StCounter:
      return as_result(if_stcounter()->apply_diff(ours_seen, std::move(*theirs.if_stcounter()), theirs_seen, inherited));
    case EmbeddedKind::Set:
      break;
  }
  return as_result(if_set()->apply_diff(ours_seen, std::move(*theirs.if_set()), theirs_seen, inherited));
}

std::expected<bool, Error> EmbeddedCrdt::apply_tombstone(const Summary& ours_seen, const AddWinsTombstone& t) {
  switch (kind()) {
    case EmbeddedKind::Map:
      return if_map()->apply_tombstone(ours_seen, t);
    case EmbeddedKind::Register:
      return if_register()->apply_tombstone(ours_seen, t);
    case EmbeddedKind::Attachment:
      return if_attachment()->apply_tombstone(ours_seen, t);
    case EmbeddedKind::Counter:
      return as_result(if_counter()->apply_tombstone(t.summary()));
    case EmbeddedKind::StCounter:
      return as_result(if_stcounter()->apply_tombstone(ours_seen, t));
    case EmbeddedKind::Set:
      break;
  }
  return as_result(if_set()->apply_tombstone(ours_seen, t));
}

std::optional<EmbeddedCrdt> EmbeddedCrdt::aw_diff(const Summary& peer) const {
  switch (kind()) {
    case EmbeddedKind::Map:
      return EmbeddedCrdt(if_map()->aw_diff(peer));
    case EmbeddedKind::Register:
      return EmbeddedCrdt(if_register()->aw_diff(peer));
    case EmbeddedKind::Attachment:
      return EmbeddedCrdt(if_attachment()->aw_diff(peer));
    case EmbeddedKind::Counter:
      if (auto c = if_counter()->aw_diff(peer)) return EmbeddedCrdt(std::move(*c));
      return std::nullopt;
    case EmbeddedKind::StCounter:
      return EmbeddedCrdt(if_stcounter()->aw_diff(peer));
    case EmbeddedKind::Set:
      break;
  }
  if (auto s = as_optional(if_set()->aw_diff(peer))) return EmbeddedCrdt(std::move(*s));
  return std::nullopt;
}

}  // namespace zelto::crdt
