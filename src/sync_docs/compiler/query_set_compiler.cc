/*
 * Walks a subscription set collection by collection and turns its queries into store queries with
 * a scan mode. An everything subscription is answered first, with one set. Otherwise a collection
 * passes the exclusions, then its read rule is compiled once and applied to each of its queries.
 * The first rule or query that fails to compile ends the run, and the tiers built so far are
 * dropped.
 */
#include "sync_docs/compiler/query_set_compiler.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::sync_docs::compiler {

namespace {

namespace st = store::subscription::types;
using subscription::AppliedRestriction;
using subscription::QueryScanStatus;

constexpr std::string_view kTarget = "zelto_sync_docs::compiler";
constexpr std::string_view kLimitOrOrderBy =
    "The following sync subscription uses LIMIT or ORDER BY which may cause cache invalidation and reduce sync "
    "performance. Subscriptions that select documents by a filter alone are matched without re-evaluating a "
    "whole collection; see the documentation on sync subscriptions.";

st::ScanMode scan_mode_of(const QueryScanStatus& status) {
  return status.is_new() ? st::ScanMode::Full : st::ScanMode::Incremental;
}

// A query without a statement is taken to hold an older-language one, so legacy() is dereferenced
// unchecked.
std::string query_text(const subscription::Query& query) {
  if (const auto* s = query.statement()) return s->e;
  return query.legacy()->debug();
}

}  // namespace

std::string CompileFailure::display() const {
  if (const auto* p = get_if<PermissionCompileError>()) {
    return "permissions of collection " + p->collection + " failed to compile: " + p->error.display();
  }
  // With two kinds of failure, one that is not a permission error must be a QueryError. A third
  // kind would need its own branch before this dereference.
  const auto& q = *get_if<QueryError>();
  return "query " + query_text(q.query) + " failed to compile: " + q.error.display();
}

QuerySetCompiler::QuerySetCompiler(const subscription::SyncQuerySet& set,
                                   std::vector<std::string> excluded_collections)
    : queries_(&set.queries),
      pending_id_sub_scans_(&set.pending_id_sub_scans),
      everything_(set.everything),
      excluded_collections_(std::move(excluded_collections)) {}

// Callable on an rvalue, it moves the whole compiler into the result, so the object it was called
// on is spent.
QuerySetCompiler QuerySetCompiler::set_consumer_permission(auth::Permission permission) && {
  permission_ = std::move(permission);
  return std::move(*this);
}

std::expected<PartitionedStoreQuerySet, CompileFailure> QuerySetCompiler::compile_partitioned() && {
  PartitionedStoreQuerySet out;
  if (everything_) {
    ZLOG_TRACE(kTarget, "Everything subscription placed into Normal priority tier");
    out.tiers.emplace(kNormalTier, StoreQuerySet::new_everything_with_scan_mode(scan_mode_of(*everything_)));
    return out;
  }
  const auth::PermissionRules& read = permission_.read;
  if (!read.everything && !read.has_texts()) {
    ZLOG_TRACE(kTarget, "Since the remote permission is nothing, the effective subscriptions also become nothing");
    return out;
  }
  for (const auto& [collection, queries] : *queries_) {
    if (std::find(excluded_collections_.begin(), excluded_collections_.end(), collection) !=
        excluded_collections_.end()) {
      continue;
    }
    std::optional<std::shared_ptr<const ql::ExpressionKind>> rule;
    std::optional<auth::Permission> narrowed;
    if (read.everything) {
      ZLOG_TRACE(kTarget, "Effective queries will remain unchanged due to remote everything permission");
    } else {
      // The rule is compiled before the collection's queries are looked at, so a broken rule fails
      // the run even when those queries are all suppressed.
      auto compiled = permission_.compile_read_by_collection(collection);
      if (!compiled) return std::unexpected(PermissionCompileError{collection, std::move(compiled.error())});
      // No rule: the consumer may read nothing of this collection.
      if (!*compiled) continue;
      rule = std::move(**compiled);
      narrowed = permission_.read_by_collection(collection);
    }
    auto pending = pending_id_sub_scans_->find(collection);
    // A New pending scan overrides the queries' own status: one at ScannedSince(10) is still
    // scanned in full.
    const bool full_rescan = pending != pending_id_sub_scans_->end() && pending->second.is_new();
    st::CollectionName name;
    for (const auto& [query, entry] : queries) {
      // Skipped before compiling, so a suppressed query that cannot compile does not fail the set.
      if (entry.applied_restriction == AppliedRestriction::Suppressed) continue;
      auto compiled = rule ? compile_with_permissions(query, **rule, narrowed) : compile(query);
      if (!compiled) return std::unexpected(QueryError{query, std::move(compiled.error())});
      // A whole-collection result has no store query to ask for a limit or order, hence the first
      // test. The query is still added after the log line.
      if (*compiled && ((**compiled)->limit() || !(**compiled)->order_by().empty())) {
        ZLOG_DEBUG(kTarget, kLimitOrOrderBy, logging::schema_name("subscription_query", zql_parser::without_literals(query_text(query))));
      }
      const st::ScanMode mode = full_rescan ? st::ScanMode::Full : scan_mode_of(entry.scan_status);
      // Made at the first surviving query and shared by the rest of the collection.
      if (!name) name = std::make_shared<const std::string>(collection);
      // Creating the tier here, and not up front, leaves the result without tiers when no query
      // survives. An empty optional adds the whole collection.
      out.tier(kNormalTier).add_query(name, std::move(*compiled), mode);
    }
  }
  return out;
}

}  // namespace zelto::sync_docs::compiler
