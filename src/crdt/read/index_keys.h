#pragma once
// The values a stored document contributes to its collection's indexes: for every index path the
// value the document holds there, read by the same latest-variant rule as the query language's
// field lookups, so that an index agrees with what a query sees.
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "crdt/document/document.h"
#include "types/value/value.h"
#include "zql_shared/index_path.h"

namespace zelto::crdt::indexes {


struct LatestVariantExtractor {
  // A tombstoned document gives no pairs. A path starting with "_id" reads the id value (the
  // whole of it for the bare id path, the members at the further components otherwise); every
  // other path reads the document at its components. A path that leads nowhere gives MISSING.
  // Never fails.
  static IndexExtraction for_doc(const document::Document& doc, const types::Value& id,
                                 std::vector<zql_shared::IndexPath> paths);
};

}  // namespace zelto::crdt::indexes
