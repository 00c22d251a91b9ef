#pragma once
// The add-wins set: a set of values to which any peer may add and from which any peer may
// remove. Every add is tagged with its dot and a member is present while one of its dots is
// alive. A removal only kills the dots its remover had seen, so an add concurrent with a removal
// survives it.
//
// A diff for a peer carries only the members the peer lacks, plus the set's active dots: the
// index of every live dot at the sender, so that the receiver does not take the absence of a
// member from a partial diff for its removal. Sets that take local updates carry no active dots.
//
// Record form: a map {"m": members (only when there are some), "a": active dots (only when
// present)}. Members: a map from the member value to its dot set (in JSON the value written as an
// object key: strings as themselves, integers, finite floats and booleans as their text; other
// members cannot be written, and every key reads back as a string). Active dots: a map from actor
// id to the ascending list of its counters. JSON also reads the array form [members, active].
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/error.h"
#include "crdt/causal/actor_id.h"
#include "crdt/causal/actor_tracker.h"
#include "crdt/causal/dot.h"
#include "crdt/causal/dotset.h"
#include "crdt/error.h"
#include "crdt/causal/summary.h"
#include "crdt/values/traits.h"
#include "types/value/value.h"
#include "types/value/value_ord.h"

namespace zelto::crdt {

// The local operation of a set: add `value` or remove it.
struct SetOp {
  enum class Kind : std::uint8_t { Add, Remove };
  Kind kind = Kind::Add;
  types::Value value;

  static SetOp add(types::Value v) { return SetOp{Kind::Add, std::move(v)}; }
  static SetOp remove(types::Value v) { return SetOp{Kind::Remove, std::move(v)}; }
  friend bool operator==(const SetOp&, const SetOp&) = default;
};

// Per actor, the ascending counters (no repeats) of its live dots at a diff's sender.
using ActiveDotCounters = boost::container::small_vector<std::uint64_t, 8>;
using ActiveDots = std::map<ActorId, ActiveDotCounters>;

class AWSet {
 public:
  // Members in ValueOrd order, each with the dots of the adds that still hold it (never empty).
  using Members = std::map<types::ValueOrd, Dotset>;

  Members members;
  // Only in sets built by aw_diff.
  std::optional<ActiveDots> active_dots;

  // Add: the member's dots become exactly {dot} (the adder had seen the earlier ones). Remove:
  // the member goes with all its dots (absent members: nothing). Peers learn of the removal from
  // diffs whose summary covers the removed dots. Never fails.
  //
  // Active dots describe a diff's sender, not this set; a set that nevertheless carries some
  // (a diff updated as if it were a state, or a record read with them) drops them first.
  std::expected<void, Error> update(const Dot& base_dot, const Dot& dot, const Summary& summary, SetOp op,
                                    ActorTracker& tracker);
  void apply_op(const Dot& dot, SetOp op);

  // Whether some member holds `dot` among its live dots. A set's events are the adds behind its
  // members, as a counter's are its increments and a register's its write; active dots index a
  // sender's state and are not events of this set.
  bool contains_dot(const Dot& dot) const noexcept;

  // Merges a diff built by aw_diff (or a whole set): members in both merge their dot sets under
  // the two summaries; members only in the diff keep the dots `own` has not seen; members only
  // here lose the dots `diff_summary` covers, unless the diff's active dots list them. Then the
  // tombstone in force (summary `tombstone_seen`) applies. The diff's active dots are dropped and
  // this set keeps none. True when any member's dots changed.
  bool apply_diff(const Summary& own, AWSet&& diff, const Summary& diff_summary, const Summary& tombstone_seen);
  template <TombstoneLike Tomb>
  bool apply_diff(const Summary& own, AWSet&& diff, const Summary& diff_summary, const Tomb& tomb) {
    return apply_diff(own, std::move(diff), diff_summary, tomb.summary());
  }

  // Drops every dot `tombstone_seen` covers and the members left without dots. Only the
  // remover's summary is used. True when a dot went.
  bool apply_tombstone(const Summary& tombstone_seen);
  template <TombstoneLike Tomb>
  bool apply_tombstone(const Summary& /*own*/, const Tomb& tomb) {
    return apply_tombstone(tomb.summary());
  }

  // The members with a dot `peer` has not seen (each with all its dots), and the index of every
  // live dot as active dots (none for an empty set). Always a set, possibly empty.
  AWSet aw_diff(const Summary& peer) const;

  // Views: the members as an array in ValueOrd order; typed {marker: 6, "_value": array}.
  static constexpr TypedCode kTypedCode = TypedCode::Set;
  types::Value untyped_inner_value() const;
  types::Value inner_value() const { return untyped_inner_value(); }
  types::Value typed_value() const { return materialize_typed(*this); }
  types::Value untyped_value() const { return untyped_inner_value(); }

  bool empty() const noexcept { return members.empty() && !active_dots; }

  friend bool operator==(const AWSet& a, const AWSet& b);
  // "AWSet { members: {U64(1): Dotset({...})}, active_dots: None }"
  std::string debug() const;
};

static_assert(Embeddable<AWSet, SetOp>);
static_assert(MaterializeCrdtValue<AWSet> && Materialize<AWSet>);

std::ostream& operator<<(std::ostream& os, const AWSet& s);

// ---- Record forms ---------------------------------------------------------------------------

// CBOR fails only on an empty actor id; JSON also on a member that cannot be an object key.
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const AWSet& s);
// A member read with an empty dot set is left out (a present member always has a dot); active
// dot counters are sorted and repeats dropped.
std::expected<AWSet, cbor::Error> read_awset(cbor::Reader& r, const cbor::Item& head);
std::expected<AWSet, cbor::Error> read_awset(cbor::Reader& r);
std::expected<void, cbor::Error> append_json(std::string& out, const AWSet& s);
std::expected<AWSet, cbor::Error> read_awset_json(const types::JsonItem& j);

std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const AWSet& s);
std::expected<AWSet, cbor::Error> awset_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<std::string, cbor::Error> to_json_string(const AWSet& s);
std::expected<AWSet, cbor::Error> awset_from_json(std::string_view text);

}  // namespace zelto::crdt
