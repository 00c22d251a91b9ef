/*
 * Presents the collections of the store's datasources as documents that can be scanned, counted
 * and fetched by id. Scan and count walk the datasources in the same way, passing over absent ones
 * and failed listings, while fetching splits an id back into the datasource and name that
 * to_result_doc joined. One flag decides for all three whether the system datasource is visible.
 */
#include "zql/datasource/collections.h"

#include <utility>

#include "logging/panic.h"

namespace zelto::zql::datasource::collections {

namespace {

// The datasources the object visits, in the store access's order, each with its collection
// names; absent datasources and failed listings are left out.
struct Listing {
  std::string datasource;
  std::vector<std::string> names;
};

bool visited(std::string_view datasource, bool include_system) { return include_system || datasource != "system"; }

class CollectionsProducer final : public ScanProducer {
 public:
  CollectionsProducer(std::shared_ptr<const access::StoreAccess> store_access, bool include_system)
      : store_access_(std::move(store_access)), include_system_(include_system) {}

  runtime::Task<void> produce(DocumentSender& sender) override {
    for (const std::string& name : store_access_->datasources()) {
      if (!visited(name, include_system_)) continue;
      auto source = store_access_->datasource(name);
      if (!source) continue;
      auto listed = co_await source->list_collections();
      // A listing that fails drops only its own datasource; the scan goes on with the next and
      // reports no error.
      if (!listed) continue;
      for (const std::string& collection : *listed) {
        // When a document can't be sent the producer stops at once, so no further datasource is
        // listed.
        const bool sent = co_await send_document(sender, to_result_doc(name, collection));
        if (!sent) co_return;
      }
    }
  }

 private:
  std::shared_ptr<const access::StoreAccess> store_access_;
  bool include_system_;
};

}  // namespace

// The id joins both parts with a colon: datasource "d" and name "c" give "d:c". get_by_id relies
// on this form, so the two must change together.
types::Value to_result_doc(std::string_view datasource, std::string_view name) {
  types::Value::Object object;
  std::string id(datasource);
  id += ':';
  id += name;
  object.insert_or_assign(std::string("_id"), types::Value::string(std::move(id)));
  if (datasource == "system" && name == "active_requests") {
    object.insert_or_assign(std::string("alias"), types::Value::string("actives"));
  }
  object.insert_or_assign(std::string("datasource"), types::Value::string(std::string(datasource)));
  object.insert_or_assign(std::string("name"), types::Value::string(std::string(name)));
  return types::Value::object(std::move(object));
}

Collections::Collections(std::shared_ptr<const access::StoreAccess> store_access, bool include_system)
    : store_access_(std::move(store_access)), include_system_(include_system) {
  // Tests the member, since the parameter has already been moved from and is empty here.
  if (!store_access_) zelto::panic("the collections listing is built over the statement's store access");
}

// The descriptor is not read: the producer sends the full listing whatever its condition, limit or
// offset. The producer shares ownership of the store access, so it does not depend on this object
// staying alive.
runtime::Task<std::expected<access::ScanReceiverPtr, errors::Error>> Collections::collection_scan(
    const access::ScanDescriptor&) {
  co_return start_scan(std::make_unique<CollectionsProducer>(store_access_, include_system_));
}

// Adds up listing sizes without building documents, under the same skipping rules as the scan.
runtime::Task<std::expected<std::uint64_t, errors::Error>> Collections::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  std::uint64_t n = 0;
  for (const std::string& name : store_access_->datasources()) {
    if (!visited(name, include_system_)) continue;
    auto source = store_access_->datasource(name);
    if (!source) continue;
    auto listed = co_await source->list_collections();
    if (listed) n += listed->size();
  }
  co_return n;
}

// Ids that match nothing are left out without an error, so the result may be shorter than `ids`.
// Rows follow the order of `ids`, and a repeated id gives a repeated row.
runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> Collections::get_by_id(
    std::vector<types::Value> ids) {
  std::vector<types::Value> rows;
  for (const auto& id : ids) {
    const std::string* text = id.if_string();
    if (text == nullptr) continue;
    const auto colon = text->find(':');
    // Exactly one colon is accepted: "d:c" is split, while "d" and "d:c:e" are passed over.
    if (colon == std::string::npos || text->find(':', colon + 1) != std::string::npos) continue;
    std::string datasource = text->substr(0, colon);
    std::string name = text->substr(colon + 1);
    // Keeps a hidden system collection from being reached by its id when scans leave it out.
    if (!visited(datasource, include_system_)) continue;
    auto source = store_access_->datasource(datasource);
    if (!source) continue;
    auto exists = co_await source->is_collection(name);
    // A failed existence check counts as no match.
    if (exists && *exists) rows.push_back(to_result_doc(datasource, name));
  }
  co_return scan_items(std::move(rows));
}

}  // namespace zelto::zql::datasource::collections
