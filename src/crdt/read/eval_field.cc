#include "crdt/read/eval_field.h"

#include "crdt/read/materialise.h"
#include "crdt/read/select.h"

namespace zelto::crdt {

using types::Value;

Value EvalPos::take_value() && {
  if (auto* v = std::get_if<Value>(&v_)) return std::move(*v);
  if (const Value* v = value()) return *v;
  return Value();
}

namespace {

// A step inside a plain value. A declared CRDT type cannot apply there: paths built from a
// collection's definition never carry one, so such a step comes from a statement that does not
// fit the document and leads nowhere (WrongType), as an absent field or a non-object does.
std::expected<EvalPos, Error> member_of(const Value& object, std::string_view key, std::optional<CrdtType> declared,
                                        bool owned) {
  if (declared) return std::unexpected(Error::wrong_type());
  const Value::Object* o = object.if_object();
  if (!o) return std::unexpected(Error::wrong_type());
  auto it = o->find(key);
  if (it == o->end()) return std::unexpected(Error::wrong_type());
  if (owned) return EvalPos::owned(it->second);
  return EvalPos(it->second);
}

}  // namespace

std::expected<EvalPos, Error> ZqlEval::get_field_from_map_like(const EvalPos& pos, std::string_view key,
                                                               std::optional<CrdtType> declared) {
  if (const Value* v = pos.value()) return member_of(*v, key, declared, pos.is_owned());
  const EmbeddedCrdt& c = *pos.crdt();
  switch (c.kind()) {
    case EmbeddedKind::Map: {
      const AWRWMap& m = *c.if_map();
      const EmbeddedCrdt* found = declared ? get_variant(m, key, *declared) : get_most_recent_variant(m, key);
      if (!found) return std::unexpected(Error::invalid_pointer());
      return EvalPos(*found);
    }
    case EmbeddedKind::Register:
      return member_of(c.if_register()->value, key, declared, false);
    case EmbeddedKind::Attachment: {
      // An id that does not parse has no untyped object to step into.
      auto untyped = c.if_attachment()->value.to_untyped_value();
      if (!untyped) return std::unexpected(Error::invalid_pointer());
      return member_of(*untyped, key, declared, true);
    }
    default:
      return std::unexpected(Error::invalid_pointer());
  }
}

std::expected<types::EvalValue<Value>, Error> materialize_crdt_path_decoded(
    const EmbeddedCrdt& root, std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef declared,
    zql_shared::OnUnknownType rule) {
  EvalPos pos(root);
  for (const auto& seg : path) {
    auto next = ZqlEval::get_field_from_map_like(pos, seg.key, seg.declared);
    if (!next) {
      const ErrorKind k = next.error().kind();
      if (k == ErrorKind::InvalidPointer || k == ErrorKind::WrongType) return types::EvalValue<Value>::missing();
      return std::unexpected(std::move(next.error()));
    }
    pos = std::move(*next);
  }
  if (const EmbeddedCrdt* c = pos.crdt()) {
    auto r = to_zql_result_value(*c, declared, rule);
    if (!r) return types::EvalValue<Value>::missing();
    return types::EvalValue<Value>(std::move(*r));
  }
  return types::EvalValue<Value>(std::move(pos).take_value());
}

}  // namespace zelto::crdt
