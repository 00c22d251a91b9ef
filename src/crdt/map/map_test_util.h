#pragma once
// Test helpers for the add-wins/remove-wins map: entries built by hand, replicas holding a
// document-like root entry (a map value) with their summary, local changes at chosen counters,
// and diff exchange.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crdt/map/awrw_map.h"
#include "crdt/crdt_test_util.h"
#include "crdt/causal/summary.h"
#include "types/value/value.h"

namespace zelto::crdt::testing {

// An entry holding `v` with `dots` as its add dots.
inline AWRWMapEntry with_dots(EmbeddedCrdt v, Dotset dots) {
  AWRWMapEntry e(std::move(v));
  e.dots = std::move(dots);
  return e;
}
// A register holding `v`, written at `d`.
inline EmbeddedCrdt reg(types::Value v, Dot d) { return EmbeddedCrdt(ValueRegister(std::move(v), d)); }

struct Replica {
  ActorId id;
  AWRWMapEntry root{EmbeddedCrdt(AWRWMap())};
  Summary summary;
  CRDTVersion version = CRDTVersion::V6;

  explicit Replica(std::uint64_t site, CRDTVersion v = CRDTVersion::V6) : id(actor(site)), version(v) {}

  const AWRWMap& map() const { return *root.value_ptr()->if_map(); }
  const AWRWMapEntry* entry(std::string_view key, CrdtType t) const { return map().find(key, t); }

  // One local change at `counter`, as the document applies it: the root entry takes a map
  // operation at the document's dot, then the summary is raised for every actor written.
  std::expected<void, Error> local(std::uint64_t counter, std::vector<MapFieldOp> ops) {
    const Dot dot(id, counter);
    summary.raise(id, counter);
    ActorTracker tracker(id, version);
    auto r = root.update(Dot::zero(), dot, summary, EntryOp(EmbeddedOp{MapOps{std::move(ops)}}), tracker);
    for (const auto& [kind, a] : tracker.typed_actors()) summary.raise(a, counter);
    if (tracker.initial_base_dot_used()) summary.raise(initial_base_dot().actor, initial_base_dot().counter);
    return r;
  }
  // A local change at the next counter of the summary (logical counting).
  std::expected<void, Error> local(std::vector<MapFieldOp> ops) {
    std::uint64_t next = 1;
    if (auto m = summary.max_counter()) next = *m + 1;
    return local(next, std::move(ops));
  }
};

// What `from` sends to a peer whose summary is `peer_seen`: the root entry's diff and the
// sender's summary.
struct Message {
  std::optional<AWRWMapEntry> diff;
  Summary seen;
};

inline Message make_message(const Replica& from, const Summary& peer_seen) {
  return Message{from.root.aw_diff(peer_seen), from.summary};
}

// Applies a message as the document does: merge the root entry, then raise the summary.
inline std::expected<bool, Error> deliver(Replica& to, Message m) {
  bool changed = false;
  if (m.diff) {
    auto r = to.root.apply_diff(to.summary, std::move(*m.diff), m.seen, AddWinsTombstone());
    if (!r) return r;
    changed = *r;
  }
  changed = to.summary.merge(m.seen) || changed;
  return changed;
}

inline std::expected<bool, Error> sync(const Replica& from, Replica& to) {
  return deliver(to, make_message(from, to.summary));
}

}  // namespace zelto::crdt::testing
