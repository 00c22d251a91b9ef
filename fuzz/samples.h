// Sample values, documents and diffs built with the system's own writers: the seeds of the fuzz
// corpus and the content of the stored-format files under testdata/. Deterministic: the same
// build always gives the same bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "bev64/bev64.h"
#include "crdt/causal/actor_id.h"
#include "crdt/values/traits.h"
#include "crdt/document/v5_document.h"
#include "types/ids/attachment_handle.h"
#include "types/value/value.h"

namespace zelto::fuzz::samples {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "sample: %s\n", what.c_str());
  std::exit(1);
}

template <class E>
auto must(E&& e, const char* what) {
  if (!e) {
    if constexpr (requires { e.error().debug(); }) {
      fail(std::string(what) + ": " + e.error().debug());
    } else if constexpr (requires { e.error().message; }) {
      fail(std::string(what) + ": " + std::string(e.error().message));
    } else {
      fail(what);
    }
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<E>::value_type>) return std::move(*e);
}

inline types::Value json(std::string_view text) {
  auto v = types::Value::from_json_str(text);
  if (!v) fail("json: " + std::string(text));
  return std::move(*v);
}

inline crdt::ActorId actor(std::uint64_t n) { return crdt::ActorId::from_siteid64_epoch64(n, 1); }

// A SHA-256 attachment id: one type tag (16), the length (32), the digest.
inline std::vector<std::uint8_t> attachment_id_bytes(std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> v;
  bev64::encode_append(std::uint64_t{16} * 2, v);
  bev64::encode_append(32, v);
  v.insert(v.end(), 32, fill);
  return v;
}

inline types::AttachmentHandle attachment() {
  return must(types::AttachmentHandle::create(attachment_id_bytes(), 1234, json(R"({"name":"photo.jpg","kind":"image"})")),
              "attachment handle");
}

// Plain values covering every kind.
inline std::vector<types::Value> values() {
  std::vector<types::Value> out;
  out.push_back(types::Value::null());
  out.push_back(types::Value(true));
  out.push_back(types::Value::u64(18446744073709551615ull));
  out.push_back(types::Value::i64(-9223372036854775807ll - 1));
  out.push_back(types::Value::f64(-0.5));
  out.push_back(types::Value::f64(1e300));
  out.push_back(types::Value("short"));
  out.push_back(types::Value("a text longer than eight bytes, with \xc3\xa9 and \x00 inside"));
  out.push_back(types::Value::binary(std::string_view("\x00\x01\xff\x00", 4)));
  out.push_back(json(R"([1, -2, 3.25, "x", [], {}, [null, false]])"));
  out.push_back(json(R"({"b": {"c": [1, {"d": "e"}]}, "a": "", "": 0, "zz": -1.5e-7})"));
  return out;
}

// The content of the sample document: nested maps, registers, a counter and an attachment
// (settable counters and sets are made by query mutators, not from values).
inline types::Value document_value() {
  types::Value::Object o = json(R"({"name": "Ada", "age": 36, "ratio": 0.25, "nested": {"list": [1, "two", 3.5],
                                     "flag": true, "none": null}, "empty": {}})")
                                .object_ref();
  o.insert_or_assign("counter", crdt::typed_object(crdt::TypedCode::Counter, types::Value::f64(2.5)));
  o.insert_or_assign("register", crdt::typed_object(crdt::TypedCode::Register, json(R"({"plain": [1, 2]})")));
  o.insert_or_assign("photo", attachment().to_typed_value());
  o.insert_or_assign("bytes", types::Value::binary(std::string_view("\x01\x02\x03", 3)));
  return types::Value(std::move(o));
}

// Three states of one document: written by actor 1, then changed by actor 2 after merging,
// then deleted by actor 1 after merging again.
struct History {
  crdt::v5::document::Document first;
  crdt::v5::document::Document second;
  crdt::v5::document::Document deleted;
};

inline History history() {
  History h;
  h.first = must(crdt::v5::document::Document::from_actor_and_value(actor(1), document_value()), "first document");
  auto other = must(crdt::v5::document::Document::from_actor_and_value(actor(2), json(R"({})")), "second actor");
  if (!other.apply_diff(h.first.diff(other.summary))) fail("merge into the second actor");
  must(other.update_at("name", types::Value("Grace")), "update name");
  must(other.update_at("nested.list", json(R"([4, 5])")), "update list");
  must(other.pn_increment("counter", -1.0), "increment");
  must(other.remove_with_type_and_kind("age", static_cast<std::uint8_t>(types::CrdtType::Register), false), "remove age");
  must(other.remove_with_type_and_kind("nested.none", 6, true), "remove-wins removal");
  h.second = other;
  h.deleted = h.first;
  if (!h.deleted.apply_diff(h.second.diff(h.deleted.summary))) fail("merge back");
  must(h.deleted.delete_document(false), "delete");
  return h;
}

}  // namespace zelto::fuzz::samples
