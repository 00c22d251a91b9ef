// Stored documents of the older generations (versions 3 and 4). Nothing writes these any more,
// so they are spelt out here as records in the field layout the legacy readers document: a
// metadata map {"s": actor, "v": summary} and a root entry {"d": dots, "v": representation},
// representations {"d": dot, "v": "O", "o": {key: entry}} for maps and {"d": dot, "v": "p",
// "p": {"v": value, "d": dot}} for registers. Actors are byte strings in CBOR and unpadded
// standard base64 texts in JSON.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "samples.h"
#include "tlv/envelope.h"
#include "types/value/value_cbor.h"
#include "types/value/value_json.h"

namespace zelto::fuzz::samples {

struct LegacyRecord {
  std::uint64_t semantic_tag = 50;  // 49: version 3, 50: version 4
  std::vector<std::uint8_t> cbor;
  std::string json;

  // The stored single TLV: the semantic tag of the version, the CBOR record.
  std::vector<std::uint8_t> tlv() const {
    tlv::RawTLV t(tlv::types::MaybeValidated<tlv::RawTag<tlv::SemanticTag>>::from_raw(semantic_tag).value(),
                  {tlv::types::MaybeValidated<tlv::RawTag<tlv::TypeTag>>::from_raw(9).value()}, tlv::Value(cbor));
    return tlv::encode_to_vec(t);
  }
};

namespace legacy_detail {

struct Spell {
  bool json;
  types::Value actor(const crdt::ActorId& a) const {
    if (json) return types::Value(must(crdt::actor_id_json_text(a), "actor text"));
    return types::Value::binary(a.as_ref());
  }
  types::Value dot(const crdt::ActorId& a, std::uint64_t c) const {
    return types::Value(types::Value::Array{actor(a), types::Value::u64(c)});
  }
  types::Value dots(const crdt::ActorId& a, std::uint64_t c) const { return types::Value(types::Value::Array{dot(a, c)}); }
  types::Value reg(const crdt::ActorId& a, std::uint64_t c, types::Value v) const {
    types::Value::Object p{{"v", std::move(v)}, {"d", dot(a, c)}};
    types::Value::Object repr{{"d", dot(a, c)}, {"v", types::Value("p")}, {"p", types::Value(std::move(p))}};
    return types::Value(types::Value::Object{{"d", dots(a, c)}, {"v", types::Value(std::move(repr))}});
  }
  types::Value map(const crdt::ActorId& a, std::uint64_t c, types::Value::Object fields) const {
    types::Value::Object repr{{"d", dot(a, c)}, {"v", types::Value("O")}, {"o", types::Value(std::move(fields))}};
    return types::Value(types::Value::Object{{"d", dots(a, c)}, {"v", types::Value(std::move(repr))}});
  }
};

inline types::Value record(const Spell& s, bool with_array) {
  auto a = actor(1), b = actor(2);
  types::Value::Object inner{{"x", s.reg(b, 3, types::Value("inner text"))}};
  if (with_array) inner.insert_or_assign("list", s.reg(a, 4, json(R"([1, "two", {"three": 3}])")));
  types::Value::Object fields{{"title", s.reg(a, 2, types::Value("hello"))},
                              {"n", s.reg(b, 2, types::Value::f64(5.5))},
                              {"inner", s.map(a, 3, std::move(inner))}};
  types::Value summary(types::Value::Array{s.dot(a, 10), s.dot(b, 3)});
  types::Value::Object meta{{"s", s.actor(a)}, {"v", std::move(summary)}};
  return types::Value(types::Value::Object{{"m", types::Value(std::move(meta))}, {"r", s.map(a, 1, std::move(fields))}});
}

}  // namespace legacy_detail

// Named legacy documents: version 4, and version 3 with and without a register holding an array
// (which version 3 migrates).
inline std::vector<std::pair<std::string, LegacyRecord>> legacy_documents() {
  std::vector<std::pair<std::string, LegacyRecord>> out;
  for (auto [name, tag, array] : std::initializer_list<std::tuple<const char*, std::uint64_t, bool>>{
           {"v4", 50, false}, {"v3", 49, false}, {"v3_array", 49, true}}) {
    LegacyRecord r;
    r.semantic_tag = tag;
    r.cbor = types::to_cbor_bytes(legacy_detail::record({false}, array));
    r.json = types::to_json_string(legacy_detail::record({true}, array));
    out.emplace_back(name, std::move(r));
  }
  return out;
}

}  // namespace zelto::fuzz::samples
