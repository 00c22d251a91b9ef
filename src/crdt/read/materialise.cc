/*
 * Turns CRDT trees into plain values in three ways: a whole typed or untyped view, a read at a
 * path, and an object for a query result. The whole views recurse between two templates, one for
 * maps and one for any embedded value. A path read walks CRDT nodes until it enters a register,
 * then carries on through plain values. The query form is guided by a declared map that is
 * narrowed at each nested level, and it can leave members out.
 */
#include "crdt/read/materialise.h"


#include "crdt/read/select.h"
#include "crdt/values/traits.h"
#include "logging/log.h"

namespace zelto::crdt {
namespace {

constexpr std::string_view kLogTarget = "zelto::crdt::materialise";

using types::Value;

// Declared ahead of its body because map_inner and view_of call each other, one round per level of
// map nesting.
template <bool Typed>
Value view_of(const EmbeddedCrdt& v);

template <bool Typed>
Value map_inner(const AWRWMap& m) {
  Value::Object out;
  for (auto& [key, acc] : legacy_latest_variant_for_keys(m)) {
    // A key whose accumulator finalizes to null has no variant to show, so it is left out rather
    // than written as a null member.
    if (const EmbeddedCrdt* chosen = acc.finalize()) types::insert_member(out, std::string(key), view_of<Typed>(*chosen));
  }
  return Value(std::move(out));
}

template <bool Typed>
Value view_of(const EmbeddedCrdt& v) {
  switch (v.kind()) {
    case EmbeddedKind::Map:
      // The typed view wraps this map, and map_inner<true> wraps the members in turn; the untyped
      // view is the bare object at each level.
      if constexpr (Typed) return typed_object(TypedCode::Map, map_inner<true>(*v.if_map()));
      else return map_inner<false>(*v.if_map());
    case EmbeddedKind::Counter:
      if constexpr (Typed) return v.if_counter()->typed_value();
      else return v.if_counter()->untyped_value();
    case EmbeddedKind::Register:
      if constexpr (Typed) return register_typed_value(*v.if_register());
      else return register_untyped_value(*v.if_register());
    case EmbeddedKind::Attachment:
      // Both views show the attachment as its typed object.
      return v.if_attachment()->value.to_typed_value();
    case EmbeddedKind::StCounter:
      if constexpr (Typed) return v.if_stcounter()->typed_value();
      else return v.if_stcounter()->untyped_value();
    case EmbeddedKind::Set:
      if constexpr (Typed) return v.if_set()->typed_value();
      else return v.if_set()->untyped_value();
  }
  return Value();
}

}  // namespace

Value typed_value(const EmbeddedCrdt& v) { return view_of<true>(v); }
Value untyped_value(const EmbeddedCrdt& v) { return view_of<false>(v); }
// Members are typed here but the outer Map wrapper is absent; typed_value for a map adds it.
Value inner_value(const AWRWMap& m) { return map_inner<true>(m); }
Value untyped_inner_value(const AWRWMap& m) { return map_inner<false>(m); }
Value typed_value(const AWRWMap& m) { return typed_object(TypedCode::Map, inner_value(m)); }

// Walks plain values only, so the result carries no CRDT type. An empty path, or one of
// CurrentNode elements alone, yields v itself.
std::expected<PathRead, Error> get_into_value(const Value& v, std::span<const PathElement> path) {
  const Value* cur = &v;
  for (const PathElement& e : path) {
    if (std::holds_alternative<CurrentNode>(e)) continue;
    if (const auto* f = std::get_if<FieldName>(&e)) {
      cur = cur->get_field(f->name);
      if (!cur) return std::unexpected(Error::invalid_pointer());
      continue;
    }
    const std::int32_t i = std::get<ArrayIndex>(e).index;
    const Value::Array* a = cur->if_array();
    // The null test must come first, since size() is read through a. With three elements, 0 to 2
    // pass, while 3 and -1 give invalid_pointer.
    if (!a || i < 0 || static_cast<std::size_t>(i) >= a->size()) return std::unexpected(Error::invalid_pointer());
    cur = &(*a)[static_cast<std::size_t>(i)];
  }
  return PathRead{std::nullopt, *cur};
}

// The path is followed by CRDT kind: a field name steps through a map or enters a register, and an
// index can only enter a register that holds an array. Other combinations give invalid_pointer.
std::expected<PathRead, Error> get(const EmbeddedCrdt& v, std::span<const PathElement> path, bool untyped) {
  const EmbeddedCrdt* cur = &v;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const PathElement& e = path[i];
    if (std::holds_alternative<CurrentNode>(e)) continue;
    if (const auto* f = std::get_if<FieldName>(&e)) {
      if (const AWRWMap* m = cur->if_map()) {
        cur = get_legacy_latest_variant(*m, f->name);
        if (!cur) return std::unexpected(Error::invalid_pointer());
        continue;
      }
      if (const ValueRegister* r = cur->if_register()) {
        const Value* member = r->value.get_field(f->name);
        if (!member) return std::unexpected(Error::invalid_pointer());
        // From here on the data is plain, so the rest of the path is handed over. If the register
        // is met at i = 1 in a path of three, one element remains; at the last element the span is
        // empty and the member itself is returned.
        return get_into_value(*member, path.subspan(i + 1));
      }
      return std::unexpected(Error::invalid_pointer());
    }
    const std::int32_t idx = std::get<ArrayIndex>(e).index;
    const ValueRegister* r = cur->if_register();
    const Value::Array* a = r ? r->value.if_array() : nullptr;
    if (!a || idx < 0 || static_cast<std::size_t>(idx) >= a->size()) return std::unexpected(Error::invalid_pointer());
    return get_into_value((*a)[static_cast<std::size_t>(idx)], path.subspan(i + 1));
  }
  // Reached when the path ends on a CRDT node, so this result has a type, and untyped picks the
  // view.
  return PathRead{cur->crdt_type(), untyped ? untyped_value(*cur) : typed_value(*cur)};
}

// An empty optional means the value can't be shown; both map overloads respond by omitting that
// member and keeping the rest.
std::optional<Value> to_zql_result_value(const EmbeddedCrdt& v, zql_shared::CrdtMapRef declared,
                                         zql_shared::OnUnknownType rule) {
  switch (v.kind()) {
    case EmbeddedKind::Map:
      return Value(to_zql_result_value(*v.if_map(), declared, rule));
    case EmbeddedKind::Attachment: {
      const auto& handle = v.if_attachment()->value;
      auto untyped = handle.to_untyped_value();
      if (!untyped) {
        // The stored id is the document's data: the line names it and withholds its bytes.
        ZLOG_WARN(kLogTarget, "Attachment failed to materialize in untyped form: failed to parse Attachment ID",
                  logging::redacted("raw_attachment_id", handle.id),
                  logging::field("error", untyped.error().debug()));
        return std::nullopt;
      }
      return std::move(*untyped);
    }
    default:
      return untyped_value(v);
  }
}

namespace {
// Room for every member the map holds, and one more: a document's object takes its "_id" after
// its members, and one block made up front replaces the vector's growth step by step.
std::size_t object_room(const AWRWMap& m) { return m.values.size() + 1; }
}  // namespace

Value::Object to_zql_result_value(const AWRWMap& m, zql_shared::CrdtMapRef declared, zql_shared::OnUnknownType rule) {
  // The legacy function passes Register back down, so nested maps take this same branch.
  if (rule == zql_shared::OnUnknownType::Register) return to_legacy_zql_result_value(m, declared);
  Value::Object out;
  out.reserve(object_room(m));
  for_each_zql_result_variant(m, declared, [&](std::string_view key, const EmbeddedCrdt& v, zql_shared::CrdtMapRef nested) {
    if (auto r = to_zql_result_value(v, nested, rule)) types::insert_member(out, std::string(key), std::move(*r));
  });
  return out;
}

Value::Object to_legacy_zql_result_value(const AWRWMap& m, zql_shared::CrdtMapRef declared) {
  Value::Object out;
  out.reserve(object_room(m));
  for (const auto& [key, entry] : m.values) {
    const EmbeddedCrdt* v = entry.value_ptr();
    if (!v) continue;
    const auto found = declared.lookup(key);
    const CrdtType wanted = found ? found->crdt_type : CrdtType::Register;
    // An undeclared key counts as a Register: an undeclared register entry is kept, while an
    // undeclared counter is skipped. A declared key must match its declared type exactly.
    if (entry.crdt_type() != wanted) continue;
    const zql_shared::CrdtMapRef nested = found ? found->nested : zql_shared::CrdtMapRef::none();
    if (auto r = to_zql_result_value(*v, nested, zql_shared::OnUnknownType::Register)) {
      types::insert_member(out, key, std::move(*r));
    }
  }
  return out;
}

}  // namespace zelto::crdt
