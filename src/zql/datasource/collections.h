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
#include "zql/access/store_access.h"

namespace zelto::zql::datasource::collections {

// {"_id": datasource + ":" + name, "datasource", "name"}, and "alias": "actives" for the system
// collection of active requests.
types::Value to_result_doc(std::string_view datasource, std::string_view name);

// The descriptor holds only the flag: a plan, which the statement cache may keep for later
// statements, must not keep the store access of the statement it was made for. The access is
// made over the store access of the statement that runs the plan.
class CollectionsDescriptor final : public SystemDescriptor {
 public:
  explicit CollectionsDescriptor(bool include_system)
      : SystemDescriptor(/*coalesce_remote=*/false), include_system_(include_system) {}
  bool include_system() const noexcept { return include_system_; }

 private:
  bool include_system_;
};

// The datasources are those of the statement's store access; a datasource whose collections
// cannot be listed contributes nothing and reports nothing.
class Collections final : public SystemCollection {
 public:
  Collections(std::shared_ptr<const access::StoreAccess> store_access, bool include_system);

  runtime::Task<std::expected<access::ScanReceiverPtr, errors::Error>> collection_scan(
      const access::ScanDescriptor& scan) override;
  // A row per id "datasource:name" naming an existing collection (exactly one colon).
  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

 private:
  std::shared_ptr<const access::StoreAccess> store_access_;
  bool include_system_;
};

}  // namespace zelto::zql::datasource::collections
