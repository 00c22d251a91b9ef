/*
 * Keeps one timestamped running amount per actor, merges and prunes those elements, and converts
 * them to and from CBOR and JSON. The merge side works on elements_: increments and diffs raise an
 * actor's timestamp, and a tombstone or a peer summary is compared with that timestamp to decide
 * what goes or what is sent. The record side is layered: whole-record functions call the counter
 * readers and writers, which handle the actor keys and hand each element to the element functions,
 * and the element readers run on the generic record readers in record_detail. Failures travel up
 * as std::expected values, and a reader returns a counter only when every element was read.
 */
#include "crdt/values/counter.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "types/value/json_item.h"
#include "types/value/value_json.h"

namespace zelto::crdt {

namespace {

// i64 amounts wrap on overflow (two's complement); float amounts add as floats.
template <class T>
T add(T a, T b) noexcept {
  // Signed overflow is undefined behaviour in C++, so the sum is taken on unsigned values, which
  // wrap, and cast back. The largest i64 plus 1 gives the smallest i64.
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  } else {
    return a + b;
  }
}

// An actor missing from the summary covers nothing, not even counter 0. With the summary at 5 for
// an actor, counter 5 is covered and counter 6 is not.
bool covers(const Summary& s, const ActorId& actor, std::uint64_t counter) {
  auto c = s.get(actor);
  return c && *c >= counter;
}

}  // namespace

template <class T>
T CausalCounter<T>::counter_value() const noexcept {
  T sum{};
  for (const auto& [actor, e] : elements_) sum = add(sum, e.amount);
  return sum;
}

template <class T>
void CausalCounter<T>::increment(const Dot& dot, T amount) {
  // A dot with counter 0 is never newer than anything: no element is made for it.
  if (dot.counter == 0) return;
  // A new element starts at timestamp 0, and dot.counter is at least 1 here, so the first
  // increment of an actor passes the check below and never leaves an empty element behind.
  auto [it, inserted] = elements_.try_emplace(dot.actor);
  Element& e = it->second;
  // The strict comparison makes a repeated dot harmless. With the element at timestamp 7, dots 7
  // and 5 change nothing, while dot 9 adds its amount and moves the timestamp to 9. Adding without
  // this check would count a replayed increment twice.
  if (e.timestamp < dot.counter) {
    e.timestamp = dot.counter;
    e.amount = add(e.amount, amount);
  }
}

// Only the latest dot of an actor matches. After increments at 3 and 7, a query for 3 returns
// false although its amount is part of the sum.
template <class T>
bool CausalCounter<T>::contains_dot(const Dot& dot) const noexcept {
  auto it = elements_.find(dot.actor);
  return it != elements_.end() && it->second.timestamp == dot.counter;
}

template <class T>
bool CausalCounter<T>::merge_elements(CausalCounter&& diff) {
  bool changed = false;
  for (auto& [actor, theirs] : diff.elements_) {
    // An element at timestamp 0 carries no increment; taking it would only add an empty entry
    // that peers without this diff lack.
    if (theirs.timestamp == 0) continue;
    auto [it, inserted] = elements_.try_emplace(actor);
    if (it->second.timestamp < theirs.timestamp) {
      // The element is replaced, not added to, because an amount is already the actor's whole
      // running total. Ours at {5, 10} and theirs at {7, 12} gives {7, 12}; adding would count the
      // first 10 twice. On equal timestamps ours stays, so merging the same diff again reports no
      // change.
      it->second = theirs;
      changed = true;
    }
  }
  // The diff is left empty whether or not its elements were taken, so a caller cannot read it
  // after the merge.
  diff.elements_.clear();
  return changed;
}

template <class T>
std::expected<bool, Error> CausalCounter<T>::apply_diff(CausalCounter&& diff, const Summary& tombstone_seen) {
  // The merge comes first so that the tombstone also judges the elements the diff has just brought
  // in. In the other order, covered increments from the diff would stay.
  const bool changed = merge_elements(std::move(diff));
  auto removed = apply_tombstone(tombstone_seen);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return changed || *removed;
}

template <class T>
std::expected<bool, Error> CausalCounter<T>::apply_tombstone(const Summary& tombstone_seen) {
  // An empty counter has to leave here: further down, zero covered out of zero elements must not
  // be taken for a tombstone that removes everything.
  if (elements_.empty()) return false;
  // Counting in a separate pass before erasing is what leaves the counter untouched on the error
  // path. With A at 5 and B at 3, a summary of A:5 covers one of two and A is erased; a summary of
  // A:5, B:3 covers both and is refused.
  std::size_t covered = 0;
  for (const auto& [actor, e] : elements_) {
    if (covers(tombstone_seen, actor, e.timestamp)) ++covered;
  }
  if (covered == 0) return false;
  if (covered == elements_.size()) return std::unexpected(Error::empty_crdt());
  // An element goes or stays as a whole. At timestamp 7 against a summary at 5, the full amount
  // survives, including the part added up to 5, since the element keeps no split by dot. Erasing
  // invalidates iterators into a flat_map, so the loop goes on from the one erase returns.
  for (auto it = elements_.begin(); it != elements_.end();) {
    if (covers(tombstone_seen, it->first, it->second.timestamp))
      it = elements_.erase(it);
    else
      ++it;
  }
  return true;
}

template <class T>
std::optional<CausalCounter<T>> CausalCounter<T>::aw_diff(const Summary& peer) const {
  CausalCounter out;
  // Elements are visited in key order, so each one belongs at the end of out and the hint spares a
  // search. An element is copied with its full amount even if the peer has seen some of its
  // increments, which suits merge_elements, as that replaces rather than adds.
  for (const auto& [actor, e] : elements_) {
    if (!covers(peer, actor, e.timestamp)) out.elements_.emplace_hint(out.elements_.end(), actor, e);
  }
  if (out.elements_.empty()) return std::nullopt;
  return out;
}

template <class T>
types::Value CausalCounter<T>::untyped_inner_value() const {
  if constexpr (std::is_same_v<T, double>) {
    return types::Value::f64(counter_value());
  } else {
    return types::Value::i64(counter_value());
  }
}

template <class T>
std::string CausalCounter<T>::debug() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [actor, e] : elements_) {
    if (!first) out += ", ";
    first = false;
    out += actor.debug();
    out += ": CounterElement { timestamp: ";
    out += std::to_string(e.timestamp);
    out += ", amount: ";
    if constexpr (std::is_same_v<T, double>) {
      std::string num;
      types::append_json_double(num, e.amount);
      out += num;
    } else {
      out += std::to_string(e.amount);
    }
    out += " }";
  }
  out += "}";
  return out;
}

template <class T>
std::ostream& operator<<(std::ostream& os, const CausalCounter<T>& c) {
  return os << c.debug();
}
// The stream operator is a free template, so the class instantiations below do not cover it and
// each amount type needs its own line.
template std::ostream& operator<<(std::ostream&, const CausalCounter<double>&);
template std::ostream& operator<<(std::ostream&, const CausalCounter<std::int64_t>&);

template class CausalCounter<double>;
template class CausalCounter<std::int64_t>;

}  // namespace zelto::crdt

// ---- Record forms -----------------------------------------------------------------------------

namespace zelto::crdt {

namespace record_detail {

// Expects the head to be already taken from the reader and consumes everything up to the map's End
// item. Fields are tracked as bits of a 32-bit mask, so keys must hold at most 32 names, and bit i
// of required stands for keys[i]. An error can come after some fields were already handed to
// read_field, so the caller must drop its half-filled record.
std::expected<void, cbor::Error> read_cbor_record(cbor::Reader& r, const cbor::Item& head, std::string_view name,
                                                  std::span<const std::string_view> keys, std::uint32_t required,
                                                  const CborFieldReader& read_field) {
  if (head.type != cbor::Type::Map)
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct " + std::string(name)));
  std::uint32_t seen = 0;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    // One past the last field stands for an unknown key and stays in place unless a match is found
    // below.
    std::size_t index = keys.size();
    if (key->type == cbor::Type::Text) {
      const std::string text = key->text();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == text) index = i;
      }
    } else if (key->type == cbor::Type::Unsigned) {
      // The bound is checked on the full 64-bit argument before the cast, so a huge position
      // cannot be narrowed into a valid index. For the element record, 0 means "t", 1 means "v",
      // and 2 is unknown.
      if (key->arg < keys.size()) index = static_cast<std::size_t>(key->arg);
    } else if (auto s = r.skip_rest(*key); !s) {
      return std::unexpected(std::move(s.error()));
    }
    if (index == keys.size()) {
      // The key itself is consumed by now, whatever its type, so this skip drops its value and the
      // next round starts at a key.
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    const std::uint32_t bit = std::uint32_t{1} << index;
    // Both spellings of a key share one bit, so a map with "t" and position 0 is refused as a
    // duplicate too.
    if (seen & bit) return std::unexpected(cbor::duplicate_field(keys[index]));
    seen |= bit;
    // read_field has to consume exactly one value; otherwise the loop would take the rest of it
    // for the next key.
    if (auto f = read_field(index); !f) return f;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // With required 0b11 and seen 0b01, bit 1 is wanted but unset, and the error names keys[1].
    if ((required & (std::uint32_t{1} << i)) && !(seen & (std::uint32_t{1} << i)))
      return std::unexpected(cbor::missing_field(keys[i]));
  }
  return {};
}

// Works on an already parsed item, so unknown members can be ignored without skipping input. The
// same 32-name limit on keys holds as for the CBOR reader.
std::expected<void, cbor::Error> read_json_record(const types::JsonItem& j, std::string_view name,
                                                  std::span<const std::string_view> keys, std::uint32_t required,
                                                  const JsonFieldReader& read_field) {
  if (const auto* a = j.if_array()) {
    if (a->size() > keys.size()) return std::unexpected(cbor::invalid_length(a->size(), "fewer elements in array"));
    // Lengths are settled before any field is read. With two required fields, [7, 1.5] passes,
    // while [7] fails at i = 1. A trailing field that is not required may be left out, and
    // read_field is then not called for it.
    for (std::size_t i = a->size(); i < keys.size(); ++i) {
      if (required & (std::uint32_t{1} << i))
        return std::unexpected(cbor::invalid_length(
            a->size(), "struct " + std::string(name) + " with " + std::to_string(keys.size()) + " elements"));
    }
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (auto f = read_field(i, (*a)[i]); !f) return f;
    }
    return {};
  }
  const auto* o = j.if_object();
  if (!o) return std::unexpected(cbor::invalid_type(j.describe(), "struct " + std::string(name)));
  std::uint32_t seen = 0;
  // Keys match by name only: a member called "0" is unknown here, because in JSON positions count
  // only in the array form.
  for (const auto& [k, v] : *o) {
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == k) index = i;
    }
    if (index == keys.size()) continue;
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) return std::unexpected(cbor::duplicate_field(keys[index]));
    seen |= bit;
    if (auto f = read_field(index, v); !f) return f;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((required & (std::uint32_t{1} << i)) && !(seen & (std::uint32_t{1} << i)))
      return std::unexpected(cbor::missing_field(keys[i]));
  }
  return {};
}

}  // namespace record_detail

namespace {

// The order is part of the format: the index is the CBOR position, the JSON array slot and the
// number the element readers switch on, with 0 for the timestamp and 1 for the amount. The writers
// spell out the same letters themselves, so a change here must be made there as well.
constexpr std::string_view kElementKeys[] = {"t", "v"};

// Float amounts come from peers and files: a non-finite one is refused as the value readers
// refuse it (the writer could not keep a NaN's sign or payload, and JSON cannot hold it at all).
std::expected<double, cbor::Error> finite_amount(double v) {
  if (!std::isfinite(v)) return std::unexpected(cbor::custom("Non finite float value"));
  return v;
}

template <class T>
std::expected<T, cbor::Error> read_amount(const cbor::Item& head) {
  if constexpr (std::is_same_v<T, double>) {
    auto v = cbor::decode_float(head, "f64");
    if (!v) return v;
    return finite_amount(*v);
  } else {
    auto v = cbor::decode_integer(head, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max(), "i64");
    if (!v) return std::unexpected(std::move(v.error()));
    // The bounds passed to decode_integer are those of i64, so this cast cannot lose anything.
    return static_cast<std::int64_t>(*v);
  }
}

template <class T>
std::expected<T, cbor::Error> read_amount_json(const types::JsonItem& j) {
  if constexpr (std::is_same_v<T, double>) {
    // JSON integers are accepted for a float amount, so 3 reads as 3.0. Above 2^53 the conversion
    // may round. Integers are finite in any case, so only the double branch goes through
    // finite_amount.
    if (const auto* u = std::get_if<std::uint64_t>(&j.v)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&j.v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&j.v)) return finite_amount(*d);
    return std::unexpected(cbor::invalid_type(j.describe(), "f64"));
  } else {
    if (const auto* i = std::get_if<std::int64_t>(&j.v)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&j.v)) {
      // The unsigned form is compared before the cast, since 9223372036854775808 would otherwise
      // turn negative. A float such as 1.0 matches neither integer form and is refused as a wrong
      // type.
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(cbor::invalid_value(j.describe(), "i64"));
      return static_cast<std::int64_t>(*u);
    }
    return std::unexpected(cbor::invalid_type(j.describe(), "i64"));
  }
}

template <class T>
void append_amount_json(std::string& out, T amount) {
  if constexpr (std::is_same_v<T, double>) {
    types::append_json_double(out, amount);
  } else {
    out += std::to_string(amount);
  }
}

}  // namespace

template <class T>
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const CounterElement<T>& e) {
  // The announced count has to equal the number of key and value pairs written below, or a reader
  // would misplace whatever follows.
  w.map(2);
  w.text("t");
  w.u64(e.timestamp);
  w.text("v");
  if constexpr (std::is_same_v<T, double>) {
    w.f64(e.amount);
  } else {
    w.i64(e.amount);
  }
  return {};
}

template <class T>
std::expected<CounterElement<T>, cbor::Error> read_counter_element(cbor::Reader& r, const cbor::Item& head) {
  CounterElement<T> e;
  // Fills e by reference, one field per call, in whatever order the keys arrive. The End check
  // catches a map that stops after a key with no value.
  auto read_field = [&](std::size_t i) -> std::expected<void, cbor::Error> {
    auto item = r.next();
    if (!item) return std::unexpected(std::move(item.error()));
    if (item->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*item));
    if (i == 0) {
      auto t = cbor::decode_integer(*item, 0, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!t) return std::unexpected(std::move(t.error()));
      e.timestamp = static_cast<std::uint64_t>(*t);
      return {};
    }
    auto a = read_amount<T>(*item);
    if (!a) return std::unexpected(std::move(a.error()));
    e.amount = *a;
    return {};
  };
  // The mask 0b11 makes both fields mandatory, so the defaults of e never stand in for a field
  // that was left out.
  auto res = record_detail::read_cbor_record(r, head, "CounterElement", kElementKeys, 0b11, read_field);
  if (!res) return std::unexpected(std::move(res.error()));
  return e;
}

template <class T>
std::expected<void, cbor::Error> append_json(std::string& out, const CounterElement<T>& e) {
  out += "{\"t\":";
  out += std::to_string(e.timestamp);
  out += ",\"v\":";
  append_amount_json(out, e.amount);
  out += '}';
  return {};
}

template <class T>
std::expected<CounterElement<T>, cbor::Error> read_counter_element_json(const types::JsonItem& j) {
  CounterElement<T> e;
  // The JSON twin of the CBOR field reader; the value arrives already parsed, so no missing-value
  // check is needed.
  auto read_field = [&](std::size_t i, const types::JsonItem& v) -> std::expected<void, cbor::Error> {
    if (i == 0) {
      auto t = types::json_u64(v);
      if (!t) return std::unexpected(t.error());
      e.timestamp = *t;
      return {};
    }
    auto a = read_amount_json<T>(v);
    if (!a) return std::unexpected(a.error());
    e.amount = *a;
    return {};
  };
  auto res = record_detail::read_json_record(j, "CounterElement", kElementKeys, 0b11, read_field);
  if (!res) return std::unexpected(std::move(res.error()));
  return e;
}

// An error in the middle leaves the map head and the earlier elements in the writer, so its
// content must not be used after a failure. to_cbor_bytes drops its writer in that case.
template <class T>
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const CausalCounter<T>& c) {
  w.map(c.size());
  for (const auto& [actor, e] : c.elements()) {
    if (auto a = write_cbor(w, actor); !a) return a;
    if (auto x = write_cbor(w, e); !x) return x;
  }
  return {};
}

template <class T>
std::expected<CausalCounter<T>, cbor::Error> read_causal_counter(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a map"));
  // Elements are gathered in a local map and wrapped only at the end, so a failed read yields no
  // partial counter. The map sorts on insertion, so input in another actor order gives the same
  // counter. An element with timestamp 0 is accepted here; merge_elements is where such elements
  // are passed over.
  typename CausalCounter<T>::Elements elements;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    auto actor = read_actor_id(r, *key);
    if (!actor) return std::unexpected(std::move(actor.error()));
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*value));
    auto e = read_counter_element<T>(r, *value);
    if (!e) return std::unexpected(std::move(e.error()));
    // A repeated actor keeps its last element, as every map of the codec does.
    elements.insert_or_assign(*actor, *e);
  }
  return CausalCounter<T>(std::move(elements));
}

// For callers that have not read the first item yet. An End item in its place is an error, as
// there is no value to read.
template <class T>
std::expected<CausalCounter<T>, cbor::Error> read_causal_counter(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read_causal_counter<T>(r, *head);
}

template <class T>
std::expected<void, cbor::Error> append_json(std::string& out, const CausalCounter<T>& c) {
  out += '{';
  bool first = true;
  for (const auto& [actor, e] : c.elements()) {
    // The actor text is made before the comma and key are appended, but an error still leaves the
    // opening brace and earlier elements in out. to_json_string discards the string then.
    auto text = actor_id_json_text(actor);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!first) out += ',';
    first = false;
    types::append_json_string(out, *text);
    out += ':';
    if (auto x = append_json(out, e); !x) return x;
  }
  out += '}';
  return {};
}

template <class T>
std::expected<CausalCounter<T>, cbor::Error> read_causal_counter_json(const types::JsonItem& j) {
  const auto* o = j.if_object();
  if (!o) return std::unexpected(cbor::invalid_type(j.describe(), "a map"));
  typename CausalCounter<T>::Elements elements;
  for (const auto& [k, v] : *o) {
    auto actor = actor_id_from_text(k);
    if (!actor) return std::unexpected(std::move(actor.error()));
    auto e = read_counter_element_json<T>(v);
    if (!e) return std::unexpected(std::move(e.error()));
    // If two keys yield the same actor, the later one wins, as in the CBOR reader.
    elements.insert_or_assign(*actor, *e);
  }
  return CausalCounter<T>(std::move(elements));
}

template <class T>
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const CausalCounter<T>& c) {
  cbor::Writer w;
  if (auto x = write_cbor(w, c); !x) return std::unexpected(std::move(x.error()));
  return w.take();
}

template <class T>
std::expected<CausalCounter<T>, cbor::Error> causal_counter_from_cbor(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto c = read_causal_counter<T>(r);
  if (!c) return c;
  // A well-formed counter at the start is not enough: the result is returned only once the
  // reader's finish has succeeded too.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return c;
}

template <class T>
std::expected<std::string, cbor::Error> to_json_string(const CausalCounter<T>& c) {
  std::string out;
  if (auto x = append_json(out, c); !x) return std::unexpected(std::move(x.error()));
  return out;
}

// The text is parsed into an item tree first and then converted, so a syntax error is reported
// before any actor or element is looked at.
template <class T>
std::expected<CausalCounter<T>, cbor::Error> causal_counter_from_json(std::string_view text) {
  auto j = types::parse_json_item(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return read_causal_counter_json<T>(*j);
}

// The templates are defined in this source file, so other sources can link only against what is
// instantiated here. A new record function has to be added to this list, or its callers fail at
// link time.
#define ZELTO_CRDT_COUNTER_RECORDS(T)                                                                               \
  template std::expected<void, cbor::Error> write_cbor(cbor::Writer&, const CounterElement<T>&);                    \
  template std::expected<CounterElement<T>, cbor::Error> read_counter_element<T>(cbor::Reader&, const cbor::Item&); \
  template std::expected<void, cbor::Error> append_json(std::string&, const CounterElement<T>&);                    \
  template std::expected<CounterElement<T>, cbor::Error> read_counter_element_json<T>(const types::JsonItem&);      \
  template std::expected<void, cbor::Error> write_cbor(cbor::Writer&, const CausalCounter<T>&);                     \
  template std::expected<CausalCounter<T>, cbor::Error> read_causal_counter<T>(cbor::Reader&, const cbor::Item&);   \
  template std::expected<CausalCounter<T>, cbor::Error> read_causal_counter<T>(cbor::Reader&);                      \
  template std::expected<void, cbor::Error> append_json(std::string&, const CausalCounter<T>&);                     \
  template std::expected<CausalCounter<T>, cbor::Error> read_causal_counter_json<T>(const types::JsonItem&);        \
  template std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const CausalCounter<T>&);            \
  template std::expected<CausalCounter<T>, cbor::Error> causal_counter_from_cbor<T>(std::span<const std::uint8_t>); \
  template std::expected<std::string, cbor::Error> to_json_string(const CausalCounter<T>&);                         \
  template std::expected<CausalCounter<T>, cbor::Error> causal_counter_from_json<T>(std::string_view);

ZELTO_CRDT_COUNTER_RECORDS(double)
ZELTO_CRDT_COUNTER_RECORDS(std::int64_t)

#undef ZELTO_CRDT_COUNTER_RECORDS

}  // namespace zelto::crdt
