#pragma once
// The fields of one INSERT document that the statement holds as a plain object, read where they
// lie: a new document is built from them directly, and only a document that meets a stored
// version of its id is turned into mutators. An INSERT of many literal documents would otherwise
// build a whole tree of mutators per document just to take it apart again.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "types/value/value.h"
#include "types/value/value_cbor_prefix.h"
#include "zql_shared/mutators.h"

namespace zelto::zql_shared {

// A document's fields as mutators, or borrowed from an object that outlives the write.
class InsertFields {
 public:
  InsertFields(MapMutators mutators) : held_(std::move(mutators)) {}

  // The fields of `object` (its "_id" left out) as an INSERT of a field its collection declares no
  // type for makes them: with `objects_as_maps` every object is a nested map (at any depth) and
  // every other value a register; without it every top-level value is a register, objects too.
  // None when the object holds a typed attachment object where it would be a nested map, since
  // that is a conversion that can fail, which the mutators' road reports.
  static std::optional<InsertFields> borrow(const types::Value::Object& object, bool objects_as_maps);
  // The fields of the object whose CBOR bytes `object` holds (which outlive the write), read as
  // borrow reads those of the object they decode to; for bytes found to decode on the direct
  // road, and only where borrow would take that object.
  static InsertFields of_bytes(const types::CheckedObject& object, bool objects_as_maps) {
    return InsertFields(Bytes{object, objects_as_maps});
  }

  // The borrowed object, or null when the fields are mutators already.
  const types::Value::Object* borrowed() const noexcept {
    const auto* b = std::get_if<Borrowed>(&held_);
    return b != nullptr ? b->object : nullptr;
  }
  // The borrowed object once its owner gave it up (give_up), else null.
  types::Value::Object* given_up() const noexcept {
    const auto* b = std::get_if<Borrowed>(&held_);
    return b != nullptr ? b->given_up : nullptr;
  }
  // The owner of the borrowed object gives it up: a new document built from the fields may take
  // its values over, leaving it for destruction only. `object` is the borrowed object itself,
  // reached without const; anything else is ignored.
  void give_up(types::Value::Object& object) noexcept {
    auto* b = std::get_if<Borrowed>(&held_);
    if (b != nullptr && b->object == &object) b->given_up = &object;
  }
  // The bytes of fields held as bytes (of_bytes), else null.
  const types::CheckedObject* bytes() const noexcept {
    const auto* b = std::get_if<Bytes>(&held_);
    return b != nullptr ? &b->object : nullptr;
  }
  bool objects_as_maps() const noexcept {
    if (const auto* b = std::get_if<Bytes>(&held_)) return b->objects_as_maps;
    const auto* b = std::get_if<Borrowed>(&held_);
    return b != nullptr && b->objects_as_maps;
  }

  // The mutators an INSERT makes of the fields, the same ones as the statement's resolver makes.
  MapMutators into_mutators() &&;

 private:
  struct Borrowed {
    const types::Value::Object* object;
    bool objects_as_maps;
    types::Value::Object* given_up = nullptr;
  };
  struct Bytes {
    types::CheckedObject object;
    bool objects_as_maps;
  };
  explicit InsertFields(Borrowed borrowed) : held_(borrowed) {}
  explicit InsertFields(Bytes bytes) : held_(bytes) {}

  std::variant<MapMutators, Borrowed, Bytes> held_;
};

}  // namespace zelto::zql_shared
