/*
 * Serves the discovery hint as a collection of at most one document. The service guards the text
 * with a mutex and announces changes after releasing it. Scan, lookup and count all go through
 * discovery_hint_document, so they agree on when the document exists, and each call reads the
 * registry afresh.
 */
#include "transports/virtual_collection/transports_info.h"

#include <utility>

namespace zelto::transports::virtual_collection {

namespace {

class HintProducer final : public zql::datasource::ScanProducer {
 public:
  explicit HintProducer(std::vector<types::Value> documents) : documents_(std::move(documents)) {}
  runtime::Task<void> produce(zql::datasource::DocumentSender& sender) override {
    // Documents are moved out as they are sent, so a producer is good for one run. A false result
    // from the send ends the scan early.
    for (auto& document : documents_) {
      if (!co_await zql::datasource::send_document(sender, std::move(document))) co_return;
    }
  }

 private:
  std::vector<types::Value> documents_;
};

bool is_hint_id(const types::Value& id) {
  // An id that is not a string gives null here and so matches nothing.
  const std::string* text = id.if_string();
  return text != nullptr && *text == kDiscoveryHintId;
}

}  // namespace

std::optional<std::string> TransportsInfoService::get_discovery_hint() const {
  std::lock_guard lock(mutex_);
  return hint_;
}

void TransportsInfoService::set_discovery_hint(std::string hint) {
  // `old` first carries the new text in; after the swap it holds the previous one, so the lock
  // covers only the exchange.
  std::optional<std::string> old(std::move(hint));
  {
    std::lock_guard lock(mutex_);
    hint_.swap(old);
  }
  old.reset();  // released outside the lock
  // Notified after the lock is released: the mutex is not recursive, so a listener that read the
  // hint from within the call would otherwise deadlock.
  if (notifier_) notifier_->notify(std::string(zql_shared::system_collections::kTransportsInfo));
}

runtime::Task<shutdown::Residue> TransportsInfoService::shutdown() const { return shutdown::shutdown_fields(notifier_); }

// No service and no hint yet look the same to the caller: no document.
std::optional<types::Value> discovery_hint_document(const service_registry::ServiceRegistry& registry) {
  auto service = registry.try_get<TransportsInfoService>();
  if (!service) return std::nullopt;
  auto hint = service->get_discovery_hint();
  if (!hint) return std::nullopt;
  types::Value::Object object;
  object.insert_or_assign(std::string("value"), types::Value::string(std::move(*hint)));
  object.insert_or_assign(std::string("_id"), types::Value::string(std::string(kDiscoveryHintId)));
  return types::Value::object(std::move(object));
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>>
TransportsInfoCollectionAccess::collection_scan(const zql::access::ScanDescriptor&) {
  std::vector<types::Value> documents;
  if (auto document = discovery_hint_document(registry_)) documents.push_back(std::move(*document));
  co_return zql::datasource::start_scan(std::make_unique<HintProducer>(std::move(documents)));
}

runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>>
TransportsInfoCollectionAccess::get_by_id(std::vector<types::Value> ids) {
  std::vector<types::Value> documents;
  // The outer optional tells whether the hint was read, the inner whether there is a document. Ids
  // of hint, 7, hint cause one read and give two equal copies, even if the hint changes meanwhile.
  std::optional<std::optional<types::Value>> document;  // read once, at the first asked hint id
  for (const auto& id : ids) {
    if (!is_hint_id(id)) continue;
    if (!document) document = discovery_hint_document(registry_);
    if (*document) documents.push_back(**document);
  }
  co_return zql::datasource::scan_items(std::move(documents));
}

runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> TransportsInfoCollectionAccess::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  // An optional document converts to 1 when present and 0 when not.
  co_return std::uint64_t{discovery_hint_document(registry_) ? 1u : 0u};
}

std::shared_ptr<zql::access::CollectionAccess> TransportsSystemCollections::access(std::string_view name) const {
  // Null tells the caller that the name is not one of this store's collections.
  if (name != kName) return nullptr;
  return std::make_shared<TransportsInfoCollectionAccess>(registry_);
}

}  // namespace zelto::transports::virtual_collection
