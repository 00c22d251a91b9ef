/*
 * Lists collection names for a caller that has no transaction, by opening a read transaction and
 * passing it to the template form.
 */
#include "lume_peer_store/tables/store_caches.h"

namespace zelto::lume_peer_store {

runtime::Task<Result<std::vector<std::string>>> collection_names(lume_peer_store::LumePeerStore store,
                                                                 bool include_internal) {
  auto txn = co_await store.read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  // Awaited here because the transaction lives in this frame and the inner task works on its
  // backend.
  co_return co_await collection_names_with_transaction(*txn, include_internal);
}

}  // namespace zelto::lume_peer_store
