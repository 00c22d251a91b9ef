// The system information as the read-only collection system:system_info: one row per stored value,
// {namespace, key, timestamp, value}, in the stored order (by namespace, then key, newest first).
// Rows are value objects without an id of their own: the engine gives them ids as it does every
// value row, so a lookup by id finds nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service_registry/service_registry.h"
#include "system_info/system_info.h"
#include "zql/datasource/datasource.h"
#include "zql/datasource/system_datasource.h"

namespace zelto::system_info_virtual_collection {

// The collection's name in the system datasource.
inline constexpr std::string_view kName = "system_info";

// The row of one stored entry; nothing (after a warning) for an entry that has no row: an instant
// before the epoch, or a value with no Value form (a map with a key that is not text).
std::optional<types::Value> row_of(system_info::DumpEntry entry);

class SystemInfoCollectionAccess final : public zql::datasource::SystemCollection {
 public:
  explicit SystemInfoCollectionAccess(std::shared_ptr<const system_info::SystemInfo> info) : info_(std::move(info)) {}

  // The whole table read in one read transaction, then streamed; a failed read yields no rows.
  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  // The number of stored entries; a failed count is an error of the statement.
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

 private:
  std::shared_ptr<const system_info::SystemInfo> info_;
};

// What the system information adds to the system datasource: "system_info", over the service the
// registry holds (switched off when it holds none).
class SystemInfoSystemCollections final : public zql::datasource::StoreSystemCollections {
 public:
  explicit SystemInfoSystemCollections(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}
  std::vector<std::string> names() const override { return {std::string(kName)}; }
  std::shared_ptr<zql::access::CollectionAccess> access(std::string_view name) const override;

 private:
  service_registry::ServiceRegistry registry_;
};

}  // namespace zelto::system_info_virtual_collection
