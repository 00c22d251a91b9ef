// The live queries (store observers) a host has registered on one instance: the registry from id
// to observer, the task that re-runs each started observer when its refresh triggers say the
// data it reads may have changed, the pacing hand-shake with the consumer ("available next"), the
// warnings about too many or duplicated observers, the listing and the shutdown.
//
// Every operation that takes the registry's lock is a coroutine and waits for the lock without
// blocking a runtime worker: a host callback running on a worker (or the observer's own event
// handler) may call back into the store while another task holds the lock. Synchronous callers
// go through `run_blocking` (blocking.h).
//
// Registration and start are separate steps: a registered observer never runs until it is
// started; starting it spawns its task "live_query" and awaits its first run.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/live_query/live_query.h"
#include "core/live_query/live_query_id.h"
#include "core/live_query/refresh_triggers.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/until_shutdown.h"
#include "utils/kron.h"

namespace zelto::core {

// The type-erased face of a live query, implemented once on the live query behind its mutex:
// its three operations of one observer never overlap.
class ErasedLiveQuery {
 public:
  virtual ~ErasedLiveQuery() = default;
  // First run and first delivery.
  virtual runtime::Task<live_query::RunResult> dyn_start() = 0;
  // A refresh trigger arrived: runs now if the consumer is ready, else only notes the change.
  virtual runtime::Task<live_query::RunResult> dyn_handle_txn_committed() = 0;
  // The consumer is ready for the next event: a noted change runs now.
  virtual runtime::Task<live_query::RunResult> dyn_signal_consumer_available_next() = 0;
};

// One registered observer. Dropping it drops its task handle, which ends its refresh task.
struct WrappedLiveQuery {
  std::optional<utils::KronTaskHandle<void>> task;
  live_query::ListingInfo listing_info;
  std::shared_ptr<ErasedLiveQuery> live_query;
  std::uint64_t hash = 0;
  live_query::CollectionSet collections;
  bool requires_timer = false;

  static WrappedLiveQuery make(std::unique_ptr<live_query::LiveQuery> live_query, live_query::ListingInfo listing_info,
                               live_query::CollectionSet collections, bool requires_timer);
};

}  // namespace zelto::core

namespace zelto::core::live_query {

// Why an operation of the store failed.
class LiveQueryError {
 public:
  enum class Kind : std::uint8_t { Query, UntilShutdown, NoLiveQueryMaker };

  static LiveQueryError query(QueryError error) { return LiveQueryError(std::move(error)); }
  static LiveQueryError until_shutdown(shutdown::UntilShutdownError error) { return LiveQueryError(error); }
  static LiveQueryError no_live_query_maker() { return LiveQueryError(NoMaker{}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const QueryError* as_query() const noexcept { return std::get_if<QueryError>(&v_); }
  const shutdown::UntilShutdownError* as_until_shutdown() const noexcept {
    return std::get_if<shutdown::UntilShutdownError>(&v_);
  }
  std::string message() const;
  friend bool operator==(const LiveQueryError&, const LiveQueryError&) = default;

 private:
  struct NoMaker {
    friend bool operator==(const NoMaker&, const NoMaker&) = default;
  };
  explicit LiveQueryError(QueryError v) : v_(std::move(v)) {}
  explicit LiveQueryError(shutdown::UntilShutdownError v) : v_(v) {}
  explicit LiveQueryError(NoMaker v) : v_(v) {}
  std::variant<QueryError, shutdown::UntilShutdownError, NoMaker> v_;
};

// The registry of observers.
struct LiveQueries {
  std::unordered_map<LiveQueryId, WrappedLiveQuery, LiveQueryIdHash> by_id;
  std::unordered_map<LegacyLiveQueryId, LiveQueryId, LegacyIdHash> by_legacy_id;
  LegacyIdCounter next_legacy_id;
};
using SharedLiveQueries = std::shared_ptr<runtime::RwLock<LiveQueries>>;
using LiveQueriesCell = shutdown::UntilShutdown<SharedLiveQueries>;

// One entry of the listing of active observers.
struct LiveQueryListing {
  std::string statement;
  std::optional<std::vector<std::uint8_t>> arguments;
  LiveQueryId id;
};

// Whether a system collection's rows change without any notification (by its name without the
// datasource), so that its observers also need the periodic tick.
using RequiresTimer = std::function<bool(std::string_view collection)>;

// The collections whose changes can alter the query's result and whether it also needs the
// periodic tick.
struct ObservedCollections {
  CollectionSet collections;
  bool requires_timer = false;
};
ObservedCollections observed_collections(const QueryDescription& query, const RequiresTimer& requires_timer);

// Consumer readiness for one observer: spawns the task "live_query_signal_available_next" and
// returns at once. `id_field` names the id in the not-found log line.
void signal_live_query_available_next_impl(const service_registry::ServiceRegistry& services,
                                           const std::weak_ptr<const LiveQueriesCell>& live_queries, LiveQueryId id,
                                           std::string_view id_field);

class LiveQueryStore {
 public:
  // An empty registry (the first legacy number is 1). `make_live_query` builds the live query of
  // each registration; without one every registration is refused.
  LiveQueryStore(lume_peer_store::lume_peer_store::LumePeerStore store, DatasourceFactory access_factory,
                 service_registry::ServiceRegistry services, LiveQueryMaker make_live_query,
                 RequiresTimer requires_timer);

  // Registers the observer under `id` without starting it (an observer already under that id is
  // replaced and its task ended). Refused with the until-shutdown error once the store is shut
  // down; nothing is then registered.
  runtime::Task<std::expected<void, LiveQueryError>> register_live_query_impl(LiveQueryId id, QueryDescription query,
                                                                              bool consumer_signals,
                                                                              ListingInfo listing_info, bool is_legacy,
                                                                              EventHandler handler) const;
  // The older API: a new random id and a fresh legacy number mapped to it.
  runtime::Task<std::expected<LegacyLiveQueryId, LiveQueryError>> register_live_query_legacy(
      QueryDescription query, bool consumer_signals, ListingInfo listing_info, EventHandler handler) const;

  // Spawns the observer's refresh task (ending an earlier one) and awaits its first run.
  runtime::Task<std::expected<void, LiveQueryError>> start_live_query(LiveQueryId id) const;
  runtime::Task<std::expected<void, LiveQueryError>> start_live_query_legacy(LegacyLiveQueryId legacy_id) const;

  runtime::Task<void> stop_live_query(LiveQueryId id) const;
  runtime::Task<void> stop_live_query_legacy(LegacyLiveQueryId legacy_id) const;

  // True when the store is shut down or the id is not registered.
  runtime::Task<bool> is_cancelled(LiveQueryId id) const;

  void signal_live_query_available_next(LiveQueryId id) const;
  void signal_live_query_available_next_legacy(LegacyLiveQueryId legacy_id) const;

  // The active observers, in no particular order.
  runtime::Task<std::expected<std::vector<LiveQueryListing>, shutdown::UntilShutdownError>> live_queries() const;

  // Empties the registry (ending every refresh task), the store and the datasource factory, then
  // shuts the service registry down.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  runtime::Task<std::expected<std::optional<LegacyLiveQueryId>, LiveQueryError>> register_inner(
      LiveQueryId id, QueryDescription query, bool consumer_signals, ListingInfo listing_info, bool is_legacy,
      bool with_legacy_number, EventHandler handler) const;

  std::shared_ptr<const LiveQueriesCell> live_queries_;
  std::shared_ptr<const shutdown::UntilShutdown<lume_peer_store::lume_peer_store::LumePeerStore>> store_;
  std::shared_ptr<const shutdown::UntilShutdown<DatasourceFactory>> access_factory_;
  std::shared_ptr<const service_registry::ServiceRegistry> services_;
  LiveQueryMaker make_live_query_;
  RequiresTimer requires_timer_;
  // Which started observers read which collections: a commit wakes only those of what it changed.
  std::shared_ptr<TriggerIndex> triggers_;
};

}  // namespace zelto::core::live_query
