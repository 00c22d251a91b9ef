// The collections "collections" (those of every datasource but "system") and "all_collections"
// (the system datasource's as well): one row per collection, named "datasource:name".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zql/datasource/datasource.h"
#include "zql/engine/store_access.h"

namespace zelto::zql::datasource::collections {

// {"_id": datasource + ":" + name, "datasource", "name"}, and "alias": "actives" for the system
// collection of active requests.
types::Value to_result_doc(std::string_view datasource, std::string_view name);

// Serves as its own descriptor. The datasources are those of the statement's store access;
// a datasource whose collections cannot be listed contributes nothing and reports nothing.
class Collections final : public SystemCollection, public engine::CollectionDescriptor {
 public:
  Collections(std::shared_ptr<const engine::StoreAccess> store_access, bool include_system);

  bool push_filters() const override { return false; }
  bool coalesce_remote() const override { return false; }

  runtime::Task<std::expected<engine::ScanReceiverPtr, errors::Error>> collection_scan(
      const plan::ScanDescriptor& scan) override;
  // A row per id "datasource:name" naming an existing collection (exactly one colon).
  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

  const std::shared_ptr<const engine::StoreAccess>& store_access() const noexcept { return store_access_; }
  bool include_system() const noexcept { return include_system_; }

 private:
  std::shared_ptr<const engine::StoreAccess> store_access_;
  bool include_system_;
};

}  // namespace zelto::zql::datasource::collections
