#include "zql/datasource/datasource.h"

#include <array>
#include <cstdint>
#include <utility>

#include "logging/log.h"
#include "utils/task_executor.h"
#include "zql/exchange/async_exchange.h"

namespace zelto::zql::datasource {

namespace {

constexpr std::size_t kScanSlots = 256;

// The system collections whose content changes only with the store or with requests that
// finish, so commit notifications are enough to keep an observer current. Not "system_info": its
// vacuum trims rows without announcing it.
constexpr std::array<std::string_view, 10> kWithoutTimer = {
    "peers",         "indexes",         "collections",     "network_quic",
    "network_routes", "data_sync_info", "request_history", "all_collections",
    "transports_info", "transport_connections",
};

// Ends the stream however the producer's task ends, also when the runtime tears it down.
struct CloseOnExit {
  DocumentSender& sender;
  ~CloseOnExit() { sender.close(); }
};

runtime::Task<void> run_producer(std::unique_ptr<ScanProducer> producer, std::unique_ptr<DocumentSender> sender) {
  CloseOnExit close{*sender};
  co_await producer->produce(*sender);
}

}  // namespace

std::vector<std::string> datasources() { return {"default", "system"}; }

bool requires_timer(std::string_view name) {
  for (std::string_view without : kWithoutTimer) {
    if (name == without) return false;
  }
  return true;
}

runtime::Task<bool> send_document(DocumentSender& sender, types::Value document) {
  auto outcome = co_await sender.send(value::ScanItem::materialised(std::move(document)));
  co_return outcome == exchange::SendOutcome::Delivered;
}

access::ScanReceiverPtr start_scan(std::unique_ptr<ScanProducer> producer, std::string_view task_name) {
  // The engine's operators use the default heartbeat; a system collection's producer never
  // parks for the consumer's heartbeat, only for room.
  auto ends = exchange::make_async_exchange<value::ScanItem, errors::Error>(kScanSlots, SIZE_MAX);
  std::unique_ptr<DocumentSender> sender = std::move(ends.sender);
  utils::TaskSpan span{logging::Span(logging::Level::Debug, task_name), task_name};
  auto task = run_producer(std::move(producer), std::move(sender));
  utils::TaskExecutor::current().spawn_unscoped(std::move(span), std::move(task));
  return std::move(ends.receiver);
}

runtime::Task<types::Value> SystemCollection::explain(const access::ScanDescriptor&) { co_return types::Value::null(); }

std::vector<value::ScanItem> scan_items(std::vector<types::Value> documents) {
  std::vector<value::ScanItem> items;
  items.reserve(documents.size());
  for (auto& document : documents) items.push_back(value::ScanItem::materialised(std::move(document)));
  return items;
}

}  // namespace zelto::zql::datasource
