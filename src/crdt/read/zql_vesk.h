#pragma once
// Writers of a document body as a ZQL result object in CBOR, straight from the map (decoded or
// archived) without building the object first.
//
// Under OnUnknownType::LatestVariant each key shows the variant that the result rule picks
// (for_each_zql_result_variant, materialise.h), keys whose variant fails the filter pass are left
// out, and nested maps are written the same way, recursively. Under OnUnknownType::Register the
// legacy object is built and then written. Members come in ascending key order (bytes), the
// document id, when given, under "_id" at its sorted place and in place of a body member of that
// name: the same bytes as the result object's own CBOR form.
//
// The cbor::Writer cannot fail; what can is the document: a value that cannot be shown (an
// attachment whose id does not parse, handed over on its own) or an archived map whose legacy
// object cannot be built. Those end the write with a SerializationError that carries the cause's
// message; what was written before stays written.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "cbor/writer.h"
#include "crdt/archived/archived_crdt.h"
#include "crdt/map/awrw_map.h"
#include "crdt/error.h"
#include "types/value/value.h"
#include "types/value/value_cbor.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::crdt {

// Whether a typed value may appear in a ZQL result: false only for an attachment whose untyped
// object cannot be built (its id does not parse), which the map writers leave out.
bool emit_filter_passes(const EmbeddedCrdt& v);
bool emit_filter_passes(ArchivedEmbeddedCrdt v);

inline constexpr std::string_view kZqlIdKey = "_id";

// A key that the result shows, with its variant and the definition of its nested fields.
template <class V>
struct ZqlSelected {
  std::string_view key;
  V variant;
  zql_shared::CrdtMapRef nested;
};

// A document id given as the CBOR the value writer writes of it (an id's own bytes, where they
// are in that form), written as it is.
struct ZqlIdCbor {
  std::span<const std::uint8_t> bytes;
};

inline void write_zql_id(cbor::Writer& w, const types::Value& id) { types::write_cbor(w, id); }
inline void write_zql_id(cbor::Writer& w, const ZqlIdCbor& id) { w.raw(id.bytes); }

// The map header and the selected entries (in ascending key order), with the id entry at its
// sorted place (std::string_view compares bytes as unsigned, a proper prefix first: the map's own
// key order) and in place of an entry of its name. `write_value(s)` writes one entry's value.
template <class V, class WriteValue, class Id>
std::expected<void, Error> write_zql_selected(cbor::Writer& w, std::span<const ZqlSelected<V>> selected,
                                              const Id* id, WriteValue&& write_value) {
  std::size_t n = selected.size();
  if (id) {
    for (const auto& s : selected) n -= s.key == kZqlIdKey ? 1 : 0;
    ++n;
  }
  w.map(n);
  bool id_pending = id != nullptr;
  for (const auto& s : selected) {
    if (id_pending && s.key >= kZqlIdKey) {
      w.text(kZqlIdKey);
      write_zql_id(w, *id);
      id_pending = false;
      if (s.key == kZqlIdKey) continue;
    }
    w.text(s.key);
    if (auto r = write_value(s); !r) return r;
  }
  if (id_pending) {
    w.text(kZqlIdKey);
    write_zql_id(w, *id);
  }
  return {};
}

struct AWRWMapZqlVesk {
  const AWRWMap& map;
  zql_shared::CrdtMapRef type_defs;
  const types::Value* id = nullptr;  // a document's root map only
  zql_shared::OnUnknownType flag = zql_shared::OnUnknownType::LatestVariant;

  std::expected<void, Error> serialize(cbor::Writer& w) const;
};

// One typed value: a nested map as AWRWMapZqlVesk without an id, a register's value, a counter's
// sum as a float, a settable counter's value as a signed integer, a set's members, an
// attachment's untyped object.
struct EmbeddedCrdtZqlVesk {
  const EmbeddedCrdt& value;
  zql_shared::CrdtMapRef type_defs;  // a field declared as a map only
  zql_shared::OnUnknownType flag = zql_shared::OnUnknownType::LatestVariant;

  std::expected<void, Error> serialize(cbor::Writer& w) const;
};

// The archived twins, read in place: registers and set members are written from the archive.
struct ArchivedAWRWMapZqlVesk {
  ArchivedAWRWMap map;
  zql_shared::CrdtMapRef type_defs;
  const types::Value* id = nullptr;
  zql_shared::OnUnknownType flag = zql_shared::OnUnknownType::LatestVariant;

  std::expected<void, Error> serialize(cbor::Writer& w) const;
};

struct ArchivedEmbeddedCrdtZqlVesk {
  ArchivedEmbeddedCrdt value;
  zql_shared::CrdtMapRef type_defs;
  zql_shared::OnUnknownType flag = zql_shared::OnUnknownType::LatestVariant;

  std::expected<void, Error> serialize(cbor::Writer& w) const;
};

}  // namespace zelto::crdt
