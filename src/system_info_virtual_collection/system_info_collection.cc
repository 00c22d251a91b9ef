/*
 * Turns the stored system information into rows of a virtual collection and answers scans, lookups
 * by id and counts on it. A scan hands a DumpProducer to start_scan; the producer reads the whole
 * dump first, then passes each entry through row_of and sends what comes back. A count asks the
 * service for its number of entries and builds no rows, so entries that row_of turns away are
 * still counted.
 */
#include "system_info_virtual_collection/system_info_collection.h"

#include <utility>

#include "logging/log.h"

namespace zelto::system_info_virtual_collection {

namespace {

constexpr std::string_view kTarget = "zelto_system_info_virtual_collection";

class DumpProducer final : public zql::datasource::ScanProducer {
 public:
  explicit DumpProducer(std::shared_ptr<const system_info::SystemInfo> info) : info_(std::move(info)) {}

  runtime::Task<void> produce(zql::datasource::DocumentSender& sender) override {
    auto dumped = co_await info_->dump();
    // The entries are in memory by now, so the producer gives up its share of the service here
    // instead of holding it until the last row is sent.
    info_.reset();
    // Shut down or unreadable: the collection shows nothing.
    if (!dumped) co_return;
    for (auto& entry : *dumped) {
      auto row = row_of(std::move(entry));
      if (!row) continue;
      // A false result from the send ends the scan early; the entries left are not converted.
      if (!co_await zql::datasource::send_document(sender, std::move(*row))) co_return;
    }
  }

 private:
  std::shared_ptr<const system_info::SystemInfo> info_;
};

}  // namespace

std::optional<types::Value> row_of(system_info::DumpEntry entry) {
  const auto seconds = entry.instant.time_since_epoch().count();
  // Checked before the cast to an unsigned number below: -1 would otherwise turn into
  // 18446744073709551615.
  if (seconds < 0) {
    ZLOG_WARN(kTarget, "system info timestamp unexpectedly can't be represented as seconds since epoch: " +
                           std::to_string(-seconds) + " seconds before the epoch");
    return std::nullopt;
  }
  auto value = types::Value::from_cbor_bytes(entry.value);
  if (!value) {
    ZLOG_WARN(kTarget, "system info unexpectedly can't be coerced into a Zelto Value: " + value.error().message);
    return std::nullopt;
  }
  types::Value::Object row;
  row.insert_or_assign(std::string("key"), types::Value::string(std::move(entry.key)));
  row.insert_or_assign(std::string("namespace"), types::Value::string(std::move(entry.ns)));
  row.insert_or_assign(std::string("timestamp"), types::Value::u64(static_cast<std::uint64_t>(seconds)));
  row.insert_or_assign(std::string("value"), std::move(*value));
  return types::Value::object(std::move(row));
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>>
SystemInfoCollectionAccess::collection_scan(const zql::access::ScanDescriptor&) {
  co_return zql::datasource::start_scan(std::make_unique<DumpProducer>(info_));
}

runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>>
SystemInfoCollectionAccess::get_by_id(std::vector<types::Value>) {
  co_return std::vector<zql::value::ScanItem>{};
}

runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> SystemInfoCollectionAccess::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  auto counted = co_await info_->dump_len();
  if (!counted) {
    co_return std::unexpected(
        zql::errors::Error::store_failure(zql::errors::ErrorKinds::StoreFailure::Other, counted.error().message()));
  }
  co_return *counted;
}

std::shared_ptr<zql::access::CollectionAccess> SystemInfoSystemCollections::access(std::string_view name) const {
  // Null means that the name is not one served here. A missing service is a different case: the
  // collection then exists over a no-op instance, which counts zero entries.
  if (name != kName) return nullptr;
  auto info = registry_.try_get<system_info::SystemInfo>();
  if (!info) return std::make_shared<SystemInfoCollectionAccess>(std::make_shared<const system_info::SystemInfo>(system_info::SystemInfo::noop()));
  return std::make_shared<SystemInfoCollectionAccess>(std::move(info));
}

}  // namespace zelto::system_info_virtual_collection
