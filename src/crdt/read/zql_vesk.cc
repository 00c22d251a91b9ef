#include "crdt/read/zql_vesk.h"

#include "crdt/archived/archived_eval.h"
#include "crdt/read/materialise.h"
#include "types/value/value_cbor.h"

namespace zelto::crdt {

using types::Value;

namespace {

void write_object(cbor::Writer& w, Value::Object&& members, const Value* id) {
  if (id) members.insert_or_assign("_id", *id);
  w.map(members.size());
  for (const auto& [k, v] : members) {
    w.text(k);
    types::write_cbor(w, v);
  }
}

}  // namespace

void AWRWMapZqlVesk::serialize(cbor::Writer& w, const AWRWMap& map, zql_shared::CrdtMapRef type_defs,
                               zql_shared::OnUnknownType flag, const Value* id) {
  write_object(w, to_zql_result_value(map, type_defs, flag), id);
}

std::expected<void, Error> ArchivedAWRWMapZqlVesk::serialize(cbor::Writer& w, const ArchivedAWRWMap& map,
                                                             zql_shared::CrdtMapRef type_defs,
                                                             zql_shared::OnUnknownType flag, const Value* id) {
  auto members = to_zql_result_value(map, type_defs, flag);
  if (!members) return std::unexpected(std::move(members.error()));
  write_object(w, std::move(*members), id);
  return {};
}

}  // namespace zelto::crdt
