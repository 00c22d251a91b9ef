// Index definitions: the key columns of a ZQL index and the index as the store lists it.
//
// CBOR form of a path: a text for TopLevel, an array of texts for Path (an array of one text
// reads back as a Path, equal to the TopLevel of that text).
//
// CBOR form of one key (the stored definition is a list of them):
//   {"key": <path>, "direction": "Ascending" | "Descending", "include_missing": <bool>}
// where <path> is a text for a one-field path (TopLevel) and an array of texts for a Path.
// Readers refuse a missing or repeated field, a field of the wrong type and any other direction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cbor/codec.h"
#include "types/ids/sort_direction.h"
#include "types/value/value.h"
#include "zql_shared/index_path.h"

namespace zelto::zql_shared {

using types::QuerySortDirection;

void cbor_encode(cbor::Writer& w, const IndexPath& p);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, IndexPath& out);

struct IndexKey {
  IndexPath key = IndexPath::top_level("");
  QuerySortDirection direction = QuerySortDirection::Ascending;
  bool include_missing = true;

  // As EXPLAIN and ADVISE show it: {"key": [components], "direction": "asc" | "desc"}, with
  // "include_missing": true only when it is set.
  types::Value to_value_object() const;

  friend bool operator==(const IndexKey&, const IndexKey&) = default;
};

// A map of the three fields (unknown keys skipped). The direction is read by the shared reader
// of sort directions (its name, its variant index, or a one-entry map of the name).
void cbor_encode(cbor::Writer& w, const IndexKey& k);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, IndexKey& out);

struct IndexDescriptor {
  std::string index_name;
  std::string collection;
  std::vector<IndexKey> keys;

  // The key paths in key order.
  std::vector<IndexPath> key_paths() const;

  friend bool operator==(const IndexDescriptor&, const IndexDescriptor&) = default;
};

}  // namespace zelto::zql_shared
