/*
 * Answers requests for compiled subscriptions and permissions from one-entry memos and compiles on
 * a miss. A subscription request passes from SessionCache to its local or remote cache, which
 * compares the key, compiles if needed, stores a success and returns a copy that SessionCache
 * flattens. A permission request compares, compiles and stores in the same order but hands out a
 * shared pointer. Each cache also remembers when it last logged at debug, and that time picks the
 * log level of later hits.
 */
#include "sync_docs/documents_peer/session_cache.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/diagnostics/metrics.h"
#include "utils/coop.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::sync_docs::update {
namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::create::session_cache";


using logging::Level;
using logging::field;

// An empty last_log counts as passed. The bound is inclusive: with the interval at 1800 seconds, a
// hit 1799 seconds after the last debug line is held back and one at exactly 1800 gets through.
bool log_interval_passed(const std::optional<time::Instant>& last_log) {
  return !last_log ||
         last_log->elapsed() >= std::chrono::duration_cast<time::Duration>(std::chrono::seconds(kCompilationLogIntervalSecs));
}

// Any mode other than Full reads as incremental, so a mode added to the enum would be logged under
// that name until it gets a branch here.
std::string_view scan_mode_name(store::subscription::types::ScanMode mode) {
  return mode == store::subscription::types::ScanMode::Full ? "full" : "incremental";
}

// Example: a whole query on boats in full mode and two listed queries on cars give "{boats: whole
// (full); cars: [full, incremental]}". Only the collections are sorted; the modes inside brackets
// keep the order in which listed() yields them.
std::string describe_store_query_set(const compiler::StoreQuerySet& set) {
  if (const auto* everything = set.everything()) {
    return fmt::format("* ({})", scan_mode_name(everything->mode));
  }
  // The map is unordered; sort the names so equal sets log alike.
  std::vector<std::string> entries;
  // Relies on each set and each query having one of two forms: collections() is dereferenced
  // because everything() was null, and listed() below because whole() was null.
  for (const auto& [name, query] : *set.collections()) {
    if (const auto* whole = query.whole()) {
      entries.push_back(fmt::format("{}: whole ({})", *name, scan_mode_name(whole->mode)));
    } else {
      std::string modes;
      // The query itself is dropped and only its mode kept, so the number of modes in the brackets
      // is the number of listed queries.
      for (const auto& [q, mode] : *query.listed()) {
        if (!modes.empty()) modes += ", ";
        modes += scan_mode_name(mode);
      }
      entries.push_back(fmt::format("{}: [{}]", *name, modes));
    }
  }
  std::sort(entries.begin(), entries.end());
  return fmt::format("{{{}}}", fmt::join(entries, "; "));
}

std::string describe_rules(const auth::PermissionRules& rules) { return rules.debug(); }

// remote_query has three states in the text, so an unset value ("None") can be told from an
// explicit false ("Some(false)").
std::string describe_permission(const auth::Permission& permission) {
  return fmt::format("Permission {{ ql_version: {}, remote_query: {}, read: {}, write: {} }}",
                     permission.is_zql() ? "Zql" : "OldBuilderQuery",
                     permission.remote_query ? (*permission.remote_query ? "Some(true)" : "Some(false)") : "None",
                     describe_rules(permission.read), describe_rules(permission.write));
}

// The excluded collections, each once, in their first order.
std::vector<std::string_view> distinct(std::span<const std::string_view> names) {
  // The result holds views into the caller's strings and must not outlive them. The linear search
  // keeps first-seen order without a second container, at a cost that grows with the square of the
  // number of names.
  std::vector<std::string_view> out;
  for (auto name : names) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

void log_remote_excluded_collections(const subscription::SyncQuerySet& set,
                                     std::span<const std::string_view> excluded_collections) {
  std::vector<std::string_view> subscribed;
  for (auto name : distinct(excluded_collections)) {
    auto it = set.queries.find(name);
    // With the everything query set, every excluded name counts. Otherwise the collection needs at
    // least one query: a key whose query map is empty is not a subscription.
    if (set.everything || (it != set.queries.end() && !it->second.empty())) subscribed.push_back(name);
  }
  if (subscribed.empty()) return;
  ZLOG_INFO(kTarget,
            fmt::format("remote peer subscribes to {} collection(s) excluded by sync scopes; changes in these "
                        "collections will not be replicated to the remote peer",
                        subscribed.size()),
            logging::schema_name("excluded_collections", logging::Display{fmt::format("[{}]", fmt::join(subscribed, ", "))}));
}

}  // namespace

std::string describe_compiled(const compiler::PartitionedStoreQuerySet& compiled) {
  std::vector<std::string> tiers;
  for (const auto& [tier, set] : compiled.tiers) {
    tiers.push_back(fmt::format("{}: {}", tier, describe_store_query_set(set)));
  }
  return fmt::format("{{{}}}", fmt::join(tiers, ", "));
}

std::expected<compiler::PartitionedStoreQuerySet, compiler::CompileFailure> run_subscriptions_compilation(
    const subscription::SyncQuerySet& set, const auth::Permission& permission,
    std::span<const std::string_view> excluded_collections, std::string_view kind,
    protocol::ProtocolVersion /*version: the compiler's output is the same for every version*/) {
  // Queries can carry document values as literals, so their text goes through without_literals
  // before it is logged, here and in the QueryError branch below.
  ZLOG_DEBUG(kTarget, fmt::format("compiling {} subscriptions", kind), logging::schema_name("subscriptions", logging::Display{zql_parser::without_literals(set.debug())}));
  // Reported as part of a compilation, so a cache hit does not repeat it, and ahead of the
  // compiler, so it appears even when the compilation then fails.
  if (kind == "remote") log_remote_excluded_collections(set, excluded_collections);

  // The compiler takes over a vector of owned strings, so the caller's views are copied first. The
  // lambda below moves this vector out and can therefore run only once.
  std::vector<std::string> excluded(excluded_collections.begin(), excluded_collections.end());
  auto span = logging::Span(Level::Debug, "compile_subscriptions", field("kind", kind),
                            field("task.blocking_strategy", logging::Display{""}));
  auto compiled = utils::coop_try_block_in_place(std::move(span), [&] {
    return compiler::QuerySetCompiler(set, std::move(excluded))
        .set_consumer_permission(permission)
        .compile_partitioned();
  });
  // Logging does not alter the failure, which goes back to the caller as it is. One that is
  // neither of these two kinds is returned without a warning here.
  if (!compiled) {
    const auto& failure = compiled.error();
    if (const auto* perm = failure.get_if<compiler::PermissionCompileError>()) {
      ZLOG_WARN(kTarget, fmt::format("unable to compile permissions for {} subscriptions", kind),
                logging::display("error", failure.display()), logging::schema_name("collection", perm->collection));
    } else if (const auto* query = failure.get_if<compiler::QueryError>()) {
      ZLOG_WARN(kTarget, fmt::format("unable to compile {} subscriptions", kind),
                logging::schema_name("error", logging::Display{zql_parser::without_literals(failure.display())}),
                logging::schema_name("query", zql_parser::without_literals(query->query.debug())));
    }
  }
  return compiled;
}

void log_after_subscriptions_compilation(bool from_cache, std::optional<time::Instant>& last_log,
                                         const compiler::PartitionedStoreQuerySet& compiled, std::string_view kind) {
  // A fresh compilation logs at debug whatever last_log says, and so restarts the interval for the
  // hits that follow.
  const bool at_debug = !from_cache || log_interval_passed(last_log);
  const Level level = at_debug ? Level::Debug : Level::Trace;
  ZLOG_EVENT(level, kTarget, fmt::format("{} subscriptions", kind),
             logging::schema_name("subscriptions", logging::Display{zql_parser::without_literals(describe_compiled(compiled))}));
  // Trace lines must not move last_log: if they did, hits arriving more often than the interval
  // would keep postponing the next debug line forever.
  if (at_debug) last_log = time::Instant::now();
}

// The excluded names are compared in order and with their count, so {"a", "b"} does not match
// {"b", "a"}; a reordering costs one more compilation but never gives a wrong answer. This short
// comparison comes first and spares the deeper ones when it fails.
bool CompiledSubscriptionsCache::Entry::matches(const subscription::SyncQuerySet& s, const auth::Permission& p,
                                                std::span<const std::string_view> excluded) const {
  return std::equal(excluded_collections.begin(), excluded_collections.end(), excluded.begin(), excluded.end()) &&
         permission == p && set == s;
}

std::expected<compiler::PartitionedStoreQuerySet, compiler::CompileFailure>
CompiledSubscriptionsCache::compile_subscriptions_partitioned_memoized(
    const subscription::SyncQuerySet& set, const auth::Permission& permission,
    std::span<const std::string_view> excluded_collections, std::string_view kind,
    protocol::ProtocolVersion version) {
  const bool hit = entry_ && entry_->matches(set, permission, excluded_collections);
  if (hit) {
    // The counters take no kind, so local and remote lookups add up in the same two totals.
    diagnostics::sync_metrics::SUBSCRIPTION_CACHE_HITS.increment(1);
  } else {
    diagnostics::sync_metrics::SUBSCRIPTION_CACHE_MISSES.increment(1);
    auto compiled = run_subscriptions_compilation(set, permission, excluded_collections, kind, version);
    // Returning before the emplace keeps the previous entry and last_log_. The failure itself is
    // not remembered, so the same bad input is compiled again on each request.
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    // The key owns copies of everything it compares, since the arguments are references and views
    // that may be gone by the next call.
    entry_.emplace(Entry{set, permission,
                         ExcludedCollectionNames(excluded_collections.begin(), excluded_collections.end()),
                         std::move(*compiled)});
  }
  log_after_subscriptions_compilation(hit, last_log_, entry_->compiled, kind);
  return entry_->compiled;
}

error::Result<std::shared_ptr<const auth::CompiledPermission>> CompiledPermissionCache::compile_permission_memoized(
    const auth::Permission& permission, std::string_view kind) {
  // The kind is not compared; it only labels the log lines. Local and remote stay apart because
  // SessionCache gives each its own cache.
  if (entry_ && entry_->permission == permission) {
    diagnostics::sync_metrics::PERMISSION_CACHE_HITS.increment(1);
    const bool at_debug = log_interval_passed(last_log_);
    ZLOG_EVENT(at_debug ? Level::Debug : Level::Trace, kTarget, fmt::format("{} permission", kind),
               logging::display("permission", describe_permission(entry_->permission)));
    if (at_debug) last_log_ = time::Instant::now();
    return entry_->compiled;
  }
  diagnostics::sync_metrics::PERMISSION_CACHE_MISSES.increment(1);
  ZLOG_DEBUG(kTarget, fmt::format("compiling {} permission", kind),
             logging::display("permission", describe_permission(permission)));
  auto span = logging::Span(Level::Debug, "compile_permission", field("kind", kind),
                            field("task.blocking_strategy", logging::Display{""}));
  auto compiled = utils::coop_try_block_in_place(std::move(span),
                                                 [&] { return auth::CompiledPermission::create(permission); });
  if (!compiled) {
    ZLOG_WARN(kTarget, fmt::format("unable to compile {} permission", kind),
              logging::display("error", compiled.error().display()));
    // Only the display text of the compile error survives in the session error.
    return std::unexpected(error::Error::unexpected_failure(error::dyn_error(compiled.error().display())));
  }
  // Replacing the entry drops just the cache's own reference; callers still holding the earlier
  // compiled permission keep it alive.
  entry_.emplace(Entry{permission, std::move(*compiled)});
  // The "compiling" line above counts as this permission's debug line, so hits stay at trace until
  // a full interval has passed.
  last_log_ = time::Instant::now();
  return entry_->compiled;
}

std::expected<compiler::StoreQuerySet, compiler::CompileFailure> SessionCache::compile_local_subscriptions_memoized(
    const subscription::SyncQuerySet& set, const auth::Permission& permission,
    std::span<const std::string_view> excluded_collections, protocol::ProtocolVersion version) {
  auto partitioned =
      local_subscriptions.compile_subscriptions_partitioned_memoized(set, permission, excluded_collections, "local", version);
  if (!partitioned) return std::unexpected(std::move(partitioned.error()));
  // Flattening consumes the value, which is this call's own copy, so the cached entry stays
  // partitioned. It is repeated on every call, hits included.
  return std::move(*partitioned).flatten_legacy();
}

// Follows the local path, but the "remote" label also turns on the report of excluded collections
// the peer subscribes to.
std::expected<compiler::StoreQuerySet, compiler::CompileFailure> SessionCache::compile_remote_subscriptions_memoized(
    const subscription::SyncQuerySet& set, const auth::Permission& permission,
    std::span<const std::string_view> excluded_collections, protocol::ProtocolVersion version) {
  auto partitioned = remote_subscriptions.compile_subscriptions_partitioned_memoized(set, permission,
                                                                                      excluded_collections, "remote", version);
  if (!partitioned) return std::unexpected(std::move(partitioned.error()));
  return std::move(*partitioned).flatten_legacy();
}

}  // namespace zelto::sync_docs::update
