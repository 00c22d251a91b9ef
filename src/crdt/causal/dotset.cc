/*
 * Merges sets of dots and converts them to and from CBOR and JSON. The set underneath keeps its
 * dots sorted and free of duplicates, so merges and readers gather dots in a plain list in
 * whatever order they come and hand it over for sorting in one go. The two union strategies give
 * the same result and differ only in cost, while the summary-based merge can also drop dots.
 * Readers build the whole list before a set exists, so a malformed dot yields an error and no
 * partial set.
 */
#include "crdt/causal/dotset.h"

#include <algorithm>
#include <ostream>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "types/value/json_item.h"

namespace zelto::crdt {

Dotset::Dotset(const Dotset& o) = default;
Dotset::Dotset(Dotset&& o) noexcept = default;
Dotset& Dotset::operator=(const Dotset& o) = default;
Dotset& Dotset::operator=(Dotset&& o) noexcept = default;
Dotset::~Dotset() = default;
Dotset::Dotset(std::initializer_list<Dot> dots) : set_(dots) {}
Dotset::Dotset(Dot d) { set_.insert(std::move(d)); }
Dotset::Dotset(Set s) noexcept : set_(std::move(s)) {}

// Only exact duplicates go: dots 3 and 5 of one actor both stay, since collapsing to the newest is
// left to union_with.
Dotset Dotset::from_unordered(std::span<const Dot> dots) {
  Dotset s;
  s.set_.extend_from_slice(dots);
  return s;
}

bool Dotset::union_with(const Dotset& other) {
  if (other.empty()) return false;
  // Dots held by both sides count twice here: 60 + 39 takes the table scan, 60 + 40 the hash map.
  if (size() + other.size() < kSmallUnionLimit) return union_small(other);
  return union_large(other);
}

bool Dotset::union_small(const Dotset& other) {
  // Per-actor newest counter, linear search: cheaper than hashing for the few actors a map
  // entry usually has.
  boost::container::small_vector<std::pair<ActorId, std::uint64_t>, 5> table;
  auto find = [&](const ActorId& a) {
    return std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == a; });
  };
  for (const Dot& d : set_) {
    auto it = find(d.actor);
    if (it == table.end()) {
      table.emplace_back(d.actor, d.counter);
    } else if (d.counter > it->second) {
      it->second = d.counter;
    }
  }
  bool changed = false;
  for (const Dot& d : other.set_) {
    auto it = find(d.actor);
    if (it == table.end()) {
      table.emplace_back(d.actor, d.counter);
      changed = true;
    } else if (d.counter > it->second) {
      // A counter above the newest known one cannot be in this set, so no lookup is needed to call
      // it a change.
      it->second = d.counter;
      // With own dots 3 and 5 of an actor, an incoming 4 is not newer but is missing, so the set
      // collapses to 5. An incoming 3 is already held and changes nothing.
      changed = true;
    } else if (!changed && !set_.contains(d)) {
      // An older dot of a known actor that this set lacks still changes the set: the result
      // is rebuilt to one dot per actor.
      changed = true;
    }
  }
  // Leaving before the rebuild matters: the table has already lost the older dots of each actor,
  // which an unchanged set must keep.
  if (!changed) return false;
  Set::Storage items;
  items.reserve(table.size());
  for (const auto& [a, c] : table) items.emplace_back(a, c);
  // The table is in order of first sighting, not in set order, so it has to be sorted again.
  set_ = Set::from_unordered(std::move(items));
  return true;
}

bool Dotset::union_large(const Dotset& other) {
  std::size_t before = set_.size();
  set_.extend_from_slice(other.as_span());
  // Inserting drops duplicates, so an equal size means every incoming dot was already held and the
  // set is as it was.
  if (set_.size() == before) return false;
  std::unordered_map<ActorId, std::uint64_t> max;
  max.reserve(set_.size());
  for (const Dot& d : set_) {
    auto [it, inserted] = max.try_emplace(d.actor, d.counter);
    if (!inserted && d.counter > it->second) it->second = d.counter;
  }
  Set::Storage items;
  items.reserve(max.size());
  for (const auto& [a, c] : max) items.emplace_back(a, c);
  // Hash map order is arbitrary; sorting makes the result equal to that of union_small.
  set_ = Set::from_unordered(std::move(items));
  return true;
}

Dot Dotset::max_dot() const {
  if (set_.empty()) return Dot::zero();
  // Order is by counter first, so the last dot is the greatest: counter 7 beats 6 whatever the
  // actors, and equal counters fall back to actor bytes.
  return set_[set_.size() - 1];
}

// A dot missing on one side is either new to that side or was removed there, and that side's
// summary tells which. With own dot (A, 1) and an empty other, the dot goes if other_summary
// covers it and stays if not. Unlike a union, several dots of one actor can survive.
bool Dotset::convergent_merge(const Summary& own_summary, const Dotset& other, const Summary& other_summary) {
  bool changed = false;
  Set::Storage kept;
  kept.reserve(set_.size() + other.size());
  for (const Dot& d : set_) {
    if (other.contains(d) || !other_summary.contains(d)) {
      kept.push_back(d);
    } else {
      changed = true;  // the other side saw it and removed it
    }
  }
  // set_ must still hold its original dots here: the lookup keeps dots shared by both sides, which
  // the first loop already kept, from counting as a change.
  for (const Dot& d : other.set_) {
    if (!own_summary.contains(d) && !set_.contains(d)) {
      kept.push_back(d);
      changed = true;
    }
  }
  if (changed) set_ = Set::from_unordered(std::move(kept));
  return changed;
}

std::string Dotset::debug() const {
  std::string s = "Dotset({";
  bool first = true;
  for (const Dot& d : set_) {
    if (!first) s += ", ";
    first = false;
    s += d.debug();
  }
  s += "})";
  return s;
}

std::ostream& operator<<(std::ostream& os, const Dotset& s) { return os << s.debug(); }

// ---- Record forms -----------------------------------------------------------------------------

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Dotset& s) {
  // All actors are checked before the array header goes out, so a set with an empty actor fails
  // with nothing written.
  for (const Dot& d : s) {
    if (d.actor.empty()) return std::unexpected(empty_actor_id_error());
  }
  w.array(s.size());
  for (const Dot& d : s) (void)write_cbor(w, d);
  return {};
}

std::expected<Dotset, cbor::Error> read_dotset(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Array) {
    auto e = cbor::invalid_type(cbor::describe(head), "a sequence");
    // The description is taken first, then the rest of the wrong item is consumed so the reader
    // stands behind it. If skipping fails, that error is returned instead of the type mismatch.
    if (auto s = r.skip_rest(head); !s) return std::unexpected(s.error());
    return std::unexpected(e);
  }
  Dotset::Set::Storage items;
  if (!head.indefinite) {
    // The declared length comes from the input, so it serves only as a hint for reserving; the
    // loop below never relies on it.
    if (std::size_t hint = utils::smallset::reserve_hint(static_cast<std::size_t>(head.arg)); hint != 0) {
      items.reserve(hint);
    }
  }
  for (;;) {
    auto item = r.next();
    if (!item) return std::unexpected(item.error());
    // The End item closes arrays of definite and indefinite length alike.
    if (item->type == cbor::Type::End) break;
    auto d = read_dot(r, *item);
    if (!d) return std::unexpected(d.error());
    items.push_back(*d);
  }
  return Dotset(Dotset::Set::from_unordered(std::move(items)));
}

std::expected<Dotset, cbor::Error> read_dotset(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  // An End here means the enclosing container closed where a set was expected.
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read_dotset(r, *head);
}

std::expected<void, cbor::Error> append_json(std::string& out, const Dotset& s) {
  out += '[';
  bool first = true;
  for (const Dot& d : s) {
    if (!first) out += ',';
    first = false;
    // On failure, out keeps the opening bracket and the dots appended so far.
    if (auto r = append_json(out, d); !r) return r;
  }
  out += ']';
  return {};
}

std::expected<boost::json::value, cbor::Error> to_json_value(const Dotset& s) {
  boost::json::array arr;
  arr.reserve(s.size());
  for (const Dot& d : s) {
    auto v = to_json_value(d);
    if (!v) return std::unexpected(v.error());
    arr.push_back(std::move(*v));
  }
  return boost::json::value(std::move(arr));
}

std::expected<Dotset, cbor::Error> read_dotset_json(const types::JsonItem& j) {
  const auto* arr = j.if_array();
  if (arr == nullptr) return std::unexpected(cbor::invalid_type(j.describe(), "a sequence"));
  Dotset::Set::Storage items;
  // The cap limits only the memory reserved up front; a longer array is still read in full.
  items.reserve(std::min<std::size_t>(arr->size(), utils::smallset::kMaxReserve));
  for (const auto& e : *arr) {
    auto d = read_dot_json(e);
    if (!d) return std::unexpected(d.error());
    items.push_back(*d);
  }
  return Dotset(Dotset::Set::from_unordered(std::move(items)));
}

std::expected<Dotset, cbor::Error> read_dotset_json(const boost::json::value& j) {
  const auto* arr = j.if_array();
  // Same steps as the JsonItem overload, but the error names the found value with a fixed text.
  if (arr == nullptr) return std::unexpected(cbor::invalid_type("non-sequence", "a sequence"));
  Dotset::Set::Storage items;
  items.reserve(std::min<std::size_t>(arr->size(), utils::smallset::kMaxReserve));
  for (const auto& e : *arr) {
    auto d = read_dot_json(e);
    if (!d) return std::unexpected(d.error());
    items.push_back(*d);
  }
  return Dotset(Dotset::Set::from_unordered(std::move(items)));
}

}  // namespace zelto::crdt
