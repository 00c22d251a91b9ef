/*
 * Turns the QUIC bus's connection snapshots into rows and serves them to scans and counts. Both go
 * through network_quic_rows, which looks up the bus, awaits its snapshots and converts them; a
 * scan then sends the finished rows one at a time. No rows are kept between calls, so a scan and a
 * later count can see different connections.
 */
#include "peer/network/virtual_collection/quic.h"

#include <memory>
#include <utility>

#include <boost/json/value.hpp>

#include "link2/endpoint/davu_ruv.h"
#include "link2/host/datastreams.h"
#include "types/value/value_json.h"

namespace zelto::peer::network::virtual_collection {

namespace {

class QuicRowsProducer final : public zql::datasource::ScanProducer {
 public:
  explicit QuicRowsProducer(service_registry::ServiceRegistry registry) : registry_(std::move(registry)) {}
  runtime::Task<void> produce(zql::datasource::DocumentSender& sender) override {
    auto rows = co_await network_quic_rows(registry_);
    for (auto& row : rows) {
      // A false result ends the scan early and drops the rows not yet sent.
      if (!co_await zql::datasource::send_document(sender, std::move(row))) co_return;
    }
  }

 private:
  service_registry::ServiceRegistry registry_;
};

std::shared_ptr<link2::endpoint::DavuRuv> quic_bus(const service_registry::ServiceRegistry& registry) {
  // An unregistered service, a service without an endpoint and an endpoint of another type all
  // give null, which callers turn into an empty list.
  auto service = registry.try_get<link2::host::DatastreamsService>();
  if (!service || !service->endpoint) return nullptr;
  // Only the bus lists connections; another endpoint (a test's) has none to show.
  return std::dynamic_pointer_cast<link2::endpoint::DavuRuv>(service->endpoint);
}

}  // namespace

types::Value network_quic_row(const link2::endpoint::QuicConnectionSnapshot& snapshot) {
  return types::from_json_value(boost::json::value(snapshot.to_json()));
}

// Takes the registry by value so that the coroutine frame owns it across suspensions.
runtime::Task<std::vector<types::Value>> network_quic_rows(service_registry::ServiceRegistry registry) {
  std::vector<types::Value> rows;
  // This shared pointer keeps the bus alive while the snapshots are awaited.
  auto bus = quic_bus(registry);
  if (!bus) co_return rows;
  auto snapshots = co_await bus->connection_snapshots();
  rows.reserve(snapshots.size());
  for (const auto& s : snapshots) rows.push_back(network_quic_row(s));
  co_return rows;
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>>
NetworkQuicCollectionAccess::collection_scan(const zql::access::ScanDescriptor&) {
  co_return zql::datasource::start_scan(std::make_unique<QuicRowsProducer>(registry_));
}

runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>>
NetworkQuicCollectionAccess::get_by_id(std::vector<types::Value>) {
  co_return std::vector<zql::value::ScanItem>{};
}

runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> NetworkQuicCollectionAccess::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  // Builds the same rows as a scan, so a count also waits for the snapshots.
  auto rows = co_await network_quic_rows(registry_);
  co_return static_cast<std::uint64_t>(rows.size());
}

std::shared_ptr<zql::access::CollectionAccess> NetworkQuicSystemCollections::access(std::string_view name) const {
  if (name != kNetworkQuicName) return nullptr;
  return std::make_shared<NetworkQuicCollectionAccess>(registry_);
}

}  // namespace zelto::peer::network::virtual_collection
