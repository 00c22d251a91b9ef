// The collections of the engine's request bookkeeping: "active_requests" (running requests;
// deleting one stops it), "request_history" (finished requests the history kept; deleting drops
// them) and "shared_statements" (the statement cache; deleting drops statements). An object that
// carries a database id shows, counts, finds and removes only that database's entries.
//
// Rows are the records' own renderings, in which statement arguments are always redacted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zql/datasource/datasource.h"
#include "zql/engine/caches/active_requests.h"
#include "zql/request/request.h"
#include "zql/engine/caches/request_history.h"
#include "zql/engine/caches/statement.h"

namespace zelto::zql::datasource {

using Uuid = std::array<std::uint8_t, 16>;
// The database whose entries an object shows; null for all.
using DatabaseId = std::shared_ptr<const std::string>;

// A UUID text in any of its forms (hyphenated, 32 hexadecimal digits, braced, "urn:uuid:"),
// either case; nothing for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);
// Lower-case hyphenated.
std::string uuid_text(const Uuid& uuid);

// One request collection over one cache of the engine. Kind says how: its Cache and CachePtr, the
// message of the panic when the engine handed no cache (kNoCache), and
//   produce(cache, database, sender)  the scan: every row of the database, until a send fails;
//   find(cache, uuid, database)       the row of that id, when the database has it;
//   count(cache, database)            the database's rows;
//   removal_uuid(id)                  the UUID a removal names with that "_id" value;
//   remove(cache, uuid, database)     removes (or stops) that entry of the database; whether it did.
// A lookup by id takes the id as a UUID text.
template <class Kind>
class RequestCollection final : public SystemCollection {
 public:
  using CachePtr = typename Kind::CachePtr;

  RequestCollection(CachePtr cache, DatabaseId database_id);

  runtime::Task<std::expected<access::ScanReceiverPtr, errors::Error>> collection_scan(
      const access::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;
  runtime::Task<std::expected<access::RemoveOutcome, errors::Error>> remove(std::vector<types::DocumentId> ids,
                                                                            zql_shared::ast::RemoveMode mode) override;

 private:
  CachePtr cache_;
  DatabaseId database_id_;
};

// The descriptor of a request collection; one type per Kind, which is how the datasource tells
// the collections apart.
template <class Kind>
class RequestCollectionDescriptor final : public SystemDescriptor {
 public:
  RequestCollectionDescriptor() : SystemDescriptor(/*coalesce_remote=*/true) {}
};

}  // namespace zelto::zql::datasource

// Running requests; removing one stops it (a request stopped already is neither stopped nor
// reported again) and it stays listed until it completes.
namespace zelto::zql::datasource::active_requests {

using Cache = engine::caches::cache::ActiveRequestsCache<request::Request>;

struct Kind {
  using Cache = active_requests::Cache;
  using CachePtr = std::shared_ptr<const Cache>;
  static constexpr std::string_view kNoCache =
      "the active requests collection is built over the engine's active requests";
  static runtime::Task<void> produce(const CachePtr& cache, const DatabaseId& database, DocumentSender& sender);
  static runtime::Task<std::optional<types::Value>> find(const CachePtr& cache, Uuid uuid, const DatabaseId& database);
  static runtime::Task<std::uint64_t> count(const CachePtr& cache, const DatabaseId& database);
  static std::optional<Uuid> removal_uuid(const types::Value& id);
  static runtime::Task<bool> remove(const CachePtr& cache, Uuid uuid, const DatabaseId& database);
};

using ActiveRequests = RequestCollection<Kind>;
using ActiveRequestsDescriptor = RequestCollectionDescriptor<Kind>;

}  // namespace zelto::zql::datasource::active_requests

// Finished requests the history kept; removing drops them.
namespace zelto::zql::datasource::request_history {

using Cache = engine::caches::cache::RequestHistoryCache;

struct Kind {
  using Cache = request_history::Cache;
  using CachePtr = std::shared_ptr<Cache>;
  static constexpr std::string_view kNoCache =
      "the request history collection is built over the engine's request history";
  static runtime::Task<void> produce(const CachePtr& cache, const DatabaseId& database, DocumentSender& sender);
  static runtime::Task<std::optional<types::Value>> find(const CachePtr& cache, Uuid uuid, const DatabaseId& database);
  static runtime::Task<std::uint64_t> count(const CachePtr& cache, const DatabaseId& database);
  static std::optional<Uuid> removal_uuid(const types::Value& id);
  static runtime::Task<bool> remove(const CachePtr& cache, Uuid uuid, const DatabaseId& database);
};

using RequestHistory = RequestCollection<Kind>;
using RequestHistoryDescriptor = RequestCollectionDescriptor<Kind>;

}  // namespace zelto::zql::datasource::request_history

// The statement cache; removing drops statements. Lookups by id take bare UUIDs (a row's "_id"
// of the form "server:uuid" finds nothing); removals take either form.
namespace zelto::zql::datasource::statements {

using Cache = engine::caches::statement::SharedStatementCache;

struct Kind {
  using Cache = statements::Cache;
  using CachePtr = std::shared_ptr<Cache>;
  static constexpr std::string_view kNoCache =
      "the shared statements collection is built over the engine's statement cache";
  static runtime::Task<void> produce(const CachePtr& cache, const DatabaseId& database, DocumentSender& sender);
  static runtime::Task<std::optional<types::Value>> find(const CachePtr& cache, Uuid uuid, const DatabaseId& database);
  static runtime::Task<std::uint64_t> count(const CachePtr& cache, const DatabaseId& database);
  static std::optional<Uuid> removal_uuid(const types::Value& id);
  static runtime::Task<bool> remove(const CachePtr& cache, Uuid uuid, const DatabaseId& database);
};

using SharedStatements = RequestCollection<Kind>;
using SharedStatementsDescriptor = RequestCollectionDescriptor<Kind>;

}  // namespace zelto::zql::datasource::statements
