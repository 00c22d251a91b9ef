#pragma once
// The positive-negative counter: every writer adds amounts and the counter's value is the sum of
// all writers' contributions. One element per actor accumulates that actor's increments together
// with the counter of its latest increment dot, so merging keeps, per actor, the newer element.
//
// Elements are held in actor order (stored-byte order of the actor ids). The value is summed and
// the records are written in that order, so every peer that holds the same elements computes the
// same float sum and writes the same bytes.
//
// `CausalCounter<double>` is the map's counter kind; `CausalCounter<std::int64_t>` lives inside
// the settable counter (stcounter.h), where amounts wrap on overflow.
//
// Record forms: a map from actor id (CBOR byte string / JSON base64 text) to the element record
// {"t": timestamp, "v": amount}.
#include <boost/container/flat_map.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cbor/error.h"
#include "crdt/causal/actor_id.h"
#include "crdt/causal/actor_tracker.h"
#include "crdt/causal/dot.h"
#include "crdt/error.h"
#include "crdt/causal/summary.h"
#include "crdt/values/traits.h"
#include "types/value/value.h"

namespace zelto::cbor {
class Reader;
class Writer;
struct Item;
}  // namespace zelto::cbor

namespace zelto::types {
struct JsonItem;
}

namespace zelto::crdt {

template <class T>
struct CounterElement {
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>);
  // The counter of the actor's latest increment dot.
  std::uint64_t timestamp = 0;
  // The sum of the actor's increments (in the current epoch of a settable counter).
  T amount{};

  friend bool operator==(const CounterElement&, const CounterElement&) = default;
};

template <class T>
class CausalCounter {
 public:
  static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>);
  using Element = CounterElement<T>;
  using Elements = boost::container::flat_map<ActorId, Element>;

  CausalCounter() = default;
  explicit CausalCounter(Elements elements) : elements_(std::move(elements)) {}

  const Elements& elements() const noexcept { return elements_; }
  bool empty() const noexcept { return elements_.empty(); }
  std::size_t size() const noexcept { return elements_.size(); }
  void clear() noexcept { elements_.clear(); }

  // The sum of all amounts in actor order (0 without elements); i64 sums wrap.
  T counter_value() const noexcept;

  // A local increment at `dot`: taken only when the dot is newer than the actor's latest
  // increment, otherwise dropped without error.
  void increment(const Dot& dot, T amount);
  // The same as a local operation of the map (only the dot and the amount are used). Never fails.
  std::expected<void, Error> update(const Dot& /*base_dot*/, const Dot& dot, const Summary& /*summary*/, T amount,
                                    ActorTracker& /*tracker*/) {
    increment(dot, amount);
    return {};
  }

  // Whether `dot` is the latest increment of its actor here.
  bool contains_dot(const Dot& dot) const noexcept;

  // Takes, per actor, the diff's element when it is newer than ours; true when one was taken.
  bool merge_elements(CausalCounter&& diff);

  // Merges a diff per actor (the newer element wins), then applies the add-wins tombstone in
  // force, of which only the summary its remover had seen matters. True when an element was
  // taken or the tombstone removed one. Errors as apply_tombstone (the diff's elements are merged
  // by then).
  std::expected<bool, Error> apply_diff(CausalCounter&& diff, const Summary& tombstone_seen);
  // The shape of the map's merges; the two summaries are not used.
  template <TombstoneLike Tomb>
  std::expected<bool, Error> apply_diff(const Summary& /*own*/, CausalCounter&& diff, const Summary& /*diff_summary*/,
                                        const Tomb& tomb) {
    return apply_diff(std::move(diff), tomb.summary());
  }

  // Removes every element whose latest increment `tombstone_seen` covers; increments the remover
  // had not seen survive. True when an element was removed.
  //
  // Unlike the other leaf values this can fail: removing every element of a non-empty counter
  // cannot happen with states that came about through local updates and merges (an entry that
  // still has live dots keeps the increments behind them), so such a tombstone can only come
  // from a crafted or damaged diff. It is refused with EmptyCRDT and the counter stays as it was.
  std::expected<bool, Error> apply_tombstone(const Summary& tombstone_seen);
  template <TombstoneLike Tomb>
  std::expected<bool, Error> apply_tombstone(const Summary& /*own*/, const Tomb& tomb) {
    return apply_tombstone(tomb.summary());
  }

  // The elements `peer` has not seen; nothing when it has seen them all.
  std::optional<CausalCounter> aw_diff(const Summary& peer) const;

  // Views: the sum as a float (double) or as a signed integer (i64); the typed view of the map's
  // counter is {marker: 0, "_value": sum}.
  static constexpr TypedCode kTypedCode = TypedCode::Counter;
  types::Value untyped_inner_value() const;
  types::Value inner_value() const { return untyped_inner_value(); }
  types::Value typed_value() const { return materialize_typed(*this); }
  types::Value untyped_value() const { return untyped_inner_value(); }

  friend bool operator==(const CausalCounter&, const CausalCounter&) = default;
  // "{E:1 S:5: CounterElement { timestamp: 7, amount: 1.5 }, ...}"
  std::string debug() const;

 private:
  Elements elements_;
};

extern template class CausalCounter<double>;
extern template class CausalCounter<std::int64_t>;

using Counter = CausalCounter<double>;

template <class T>
std::ostream& operator<<(std::ostream& os, const CausalCounter<T>& c);

static_assert(Embeddable<Counter, double>);
static_assert(MaterializeCrdtValue<Counter> && Materialize<Counter>);

// ---- Record forms ---------------------------------------------------------------------------

template <class T>
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const CounterElement<T>& e);
template <class T>
std::expected<CounterElement<T>, cbor::Error> read_counter_element(cbor::Reader& r, const cbor::Item& head);
template <class T>
std::expected<void, cbor::Error> append_json(std::string& out, const CounterElement<T>& e);
template <class T>
std::expected<CounterElement<T>, cbor::Error> read_counter_element_json(const types::JsonItem& j);

// Fails only on an empty actor id ("Can't serialize empty ActorId").
template <class T>
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const CausalCounter<T>& c);
template <class T>
std::expected<CausalCounter<T>, cbor::Error> read_causal_counter(cbor::Reader& r, const cbor::Item& head);
template <class T>
std::expected<CausalCounter<T>, cbor::Error> read_causal_counter(cbor::Reader& r);
template <class T>
std::expected<void, cbor::Error> append_json(std::string& out, const CausalCounter<T>& c);
template <class T>
std::expected<CausalCounter<T>, cbor::Error> read_causal_counter_json(const types::JsonItem& j);

// Whole records: one CBOR item / one JSON text.
template <class T>
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const CausalCounter<T>& c);
template <class T>
std::expected<CausalCounter<T>, cbor::Error> causal_counter_from_cbor(std::span<const std::uint8_t> bytes);
template <class T>
std::expected<std::string, cbor::Error> to_json_string(const CausalCounter<T>& c);
template <class T>
std::expected<CausalCounter<T>, cbor::Error> causal_counter_from_json(std::string_view text);

namespace record_detail {

// Readers of the small records of the leaf values (counter elements, settable counters, sets):
// a map with one-letter text keys, which CBOR also takes as the field's unsigned position. Keys
// may come in any order; unknown keys are skipped with their values; a repeated key fails with
// "duplicate field `k`" and a missing required one with "missing field `k`". `read_field(i)`
// reads the value of field i. The CBOR reader refuses arrays ("struct <name>").
//
// The field reader is borrowed for the call, not kept: a reader is made for every record read,
// and one owning its captures would be allocated for each.
class CborFieldReader {
 public:
  using Result = std::expected<void, cbor::Error>;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, CborFieldReader> && std::is_invocable_r_v<Result, F&, std::size_t>)
  CborFieldReader(F&& f) noexcept  // NOLINT(google-explicit-constructor): stands where a lambda is passed
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::size_t i) -> Result { return (*static_cast<std::remove_reference_t<F>*>(o))(i); }) {}
  Result operator()(std::size_t i) const { return call_(object_, i); }

 private:
  void* object_;
  Result (*call_)(void*, std::size_t);
};
std::expected<void, cbor::Error> read_cbor_record(cbor::Reader& r, const cbor::Item& head, std::string_view name,
                                                  std::span<const std::string_view> keys, std::uint32_t required,
                                                  const CborFieldReader& read_field);

// The JSON reader takes the same map form, and also the array form with the fields in order
// (elements past the last field are refused; a missing required element fails with
// "invalid length n, expected struct <name> with <fields> elements").
using JsonFieldReader = std::function<std::expected<void, cbor::Error>(std::size_t, const types::JsonItem&)>;
std::expected<void, cbor::Error> read_json_record(const types::JsonItem& j, std::string_view name,
                                                  std::span<const std::string_view> keys, std::uint32_t required,
                                                  const JsonFieldReader& read_field);

}  // namespace record_detail

}  // namespace zelto::crdt
