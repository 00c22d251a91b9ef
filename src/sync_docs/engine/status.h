// The "data_sync_info" system collection: one read-only status document per remote peer that the
// local peer keeps a session storage for, derived afresh from the session storages on every scan.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "sync_docs/storage/repo.h"
#include "types/value/value.h"
#include "zql/datasource/datasource.h"
#include "zql/datasource/system_datasource.h"

namespace zelto::sync_docs::engine::status {

inline constexpr std::string_view kCollectionName = "data_sync_info";

// {"_id": full peer id, "is_zelto_server": wildcard flag (only when known), "documents":
// {"sync_session_status": text, "synced_up_to_local_commit_id": n or -1,
// "last_update_received_time": ms or -1}}. A value past the largest signed number is -1 too.
types::Value derive_session_status_doc(const types::PeerId& remote, const storage::SessionStatusInfo& info);

class DocSyncStatusCollectionAccess final : public zql::datasource::SystemCollection {
 public:
  // A null repository lists nothing (the engine is gone).
  explicit DocSyncStatusCollectionAccess(std::shared_ptr<const storage::SessionStorageRepo> repo)
      : repo_(std::move(repo)) {}

  // The documents stream from a task of the scan's own, which ends with the stream or when the
  // consumer stops taking documents, and is aborted when the consumer drops the stream.
  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  // The documents of the asked ids that a scan shows, in the order asked (each id once).
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  // Every listed session, those whose status could not be read included.
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

 private:
  std::shared_ptr<const storage::SessionStorageRepo> repo_;
};

// What the doc-sync engine adds to the system datasource: "data_sync_info". Holds the repository
// weakly, so that a registry that keeps this does not keep the engine alive.
class DocSyncSystemCollections final : public zql::datasource::StoreSystemCollections {
 public:
  explicit DocSyncSystemCollections(std::weak_ptr<const storage::SessionStorageRepo> repo) : repo_(std::move(repo)) {}
  std::vector<std::string> names() const override { return {std::string(kCollectionName)}; }
  std::shared_ptr<zql::access::CollectionAccess> access(std::string_view name) const override;

 private:
  std::weak_ptr<const storage::SessionStorageRepo> repo_;
};

}  // namespace zelto::sync_docs::engine::status
