/*
 * Picks one value among the entries a map holds for a key. A shared walk visits the key's entries
 * in map order: one rule keeps the greatest dot as it goes, while the other offers each value to
 * an accumulator that weighs ties by content and is finalized afterwards. The same accumulator
 * also serves a single pass over the whole map. Results are borrowed pointers, usable only while
 * the map's entries stay in place.
 */
#include "crdt/read/select.h"

#include <algorithm>

namespace zelto::crdt {
namespace {

// Maps of up to this many entries are scanned; larger ones are searched.
constexpr std::size_t kScanLimit = 10;

template <class F>
void for_each_entry_of_key(const AWRWMap& map, std::string_view key, F&& f) {
  if (map.values.size() <= kScanLimit) {
    for (const auto& [k, e] : map.values) {
      if (k == key) f(e);
    }
    return;
  }
  auto [first, last] = map.key_range(key);
  for (std::size_t i = first; i < last; ++i) f(map.values[i].second);
}

}  // namespace

const EmbeddedCrdt* get_variant(const AWRWMap& map, std::string_view key, CrdtType t) {
  const AWRWMapEntry* e = map.find(key, t);
  return e ? e->value_ptr() : nullptr;
}

const EmbeddedCrdt* get_most_recent_variant(const AWRWMap& map, std::string_view key) {
  const EmbeddedCrdt* choice = nullptr;
  Dot choice_dot;
  for_each_entry_of_key(map, key, [&](const AWRWMapEntry& e) {
    const EmbeddedCrdt* v = e.value_ptr();
    if (!v) return;
    Dot d = e.entry_dot();
    // Entries come in ascending type code, so ">=" lets the higher code win a tie.
    if (!choice || d >= choice_dot) {
      choice = v;
      choice_dot = std::move(d);
    }
  });
  return choice;
}

const EmbeddedCrdt* get_legacy_latest_variant(const AWRWMap& map, std::string_view key) {
  LatestVariants acc;
  for_each_entry_of_key(map, key, [&](const AWRWMapEntry& e) {
    if (const EmbeddedCrdt* v = e.value_ptr()) acc.maybe_insert(e.entry_dot(), *v);
  });
  return acc.finalize();
}

void LatestVariants::maybe_insert(const Dot& d, const EmbeddedCrdt& v) {
  // A strictly greater dot discards every earlier candidate, holders included. The state goes back
  // to Undecided because holding is judged against the new dot.
  if (!latest_ || d > *latest_) {
    if (latest_) holds_ = Holds::Undecided;
    latest_ = d;
    candidates_.clear();
    candidates_.push_back(&v);
    return;
  }
  if (d < *latest_) return;
  // On a tie, Undecided means one candidate whose content has not been looked at yet, Yes means
  // every candidate holds the dot, and No means none does.
  switch (holds_) {
    case Holds::Undecided:
      if (v.contains_dot(d)) {
        candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                         [&](const EmbeddedCrdt* c) { return !c->contains_dot(d); }),
                          candidates_.end());
        candidates_.push_back(&v);
        holds_ = Holds::Yes;
      } else if (!candidates_.empty() && candidates_.back()->contains_dot(d)) {
        // The earlier candidate holds the dot and v does not, so v is left out.
        holds_ = Holds::Yes;
      } else {
        candidates_.push_back(&v);
        holds_ = Holds::No;
      }
      break;
    case Holds::Yes:
      if (v.contains_dot(d)) candidates_.push_back(&v);
      break;
    case Holds::No:
      if (v.contains_dot(d)) {
        // The first holder displaces all the non-holders collected so far.
        candidates_.clear();
        candidates_.push_back(&v);
        holds_ = Holds::Yes;
      } else {
        candidates_.push_back(&v);
      }
      break;
  }
}

const EmbeddedCrdt* LatestVariants::finalize() const {
  const EmbeddedCrdt* best = nullptr;
  for (const EmbeddedCrdt* c : candidates_) {
    if (!best || static_cast<int>(c->crdt_type()) < static_cast<int>(best->crdt_type())) best = c;
  }
  return best;
}

std::vector<std::pair<std::string_view, LatestVariants>> legacy_latest_variant_for_keys(const AWRWMap& map) {
  std::vector<std::pair<std::string_view, LatestVariants>> out;
  for (const auto& [k, e] : map.values) {
    const EmbeddedCrdt* v = e.value_ptr();
    // Skipping before the grouping step keeps a key with only removed entries from getting an
    // empty accumulator.
    if (!v) continue;
    // Entries are sorted by key, so a key's entries are adjacent.
    if (out.empty() || out.back().first != k) out.emplace_back(std::string_view(k), LatestVariants{});
    out.back().second.maybe_insert(e.entry_dot(), *v);
  }
  return out;
}

}  // namespace zelto::crdt
