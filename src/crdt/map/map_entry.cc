/*
 * Carries one key variant through local writes, removals and diffs, keeping its live dots,
 * tombstone and value in step. A successful write leaves a single live dot beside the value, while
 * a removal leaves the bare type and a tombstone, so that peers can still learn of it. Both diffs
 * start from the same coverage test. The queries near the end date a removal in two ways: by
 * counter, including what an add-wins remover had seen, or by the removal's own dot.
 */
#include "crdt/map/map_entry.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

namespace zelto::crdt {

CrdtType AWRWMapEntry::crdt_type() const noexcept {
  if (const EmbeddedCrdt* v = value_ptr()) return v->crdt_type();
  return std::get<CrdtType>(value);
}

bool AWRWMapEntry::remove_value() noexcept {
  if (!has_value()) return false;
  // The type has to be read before the assignment: it comes from the value that the assignment
  // destroys.
  const CrdtType t = crdt_type();
  value = t;
  return true;
}

std::expected<void, Error> AWRWMapEntry::update(const Dot& base_dot, const Dot& dot, const Summary& summary,
                                                EntryOp&& op, ActorTracker& tracker) {
  if (auto* rm = std::get_if<EntryRemove>(&op)) {
    remove_value();
    dots.clear();
    if (!tombstone) tombstone = Tombstone{};
    if (rm->remove_wins) {
      // A remove-wins removal replaces earlier remove-wins dots and discards the add-wins part.
      tombstone->remove_wins = Dotset(dot);
      tombstone->add_wins.reset();
    } else {
      // The remove-wins part, if any, stays. Only the add-wins part is replaced, by this one dot
      // and the summary the remover had seen.
      tombstone->add_wins = AddWinsTombstone(Dotset(dot), summary);
    }
    return {};
  }
  EmbeddedOp& eop = std::get<EmbeddedOp>(op);
  // Values created or re-created here start above the add-wins removals this entry records,
  // so that the removal does not cover them on peers that merge it later.
  Dot base = base_dot;
  // Example: with a base counter of 4 and an add-wins removal at counter 9, the new value starts
  // from the removal's dot; with a base counter of 12 the base stays.
  if (tombstone && tombstone->add_wins && !tombstone->add_wins->dots().empty()) {
    Dot m = tombstone->add_wins->max_dot();
    if (m > base) base = m;
  }
  if (EmbeddedCrdt* v = value_ptr()) {
    dots = Dotset(dot);
    return v->update(base, dot, summary, std::move(eop), tracker);
  }
  // The operation runs on a separate value first, so a failure returns before the entry's dots or
  // value have changed.
  EmbeddedCrdt fresh = EmbeddedCrdt::new_for_type(eop.crdt_type(), base);
  auto r = fresh.update(base, dot, summary, std::move(eop), tracker);
  // A nested remove-wins removal that found nothing (Noop) does not undo the other writes of the
  // same update: a new map that received some of them is kept, and the Noop passed on. A value
  // that received nothing leaves the entry as it was.
  if (!r) {
    if (r.error().kind() != ErrorKind::Noop) return r;
    const AWRWMap* m = fresh.if_map();
    if (m == nullptr || m->empty()) return r;
  }
  dots = Dotset(dot);
  value = std::move(fresh);
  return r;
}

bool AWRWMapEntry::holds_dot(const Dot& d) const {
  if (dots.contains(d)) return true;
  if (tombstone) {
    if (tombstone->remove_wins && tombstone->remove_wins->contains(d)) return true;
    if (tombstone->add_wins && tombstone->add_wins->dots().contains(d)) return true;
  }
  if (const EmbeddedCrdt* v = value_ptr()) return v->contains_dot(d);
  return false;
}

namespace {

// An empty set counts as covered, so an entry with neither dots nor tombstone yields no diff for
// any peer.
bool all_covered(const Dotset& dots, const Summary& s) {
  return std::all_of(dots.begin(), dots.end(), [&](const Dot& d) { return s.contains(d); });
}

}  // namespace

bool AWRWMapEntry::all_seen_by(const Summary& s) const {
  if (!all_covered(dots, s)) return false;
  if (tombstone) {
    if (tombstone->remove_wins && !all_covered(*tombstone->remove_wins, s)) return false;
    if (tombstone->add_wins && !all_covered(tombstone->add_wins->dots(), s)) return false;
  }
  return true;
}

std::optional<AWRWMapEntry> AWRWMapEntry::aw_diff(const Summary& s) const {
  if (all_seen_by(s)) return std::nullopt;
  // Starting from the removed form keeps the type when the value has no diff of its own, as with a
  // counter the peer has fully seen; the dots and tombstone still travel.
  AWRWMapEntry out = removed(crdt_type());
  out.dots = dots;
  out.tombstone = tombstone;
  if (const EmbeddedCrdt* v = value_ptr()) {
    if (auto vd = v->aw_diff(s)) out.value = std::move(*vd);
  }
  return out;
}

std::optional<AWRWMapEntry> AWRWMapEntry::retro_diff(const Summary& s) const {
  if (all_seen_by(s)) return std::nullopt;
  return std::optional<AWRWMapEntry>(*this);
}

std::optional<std::uint64_t> AWRWMapEntry::tombstone_max_hlc() const {
  if (!is_pure_tombstone()) return std::nullopt;
  return removal_max_hlc();
}

std::optional<std::uint64_t> AWRWMapEntry::removal_max_hlc() const {
  if (!tombstone) return std::nullopt;
  std::optional<std::uint64_t> best;
  auto take = [&](std::uint64_t c) { best = best ? std::max(*best, c) : c; };
  if (tombstone->remove_wins) {
    for (const Dot& d : *tombstone->remove_wins) take(d.counter);
  }
  if (tombstone->add_wins) {
    // The add-wins part counts by its summary, not its dots. Remove-wins counter 5 with summary
    // counters 7 and 3 gives 7.
    for (const auto& [actor, counter] : tombstone->add_wins->summary()) take(counter);
  }
  return best;
}

std::optional<Dot> AWRWMapEntry::newest_removal() const {
  if (!tombstone) return std::nullopt;
  std::optional<Dot> best;
  auto take = [&](const Dotset& d) {
    // An empty part must not offer its zero dot as a removal.
    if (d.empty()) return;
    const Dot m = d.max_dot();
    if (!best || *best < m) best = m;
  };
  if (tombstone->remove_wins) take(*tombstone->remove_wins);
  if (tombstone->add_wins) take(tombstone->add_wins->dots());
  return best;
}

std::string AWRWMapEntry::debug() const {
  std::string v;
  if (const EmbeddedCrdt* e = value_ptr()) {
    v = "Some(" + e->debug() + ")";
  } else {
    v = fmt::format("Removed({})", types::crdt_type_name(std::get<CrdtType>(value)));
  }
  return fmt::format("AWRWMapEntry {{ dots: {}, tombstone: {}, value: {} }}", dots.debug(),
                     tombstone ? "Some(" + tombstone->debug() + ")" : std::string("None"), v);
}

std::ostream& operator<<(std::ostream& os, const AWRWMapEntry& e) { return os << e.debug(); }

}  // namespace zelto::crdt
