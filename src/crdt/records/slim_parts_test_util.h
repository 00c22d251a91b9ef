// Builders of slim records part by part, for tests that hold the readers and writers of slim
// records to forms the writers never make: fields out of order, other widths, damaged parts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cbor/writer.h"
#include "crdt/crdt_test_util.h"
#include "types/value/value.h"
#include "types/value/value_cbor.h"

namespace zelto::crdt::testing::slim_parts {

using Part = std::function<void(cbor::Writer&)>;
using Bytes = std::vector<std::uint8_t>;

inline Part raw(Bytes b) {
  return [b = std::move(b)](cbor::Writer& w) { w.raw(b); };
}
inline Part u64(std::uint64_t n) {
  return [n](cbor::Writer& w) { w.u64(n); };
}
inline Part actor(std::uint64_t n) {
  return [n](cbor::Writer& w) { w.bytes(crdt::testing::actor(n).as_ref()); };
}
inline Part dot(std::uint64_t n, std::uint64_t c) {
  return [n, c](cbor::Writer& w) {
    w.array(2);
    actor(n)(w);
    w.u64(c);
  };
}
inline Part array(std::vector<Part> items) {
  return [items = std::move(items)](cbor::Writer& w) {
    w.array(items.size());
    for (const Part& p : items) p(w);
  };
}
// A map with text keys, in the order given.
inline Part record(std::vector<std::pair<std::string, Part>> fields) {
  return [fields = std::move(fields)](cbor::Writer& w) {
    w.map(fields.size());
    for (const auto& [k, p] : fields) {
      w.text(k);
      p(w);
    }
  };
}
inline Part value(types::Value v) {
  return [v = std::move(v)](cbor::Writer& w) { types::write_cbor(w, v); };
}

inline Part reg_entry(Part v, Part d = dot(1, 2)) {
  return record({{"d", array({d})}, {"v", record({{"r", record({{"v", std::move(v)}, {"d", d}})}})}});
}
inline Part counter_entry(Part amount) {
  return record({{"d", array({dot(1, 3)})},
                 {"v", record({{"c", [amount](cbor::Writer& w) {
                                  w.map(1);
                                  actor(1)(w);
                                  record({{"t", u64(3)}, {"v", amount}})(w);
                                }}})}});
}
// A map root holding the members given; a member key is its name (register) or [name, type].
inline Part map_root(std::vector<std::pair<Part, Part>> members) {
  return record({{"d", array({dot(1, 1)})},
                 {"v", record({{"m", record({{"v", [members = std::move(members)](cbor::Writer& w) {
                                                w.map(members.size());
                                                for (const auto& [k, e] : members) {
                                                  k(w);
                                                  e(w);
                                                }
                                              }}})}})}});
}
inline Part text(std::string s) {
  return [s = std::move(s)](cbor::Writer& w) { w.text(s); };
}
inline Part summary() { return array({dot(1, 3), dot(2, 1)}); }

inline Part document(Part root) { return record({{"a", actor(1)}, {"v", summary()}, {"r", std::move(root)}}); }
inline Part one_field(Part entry) { return document(map_root({{text("x"), std::move(entry)}})); }

inline Bytes bytes_of(const Part& p) {
  cbor::Writer w;
  p(w);
  return w.take();
}

}  // namespace zelto::crdt::testing::slim_parts
