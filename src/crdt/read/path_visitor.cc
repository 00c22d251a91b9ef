/*
 * Walks typed values by switching on their kind and passing what it finds to a visitor. Nested
 * maps recurse through the embedded-value overload of visit_paths, with enter_key and leave_key
 * paired around each entered entry so the visitor's path stays in step. be_subvisited_by does not
 * recurse.
 */
#include "crdt/read/path_visitor.h"

#include "crdt/read/materialise.h"

namespace zelto::crdt {

void visit_value(const types::Value& value, bool descend, DocumentVisitor& visitor) {
  // An empty object with descend set is no leaf and has no members, so it reports nothing.
  const types::Value::Object* o = descend ? value.if_object() : nullptr;
  if (!o) {
    visitor.on_value_leaf(value);
    return;
  }
  for (const auto& [key, member] : *o) {
    visitor.enter_key(key);
    visit_value(member, true, visitor);
    visitor.leave_key();
  }
}

void visit_paths(const EmbeddedCrdt& value, DocumentVisitor& visitor) {
  switch (value.kind()) {
    case EmbeddedKind::Map:
      // A key with two variants is entered twice, once per entry.
      for (const auto& [key, entry] : value.if_map()->values) {
        if (entry.is_pure_tombstone()) {
          visitor.on_tombstone(key, entry.crdt_type());
          continue;
        }
        visitor.enter_key(key);
        if (const EmbeddedCrdt* v = entry.value_ptr()) visit_paths(*v, visitor);
        visitor.leave_key();
      }
      return;
    case EmbeddedKind::Register:
      visitor.on_register_value(value.if_register()->value);
      return;
    case EmbeddedKind::Attachment:
      visitor.on_attachment(value.if_attachment()->value);
      return;
    case EmbeddedKind::Counter:
    case EmbeddedKind::StCounter:
      // The view is built only if the visitor asks for it. The callable refers to value, so it
      // must not outlive the callback.
      visitor.on_pn_counter([&value](bool untyped) { return untyped ? untyped_value(value) : typed_value(value); });
      return;
    case EmbeddedKind::Set:
      return;
  }
}

void visit_paths(const AWRWMap& map, DocumentVisitor& visitor) {
  for (const auto& [key, entry] : map.values) {
    // Tombstones are skipped at this level only; those in nested maps are still reported by the
    // other overload.
    const EmbeddedCrdt* v = entry.value_ptr();
    if (!v) continue;
    visitor.enter_key(key);
    visit_paths(*v, visitor);
    visitor.leave_key();
  }
}

void be_subvisited_by(const EmbeddedCrdt& value, CrdtVisitor& visitor) {
  switch (value.kind()) {
    case EmbeddedKind::Map:
      for (const auto& [key, entry] : value.if_map()->values) visitor.visit_awrwmap_key_value(key, entry);
      return;
    case EmbeddedKind::Register:
      visitor.visit_leaf_value(value.if_register()->value);
      return;
    case EmbeddedKind::Counter:
      visitor.visit_pn_counter();
      return;
    case EmbeddedKind::Attachment:
      visitor.visit_attachment_handle(value.if_attachment()->value);
      return;
    case EmbeddedKind::StCounter:
    case EmbeddedKind::Set:
      return;
  }
}

}  // namespace zelto::crdt
