// Helpers of the archive tests: documents with every kind of value, generators of documents
// built through the map operations, and walkers that read an archive through every accessor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crdt/archived/archived_document.h"
#include "crdt/map/map_test_util.h"
#include "types/value/value.h"

namespace zelto::crdt::testing::arkv {

using types::Value;
using v5::document::Document;
using v5::document::DocumentDiff;

// Builds a document from the replica's id, root and summary; other fields, if the type has them,
// keep their defaults. Later operations on the replica have to be followed by a new call.
inline Document document_of(const Replica& r) {
  Document d;
  d.actor_id = r.id;
  d.root = r.root;
  d.summary = r.summary;
  return d;
}

// The id is the same for every call, so two handles differ just in length and in whether they
// carry metadata. The metadata keys are 4 and 17 bytes long, one short and one long.
inline types::AttachmentHandle handle(std::uint64_t len, bool with_meta) {
  types::AttachmentHandle h;
  h.id = {0x91, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0};
  h.len = len;
  if (with_meta) h.metadata = types::AttachmentMetadata{{"name", "photo.jpg"}, {"content_type_long", "image/jpeg"}};
  return h;
}

// Mixes key lengths around the 9-byte lower bound for key interning: "short" has 5 bytes,
// "a_longer_key_x" 14 and "nested_object_key" 17. The nested object adds an array with a number
// and a null.
inline Value object_value() {
  Value::Object o;
  o.emplace("short", Value("x"));
  o.emplace("a_longer_key_x", Value::f64(-0.5));
  o.emplace("nested_object_key", Value(Value::Object{{"deep", Value(Value::Array{Value(1), Value(nullptr)})}}));
  // The explicit length of 3 is needed because the bytes start with a zero. Without it the view
  // would end there and be empty.
  o.emplace("bin", Value::binary(std::string_view("\x00\xff\x10", 3)));
  return Value(std::move(o));
}

// A document holding every kind of value, a tombstone of each kind, removed entries, nested
// maps, long and short keys and values: the subject of the layout and corruption tests.
inline Document rich_document() {
  Replica a(1), b(2);
  // The EXPECT macros record a failure and go on, so a step that fails here still lets the later
  // ones run and return a document.
  EXPECT_TRUE(a.local(10, {set_register("name", Value("alice")), increment("hits", 2.5),
                           stcounter_op("stock", StCounterOp::set(5)),
                           set_op("tags", SetOp::add(Value("blue"))), set_op("tags", SetOp::add(Value(7))),
                           set_attachment("photo", handle(1234, true)),
                           update_map("profile_settings", {set_register("theme", object_value()),
                                                            increment("visits", 1.0),
                                                            set_register("locale_long_name", Value("en-GB"))})})
                  .has_value());
  // Done before any sync, so these changes to "hits" and "stock" are concurrent with those of the
  // first replica, and both counters end up with contributions from two actors.
  EXPECT_TRUE(b.local(11, {increment("hits", -1.0), stcounter_op("stock", StCounterOp::increment(3)),
                           set_register("gone", Value(true)), set_register("gone_rw", Value(2))})
                  .has_value());
  // Has to come before the removals below, which act on "gone" and "gone_rw", entries that were
  // written on the other replica.
  EXPECT_TRUE(sync(b, a).has_value());
  // The two removals differ in their last argument, which gives the two kinds of tombstone. The
  // register set on "profile_settings" reuses the key of the nested map, so that key is used with
  // two types.
  EXPECT_TRUE(a.local(12, {remove("gone", CrdtType::Register, false), remove("gone_rw", CrdtType::Register, true),
                           set_op("tags", SetOp::remove(Value(7))), set_register("profile_settings", Value(3))})
                  .has_value());
  EXPECT_TRUE(sync(a, b).has_value());
  // Adds a tag from the second replica after the removal of 7 was exchanged, so the set holds
  // members added by different actors.
  EXPECT_TRUE(b.local(13, {set_op("tags", SetOp::add(Value("green")))}).has_value());
  EXPECT_TRUE(sync(b, a).has_value());
  return document_of(a);
}

// Whether a dot, summary or actor anywhere in the entry has the empty actor id (which cannot
// be archived).
inline bool has_empty_actor(const Dotset& s) {
  for (const Dot& d : s)
    if (d.actor.empty()) return true;
  return false;
}
inline bool has_empty_actor(const Summary& s) {
  for (const auto& [a, c] : s)
    if (a.empty()) return true;
  return false;
}
// Declared ahead because entries and values call each other: a map value checks its entries, and
// an entry checks its value.
inline bool has_empty_actor(const AWRWMapEntry& e);
// Looks at the places where the kind at hand stores an actor id and stops at the first empty one.
// Nested maps are followed through their entries.
inline bool has_empty_actor(const EmbeddedCrdt& v) {
  if (const AWRWMap* m = v.if_map()) {
    for (const auto& [k, e] : m->values)
      if (has_empty_actor(e)) return true;
    return false;
  }
  if (const Counter* c = v.if_counter()) {
    for (const auto& [a, e] : c->elements())
      if (a.empty()) return true;
    return false;
  }
  if (const ValueRegister* r = v.if_register()) return r->dot.actor.empty();
  if (const AttachmentRegister* r = v.if_attachment()) return r->dot.actor.empty();
  if (const StCounter* c = v.if_stcounter()) {
    if (c->base.dot.actor.empty()) return true;
    for (const auto& [a, e] : c->counter.elements())
      if (a.empty()) return true;
    return false;
  }
  // The kind left after the checks above, used without a null check. Both the members' dots and
  // the actors of the optional active dots are searched.
  const AWSet* s = v.if_set();
  for (const auto& [m, dots] : s->members)
    if (has_empty_actor(dots)) return true;
  if (s->active_dots)
    for (const auto& [a, cs] : *s->active_dots)
      if (a.empty()) return true;
  return false;
}
// Covers the entry's own dots, both optional tombstone parts and the value. A removed entry has no
// value pointer, so its answer rests on the dots and the tombstone.
inline bool has_empty_actor(const AWRWMapEntry& e) {
  if (has_empty_actor(e.dots)) return true;
  if (e.tombstone) {
    if (e.tombstone->remove_wins && has_empty_actor(*e.tombstone->remove_wins)) return true;
    if (e.tombstone->add_wins && (has_empty_actor(e.tombstone->add_wins->dots()) ||
                                  has_empty_actor(e.tombstone->add_wins->summary())))
      return true;
  }
  return e.value_ptr() != nullptr && has_empty_actor(*e.value_ptr());
}
// Adds the document's own actor id and its summary to the search of the root, since either one can
// hold an empty id while the entries are fine.
inline bool has_empty_actor(const Document& d) {
  return d.actor_id.empty() || has_empty_actor(d.summary) || has_empty_actor(d.root);
}

// Reads everything reachable through the accessors and conversions (results unused): on a
// validated archive this must stay inside the buffer whatever the bytes hold.
inline void touch(ArchivedAWRWMapEntry e);
inline void touch(ArchivedEmbeddedCrdt v) {
  // An empty summary stands for a peer that has seen nothing, so the diffs below cannot leave out
  // content as already known.
  const Summary peer;
  switch (v.kind()) {
    case EmbeddedKind::Map: {
      auto m = *v.if_map();
      for (std::uint32_t i = 0; i < m.size(); ++i) {
        // Goes down into the entry first, then looks it up again by its own key and type and by
        // key alone, so the search code runs over each stored key too.
        touch(m.entry(i));
        (void)m.find(m.key(i), m.entry(i).crdt_type());
        (void)m.key_range(m.key(i));
      }
      break;
    }
    case EmbeddedKind::Counter:
      (void)v.if_counter()->value();
      (void)v.if_counter()->aw_diff(peer);
      break;
    case EmbeddedKind::Register:
      (void)v.if_register()->value().to_value();
      (void)v.if_register()->aw_diff(peer);
      break;
    case EmbeddedKind::Attachment:
      (void)v.if_attachment()->value().to_owned();
      (void)v.if_attachment()->aw_diff(peer);
      break;
    case EmbeddedKind::StCounter:
      (void)v.if_stcounter()->counter_value();
      (void)v.if_stcounter()->aw_diff(peer);
      break;
    case EmbeddedKind::Set:
      (void)v.if_set()->value();
      break;
  }
  (void)v.to_owned();
}
// Recurses into the value just when the flag says there is one; the whole entry is converted
// afterwards in either case, so removed entries are read as well.
inline void touch(ArchivedAWRWMapEntry e) {
  (void)e.dots().max_dot();
  (void)e.crdt_type();
  if (auto t = e.tombstone()) (void)t->to_owned();
  if (e.has_value()) touch(e.value());
  (void)e.to_owned();
}

}  // namespace zelto::crdt::testing::arkv
