#pragma once
// The objects an observer access hands the engine: its default datasource, and for each
// collection its descriptor, access, indexer and indexes. Each copies the access's state
// (observer_access.h), so every read of a request goes through the request's one read
// transaction and every write is refused.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lume_peer_store/live_query/observer_access.h"
#include "zql/access/collection_access.h"
#include "zql/access/collection_descriptor.h"
#include "zql/resolver/records/collection.h"

namespace zelto::lume_peer_store::live_query {

namespace errors = ::zelto::zql::errors;

struct CollectionScanInput;

// The engine's error for an observer's own: the observer error's text as the store's, with the
// missing index marked by kind.
errors::Error to_engine_error(const query::Error& e);

class ObserverDatasource final : public ::zelto::zql::access::Datasource {
 public:
  explicit ObserverDatasource(ObserverState state) : state_(std::move(state)) {}

  std::expected<std::shared_ptr<const ::zelto::zql::access::CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const ::zelto::zql::resolver::collection::Collection& collection) const override;
  std::expected<std::shared_ptr<::zelto::zql::access::CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const ::zelto::zql::access::CollectionDescriptor>& descriptor) const override;
  // Both read in a read transaction of their own, so they may see commits newer than the
  // request's snapshot.
  runtime::Task<std::expected<std::vector<std::string>, errors::Error>> list_collections() const override;
  runtime::Task<std::expected<bool, errors::Error>> is_collection(std::string name) const override;

 private:
  ObserverState state_;
};

// Filters are never pushed into an observer's scans: a diff scan merges whole results.
using ObserverCollectionDescriptor = zql_access_common::CollectionDescriptor<ObserverDatasource>;

class ObserverCollection final : public ::zelto::zql::access::CollectionAccess {
 public:
  ObserverCollection(std::shared_ptr<const ::zelto::zql::resolver::collection::Collection> collection,
                     ObserverState state)
      : collection_(std::move(collection)), state_(std::move(state)) {}

  runtime::Task<types::Value> explain(const ::zelto::zql::access::ScanDescriptor& scan) override;
  std::unique_ptr<::zelto::zql::access::Indexer> indexer() override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;
  runtime::Task<std::expected<::zelto::zql::access::ScanReceiverPtr, errors::Error>> collection_scan(
      const ::zelto::zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<::zelto::zql::value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  // Every read goes through the request's one read transaction: a plan over the collection may
  // run as plain calls, its scans reading what the scan task would send.
  bool reads_locally() const override { return true; }
  runtime::Task<std::expected<void, errors::Error>> scan_into(const ::zelto::zql::access::ScanDescriptor& scan,
                                                              ::zelto::zql::access::ScanSink& sink) override;

  runtime::Task<std::expected<std::uint64_t, query::Error>> count() const;
  // The same operations with the observer's own error.
  runtime::Task<std::expected<::zelto::zql::access::ScanReceiverPtr, query::Error>> scan(
      const ::zelto::zql::access::ScanDescriptor& scan);
  runtime::Task<std::expected<std::vector<::zelto::zql::value::ScanItem>, query::Error>> by_ids(
      std::vector<types::Value> ids);

 private:
  // What a scan of the collection reads, the previous result given to the request's first one.
  runtime::Task<std::expected<CollectionScanInput, query::Error>> scan_input(
      const ::zelto::zql::access::ScanDescriptor& scan);

  std::shared_ptr<const ::zelto::zql::resolver::collection::Collection> collection_;
  ObserverState state_;
};

class ObserverIndexer final : public ::zelto::zql::access::Indexer {
 public:
  ObserverIndexer(std::shared_ptr<const ::zelto::zql::resolver::collection::Collection> collection,
                  ObserverState state)
      : collection_(std::move(collection)), state_(std::move(state)) {}

  runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, zql_shared::EvalError>> list_indexes(
      std::vector<zql_shared::IndexPath> paths) override;
  runtime::Task<std::expected<std::unique_ptr<::zelto::zql::access::Index>, errors::Error>> index_by_name(std::string name) override;
  runtime::Task<std::expected<void, errors::Error>> create_index(std::string name,
                                                                 std::vector<zql_shared::IndexKey> keys) override;
  runtime::Task<std::expected<void, errors::Error>> drop_index(std::string name) override;

  runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, query::Error>> indexes(
      std::vector<zql_shared::IndexPath> paths);
  runtime::Task<std::expected<std::unique_ptr<::zelto::zql::access::Index>, query::Error>> by_name(std::string name);

 private:
  std::shared_ptr<const ::zelto::zql::resolver::collection::Collection> collection_;
  ObserverState state_;
};

class ObserverIndex final : public ::zelto::zql::access::Index {
 public:
  ObserverIndex(std::shared_ptr<const zql_shared::IndexDescriptor> index, ObserverState state)
      : index_(std::move(index)), state_(std::move(state)) {}

  runtime::Task<std::expected<::zelto::zql::access::IndexEntryReceiverPtr, errors::Error>> index_scan(
      std::span<const zql_shared::Span> spans) override;
  runtime::Task<std::expected<::zelto::zql::access::IndexEntryReceiverPtr, query::Error>> scan(
      std::span<const zql_shared::Span> spans);

 private:
  std::shared_ptr<const zql_shared::IndexDescriptor> index_;
  ObserverState state_;
};

}  // namespace zelto::lume_peer_store::live_query
