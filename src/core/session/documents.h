// The older document calls of an instance over its store: reads and writes by id in the host's
// older transactions (or in a write transaction of their own), queries of the older language
// compiled and run over a filtered scan, removal and eviction, collection names, content hashes,
// the encryption check and timeseries events. The C interface marshals around these; errors are
// the store's own, so each caller keeps its family's reporting.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/session/legacy_transactions.h"
#include "core/session/parts.h"
#include "core/zelto_core.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/queries_hash.h"
#include "lume_peer_store/write/write_policy.h"
#include "ql/expression.h"
#include "ql_compat/compat.h"
#include "store/document.h"
#include "store/error.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"

namespace zelto::core::session {

using Collection = lume_peer_store::Collection;
using Document = store::document::Document;
using WriteStrategy = lume_peer_store::collection::WriteStrategy;
// The named arguments of a query, substituted into its text before it compiles.
using QueryArguments = std::map<std::string, types::Value, std::less<>>;
using OrderByText = ql_compat::OrderByText;
using CompiledOlderQuery = ql_compat::CompiledQuery<ql::Expression>;
// One (collection, query) pair of a queries hash.
using HashQuery = lume_peer_store::queries_hash::CollectionQuery;

// The feature word older-language queries compile under.
inline constexpr std::uint64_t kOlderQueryFeatures = 4;

// A document a host inserts: its collection, id, content, strategy and the label of its write.
struct Insertion {
  std::string collection;
  types::DocumentId id;
  types::Value value;
  WriteStrategy strategy;
  std::string log_hint;
};

struct DocumentsAndIds {
  std::vector<Document> documents;
  std::vector<types::DocumentId> ids;
};

// A failed selection: the sort's own failure (a term that cannot be evaluated on a document) or
// the store's.
struct SelectFailure {
  bool sort = false;
  store::error::Error error;
};

// A timeseries event: the series (collection) name, the event's id and its value.
struct TimeseriesEvent {
  std::string series;
  types::DocumentId id;
  types::Value value;
};
// The host's transaction was in use (or had ended) when the event came.
struct TransactionBusy {
  store::error::Error error;
};
using TimeseriesFailure =
    std::variant<shutdown::UntilShutdownError, TransactionBusy, store::error::Error, store::error::TsError>;

class Documents {
 public:
  explicit Documents(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

  // ---- collections
  // The named collection of a store; a refused name is the store's error.
  static std::expected<Collection, store::error::Error> collection(const Store& store, std::string_view name);
  // Whether the instance's store accepts the collection name.
  runtime::Task<std::expected<void, StoreFailure>> check_collection(std::string name) const;
  runtime::Task<std::expected<std::vector<std::string>, StoreFailure>> collection_names() const;
  // How many ids one request may name ("max_keys_per_request").
  std::uint64_t max_keys_per_request() const;

  // ---- reads by id in a host's transaction (nothing when the document is absent)
  static runtime::Task<std::expected<std::optional<Document>, store::error::Error>> get(
      TransactionHandle<ReadTxn> handle, std::string collection, types::DocumentId id);
  static runtime::Task<std::expected<std::optional<Document>, store::error::Error>> get(
      TransactionHandle<WriteTxn> handle, std::string collection, types::DocumentId id);
  // The documents found, in ascending id order, with their ids.
  static runtime::Task<std::expected<DocumentsAndIds, store::error::Error>> find_by_ids(
      TransactionHandle<ReadTxn> handle, std::string collection, std::vector<types::DocumentId> ids);

  // ---- writes
  // The host's number of a write strategy; nothing for a number that names none.
  static std::optional<WriteStrategy> write_strategy(std::uint32_t number);
  static runtime::Task<std::expected<types::DocumentId, store::error::Error>> insert(TransactionHandle<WriteTxn> handle,
                                                                                     Insertion insertion);
  // In a write transaction of its own, committed (discarded when the insert fails).
  runtime::Task<std::expected<types::DocumentId, StoreFailure>> insert(Insertion insertion) const;
  static runtime::Task<std::expected<void, store::error::Error>> update(TransactionHandle<WriteTxn> handle,
                                                                        std::string collection,
                                                                        std::vector<Document> documents);
  // Whether the document was there; an eviction asks for the replication clean-up of what it took.
  runtime::Task<std::expected<bool, store::error::Error>> remove_or_evict(TransactionHandle<WriteTxn> handle,
                                                                         std::string collection, types::DocumentId id,
                                                                         bool remove) const;
  // The ids taken out, in the given order; asks for the replication clean-up of them.
  runtime::Task<std::expected<std::vector<types::DocumentId>, store::error::Error>> remove_or_evict_ids(
      TransactionHandle<WriteTxn> handle, std::string collection, std::vector<types::DocumentId> ids,
      bool remove) const;

  // ---- queries of the older language
  // The query with its arguments (when given) substituted, compiled with its terms, limit and
  // offset; the failure is the older language's message.
  static std::expected<CompiledOlderQuery, std::string> compile(std::string query,
                                                                const std::optional<QueryArguments>& arguments,
                                                                std::span<const OrderByText> order_by,
                                                                std::optional<std::uint64_t> limit,
                                                                std::uint64_t offset);
  // The selection in the host's transaction, or in a read transaction of its own on `store`.
  static runtime::Task<std::expected<std::vector<Document>, SelectFailure>> find(TransactionHandle<WriteTxn> handle,
                                                                                 Collection collection,
                                                                                 CompiledOlderQuery query);
  static runtime::Task<std::expected<std::vector<Document>, SelectFailure>> find(Store store, Collection collection,
                                                                                 CompiledOlderQuery query);
  // Removes or evicts what the query selects; an eviction asks for the replication clean-up.
  runtime::Task<std::expected<std::vector<types::DocumentId>, store::error::Error>> remove_or_evict_matching(
      TransactionHandle<WriteTxn> handle, Collection collection, CompiledOlderQuery query, bool remove) const;

  // ---- hashes
  // One pair of a queries hash, its query compiled; the failure is the older language's message.
  static std::expected<HashQuery, std::string> hash_query(std::string collection, std::string_view query);
  runtime::Task<std::expected<std::uint64_t, StoreFailure>> queries_hash(std::vector<HashQuery> queries,
                                                                         std::string_view action) const;
  static std::expected<std::uint64_t, store::error::Error> document_hash(const Document& document);
  // A hash in words.
  static std::string mnemonic_of(std::uint64_t hash);

  // Whether the instance's store is encrypted; false once the instance is closed.
  bool is_encrypted() const;

  // ---- timeseries
  // In the host's transaction when given, else in a write transaction of its own, committed.
  runtime::Task<std::expected<void, TimeseriesFailure>> insert_timeseries_event(
      std::optional<TransactionHandle<WriteTxn>> handle, TimeseriesEvent event) const;

 private:
  std::shared_ptr<const Parts> parts_;
};

}  // namespace zelto::core::session
