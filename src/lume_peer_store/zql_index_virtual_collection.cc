/*
 * Reads the store's index definitions and answers scans, id lookups and counts from them. Scans
 * and counts share a helper that opens a read transaction and drains the whole listing into
 * memory, while a lookup asks for each named index within one transaction. Read failures are
 * logged: a scan then sends nothing, a lookup leaves out what it could not read, and a count
 * carries the failure's text. Scans and lookups build documents with the same function, so both
 * show the same shape.
 */
#include "lume_peer_store/zql_index_virtual_collection.h"

#include <utility>

#include "logging/log.h"
#include "lume_peer_store/collection/zql_indexes.h"

namespace zelto::lume_peer_store::zql_index_virtual_collection {

namespace {

constexpr std::string_view kTarget = "zelto_lume_peer_store::zql_index_virtual_collection";
constexpr std::string_view kNoTransaction = "failed to open read transaction for index virtual collection scan";
constexpr std::string_view kNoIndexes = "failed to get indexes during virtual collection scan";
constexpr std::string_view kScanTask = "zql_index_virtual_collection_scan";

// Every definition of the store, in the store's order; none when they cannot be read (logged).
runtime::Task<std::optional<std::vector<zql_shared::IndexDescriptor>>> all_indexes(lume_peer_store::LumePeerStore store,
                                                                                   bool* no_transaction) {
  auto txn = co_await store.read_transaction();
  if (!txn) {
    ZLOG_WARN(kTarget, kNoTransaction, logging::field("err", txn.error().message()));
    *no_transaction = true;
    co_return std::nullopt;
  }
  auto stream = co_await collection::get_all_zql_indexes(store, *txn);
  if (!stream) {
    ZLOG_WARN(kTarget, kNoIndexes, logging::field("err", stream.error().message()));
    co_return std::nullopt;
  }
  std::vector<zql_shared::IndexDescriptor> out;
  // The message is copied out because the item that holds the error is gone after its loop pass.
  std::optional<std::string> failure;
  while (true) {
    auto item = co_await stream->next();
    // An empty item is the normal end of the listing. An item holding an error stops it early, and
    // the definitions gathered so far are then dropped, so callers get the full list or none.
    if (!item) break;
    if (!*item) {
      failure = item->error().message();
      break;
    }
    out.push_back(std::move(**item));
  }
  // Overwriting the stream destroys it here, while the transaction it was opened with is still
  // alive; the error put in its place is not read.
  stream = std::unexpected(store::error::Error::database_message("listing ended"));
  if (failure) {
    ZLOG_WARN(kTarget, kNoIndexes, logging::field("err", *failure));
    co_return std::nullopt;
  }
  co_return out;
}

// The list is complete before the first send, so a listing that fails midway yields no documents
// rather than some of them.
class IndexScan final : public zql::datasource::ScanProducer {
 public:
  explicit IndexScan(lume_peer_store::LumePeerStore store) : store_(std::move(store)) {}

  runtime::Task<void> produce(zql::datasource::DocumentSender& sender) override {
    bool no_transaction = false;
    auto indexes = co_await all_indexes(store_, &no_transaction);
    if (!indexes) co_return;
    for (const auto& index : *indexes) {
      // A send the consumer does not take ends the scan.
      auto document = index_document(index);
      const bool taken = co_await zql::datasource::send_document(sender, std::move(document));
      if (!taken) co_return;
    }
  }

 private:
  lume_peer_store::LumePeerStore store_;
};

}  // namespace

types::Value index_document(const zql_shared::IndexDescriptor& index) {
  types::Value::Array fields;
  for (const auto& key : index.keys) {
    auto field = key.to_value_object();
    // The flag is taken out so that a key shows the same members whether or not it includes
    // missing values.
    field.object_ref().erase("include_missing");
    fields.push_back(std::move(field));
  }
  types::Value::Object document;
  document.insert_or_assign("_id", types::Value(index.collection + "." + index.index_name));
  document.insert_or_assign("collection", types::Value(index.collection));
  document.insert_or_assign("fields", types::Value::array(std::move(fields)));
  return types::Value::object(std::move(document));
}

runtime::Task<std::expected<zql::access::ScanReceiverPtr, zql::errors::Error>> ZqlIndexCollectionAccess::collection_scan(
    const zql::access::ScanDescriptor&) {
  co_return zql::datasource::start_scan(std::make_unique<IndexScan>(store_), kScanTask);
}

// Answers follow the order of the ids, and a repeated id gives a repeated document. Ids that name
// no index are passed over, so the result can be shorter than the request.
runtime::Task<std::expected<std::vector<zql::value::ScanItem>, zql::errors::Error>> ZqlIndexCollectionAccess::get_by_id(
    std::vector<types::Value> ids) {
  std::vector<types::Value> documents;
  if (ids.empty()) co_return zql::datasource::scan_items(std::move(documents));
  auto txn = co_await store_.read_transaction();
  if (!txn) {
    ZLOG_WARN(kTarget, "failed to open transaction for index virtual collection query",
              logging::field("err", txn.error().message()));
    co_return zql::datasource::scan_items(std::move(documents));
  }
  for (const auto& id : ids) {
    const auto* text = id.if_string();
    if (text == nullptr) continue;
    const auto dot = text->find('.');
    if (dot == std::string::npos) continue;
    // For "cars.by_name" the period is at 4, giving collection "cars" and index "by_name". Later
    // periods stay in the index name: "a.b.c" asks collection "a" for index "b.c".
    const std::string collection = text->substr(0, dot);
    const std::string name = text->substr(dot + 1);
    auto found = co_await collection::get_zql_index(store_, *txn, name, collection);
    if (!found) {
      ZLOG_WARN(kTarget, "failed to get fields for index", logging::schema_name("coll", collection),
                logging::schema_name("index", name), logging::field("err", found.error().message()));
      // One unreadable index costs only its own document; the remaining ids are still looked up.
      continue;
    }
    if (!*found) continue;
    auto document = index_document(**found);
    // The id as asked for.
    document.object_ref().insert_or_assign("_id", id);
    documents.push_back(std::move(document));
  }
  co_return zql::datasource::scan_items(std::move(documents));
}

runtime::Task<types::Value> ZqlIndexCollectionAccess::count_value() const {
  bool no_transaction = false;
  auto indexes = co_await all_indexes(store_, &no_transaction);
  if (!indexes) co_return types::Value(std::string(no_transaction ? "failed to open read transaction" : "failed to get indexes"));
  co_return types::Value(static_cast<std::uint64_t>(indexes->size()));
}

runtime::Task<std::expected<std::uint64_t, zql::errors::Error>> ZqlIndexCollectionAccess::collection_count(
    const std::optional<zql_shared::ScalarExpr>&) {
  auto count = co_await count_value();
  if (const auto* failure = count.if_string()) {
    co_return std::unexpected(zql::errors::Error::store_failure(zql::errors::Error::StoreFailure::Other, *failure));
  }
  // The dereference relies on count_value giving either a string, handled above, or an unsigned
  // 64-bit number.
  co_return *count.as_u64();
}

std::shared_ptr<zql::access::CollectionAccess> StoreSystemCollections::access(std::string_view name) const {
  if (name != kName) return nullptr;
  return std::make_shared<ZqlIndexCollectionAccess>(store_);
}

}  // namespace zelto::lume_peer_store::zql_index_virtual_collection
