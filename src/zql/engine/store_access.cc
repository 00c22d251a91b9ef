/*
 * Supplies the default empty list of remote nodes and turns a datasource name and a descriptor
 * into a collection's access object.
 */
#include "zql/engine/store_access.h"

#include "zql/engine/collection_access.h"

namespace zelto::zql::engine {

runtime::Task<std::vector<std::string>> StoreAccess::remote_nodes() const { co_return std::vector<std::string>{}; }

std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> to_collection_access(
    const StoreAccess& store_access, std::string_view datasource,
    const std::shared_ptr<const CollectionDescriptor>& descriptor) {
  auto source = store_access.datasource(datasource);
  // A null source must be caught here, since the next line calls through it.
  if (!source) return std::unexpected(zql_shared::EvalError::missing_datasource(std::string(datasource)));
  return source->collection_access(descriptor);
}

}  // namespace zelto::zql::engine
