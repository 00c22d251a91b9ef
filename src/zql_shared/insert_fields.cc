/*
 * Decides whether an INSERT's object can be borrowed as it lies, and turns the fields into
 * mutators when they are needed in that form. borrow() only inspects the object and stores a
 * pointer; into_mutators() does the conversion, whether the fields are held as mutators, as a
 * pointer or as bytes.
 */
#include "zql_shared/insert_fields.h"

#include <string_view>

#include "logging/panic.h"
#include "types/ids/attachment_handle.h"

namespace zelto::zql_shared {

namespace {

// An object is a nested map unless it can be told apart as a typed attachment.
bool is_attachment(const types::Value::Object& object) {
  auto typed = types::is_typed_attachment_object(object);
  // A check that yields no answer counts as "not an attachment".
  return typed && *typed;
}

bool holds_no_attachment(const types::Value::Object& object) {
  if (is_attachment(object)) return false;
  for (const auto& [key, member] : object) {
    // Recurses, so an attachment at any depth, as in {"a":{"b":<attachment>}}, rules out the whole
    // object.
    if (const auto* nested = member.if_object(); nested != nullptr && !holds_no_attachment(*nested)) return false;
  }
  return true;
}

// Makes no attachment check itself; it relies on borrow() having refused such objects.
MapMutators map_of(const types::Value::Object& object, bool top, bool objects_as_maps) {
  MapMutators fields;
  fields.reserve(object.size());
  for (const auto& [key, member] : object) {
    // Only the document's own "_id" is dropped. {"_id":1,"a":{"_id":2}} yields the field "a"
    // holding a map with "_id" 2.
    if (top && std::string_view(key) == "_id") continue;
    const auto* nested = objects_as_maps ? member.if_object() : nullptr;
    if (nested == nullptr) {
      fields.try_emplace(key, mutators::SetValue{member});
    } else {
      fields.try_emplace(key, mutators::MapUpdate{map_of(*nested, false, true)});
    }
  }
  return fields;
}

}  // namespace

std::optional<InsertFields> InsertFields::borrow(const types::Value::Object& object, bool objects_as_maps) {
  // Without nested maps an attachment stays whole inside a register, so there is nothing to look
  // for.
  if (objects_as_maps) {
    for (const auto& [key, member] : object) {
      if (std::string_view(key) == "_id") continue;
      if (const auto* nested = member.if_object(); nested != nullptr && !holds_no_attachment(*nested)) {
        return std::nullopt;
      }
    }
  }
  return InsertFields(Borrowed{&object, objects_as_maps, nullptr});
}

MapMutators InsertFields::into_mutators() && {
  if (auto* m = std::get_if<MapMutators>(&held_)) return std::move(*m);
  if (const auto* b = std::get_if<Bytes>(&held_)) {
    // Held as bytes only once the direct road was found to decode them.
    auto decoded = types::Value::from_cbor_bytes(b->object.bytes);
    if (!decoded || !decoded->is_object()) zelto::panic("internal error: an INSERT's document held as bytes does not decode");
    return map_of(decoded->object_ref(), true, b->objects_as_maps);
  }
  const auto& b = std::get<Borrowed>(held_);
  return map_of(*b.object, true, b.objects_as_maps);
}

}  // namespace zelto::zql_shared
