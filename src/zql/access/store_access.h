// The engine's view of a store: its datasources, their collections and the remote nodes that take
// part in a query. The planner and the operators reach storage only through these interfaces, so
// one planner serves the local store, live-query observers and remote-query execution alike.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "zql/access/all_errors.h"
#include "zql/flags/feature_flags.h"
#include "zql/access/transaction_outcome.h"
#include "zql/errors.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::resolver {
struct Statement;
struct Show;
class ArgumentDocuments;
}  // namespace zelto::zql::resolver
namespace zelto::zql::resolver::collection {
struct Collection;
}
namespace zelto::zql::resolver::modification {
struct Insert;
struct Update;
struct Remove;
}  // namespace zelto::zql::resolver::modification
namespace zelto::zql::resolver::system_parameter {
struct AlterSystem;
}

namespace zelto::zql::access {

class CollectionAccess;
class CollectionDescriptor;
class RemoteNodeAccess;

// What a statement needs of the store while it runs; the code passed to StoreAccess::open.
enum class TransactionNeed : std::uint8_t {
  // EXPLAIN, SELECT, SHOW, ADVISE without applying, removals from system collections.
  Read = 0,
  // INSERT, UPDATE, EXECUTE FUNCTION.
  Mutation = 1,
  // DELETE, EVICT, TOMBSTONE of stored documents.
  Removal = 2,
  // ALTER SYSTEM: no transaction.
  SystemParameters = 3,
  // CREATE INDEX, DROP INDEX, ADVISE that applies its advice.
  IndexDefinition = 4,
};

// The need of a resolved statement.
TransactionNeed transaction_need(const resolver::Statement& statement) noexcept;
// Mutation, Removal and IndexDefinition need the store's write transaction.
constexpr bool needs_write_transaction(TransactionNeed need) noexcept {
  return need == TransactionNeed::Mutation || need == TransactionNeed::Removal ||
         need == TransactionNeed::IndexDefinition;
}

class Datasource {
 public:
  virtual ~Datasource() = default;

  // The descriptor of a resolved collection; the planner passes the error on unchanged.
  virtual std::expected<std::shared_ptr<const CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const resolver::collection::Collection& collection) const = 0;

  // The access object of a collection this datasource described.
  virtual std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const CollectionDescriptor>& descriptor) const = 0;

  // The names of the datasource's collections.
  virtual runtime::Task<std::expected<std::vector<std::string>, errors::Error>> list_collections() const = 0;
  // Whether the datasource has a collection of that name.
  virtual runtime::Task<std::expected<bool, errors::Error>> is_collection(std::string name) const = 0;

  // Access for running part of a statement on other peers; none by default.
  virtual std::shared_ptr<RemoteNodeAccess> to_remote_query_access() const { return nullptr; }
};

class StoreAccess {
 public:
  virtual ~StoreAccess() = default;

  using Arguments = std::map<std::string, types::Value, std::less<>>;

  // The datasource of that name, compared exactly; null when there is none.
  virtual std::shared_ptr<const Datasource> datasource(std::string_view name) const = 0;
  // "default", then "system" when the store access has a system datasource.
  virtual std::vector<std::string> datasources() const;
  // What to_collection_access answers: by default the datasource of that name asked for the
  // descriptor's collection. A store access that makes a datasource on each call may answer the
  // same without making one.
  virtual std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> collection_access(
      std::string_view datasource, const std::shared_ptr<const CollectionDescriptor>& descriptor) const;

  // The application id the requests of this store access are recorded under; empty by default.
  virtual std::shared_ptr<const std::string> request_app_id() const;

  // Whether this store access runs the statement; checked before anything is opened. Everything
  // is accepted by default.
  virtual std::expected<void, StoreError> check(const resolver::Statement& statement) const;
  // Opens the transaction the request needs and keeps it as the request's own until close. A
  // store access that already holds a transaction opens nothing. By default there is nothing to
  // open.
  virtual runtime::Task<std::expected<void, StoreError>> open(TransactionNeed need);
  // Ends the request's transaction: a write transaction is committed exactly when `commit` is
  // true, anything else is rolled back; a transaction the caller brought is left open. Ended by
  // default.
  virtual runtime::Task<std::expected<TransactionOutcome, StoreError>> close(bool commit);

  // SHOW and ALTER SYSTEM: the result items (one object of parameter names and values). Refused
  // by default.
  virtual runtime::Task<std::expected<std::vector<value::Item>, StoreError>> show(const resolver::Show& what);
  virtual runtime::Task<std::expected<std::vector<value::Item>, StoreError>> alter_system(
      const resolver::system_parameter::AlterSystem& statement);

  // Whole INSERT, UPDATE and DELETE/EVICT statements run by the store itself, without operators
  // (the legacy DML mode): the ids of the documents written or removed. Refused by default.
  virtual runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> insert(
      const resolver::modification::Insert& statement);
  virtual runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> update(
      const resolver::modification::Update& statement, const Arguments& arguments);
  virtual runtime::Task<std::expected<std::vector<types::DocumentId>, StoreError>> remove(
      const resolver::modification::Remove& statement);

  // An info-level line of the engine's text, logged under the store access's own target.
  virtual void log_fmt(std::string_view message) const;

  // The store's change counter, which moves whenever stored data or indexes change; -1 when the
  // store access has none (cached plans are then checked against the store on every run).
  virtual std::int64_t change_counter() const { return -1; }

  // The URLs of the remote nodes that take part in a query. None by default.
  virtual runtime::Task<std::vector<std::string>> remote_nodes() const;

  // The feature word the store access was made with.
  virtual flags::FeatureFlags feature_flags() const = 0;
  // The feature word as it stands now. A store access whose word follows changing settings
  // reads it afresh here; the others answer the word they were made with.
  virtual flags::FeatureFlags current_feature_flags() const { return feature_flags(); }

  // Whether the statements run for a live-query observer, whose SELECTs are also ordered by
  // document id.
  virtual bool is_live_query_observer() const { return false; }

  // Whether the caller reads each row of the statement only as the CBOR map a host is handed
  // (value::Item::serialize_value's bytes): a plan may then hand a row over as those bytes,
  // written while the store still held its document, and build no row of parts for it.
  virtual bool rows_read_as_cbor() const { return false; }

  // The documents of the statement's arguments its caller handed over as bytes (see
  // resolver::ArgumentDocuments), to be decoded into the arguments or taken as they are by an
  // INSERT that only writes them; none when the caller decoded every argument.
  virtual resolver::ArgumentDocuments* argument_documents() const { return nullptr; }
};

// The access object of the collection a plan node describes: the datasource of that name asked
// for the descriptor's collection. A missing datasource fails with the missing-datasource error
// naming it; the datasource's own failure is passed on.
std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> to_collection_access(
    const StoreAccess& store_access, std::string_view datasource,
    const std::shared_ptr<const CollectionDescriptor>& descriptor);

}  // namespace zelto::zql::access
