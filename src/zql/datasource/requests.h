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
#include "zql/engine/caches/request.h"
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

}  // namespace zelto::zql::datasource

namespace zelto::zql::datasource::active_requests {

using Cache = engine::caches::cache::ActiveRequestsCache<engine::Request>;

class ActiveRequestsDescriptor final : public SystemDescriptor {
 public:
  ActiveRequestsDescriptor() : SystemDescriptor(/*coalesce_remote=*/true) {}
};

class ActiveRequests final : public SystemCollection {
 public:
  ActiveRequests(std::shared_ptr<const Cache> cache, DatabaseId database_id);

  runtime::Task<std::expected<engine::ScanReceiverPtr, errors::Error>> collection_scan(
      const plan::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;
  // Stops the running requests with those ids; the ids of the requests it stopped. A request that
  // was stopped already is not stopped, nor reported, again. The requests stay listed until
  // they complete.
  runtime::Task<std::expected<engine::RemoveOutcome, errors::Error>> remove(std::vector<types::DocumentId> ids,
                                                                            zql_shared::ast::RemoveMode mode) override;

 private:
  std::shared_ptr<const Cache> cache_;
  DatabaseId database_id_;
};

}  // namespace zelto::zql::datasource::active_requests

namespace zelto::zql::datasource::request_history {

using Cache = engine::caches::cache::RequestHistoryCache;

class RequestHistoryDescriptor final : public SystemDescriptor {
 public:
  RequestHistoryDescriptor() : SystemDescriptor(/*coalesce_remote=*/true) {}
};

class RequestHistory final : public SystemCollection {
 public:
  RequestHistory(std::shared_ptr<Cache> cache, DatabaseId database_id);

  runtime::Task<std::expected<engine::ScanReceiverPtr, errors::Error>> collection_scan(
      const plan::ScanDescriptor& scan) override;
  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;
  // Drops the history entries with those ids; the ids of the entries dropped.
  runtime::Task<std::expected<engine::RemoveOutcome, errors::Error>> remove(std::vector<types::DocumentId> ids,
                                                                            zql_shared::ast::RemoveMode mode) override;

 private:
  std::shared_ptr<Cache> cache_;
  DatabaseId database_id_;
};

}  // namespace zelto::zql::datasource::request_history

namespace zelto::zql::datasource::statements {

using Cache = engine::caches::statement::SharedStatementCache;

class SharedStatementsDescriptor final : public SystemDescriptor {
 public:
  SharedStatementsDescriptor() : SystemDescriptor(/*coalesce_remote=*/true) {}
};

class SharedStatements final : public SystemCollection {
 public:
  SharedStatements(std::shared_ptr<Cache> cache, DatabaseId database_id);

  runtime::Task<std::expected<engine::ScanReceiverPtr, errors::Error>> collection_scan(
      const plan::ScanDescriptor& scan) override;
  // Ids are bare UUIDs here; a row's "_id" of the form "server:uuid" finds nothing.
  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override;
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>& filter) override;
  // Drops the statements with those ids, given as bare UUIDs or as a row's "server:uuid".
  runtime::Task<std::expected<engine::RemoveOutcome, errors::Error>> remove(std::vector<types::DocumentId> ids,
                                                                            zql_shared::ast::RemoveMode mode) override;

 private:
  std::shared_ptr<Cache> cache_;
  DatabaseId database_id_;
};

}  // namespace zelto::zql::datasource::statements
