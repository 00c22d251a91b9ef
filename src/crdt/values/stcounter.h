#pragma once
// The settable counter: a counter of signed 64-bit integers that can also be set to a value,
// after which increments count from that value. `base` holds the value of the last set with the
// dot of that set; `counter` holds, per actor, the increments made since. A set opens a new
// epoch: increments of an older epoch are dropped with it when a newer set arrives.
//
// A settable counter that is only ever incremented gets the same fixed base dot on every peer
// (initial_base_dot(), actor_tracker.h), so independently created counters merge their
// increments per actor.
//
// Arithmetic wraps on overflow (two's complement).
//
// Record form: a map {"v": base register (integer value), "c": counter} in CBOR and JSON; JSON
// also reads the array form [base, counter].
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <utility>

#include "crdt/causal/actor_tracker.h"
#include "crdt/values/counter.h"
#include "crdt/causal/dot.h"
#include "crdt/causal/dotset.h"
#include "crdt/error.h"
#include "crdt/values/register.h"
#include "crdt/causal/summary.h"
#include "crdt/values/traits.h"
#include "types/value/value.h"

namespace zelto::crdt {

// The local operation of a settable counter: set it to `value`, or add `value` to it.
struct StCounterOp {
  bool is_set = false;
  std::int64_t value = 0;

  static StCounterOp set(std::int64_t v) noexcept { return StCounterOp{true, v}; }
  static StCounterOp increment(std::int64_t v) noexcept { return StCounterOp{false, v}; }
  friend bool operator==(const StCounterOp&, const StCounterOp&) = default;
};

class StCounter {
 public:
  // The value of the last set and its dot (or the dot of the removal that reset the counter).
  I64Register base;
  // The increments made since that set, per actor.
  CausalCounter<std::int64_t> counter;

  // Value 0 at the zero dot, no increments.
  StCounter() = default;
  // A fresh counter of a map entry: value 0 at `base_dot`, not bottom, no increments.
  explicit StCounter(const Dot& base_dot) : base(0, base_dot, false) {}
  StCounter(I64Register b, CausalCounter<std::int64_t> c) : base(std::move(b)), counter(std::move(c)) {}

  // The base value plus every increment, wrapping.
  std::int64_t counter_value() const noexcept;

  // A local set or increment at `dot`. A set is ignored unless its dot is greater than the
  // base's; an increment is ignored unless it is newer than its actor's latest. The first
  // increment of a counter whose base is still at the zero dot moves the base to the tracker's
  // initial base dot. Never fails.
  std::expected<void, Error> update(const Dot& base_dot, const Dot& dot, const Summary& summary, StCounterOp op,
                                    ActorTracker& tracker);

  // Whether the counter holds `dot` as one of its events: the base's dot (the set, or the
  // removal that reset it) or an actor's latest increment. This is how a register and a
  // counter answer, and the legacy variant selection and the conversion to older map diffs
  // then treat a settable counter like the other kinds.
  bool contains_dot(const Dot& dot) const noexcept;

  // Merges a diff: a greater base dot wins with its increments (ours are dropped), a smaller one
  // is dropped with its increments, equal bases merge the increments per actor; then the
  // tombstone in force (removal dots `dots`, remover's summary `seen`) applies. `own` is the
  // receiver's summary. Errors as apply_tombstone.
  std::expected<bool, Error> apply_diff(const Summary& own, StCounter&& diff, const Dotset& dots, const Summary& seen);
  template <TombstoneLike Tomb>
  std::expected<bool, Error> apply_diff(const Summary& own, StCounter&& diff, const Summary& /*diff_summary*/,
                                        const Tomb& tomb) {
    return apply_diff(own, std::move(diff), tomb.dots(), tomb.summary());
  }

  // A removal: when the remover had seen the set (and the base's dot is not itself a removal
  // dot), or when the greatest removal dot `own` does not cover is greater than the base's dot,
  // the counter is reset to 0 at that removal dot (the zero dot when there is none), not bottom.
  // Otherwise the increments the remover had seen are removed, which fails with EmptyCRDT,
  // changing nothing, when it would remove all of them (see CausalCounter::apply_tombstone).
  std::expected<bool, Error> apply_tombstone(const Summary& own, const Dotset& dots, const Summary& seen);
  template <TombstoneLike Tomb>
  std::expected<bool, Error> apply_tombstone(const Summary& own, const Tomb& tomb) {
    return apply_tombstone(own, tomb.dots(), tomb.summary());
  }

  // What a peer with summary `peer` receives: always the base, and the increments it has not
  // seen.
  StCounter aw_diff(const Summary& peer) const;

  // Views: the value as a signed integer; typed {marker: 5, "_value": value}.
  static constexpr TypedCode kTypedCode = TypedCode::StCounter;
  types::Value untyped_inner_value() const { return types::Value::i64(counter_value()); }
  types::Value inner_value() const { return untyped_inner_value(); }
  types::Value typed_value() const { return materialize_typed(*this); }
  types::Value untyped_value() const { return untyped_inner_value(); }

  friend bool operator==(const StCounter&, const StCounter&) = default;
  // "StCounter { base: Register { ... }, counter: {...} }"
  std::string debug() const;
};

static_assert(Embeddable<StCounter, StCounterOp>);
static_assert(MaterializeCrdtValue<StCounter> && Materialize<StCounter>);

std::ostream& operator<<(std::ostream& os, const StCounter& c);

// ---- Record forms ---------------------------------------------------------------------------

// Fails only on an empty actor id.
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const StCounter& c);
std::expected<StCounter, cbor::Error> read_stcounter(cbor::Reader& r, const cbor::Item& head);
std::expected<StCounter, cbor::Error> read_stcounter(cbor::Reader& r);
std::expected<void, cbor::Error> append_json(std::string& out, const StCounter& c);
std::expected<StCounter, cbor::Error> read_stcounter_json(const types::JsonItem& j);

std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const StCounter& c);
std::expected<StCounter, cbor::Error> stcounter_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<std::string, cbor::Error> to_json_string(const StCounter& c);
std::expected<StCounter, cbor::Error> stcounter_from_json(std::string_view text);

}  // namespace zelto::crdt
