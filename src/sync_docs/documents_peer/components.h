#pragma once
// The handles every session of the engine shares: the document store that update creation reads
// and integration writes, the storage backend under it and the blob store of the update files.
// Cheap to copy; sessions hold one shared bundle.
#include <memory>

#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/sync/sync_store.h"
#include "store_backend/backend.h"

namespace zelto::sync_docs::documents_peer {

struct DocsComponents {
  lume_peer_store::lume_peer_store::LumePeerStore store;
  // The store as replication reads and writes it.
  std::shared_ptr<const lume_peer_store::sync::SyncStoreInterface> sync_store;
  std::shared_ptr<store_backend::Backend> backend;
  blob_storage::DynamicBlobStore blob_store;

  // The bundle over an open store (its own backend) with its replication view.
  static std::shared_ptr<const DocsComponents> over(lume_peer_store::lume_peer_store::LumePeerStore store,
                                                    blob_storage::DynamicBlobStore blob_store) {
    auto sync_store = std::make_shared<const lume_peer_store::sync::LumePeerSyncStore>(store);
    auto backend = store.backend();
    return std::make_shared<const DocsComponents>(
        DocsComponents{std::move(store), std::move(sync_store), std::move(backend), std::move(blob_store)});
  }
};

}  // namespace zelto::sync_docs::documents_peer
