// The compiled subscriptions and permissions an update is built from, kept per documents peer.
// Compiling a query set or a permission is costly and its inputs rarely change between two
// updates of a session, so each of the four compilations keeps its last result and compiles
// again only when an input differs. One entry per cache: a miss replaces it, a failure leaves
// it alone.
//
//   SessionCache cache;
//   auto local = cache.compile_local_subscriptions_memoized(set, permission, excluded, version);
//   auto remote_perm = cache.remote_permission.compile_permission_memoized(permission, "remote");
//
// The caches belong to one session task at a time and take no locks.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "auth/permissions/compiled_permission.h"
#include "auth/permissions/permission.h"
#include "sync_docs/compiler/partitioned.h"
#include "sync_docs/compiler/query_set_compiler.h"
#include "sync_docs/error/error.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/subscription/query_set.h"
#include "time/instant.h"

namespace zelto::sync_docs::update {

// Collections that the sync scopes keep from a peer, owned by a cache key.
using ExcludedCollectionNames = boost::container::small_vector<std::string, 4>;

// Cache hits log at debug at most once in this many seconds; the other hits log at trace.
inline constexpr std::int64_t kCompilationLogIntervalSecs = 1800;

// Compiles `set` for the consumer holding `permission`, leaving out `excluded_collections`, and
// logs what it compiles and what fails. `kind` is "local" or "remote"; for "remote" the excluded
// collections the remote subscribes to are reported, since their changes will not reach it.
// Runs as blocking work in place.
std::expected<compiler::PartitionedStoreQuerySet, compiler::CompileFailure> run_subscriptions_compilation(
    const subscription::SyncQuerySet& set, const auth::Permission& permission,
    std::span<const std::string_view> excluded_collections, std::string_view kind,
    protocol::ProtocolVersion version);

// Logs a compiled query set: debug after a compilation, and after a hit unless a debug line was
// written less than the log interval ago (then trace). Updates `last_log` when it logs at debug.
void log_after_subscriptions_compilation(bool from_cache, std::optional<time::Instant>& last_log,
                                         const compiler::PartitionedStoreQuerySet& compiled, std::string_view kind);

// A short text of a compiled query set for the logs: per tier the collections with their scan
// modes, "*" for every document.
std::string describe_compiled(const compiler::PartitionedStoreQuerySet& compiled);

class CompiledSubscriptionsCache {
 public:
  // The compiled `set` (a copy of the cached one when the inputs equal the cached key), or the
  // compiler's failure. The protocol version is not part of the key.
  std::expected<compiler::PartitionedStoreQuerySet, compiler::CompileFailure>
  compile_subscriptions_partitioned_memoized(const subscription::SyncQuerySet& set,
                                             const auth::Permission& permission,
                                             std::span<const std::string_view> excluded_collections,
                                             std::string_view kind, protocol::ProtocolVersion version);

  bool has_entry() const noexcept { return entry_.has_value(); }

 private:
  struct Entry {
    subscription::SyncQuerySet set;
    auth::Permission permission;
    ExcludedCollectionNames excluded_collections;
    compiler::PartitionedStoreQuerySet compiled;

    bool matches(const subscription::SyncQuerySet& s, const auth::Permission& p,
                 std::span<const std::string_view> excluded) const;
  };
  std::optional<Entry> entry_;
  std::optional<time::Instant> last_log_;
};

class CompiledPermissionCache {
 public:
  // The compiled permission, shared with the cache; an uncompilable permission is
  // UnexpectedFailure and leaves the cache as it was. `kind` is "local" or "remote".
  error::Result<std::shared_ptr<const auth::CompiledPermission>> compile_permission_memoized(
      const auth::Permission& permission, std::string_view kind);

  bool has_entry() const noexcept { return entry_.has_value(); }

 private:
  struct Entry {
    auth::Permission permission;
    std::shared_ptr<const auth::CompiledPermission> compiled;
  };
  std::optional<Entry> entry_;
  std::optional<time::Instant> last_log_;
};

// The update-creation caches of one documents peer.
class SessionCache {
 public:
  // The local query set compiled for `permission` and flattened into one store query set.
  std::expected<compiler::StoreQuerySet, compiler::CompileFailure> compile_local_subscriptions_memoized(
      const subscription::SyncQuerySet& set, const auth::Permission& permission,
      std::span<const std::string_view> excluded_collections, protocol::ProtocolVersion version);
  // The same for the remote's query set.
  std::expected<compiler::StoreQuerySet, compiler::CompileFailure> compile_remote_subscriptions_memoized(
      const subscription::SyncQuerySet& set, const auth::Permission& permission,
      std::span<const std::string_view> excluded_collections, protocol::ProtocolVersion version);

  CompiledSubscriptionsCache local_subscriptions;
  CompiledSubscriptionsCache remote_subscriptions;
  CompiledPermissionCache local_permission;
  CompiledPermissionCache remote_permission;
};

}  // namespace zelto::sync_docs::update
