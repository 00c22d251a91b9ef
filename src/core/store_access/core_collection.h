// The objects the core's store access hands the engine: the default datasource, and for each
// collection its descriptor, access, indexer and indexes. Each holds a copy of the access's state
// (core_access.h), so every read and write of a statement reaches that statement's transaction
// by its id.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/store_access/core_access.h"
#include "lume_peer_store/zql_access_common.h"
#include "zql/access/collection_access.h"
#include "zql/access/collection_descriptor.h"
#include "zql/resolver/records/collection.h"

namespace zelto::core::store_access {

namespace resolver = zql::resolver;
namespace errors = zql::errors;

// The last document a scan reads: offset + limit, saturated.
constexpr std::uint64_t scan_end_mark(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) noexcept {
  const std::uint64_t l = limit.value_or(UINT64_MAX);
  const std::uint64_t o = offset.value_or(0);
  return l > UINT64_MAX - o ? UINT64_MAX : l + o;
}

class CoreDatasource final : public zql::access::Datasource {
 public:
  explicit CoreDatasource(CoreState state) : state_(std::move(state)) {}

  std::expected<std::shared_ptr<const zql::access::CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const resolver::collection::Collection& collection) const override;
  std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor) const override;
  runtime::Task<std::expected<std::vector<std::string>, errors::Error>> list_collections() const override;
  runtime::Task<std::expected<bool, errors::Error>> is_collection(std::string name) const override;

 private:
  CoreState state_;
};

using CoreCollectionDescriptor = lume_peer_store::zql_access_common::CollectionDescriptor<CoreDatasource>;

// The access a CoreDatasource over `state` gives for `descriptor`, which must be one it handed out.
std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError> core_collection_access(
    const CoreState& state, const std::shared_ptr<const zql::access::CollectionDescriptor>& descriptor);

class CoreCollection final : public zql::access::CollectionAccess {
 public:
  // `described`: `descriptor` as the datasource's own, whose collection and type definition the
  // access reads with for as long as it lives.
  CoreCollection(std::shared_ptr<const zql::access::CollectionDescriptor> descriptor,
                 const CoreCollectionDescriptor& described, CoreState state);

  runtime::Task<types::Value> explain(const zql::access::ScanDescriptor& scan) override;
  std::unique_ptr<zql::access::Indexer> indexer() override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;
  runtime::Task<std::expected<zql::access::ScanReceiverPtr, errors::Error>> collection_scan(
      const zql::access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<zql::value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  // A stored collection is read in the statement's own transaction on the caller's thread.
  bool reads_locally() const override { return true; }
  runtime::Task<std::expected<void, errors::Error>> scan_into(const zql::access::ScanDescriptor& scan,
                                                              zql::access::ScanSink& sink) override;
  runtime::Task<std::expected<zql::access::InsertOutcome, errors::Error>> insert(
      std::map<types::DocumentId, zql_shared::MapMutators> documents,
      resolver::modification::ConflictStrategy strategy, bool with_rows) override;
  runtime::Task<std::expected<zql::access::InsertOutcome, errors::Error>> insert_fields(
      std::map<types::DocumentId, zql_shared::InsertFields> documents,
      resolver::modification::ConflictStrategy strategy, bool with_rows) override;
  runtime::Task<std::expected<std::vector<zql::value::Item>, errors::Error>> update(
      std::vector<std::pair<zql::value::Item, zql_shared::MapMutators>> rows, bool with_rows) override;
  runtime::Task<std::expected<zql::access::RemoveOutcome, errors::Error>> remove(
      std::vector<types::DocumentId> ids, zql_shared::ast::RemoveMode mode) override;

  // The same operations with the core's own error.
  runtime::Task<std::expected<std::uint64_t, CoreError>> count() const;

 private:
  template <class ById>
  runtime::Task<std::expected<zql::access::InsertOutcome, errors::Error>> insert_documents(
      ById documents, resolver::modification::ConflictStrategy strategy, bool with_rows);

  // Held for the two below, which are its own: an access is made for each statement that reads
  // the collection, a kept plan's included, and copies neither.
  std::shared_ptr<const zql::access::CollectionDescriptor> descriptor_;
  const resolver::collection::Collection& collection_;
  const zql::value::TypeDefRef& def_;
  CoreState state_;
};

// How the rows of a collection's documents are read: its type definition and its rule for
// fields of unknown type.
struct RowReading {
  zql::value::TypeDefRef def;
  zql_shared::OnUnknownType rule{};
};

class CoreIndexer final : public zql::access::Indexer {
 public:
  CoreIndexer(std::string collection, CoreState state, RowReading reading = {})
      : collection_(std::move(collection)), state_(std::move(state)), reading_(std::move(reading)) {}

  runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, zql_shared::EvalError>> list_indexes(
      std::vector<zql_shared::IndexPath> paths) override;
  runtime::Task<std::expected<std::unique_ptr<zql::access::Index>, errors::Error>> index_by_name(std::string name) override;
  runtime::Task<std::expected<void, errors::Error>> create_index(std::string name,
                                                                 std::vector<zql_shared::IndexKey> keys) override;
  runtime::Task<std::expected<void, errors::Error>> drop_index(std::string name) override;

 private:
  // Defines or drops the index in the statement's write transaction, then tells the observers of
  // the index listing.
  runtime::Task<std::expected<void, CoreError>> change_index(std::string name,
                                                             std::optional<std::vector<zql_shared::IndexKey>> keys);

  std::string collection_;
  CoreState state_;
  RowReading reading_;
};

class CoreIndex final : public zql::access::Index {
 public:
  CoreIndex(std::shared_ptr<const zql_shared::IndexDescriptor> index, CoreState state, RowReading reading = {})
      : index_(std::move(index)), state_(std::move(state)), reading_(std::move(reading)) {}

  runtime::Task<std::expected<zql::access::IndexEntryReceiverPtr, errors::Error>> index_scan(
      std::span<const zql_shared::Span> spans) override;
  // One statement of the store's over the index (joined to the documents when asked), opened in
  // the statement's transaction and stepped by the caller.
  runtime::Task<std::expected<zql::access::IndexCursorPtr, errors::Error>> index_cursor(
      std::span<const zql_shared::Span> spans, bool with_documents) override;

 private:
  std::shared_ptr<const zql_shared::IndexDescriptor> index_;
  CoreState state_;
  RowReading reading_;
};

}  // namespace zelto::core::store_access
