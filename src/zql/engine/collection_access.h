// The engine's access objects to one collection and its indexes, as far as planning and the
// count scan use them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/task.h"
#include "types/value/value.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/index.h"

namespace zelto::zql_shared {
class ScalarExpr;
}
namespace zelto::zql::plan {
struct ScanDescriptor;
}

namespace zelto::zql::engine {

class Indexer {
 public:
  virtual ~Indexer() = default;

  // The collection's indexes; with paths given, only those with a key on one of the paths.
  virtual runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, zql_shared::EvalError>>
  list_indexes(std::vector<zql_shared::IndexPath> paths) = 0;
};

class CollectionAccess {
 public:
  virtual ~CollectionAccess() = default;

  // How storage would read the collection for this scan (shown by EXPLAIN as the scan's path).
  virtual runtime::Task<types::Value> explain(const plan::ScanDescriptor& scan) = 0;

  // The collection's index manager; null when the collection cannot be indexed.
  virtual std::unique_ptr<Indexer> indexer() = 0;

  // The number of documents as a U64, or the display text of a failure as a String. The filter
  // is passed on; a collection may count all its documents whatever it says.
  virtual runtime::Task<types::Value> collection_count(const std::optional<zql_shared::ScalarExpr>& filter) = 0;
};

}  // namespace zelto::zql::engine
