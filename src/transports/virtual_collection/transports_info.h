// The transports' state as a read-only system collection, system:transports_info. It holds at
// most one document, the discovery hint: the announce text the local peer currently advertises to
// discovery ({"value": text, "_id": "discovery_hint"}). The transport subsystem keeps the hint in
// the TransportsInfoService (a shared service of the registry); the query engine reads it through
// TransportsInfoCollectionAccess, which finds the service in the registry on every call, so a
// registry without the service serves an empty collection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/shutdown.h"
#include "types/value/value.h"
#include "zql/datasource/datasource.h"
#include "zql/datasource/system_datasource.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::transports::virtual_collection {

// The collection's name in the system datasource.
inline constexpr std::string_view kName = "transports_info";
// The id of the discovery hint document.
inline constexpr std::string_view kDiscoveryHintId = "discovery_hint";

class TransportsInfoService {
 public:
  static constexpr std::string_view kServiceName = "zelto_transports::virtual_collection::TransportsInfoService";

  explicit TransportsInfoService(std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier = nullptr)
      : notifier_(std::move(notifier)) {}
  // The registry stores services by value; a service is moved only before it is shared.
  TransportsInfoService(TransportsInfoService&& o) noexcept
      : hint_(std::move(o.hint_)), notifier_(std::move(o.notifier_)) {}
  TransportsInfoService& operator=(TransportsInfoService&&) = delete;

  // A copy of the hint; nothing before the first set.
  std::optional<std::string> get_discovery_hint() const;
  // Replaces the hint, then tells the notifier (when there is one) that system:transports_info
  // changed, also when the text is the one already held.
  void set_discovery_hint(std::string hint);

  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> hint_;
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier_;
};

// The discovery hint document, when the registry holds the service and the service a hint.
std::optional<types::Value> discovery_hint_document(const service_registry::ServiceRegistry& registry);

class TransportsInfoCollectionAccess final : public zql::datasource::SystemCollection {
 public:
  explicit TransportsInfoCollectionAccess(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}

  // The hint as it is when the scan starts.
  runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  // The document once per id that is the string "discovery_hint"; any other id yields nothing.
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;

 private:
  service_registry::ServiceRegistry registry_;
};

// What the transports add to the system datasource: "transports_info".
class TransportsSystemCollections final : public zql::datasource::StoreSystemCollections {
 public:
  explicit TransportsSystemCollections(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}
  std::vector<std::string> names() const override { return {std::string(kName)}; }
  std::shared_ptr<zql::access::CollectionAccess> access(std::string_view name) const override;

 private:
  service_registry::ServiceRegistry registry_;
};

}  // namespace zelto::transports::virtual_collection
