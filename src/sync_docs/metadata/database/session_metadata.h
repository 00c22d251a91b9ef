#pragma once
// The handle to one session's metadata database and its transactions.
//
// A session's replication state lives in the table "documents_meta" of the session's own
// backend, seen through the metadata folder view: every record under a path whose first segment
// is one ASCII letter naming the kind of record (paths.h). Every transaction carries its own
// snapshot of the session's five-cell cache (cache.h); a write transaction warms it first
// (warm_up.h) and publishes what it loaded, and a commit publishes the transaction's cache
// changes only after the database commit succeeded, then tells the data_sync_info observers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "sync_docs/cause/dyn.h"
#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/metadata/database/cache.h"
#include "types/ids/document_id.h"

namespace zelto::zql_shared {
class CollectionChangeNotifier;
}

namespace zelto::sync_docs::metadata {

using store_backend::MetadataError;
using store_backend::MetadataResult;

// The table of a session's metadata.
inline constexpr std::string_view kDocumentsMetaTable = "documents_meta";

// What opening a write transaction fails with: a metadata-layer error, or a filter of the
// cached values that could not hold every stored document (its message says which and how many).
class WriteTransactionError {
 public:
  struct FilterFull {
    std::string message;
    std::uint64_t max_capacity = 0;
    friend bool operator==(const FilterFull&, const FilterFull&) = default;
  };

  WriteTransactionError(MetadataError e) : inner_(std::move(e)) {}  // NOLINT: a metadata error is one
  WriteTransactionError(FilterFull f) : inner_(std::move(f)) {}     // NOLINT

  const MetadataError* metadata() const noexcept { return std::get_if<MetadataError>(&inner_); }
  const FilterFull* filter_full() const noexcept { return std::get_if<FilterFull>(&inner_); }
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const WriteTransactionError&, const WriteTransactionError&) = default;

 private:
  std::variant<MetadataError, FilterFull> inner_;
};

// One metadata transaction, read-only or read-write after its backend transaction. It ends by
// commit, by rollback or by being dropped; the last two leave the shared cache as it was.
// Used by one task at a time; an operation after its end is a broken invariant.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();

  store_backend::Token token() const noexcept { return token_; }
  bool is_write() const noexcept { return token_ == store_backend::Token::ReadWrite; }

  store_backend::ReadTransaction& backend();
  // The backend write transaction; on a read-only transaction a broken invariant.
  store_backend::WriteTransaction& write_backend();
  // The transaction's view of the session cache.
  CachedMetadataAccess& cache();
  // The folder view of "documents_meta"; none in a read transaction of a database that has no
  // such table yet (every record reads as absent then).
  const std::optional<store_backend::Metadata>& documents_meta() const noexcept { return meta_; }
  // The folder view for writing (a write transaction always has the table).
  const store_backend::Metadata& documents_meta_mut();
  // The service registry of the instance (for the filters sized by its parameters).
  const service_registry::ServiceRegistry& registry() const noexcept { return registry_; }

  // Commits the backend transaction (a read-only one is simply ended); on success publishes
  // the cache changes and then, in a write transaction, tells the data_sync_info observers.
  // On failure nothing is published or told and the backend's error is returned.
  runtime::Task<store_backend::Result<void>> commit();
  // Rolls the backend transaction back and discards the cache view; the shared cache is not
  // touched.
  runtime::Task<store_backend::Result<void>> rollback();

 private:
  friend class SessionMetadata;
  Transaction(std::unique_ptr<store_backend::ReadTransaction> txn, store_backend::Token token,
              std::unique_ptr<CachedMetadataAccess> cache, std::optional<store_backend::Metadata> meta,
              std::shared_ptr<zql_shared::CollectionChangeNotifier> notifier, service_registry::ServiceRegistry registry);
  void check_live() const;

  std::unique_ptr<store_backend::ReadTransaction> txn_;
  store_backend::Token token_;
  std::unique_ptr<CachedMetadataAccess> cache_;
  std::optional<store_backend::Metadata> meta_;
  std::shared_ptr<zql_shared::CollectionChangeNotifier> notifier_;  // write transactions only
  service_registry::ServiceRegistry registry_;
};

// A raw stored value: the bytes of one CBOR item, copied out of the row.
struct RawValue {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};
void cbor_encode(cbor::Writer& w, const RawValue& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, RawValue& v);

struct DocumentIdHash {
  std::size_t operator()(const types::DocumentId& id) const noexcept;
};
using DocumentIdSet = std::unordered_set<types::DocumentId, DocumentIdHash>;
// Collection name -> documents.
using DocsByCollection = std::unordered_map<std::string, DocumentIdSet>;

// The decoder of the [collection, document id] segments that end the item paths of several
// folders. Items of one collection are adjacent in key order, so it keeps the last collection
// name and hands the same shared string out while the bytes stay equal.
class CollectionMemo {
 public:
  // The collection name of the segment, or none when it is not UTF-8.
  std::optional<std::shared_ptr<const std::string>> collection(std::span<const std::uint8_t> segment);
  const std::shared_ptr<const std::string>& last() const noexcept { return last_; }

 private:
  std::shared_ptr<const std::string> last_;
};

// A document id from a path segment; none when the bytes are not a valid id.
std::optional<types::DocumentId> document_id_of_segment(std::span<const std::uint8_t> segment);

// Whether a discard scope may contain the document of a stored [collection, document id] key.
struct ScopeKeyMatch {
  enum class Kind : std::uint8_t {
    Unrestricted,  // no scope, or the Everything scope: every key matches, nothing was decoded
    MayContain,    // the scope may contain the document
    Excluded,      // it cannot, or the segments are not a UTF-8 name and a document id
  };
  Kind kind = Kind::Excluded;
  std::shared_ptr<const std::string> collection;  // MayContain only
  std::optional<types::DocumentId> document_id;    // MayContain only
};
// `memo` keeps the last decoded collection name across the keys of one scan.
ScopeKeyMatch scope_may_contain_metadata_key(std::span<const std::uint8_t> collection_segment,
                                             std::span<const std::uint8_t> document_id_segment,
                                             const discard_filter::Scope* scope, CollectionMemo& memo);

// The key range of the folder [letter] or [letter, collection].
store_backend::MetadataRange folder_range(char letter);
store_backend::MetadataRange folder_range(char letter, std::string_view collection);

class SessionMetadata {
 public:
  // A new handle with an empty cache, over a database that was opened and migrated.
  SessionMetadata(std::shared_ptr<store_backend::Backend> backend, service_registry::ServiceRegistry registry);

  const std::shared_ptr<store_backend::Backend>& backend() const noexcept { return backend_; }
  const std::shared_ptr<CachedMetadata>& cached() const noexcept { return cache_; }
  const service_registry::ServiceRegistry& registry() const noexcept { return registry_; }

  // A read transaction with a snapshot of the cache; never warmed, no notifier.
  runtime::Task<store_backend::Result<Transaction>> read_transaction() const;
  // A write transaction whose cache view was warmed and whose loaded values were published.
  // When the warm-up fails the backend transaction is rolled back, nothing is published and
  // the warm-up's error is returned.
  runtime::Task<std::expected<Transaction, WriteTransactionError>> write_transaction() const;

  // The items of the folder [letter] in key order, each as its path below the folder and its
  // value decoded as T (RawValue: the stored bytes). A value that does not decode, or a path
  // deeper than the folder view allows, ends the stream with an error.
  template <class T = RawValue>
  runtime::Task<store_backend::FolderStream<T>> stream_values_under_key(Transaction& txn, char letter) const {
    const auto& meta = txn.documents_meta();
    if (!meta) co_return store_backend::FolderStream<T>();
    co_return co_await meta->get_vesk_range<T>(txn.backend(), folder_range(letter));
  }
  // As stream_values_under_key, for the folder [letter, collection].
  template <class T = RawValue>
  runtime::Task<store_backend::FolderStream<T>> stream_values_under_collection(Transaction& txn, char letter,
                                                                              std::string_view collection) const {
    const auto& meta = txn.documents_meta();
    if (!meta) co_return store_backend::FolderStream<T>();
    co_return co_await meta->get_vesk_range<T>(txn.backend(), folder_range(letter, collection));
  }

  // The documents whose item under [letter, collection, document id] holds a value (decoded as
  // T) that `accept` takes, grouped by collection. Items whose path is not exactly
  // [collection, document id] below the folder, or whose segments do not decode, are skipped:
  // this system never writes them.
  template <class T>
  runtime::Task<MetadataResult<DocsByCollection>> get_docs_under_key_with_value_matching(
      Transaction& txn, char letter, std::function<bool(const T&)> accept) const {
    DocsByCollection out;
    auto stream = co_await stream_values_under_key<T>(txn, letter);
    CollectionMemo memo;
    while (auto batch = co_await stream.next_batch()) {
      if (!*batch) co_return std::unexpected(std::move(batch->error()));
      for (auto& item : **batch) {
        if (item.path.size() != 2 || !accept(item.value)) continue;
        auto collection = memo.collection(item.path[0]);
        if (!collection) continue;
        auto id = document_id_of_segment(item.path[1]);
        if (!id) continue;
        out[**collection].insert(std::move(*id));
      }
    }
    co_return out;
  }

 private:
  std::shared_ptr<CachedMetadata> cache_;
  std::shared_ptr<store_backend::Backend> backend_;
  service_registry::ServiceRegistry registry_;
};

// ---------------------------------------------------------------- open errors

// One link of an error's chain of causes, outermost first: its message and, when the link is a
// backend error, that error.
struct ErrorLink {
  std::string message;
  std::optional<store_backend::BackendError> backend;
};
using ErrorChain = std::vector<ErrorLink>;

// The chain of a metadata error: the error itself, then its backend error when it has one.
ErrorChain error_chain_of(const MetadataError& e);
ErrorChain error_chain_of(const store_backend::BackendError& e);
// The chain of a dynamic cause, link by link; a link that wraps a backend error or a metadata
// error with a backend error inside carries that backend error.
ErrorChain error_chain_of(const error::DynError& e);

// Whether any link of the chain is a backend error that reports a damaged database.
bool error_chain_is_corruption(const ErrorChain& chain);

// What opening a session's metadata fails with. A Corrupt failure makes the session storage
// delete and re-create the metadata.
class SessionMetadataOpenError {
 public:
  enum class Kind : std::uint8_t { Corrupt, Other };

  static SessionMetadataOpenError from_backend_open(store_backend::BackendError e);
  static SessionMetadataOpenError from_migration(ErrorChain chain);

  Kind kind() const noexcept { return kind_; }
  bool is_corrupt() const noexcept { return kind_ == Kind::Corrupt; }
  const ErrorChain& error() const noexcept { return error_; }
  // The outermost error's message.
  std::string message() const;

 private:
  SessionMetadataOpenError(Kind kind, ErrorChain error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  ErrorChain error_;
};

}  // namespace zelto::sync_docs::metadata
