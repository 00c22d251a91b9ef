#pragma once
// Writers of a document body as a ZQL result object in CBOR: the map's query result under the
// collection's declared types (zql_shared::OnUnknownType says how undeclared keys show), with
// the document id under "_id" when one is given. Members come in ascending key order (bytes),
// the id replacing a body member of the same name, exactly as the result object's own CBOR form.
#include <expected>

#include "cbor/writer.h"
#include "crdt/archived/archived_crdt.h"
#include "crdt/map/awrw_map.h"
#include "crdt/error.h"
#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::crdt {

struct AWRWMapZqlVesk {
  static void serialize(cbor::Writer& w, const AWRWMap& map, zql_shared::CrdtMapRef type_defs,
                        zql_shared::OnUnknownType flag, const types::Value* id);
};

// The archived map read in place; fails with DeserializationError when a value reached cannot be
// converted (nothing is written then).
struct ArchivedAWRWMapZqlVesk {
  static std::expected<void, Error> serialize(cbor::Writer& w, const ArchivedAWRWMap& map,
                                              zql_shared::CrdtMapRef type_defs, zql_shared::OnUnknownType flag,
                                              const types::Value* id);
};

}  // namespace zelto::crdt
