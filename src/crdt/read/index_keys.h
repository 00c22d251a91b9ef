#pragma once
// The values a stored document contributes to its collection's indexes: for every index path the
// value the document holds there, read by the same latest-variant rule as the query language's
// field lookups, so that an index agrees with what a query sees.
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "crdt/document/document.h"
#include "crdt/error.h"
#include "types/ids/document_id.h"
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
  // The same pairs, read on the bytes of a slim stored member that is not decoded where they
  // answer (as StoredKeyReader reads them), so that a version read only for its keys, the
  // stored one an update replaces, is not decoded for them; for_doc's road otherwise.
  static IndexExtraction for_stored(const document::Document& doc, const types::Value& id,
                                    std::vector<zql_shared::IndexPath> paths);
};

// The values of documents read from storage at a fixed list of index paths, by the rule of
// LatestVariantExtractor, for reading many documents (CREATE INDEX over a collection). A slim
// stored member is read once, on its bytes, for its tombstone state and all the paths, without
// decoding the document; what the bytes alone do not answer is read on the decoded document.
class StoredKeyReader {
 public:
  explicit StoredKeyReader(std::vector<zql_shared::IndexPath> paths);

  // The values in path order; none for a tombstone; the error of Document::is_tombstone when the
  // document cannot say whether it is one.
  std::expected<std::optional<std::vector<types::EvalValue<types::Value>>>, Error> read(
      const document::Document& doc, types::DocumentIdView id) const;

 private:
  std::vector<zql_shared::IndexPath> paths_;
  std::vector<zql_shared::CrdtPath> field_paths_;  // of the paths that do not start at "_id"
};

}  // namespace zelto::crdt::indexes
