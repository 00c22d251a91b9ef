/*
 * Implements the settable counter's local updates, merging, removal and diffs, and its CBOR and
 * JSON forms. The base's dot names the current epoch and decides what survives: a newer base
 * replaces base and increments together, while equal bases merge their increments. apply_diff
 * merges first and then runs apply_tombstone, so arriving data is subject to the removal in force.
 * The read and write functions delegate to the register and causal counter forms, and pass on the
 * first error.
 */
#include "crdt/values/stcounter.h"

#include <ostream>
#include <string_view>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "types/value/json_item.h"

namespace zelto::crdt {

std::int64_t StCounter::counter_value() const noexcept {
  // The sum is taken unsigned because signed overflow is undefined. A base of the greatest int64
  // plus an increment of 1 gives the smallest int64.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(base.value) +
                                   static_cast<std::uint64_t>(counter.counter_value()));
}

std::expected<void, Error> StCounter::update(const Dot& /*base_dot*/, const Dot& dot, const Summary& /*summary*/,
                                             StCounterOp op, ActorTracker& tracker) {
  if (op.is_set) {
    if (base.dot >= dot) return {};
    base = I64Register(op.value, dot, false);
    // The old increments belong to the replaced epoch. With base 10 and increments of 3, a set to
    // 5 must read 5, not 8.
    counter.clear();
    return {};
  }
  // Without a shared base dot, two peers that each began by incrementing could hold different
  // bases, and apply_diff would drop one side's increments instead of merging them.
  if (base.dot == Dot::zero()) base = I64Register(0, tracker.initial_base_dot(), false);
  counter.increment(dot, op.value);
  return {};
}

bool StCounter::contains_dot(const Dot& dot) const noexcept { return base.dot == dot || counter.contains_dot(dot); }

std::expected<bool, Error> StCounter::apply_diff(const Summary& own, StCounter&& diff, const Dotset& dots,
                                                 const Summary& seen) {
  bool changed = false;
  if (diff.base.dot > base.dot) {
    // A newer set: its epoch replaces ours, increments included.
    base = std::move(diff.base);
    counter = std::move(diff.counter);
    changed = true;
  } else if (diff.base.dot == base.dot) {
    changed = counter.merge_elements(std::move(diff.counter));
  }
  // Otherwise the diff belongs to an older epoch and is dropped whole.
  auto t = apply_tombstone(own, dots, seen);
  // The merge above has already been applied at this point, so an error here does not mean the
  // counter is as it was before the call.
  if (!t) return std::unexpected(std::move(t.error()));
  return changed || *t;
}

std::expected<bool, Error> StCounter::apply_tombstone(const Summary& own, const Dotset& dots, const Summary& seen) {
  Dot m = Dot::zero();
  // Walking down from the greatest, the first dot `own` does not cover is the maximum; m stays
  // zero if all are covered.
  for (auto it = dots.end(); it != dots.begin();) {  // greatest first
    --it;
    if (!own.contains(*it)) {
      m = *it;
      break;
    }
  }
  // After a reset the base's dot is itself a removal dot. Without the second test, a summary
  // covering that dot would let the same tombstone reset the counter again and wipe increments
  // made since.
  const bool remover_saw_set = seen.contains(base.dot) && !dots.contains(base.dot);
  if (remover_saw_set || m > base.dot) {
    counter.clear();
    base = I64Register(0, m, false);
    return true;
  }
  return counter.apply_tombstone(seen);
}

StCounter StCounter::aw_diff(const Summary& peer) const {
  StCounter out;
  // The base goes out even if the peer has it, since the receiver compares base dots to place the
  // increments. With a zero base they would be dropped as an older epoch.
  out.base = base;
  if (auto c = counter.aw_diff(peer)) out.counter = std::move(*c);
  return out;
}

std::string StCounter::debug() const {
  return "StCounter { base: " + register_debug(base) + ", counter: " + counter.debug() + " }";
}

std::ostream& operator<<(std::ostream& os, const StCounter& c) { return os << c.debug(); }

// ---- Record forms -----------------------------------------------------------------------------

namespace {
// The order matters: both read_field callbacks take index 0 as the base and the other index as the
// increments.
constexpr std::string_view kStCounterKeys[] = {"v", "c"};
}

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const StCounter& c) {
  w.map(2);
  w.text("v");
  if (auto x = write_cbor(w, c.base); !x) return x;
  w.text("c");
  return write_cbor(w, c.counter);
}

std::expected<StCounter, cbor::Error> read_stcounter(cbor::Reader& r, const cbor::Item& head) {
  StCounter out;
  auto read_field = [&](std::size_t i) -> std::expected<void, cbor::Error> {
    if (i == 0) {
      auto b = read_register<std::int64_t>(r);
      if (!b) return std::unexpected(std::move(b.error()));
      out.base = std::move(*b);
    } else {
      auto c = read_causal_counter<std::int64_t>(r);
      if (!c) return std::unexpected(std::move(c.error()));
      out.counter = std::move(*c);
    }
    return {};
  };
  auto res = record_detail::read_cbor_record(r, head, "StCounter", kStCounterKeys, 0b11, read_field);
  if (!res) return std::unexpected(std::move(res.error()));
  return out;
}

std::expected<StCounter, cbor::Error> read_stcounter(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read_stcounter(r, *head);
}

std::expected<void, cbor::Error> append_json(std::string& out, const StCounter& c) {
  // Text is appended as it is produced, so a failure leaves a partial record in `out`;
  // to_json_string returns only the error then.
  out += "{\"v\":";
  if (auto x = append_json(out, c.base); !x) return x;
  out += ",\"c\":";
  if (auto x = append_json(out, c.counter); !x) return x;
  out += '}';
  return {};
}

std::expected<StCounter, cbor::Error> read_stcounter_json(const types::JsonItem& j) {
  StCounter out;
  auto read_field = [&](std::size_t i, const types::JsonItem& v) -> std::expected<void, cbor::Error> {
    if (i == 0) {
      auto b = read_register_json<std::int64_t>(v);
      if (!b) return std::unexpected(std::move(b.error()));
      out.base = std::move(*b);
    } else {
      auto c = read_causal_counter_json<std::int64_t>(v);
      if (!c) return std::unexpected(std::move(c.error()));
      out.counter = std::move(*c);
    }
    return {};
  };
  auto res = record_detail::read_json_record(j, "StCounter", kStCounterKeys, 0b11, read_field);
  if (!res) return std::unexpected(std::move(res.error()));
  return out;
}

std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const StCounter& c) {
  cbor::Writer w;
  if (auto x = write_cbor(w, c); !x) return std::unexpected(std::move(x.error()));
  return w.take();
}

std::expected<StCounter, cbor::Error> stcounter_from_cbor(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto c = read_stcounter(r);
  if (!c) return c;
  // Reading a counter is not enough: finish() must also accept the reader's state, or its error is
  // returned instead.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return c;
}

std::expected<std::string, cbor::Error> to_json_string(const StCounter& c) {
  std::string out;
  if (auto x = append_json(out, c); !x) return std::unexpected(std::move(x.error()));
  return out;
}

std::expected<StCounter, cbor::Error> stcounter_from_json(std::string_view text) {
  auto j = types::parse_json_item(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return read_stcounter_json(*j);
}

}  // namespace zelto::crdt
