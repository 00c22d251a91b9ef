#include "crdt/map/awrw_map.h"

#include <algorithm>
#include <array>
#include <ostream>

#include <fmt/format.h>

namespace zelto::crdt {

AWRWMap::AWRWMap() = default;
AWRWMap::AWRWMap(const AWRWMap&) = default;
AWRWMap::AWRWMap(AWRWMap&&) noexcept = default;
AWRWMap& AWRWMap::operator=(const AWRWMap&) = default;
AWRWMap& AWRWMap::operator=(AWRWMap&&) noexcept = default;
AWRWMap::~AWRWMap() = default;

bool operator==(const AWRWMap& a, const AWRWMap& b) { return a.values == b.values; }

std::pair<std::size_t, bool> AWRWMap::search(std::string_view key, CrdtType t) const {
  auto it = std::lower_bound(values.begin(), values.end(), std::pair(key, t), [](const Pair& p, const auto& k) {
    if (int c = std::string_view(p.first).compare(k.first); c != 0) return c < 0;
    return p.second.crdt_type() < k.second;
  });
  const auto pos = static_cast<std::size_t>(it - values.begin());
  return {pos, it != values.end() && it->first == key && it->second.crdt_type() == t};
}

AWRWMapEntry* AWRWMap::find(std::string_view key, CrdtType t) {
  auto [pos, found] = search(key, t);
  return found ? &values[pos].second : nullptr;
}

const AWRWMapEntry* AWRWMap::find(std::string_view key, CrdtType t) const {
  auto [pos, found] = search(key, t);
  return found ? &values[pos].second : nullptr;
}

std::pair<std::size_t, std::size_t> AWRWMap::key_range(std::string_view key) const {
  auto first = std::lower_bound(values.begin(), values.end(), key,
                                [](const Pair& p, std::string_view k) { return std::string_view(p.first) < k; });
  auto last = first;
  while (last != values.end() && last->first == key) ++last;
  return {static_cast<std::size_t>(first - values.begin()), static_cast<std::size_t>(last - values.begin())};
}

std::size_t AWRWMap::insert_variant(std::string key, AWRWMapEntry entry) {
  auto [pos, found] = search(key, entry.crdt_type());
  if (found) {
    values[pos] = Pair(std::move(key), std::move(entry));
  } else {
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(pos), Pair(std::move(key), std::move(entry)));
  }
  return pos;
}

namespace {

// The four kinds a remove-wins removal covers, in this order.
constexpr std::array<CrdtType, 4> kRemoveWinsKinds = {CrdtType::Map, CrdtType::Register, CrdtType::Counter,
                                                      CrdtType::Attachment};

}  // namespace

std::expected<void, Error> AWRWMap::update(const Dot& base_dot, const Dot& dot, const Summary& summary,
                                           std::vector<MapFieldOp>&& ops, ActorTracker& tracker) {
  // A remove-wins removal that finds nothing live is a Noop; it does not stop the field
  // operations after it (an UPDATE that unsets a missing field and sets another would otherwise
  // lose the set). The Noop is reported once all of them ran.
  bool noop = false;
  // A map made by these operations (a new document, a new nested object) grows to about one
  // entry an operation: take that room at once instead of moving every entry at each doubling.
  if (values.empty() && ops.size() > 1) values.reserve(ops.size());
  for (MapFieldOp& field_op : ops) {
    std::expected<void, Error> r;
    if (auto* u = std::get_if<MapFieldOp::Update>(&field_op.op)) {
      const CrdtType t = u->op.crdt_type();
      auto actor = tracker.actor_for_kind(t);
      if (!actor) return std::unexpected(std::move(actor.error()));
      const Dot write_dot(*actor, dot.counter);
      auto [pos, found] = search(u->key, t);
      if (found) {
        r = values[pos].second.update(base_dot, write_dot, summary, EntryOp(std::move(u->op)), tracker);
      } else {
        AWRWMapEntry fresh(EmbeddedCrdt::new_for_type(t, base_dot));
        r = fresh.update(base_dot, write_dot, summary, EntryOp(std::move(u->op)), tracker);
        // A Noop inside a new nested map keeps the map only when other writes reached it.
        const bool keep = r || (r.error().kind() == ErrorKind::Noop && fresh.value_ptr()->if_map() &&
                                !fresh.value_ptr()->if_map()->empty());
        if (keep) {
          values.insert(values.begin() + static_cast<std::ptrdiff_t>(pos), Pair(std::move(u->key), std::move(fresh)));
        }
      }
    } else if (auto* rm = std::get_if<MapFieldOp::Remove>(&field_op.op)) {
      if (!rm->remove_wins) {
        if (AWRWMapEntry* e = find(rm->key, rm->crdt_type); e && e->is_live()) {
          r = e->update(base_dot, dot, summary, EntryOp(EntryRemove{false}), tracker);
        }
      } else {
        // The removal covers the four base kinds whatever type the operation names, so that a
        // concurrent write of any of them loses to it.
        bool any_live = false;
        for (CrdtType k : kRemoveWinsKinds) {
          const AWRWMapEntry* e = find(rm->key, k);
          any_live = any_live || (e && e->is_live());
        }
        if (!any_live) {
          noop = true;
          continue;
        }
        std::array<Dot, 4> write_dots;
        for (std::size_t i = 0; i < kRemoveWinsKinds.size(); ++i) {
          auto actor = tracker.actor_for_kind(kRemoveWinsKinds[i]);
          if (!actor) return std::unexpected(std::move(actor.error()));
          write_dots[i] = Dot(*actor, dot.counter);
        }
        std::array<bool, 4> missing{};
        for (std::size_t i = 0; i < kRemoveWinsKinds.size(); ++i) {
          AWRWMapEntry* e = find(rm->key, kRemoveWinsKinds[i]);
          if (!e) {
            missing[i] = true;
            continue;
          }
          if (auto ur = e->update(base_dot, write_dots[i], summary, EntryOp(EntryRemove{true}), tracker); !ur) return ur;
        }
        for (std::size_t i = 0; i < kRemoveWinsKinds.size(); ++i) {
          if (!missing[i]) continue;
          AWRWMapEntry fresh(EmbeddedCrdt::new_for_type(kRemoveWinsKinds[i], base_dot));
          const std::size_t pos = insert_variant(rm->key, std::move(fresh));
          if (auto ur = values[pos].second.update(base_dot, write_dots[i], summary, EntryOp(EntryRemove{true}), tracker);
              !ur) {
            return ur;
          }
        }
      }
    } else if (auto* rl = std::get_if<MapFieldOp::RemoveLatest>(&field_op.op)) {
      auto [first, last] = key_range(rl->key);
      if (first != last) {
        std::size_t chosen = first;
        Dot best = values[first].second.entry_dot();
        for (std::size_t i = first + 1; i < last; ++i) {
          Dot d = values[i].second.entry_dot();
          if (d >= best) {  // on equal dots the higher type code wins
            best = d;
            chosen = i;
          }
        }
        if (values[chosen].second.is_live()) {
          r = values[chosen].second.update(base_dot, dot, summary, EntryOp(EntryRemove{false}), tracker);
        }
      }
    } else if (auto* ra = std::get_if<MapFieldOp::RemoveAll>(&field_op.op)) {
      auto [first, last] = key_range(ra->key);
      for (std::size_t i = first; i < last; ++i) {
        if (!values[i].second.is_live()) continue;
        if (r = values[i].second.update(base_dot, dot, summary, EntryOp(EntryRemove{false}), tracker); !r) break;
      }
    }
    if (!r) {
      if (r.error().kind() != ErrorKind::Noop) return r;
      noop = true;
    }
  }
  if (noop) return std::unexpected(Error::noop());
  return {};
}

bool AWRWMap::contains_dot(const Dot& d) const {
  for (const auto& [key, entry] : values) {
    if (entry.holds_dot(d)) return true;
    const CrdtType t = entry.crdt_type();
    if (t == CrdtType::Register || t == CrdtType::Counter || t == CrdtType::Attachment) {
      // Values of these kinds are written under typed actors; find the dot in that form too.
      if (entry.holds_dot(make_typed_dot(d, t))) return true;
    }
  }
  return false;
}

std::string AWRWMap::debug() const {
  std::string out = "AWRWMap { values: [";
  bool first = true;
  for (const auto& [key, entry] : values) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("(\"{}\", {})", key, entry.debug());
  }
  out += "] }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const AWRWMap& m) { return os << m.debug(); }

}  // namespace zelto::crdt
