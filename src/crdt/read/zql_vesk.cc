/*
 * Writes CRDT maps and single values as CBOR, with a decoded and an archived path that mirror each
 * other. Under the Register rule a map becomes its legacy object, which write_object encodes.
 * Otherwise a map takes two passes, because the CBOR map header needs the final count: the first
 * collects the variants that pass the filter, the second writes them through write_zql_selected.
 * Each collected value goes to the single-value writer, which calls the map writer again for a
 * nested map.
 */
#include "crdt/read/zql_vesk.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/error.h"
#include "crdt/archived/archived_eval.h"
#include "crdt/read/materialise.h"
#include "types/value/archived_value.h"
#include "types/value/value_cbor.h"

namespace zelto::crdt {

using types::Value;
using zql_shared::CrdtMapRef;
using zql_shared::OnUnknownType;

namespace {

Error output_error(std::string message) {
  return Error::serialization_error(Error::SerError::cbor(cbor::custom(std::move(message))));
}

// The legacy rule's object, with the id in place of a member of its name.
void write_object(cbor::Writer& w, Value::Object&& members, const Value* id) {
  // The id goes in before size() is read, and replaces a member of that name, so the header counts
  // "_id" once.
  if (id) members.insert_or_assign(std::string(kZqlIdKey), *id);
  w.map(members.size());
  for (const auto& [k, v] : members) {
    w.text(k);
    types::write_cbor(w, v);
  }
}

}  // namespace

bool emit_filter_passes(const EmbeddedCrdt& v) {
  const AttachmentRegister* a = v.if_attachment();
  return a == nullptr || a->value.to_untyped_value().has_value();
}

bool emit_filter_passes(ArchivedEmbeddedCrdt v) {
  const auto a = v.if_attachment();
  return !a || a->value().to_untyped_value().has_value();
}

std::expected<void, Error> AWRWMapZqlVesk::serialize(cbor::Writer& w) const {
  if (flag == OnUnknownType::Register) {
    write_object(w, to_legacy_zql_result_value(map, type_defs), id);
    return {};
  }
  std::vector<ZqlSelected<const EmbeddedCrdt*>> selected;
  selected.reserve(map.values.size());
  // Keys and variants are kept as views and pointers and used after the walk, so they must stay
  // valid beyond the callback.
  for_each_zql_result_variant(map, type_defs, [&](std::string_view key, const EmbeddedCrdt& v, CrdtMapRef nested) {
    if (emit_filter_passes(v)) selected.push_back({key, &v, nested});
  });
  return write_zql_selected<const EmbeddedCrdt*>(w, selected, id, [&](const ZqlSelected<const EmbeddedCrdt*>& s) {
    // The entry's nested definitions and the same flag go down with it, so a nested map follows
    // the rule of its parent.
    return EmbeddedCrdtZqlVesk{*s.variant, s.nested, flag}.serialize(w);
  });
}

std::expected<void, Error> EmbeddedCrdtZqlVesk::serialize(cbor::Writer& w) const {
  // The null id means that a nested map's own "_id" member is written like any other.
  if (const AWRWMap* m = value.if_map()) return AWRWMapZqlVesk{*m, type_defs, nullptr, flag}.serialize(w);
  if (const ValueRegister* r = value.if_register()) {
    types::write_cbor(w, r->value);
    return {};
  }
  auto shown = to_zql_result_value(value, type_defs, flag);
  // Only an attachment whose id does not parse has nothing to show; the map writers never hand
  // one over, so meeting it here means a caller skipped the filter pass.
  if (!shown) return std::unexpected(output_error("zql_vesk: emit_filter_passes/to_zql_result_value mismatch"));
  types::write_cbor(w, *shown);
  return {};
}

std::expected<void, Error> ArchivedAWRWMapZqlVesk::serialize(cbor::Writer& w) const {
  if (flag == OnUnknownType::Register) {
    auto members = to_legacy_zql_result_value(map, type_defs);
    // Building the legacy object from an archive can fail. That is found out before write_object
    // runs, so nothing has been written at this point.
    if (!members) return std::unexpected(output_error(members.error().message()));
    write_object(w, std::move(*members), id);
    return {};
  }
  std::vector<ZqlSelected<ArchivedEmbeddedCrdt>> selected;
  selected.reserve(map.size());
  for_each_zql_result_variant(map, type_defs, [&](std::string_view key, ArchivedEmbeddedCrdt v, CrdtMapRef nested) {
    if (emit_filter_passes(v)) selected.push_back({key, v, nested});
  });
  return write_zql_selected<ArchivedEmbeddedCrdt>(w, selected, id, [&](const ZqlSelected<ArchivedEmbeddedCrdt>& s) {
    return ArchivedEmbeddedCrdtZqlVesk{s.variant, s.nested, flag}.serialize(w);
  });
}

std::expected<void, Error> ArchivedEmbeddedCrdtZqlVesk::serialize(cbor::Writer& w) const {
  switch (value.kind()) {
    case EmbeddedKind::Map:
      return ArchivedAWRWMapZqlVesk{*value.if_map(), type_defs, nullptr, flag}.serialize(w);
    case EmbeddedKind::Register:
      types::write_cbor(w, value.if_register()->value());
      return {};
    case EmbeddedKind::Counter:
      types::write_cbor(w, Value::f64(value.if_counter()->value()));
      return {};
    case EmbeddedKind::StCounter:
      types::write_cbor(w, value.if_stcounter()->counter_value());
      return {};
    case EmbeddedKind::Set: {
      const ArchivedAWSet set = *value.if_set();
      w.array(set.size());
      // Members follow the archive's index order, which has to match the decoded set's order for
      // both paths to give the same bytes.
      for (std::uint32_t i = 0; i < set.size(); ++i) types::write_cbor(w, set.member(i));
      return {};
    }
    case EmbeddedKind::Attachment: {
      auto shown = value.if_attachment()->value().to_untyped_value();
      // Here the parse error's own text is passed on, while the decoded path reports a fixed
      // message.
      if (!shown) return std::unexpected(output_error(shown.error().to_string()));
      types::write_cbor(w, *shown);
      return {};
    }
  }
  // Reached only if kind() is none of the cases above, as each of them returns.
  return std::unexpected(output_error("zql_vesk: unknown CRDT variant"));
}

}  // namespace zelto::crdt
