#pragma once
// Field lookups of the query language inside a decoded document, and the typed-path walk built
// on them.
//
// A position is where a walk stands: a CRDT value of the document, a plain value borrowed from
// the document (inside a register), or a plain value the walk produced itself (an attachment's
// untyped object, or members of it).
//
// get_field_from_map_like(position, key, declared type):
//   map         the key's variant of the declared type; with none declared, its most recent
//               variant (the current latest-variant rule); InvalidPointer when there is none
//   register    the member of the register's value
//   attachment  the member of the handle's untyped object (InvalidPointer when the handle's id
//               does not parse)
//   object      the member
//   counters, settable counters and sets hold no fields: InvalidPointer
// Inside a plain value (a register's value, an attachment's object, a member of either) a
// missing member, a value that is not an object and a declared type (which only a map can
// honour) are WrongType.
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "crdt/map/embedded_crdt.h"
#include "crdt/error.h"
#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::crdt {

class EvalPos {
 public:
  explicit EvalPos(const EmbeddedCrdt& c) : v_(&c) {}
  explicit EvalPos(const types::Value& borrowed) : v_(&borrowed) {}
  static EvalPos owned(types::Value v) { return EvalPos(OwnedTag{}, std::move(v)); }

  // The CRDT value, or null at a plain value.
  const EmbeddedCrdt* crdt() const noexcept {
    const auto* p = std::get_if<const EmbeddedCrdt*>(&v_);
    return p ? *p : nullptr;
  }
  // The plain value (borrowed or owned), or null at a CRDT value.
  const types::Value* value() const noexcept {
    if (const auto* p = std::get_if<const types::Value*>(&v_)) return *p;
    return std::get_if<types::Value>(&v_);
  }
  bool is_owned() const noexcept { return std::holds_alternative<types::Value>(v_); }
  // The plain value, copied unless owned.
  types::Value take_value() &&;

 private:
  struct OwnedTag {};
  EvalPos(OwnedTag, types::Value v) : v_(std::move(v)) {}
  std::variant<const EmbeddedCrdt*, const types::Value*, types::Value> v_;
};

struct ZqlEval {
  static std::expected<EvalPos, Error> get_field_from_map_like(const EvalPos& pos, std::string_view key,
                                                               std::optional<CrdtType> declared);
};

// The decoded walk of a typed path from a document's root value: each segment through
// get_field_from_map_like (a segment's declared type picks the map variant); InvalidPointer and
// WrongType end the walk with MISSING, other errors are returned. At the end a CRDT value
// becomes its query result under `declared` and `rule` (MISSING when it has none) and a plain
// value is copied out.
std::expected<types::EvalValue<types::Value>, Error> materialize_crdt_path_decoded(
    const EmbeddedCrdt& root, std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
    zql_shared::OnUnknownType rule);

}  // namespace zelto::crdt
