#pragma once
// The ZQL indexes of the store as a read-only collection, one document per index definition:
// "_id" (collection, a period, index name), "collection" and "fields" (per key, in key order,
// its "direction" and its "key" path). The system datasource serves it as system:indexes to every
// kind of store access. Each operation reads in a read transaction of its own; failures to read
// show as an empty result (or a string-valued count), logged, never as a failed statement.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lume_peer_store/lume_peer_store.h"
#include "zql/datasource/datasource.h"
#include "zql/datasource/system_datasource.h"
#include "zql_shared/index.h"

namespace zelto::lume_peer_store::zql_index_virtual_collection {

// The collection's name in the system datasource.
inline constexpr std::string_view kName = "indexes";

// The document of one index definition.
types::Value index_document(const zql_shared::IndexDescriptor& index);

class ZqlIndexCollectionAccess final : public zql::datasource::SystemCollection {
 public:
  explicit ZqlIndexCollectionAccess(lume_peer_store::LumePeerStore store) : store_(std::move(store)) {}

  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  // The engine's count is a number: a count that cannot be made is that failure's text.
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

  // The count as the collection answers it: the number of definitions, or the text of why they
  // could not be counted.
  runtime::Task<types::Value> count_value() const;

 private:
  lume_peer_store::LumePeerStore store_;
};

// What the store adds to the system datasource: "indexes", then the collections of `more` (those
// the instance's replication serves), when given.
class StoreSystemCollections final : public zql::datasource::StoreSystemCollections {
 public:
  explicit StoreSystemCollections(lume_peer_store::LumePeerStore store,
                                  std::shared_ptr<const zql::datasource::StoreSystemCollections> more = nullptr)
      : store_(std::move(store)), more_(std::move(more)) {}
  std::vector<std::string> names() const override;
  std::shared_ptr<zql::access::CollectionAccess> access(std::string_view name) const override;

 private:
  lume_peer_store::LumePeerStore store_;
  std::shared_ptr<const zql::datasource::StoreSystemCollections> more_;
};

}  // namespace zelto::lume_peer_store::zql_index_virtual_collection
