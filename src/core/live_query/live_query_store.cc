/*
 * Keeps the registry of live queries and takes each one through registration, start, re-runs,
 * pacing signals and stop. Registering builds the query and stores it without running it; starting
 * spawns a refresh task that turns triggers into re-runs, then performs the first run itself. Two
 * locks divide the work: the registry's read-write lock guards the id maps and is released before
 * a query runs, while a mutex per live query keeps its runs and pacing checks one at a time.
 * Shutdown empties the shared registry cell, after which borrowing from it fails and the methods
 * report that or return quietly.
 */
#include "core/live_query/live_query_store.h"

#include <utility>

#include <fmt/format.h>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "hashio/siphash13.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "shutdown/shutdown.h"
#include "utils/task_executor.h"
#include "zql/resolver/records/select.h"
#include "zql_parser/lexer/log_text.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::core {

namespace {

using live_query::ConsumerPacing;
using live_query::RunResult;

// The live query behind its mutex; its pacing is touched only under it.
class MutexLiveQuery final : public ErasedLiveQuery {
 public:
  explicit MutexLiveQuery(std::unique_ptr<live_query::LiveQuery> live_query) : mutex_(std::move(live_query)) {}

  // The guard lives until the awaited run finishes, so a commit or consumer signal that arrives
  // during the first run waits for the mutex instead of running beside it.
  runtime::Task<RunResult> dyn_start() override {
    auto guard = co_await mutex_.lock();
    co_return co_await (*guard)->start();
  }

  // The pacing is asked under the same lock that covers the run, so no other run or signal can
  // change it between the check and `process_latest`. A refusal returns success, so callers can't
  // tell it from a completed run.
  runtime::Task<RunResult> dyn_handle_txn_committed() override {
    auto guard = co_await mutex_.lock();
    auto& lq = **guard;
    if (!lq.pacing().commit_runs_now()) co_return RunResult{};
    co_return co_await lq.process_latest();
  }

  runtime::Task<RunResult> dyn_signal_consumer_available_next() override {
    auto guard = co_await mutex_.lock();
    auto& lq = **guard;
    // A consumer signal does not by itself mean a run: the pacing decides, and when it declines,
    // the query is left alone and the result is success.
    if (!lq.pacing().consumer_ready_runs_now(live_query::kRefreshTarget)) co_return RunResult{};
    co_return co_await lq.process_latest();
  }

 private:
  runtime::Mutex<std::unique_ptr<live_query::LiveQuery>> mutex_;
};

}  // namespace

// `live_query` must not be null, as it is dereferenced at once; register_inner checks the maker's
// result before calling this.
WrappedLiveQuery WrappedLiveQuery::make(std::unique_ptr<live_query::LiveQuery> live_query,
                                        live_query::ListingInfo listing_info, live_query::CollectionSet collections,
                                        bool requires_timer) {
  WrappedLiveQuery out;
  // Taken before the next line moves the pointer away and leaves it null. No per-object random key
  // is passed in, unlike with the id hashers, because register_inner finds duplicates by comparing
  // these hashes between observers.
  out.hash = hashio::siphash13(live_query->hash_input());
  out.live_query = std::make_shared<MutexLiveQuery>(std::move(live_query));
  out.listing_info = std::move(listing_info);
  out.collections = std::move(collections);
  out.requires_timer = requires_timer;
  return out;
}

}  // namespace zelto::core

namespace zelto::core::live_query {

namespace {

using lume_peer_store::lume_peer_store::LumePeerStore;

// These name the operation being attempted when something is borrowed from a shutdown-guarded
// field; the register text also goes straight into an `UntilShutdownError`.
constexpr std::string_view kRegisterAction = "register a live query";
constexpr std::string_view kGenerateLegacyAction = "generate LegacyLiveQueryId";
constexpr std::string_view kStartAction = "start a live query";
constexpr std::string_view kStartLegacyAction = "start_live_query_legacy";
constexpr std::string_view kStopAction = "stop a live query";
constexpr std::string_view kCheckCancelledAction = "check if a StoreObserver is cancelled";
constexpr std::string_view kListAction = "list live queries";
constexpr std::string_view kCountTotalAction = "count total live queries";
constexpr std::string_view kCountDuplicatesAction = "count duplicate live queries";

constexpr std::string_view kIdNotFoundForSignal =
    "live query with specified ID not found when trying to signal consumer is available for the next callback";
constexpr std::string_view kLegacyIdNotFoundForSignal =
    "live query with specified Legacy ID not found when trying to signal consumer is available for the next callback";

// The text the duplicate warning names the observer by: the statement or the collection.
std::string query_info(const QueryDescription& query) {
  return std::visit(
      [](const auto& q) -> std::string {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, ZqlSelectQuery>) {
          return q.statement;
        } else {
          // Both other alternatives have a `collection` field, so one branch serves them; a new
          // alternative without that field would fail to compile here.
          return q.collection;
        }
      },
      query);
}

// One observer's refresh task. Triggers bump a counter; the runner re-runs once per change of the
// counter it has not seen, so triggers arriving during a re-run collapse into one further re-run.
// When the trigger stream ends, a re-run in flight is dropped and the task ends.
runtime::Task<void> pump_triggers(RefreshTriggerStream& stream, const runtime::watch::Sender<std::uint64_t>& triggers) {
  for (;;) {
    const bool more = co_await stream.next();
    if (!more) co_return;
    // The number itself is never read, only the fact that it changed, so its size and any
    // wrap-around have no meaning.
    triggers.send_modify([](std::uint64_t& n) { ++n; });
  }
}

// Takes its own share of the live query, so the object stays alive while this task runs even if
// the registry entry goes first.
runtime::Task<void> run_reruns(std::shared_ptr<ErasedLiveQuery> live_query, runtime::watch::Receiver<std::uint64_t> triggers) {
  for (;;) {
    // If the counter moves from 1 to 4 while the re-run for 1 is under way, this reports one
    // change and a single re-run covers 2, 3 and 4.
    auto changed = co_await triggers.changed();
    if (!changed) co_return;
    // A failed re-run leaves the observer registered and its task running.
    (void)co_await live_query->dyn_handle_txn_committed();
  }
}

runtime::Task<void> refresh_task(BoxedTriggerStream stream, std::shared_ptr<ErasedLiveQuery> live_query) {
  auto [tx, rx] = runtime::watch::channel<std::uint64_t>(0);
  // The pump borrows the stream and the sender, which this coroutine's frame owns, so both must
  // stay here until `select` returns. Because the sender lives that long, the runner doesn't see
  // its channel close first: it is the end of the stream that finishes the task.
  auto pump = pump_triggers(*stream, tx);
  auto runner = run_reruns(std::move(live_query), std::move(rx));
  (void)co_await runtime::select(std::move(pump), std::move(runner));
}

// Resolves the observer, then passes the consumer's readiness to it. It holds the registry by
// shared pointer, so the maps stay valid even if shutdown empties the cell while this task waits.
// Nobody awaits an answer: an unknown id is only logged and a failed run is dropped.
runtime::Task<void> signal_task(std::shared_ptr<runtime::RwLock<LiveQueries>> registry, LiveQueryId id,
                                std::optional<LegacyLiveQueryId> legacy_id, std::string id_field) {
  std::shared_ptr<ErasedLiveQuery> live_query;
  {
    auto guard = co_await registry->read();
    // `id` counts only when no legacy number is given; with one, the id mapped to that number
    // replaces it.
    std::optional<LiveQueryId> target = id;
    if (legacy_id) {
      auto it = guard->by_legacy_id.find(*legacy_id);
      if (it == guard->by_legacy_id.end()) {
        ZLOG_DEBUG(kRefreshTarget, kLegacyIdNotFoundForSignal, logging::field("legacy_id", *legacy_id));
        co_return;
      }
      target = it->second;
    }
    auto it = guard->by_id.find(*target);
    // Possible even after a legacy number was found, because stop_live_query removes the entry
    // from `by_id` alone.
    if (it == guard->by_id.end()) {
      ZLOG_DEBUG(kRefreshTarget, kIdNotFoundForSignal, logging::display(id_field, *target));
      co_return;
    }
    // Copying the shared pointer lets the read lock go before the query runs. Holding it through
    // the run would make every registration, start and stop wait for that query, and a stop in
    // between can't destroy the object under us.
    live_query = it->second.live_query;
  }
  (void)co_await live_query->dyn_signal_consumer_available_next();
}

// Returns at once and leaves the signal to a task of its own. That matters when it is called from
// an event handler: events are delivered during a run, with the live query's mutex held, and the
// signal needs that same mutex. Waiting for it inside the handler would deadlock; the task simply
// gets its turn when the run is over.
void spawn_signal(const service_registry::ServiceRegistry& services, const std::weak_ptr<const LiveQueriesCell>& cell,
                  LiveQueryId id, std::optional<LegacyLiveQueryId> legacy_id, std::string_view id_field) {
  // Two ways to be too late: the cell itself is gone, or it still exists but shutdown has emptied
  // it. Both drop the signal with a warning.
  auto strong = cell.lock();
  if (!strong) {
    ZLOG_WARN(kRefreshTarget, "failed to upgrade LiveQueries, Zelto is shutting down");
    return;
  }
  auto registry = strong->load();
  if (!registry) {
    ZLOG_WARN(kRefreshTarget, "failed to load LiveQueries, Zelto is shutting down");
    return;
  }
  auto executor = services.get<utils::TaskExecutor>();
  (void)executor->spawn_unscoped(utils::TaskSpan::named("live_query_signal_available_next", logging::Level::Debug),
                                 signal_task(*registry, id, legacy_id, std::string(id_field)));
}

}  // namespace

std::string LiveQueryError::message() const {
  // The kind tells which alternative `v_` holds, so each `std::get` matches it. The missing maker
  // carries no data and falls through to the fixed text below.
  switch (kind()) {
    case Kind::Query:
      return std::get<QueryError>(v_).message();
    case Kind::UntilShutdown:
      return std::get<shutdown::UntilShutdownError>(v_).message();
    case Kind::NoLiveQueryMaker:
      break;
  }
  return "live queries cannot be built on this instance";
}

// Works out which collection names should trigger a re-run and whether the query also needs a
// timer because some source can't be followed through collection changes alone.
ObservedCollections observed_collections(const QueryDescription& query, const RequiresTimer& requires_timer) {
  ObservedCollections out;
  if (const auto* zql = std::get_if<ZqlSelectQuery>(&query)) {
    // Without a resolved select there is nothing to inspect: the result has no collections.
    if (!zql->select) return out;
    std::size_t timer_count = 0;
    // A FROM list with `cars` in the default datasource and one term that is not a collection
    // gives the collections {cars} and a timer. Only whether the count is above zero matters.
    for (const auto& term : zql->select->from) {
      const auto* collection = term.from.collection();
      if (collection == nullptr) {
        ++timer_count;
      } else if (collection->datasource == "default") {
        out.collections.insert(collection->name);
      } else {
        // Outside the default datasource the full name is stored, so it can't be confused with a
        // default collection of the same short name. The timer callback still gets the short name,
        // and an empty callback means no timer on its account.
        out.collections.insert(collection->full_name());
        if (requires_timer && requires_timer(collection->name)) ++timer_count;
      }
    }
    out.requires_timer = timer_count > 0;
    return out;
  }
  out.collections.insert(query_info(query));
  return out;
}

void signal_live_query_available_next_impl(const service_registry::ServiceRegistry& services,
                                           const std::weak_ptr<const LiveQueriesCell>& live_queries, LiveQueryId id,
                                           std::string_view id_field) {
  spawn_signal(services, live_queries, id, std::nullopt, id_field);
}

// Nothing runs yet: the registry starts empty, and the trigger index is first started by
// start_live_query. The store and the factory sit in shutdown-guarded holders, so each use has to
// borrow them and can be refused.
LiveQueryStore::LiveQueryStore(LumePeerStore store, DatasourceFactory access_factory,
                               service_registry::ServiceRegistry services, LiveQueryMaker make_live_query,
                               RequiresTimer requires_timer)
    : live_queries_(std::make_shared<const LiveQueriesCell>(std::make_shared<runtime::RwLock<LiveQueries>>())),
      store_(std::make_shared<const shutdown::UntilShutdown<LumePeerStore>>(std::move(store))),
      access_factory_(std::make_shared<const shutdown::UntilShutdown<DatasourceFactory>>(std::move(access_factory))),
      services_(std::make_shared<const service_registry::ServiceRegistry>(std::move(services))),
      make_live_query_(std::move(make_live_query)),
      requires_timer_(std::move(requires_timer)),
      triggers_(std::make_shared<TriggerIndex>()) {}

runtime::Task<std::expected<std::optional<LegacyLiveQueryId>, LiveQueryError>> LiveQueryStore::register_inner(
    LiveQueryId id, QueryDescription query, bool consumer_signals, ListingInfo listing_info, bool is_legacy,
    bool with_legacy_number, EventHandler handler) const {
  using Out = std::expected<std::optional<LegacyLiveQueryId>, LiveQueryError>;
  // The store and the factory are borrowed first, so a shut-down instance is reported before
  // anything is built. Both borrows last to the end of this coroutine, covering the references
  // handed to the maker.
  auto store = store_->try_borrow_to(kRegisterAction);
  if (!store) co_return Out(std::unexpect, LiveQueryError::until_shutdown(store.error()));
  auto factory = access_factory_->try_borrow_to(kRegisterAction);
  if (!factory) co_return Out(std::unexpect, LiveQueryError::until_shutdown(factory.error()));
  if (!make_live_query_) co_return Out(std::unexpect, LiveQueryError::no_live_query_maker());

  // A statement's literals are the user's values: the warning shows the statement without them
  // (and, beside an encrypted instance, without its names, as the field kind decides).
  const std::string info = std::holds_alternative<ZqlSelectQuery>(query) ? zql_parser::without_literals(query_info(query))
                                                                         : query_info(query);
  auto params = services_->get<configuration::ParameterStore>();
  const auto total_threshold = params->get<std::uint64_t>("live_query_total_warning_threshold");
  const auto duplicate_threshold = params->get<std::uint64_t>("live_query_duplicate_warning_threshold");

  if (!consumer_signals) {
    // The consumer never signals: the observer is ready again as soon as the event is queued.
    handler = [inner = std::move(handler), services = *services_,
               cell = std::weak_ptr<const LiveQueriesCell>(live_queries_), id](LiveQueryEvent event) {
      inner(std::move(event));
      signal_live_query_available_next_impl(services, cell, id, "live_query_id");
    };
  }

  auto observed = observed_collections(query, requires_timer_);
  // The parts refer to `query` and to the borrowed store and factory, all of which belong to this
  // call. A maker that needs the query later has to copy it.
  auto live_query = make_live_query_(LiveQueryParts{**store, **factory, std::move(handler), query, is_legacy});
  if (!live_query) co_return Out(std::unexpect, LiveQueryError::no_live_query_maker());
  // The store sets the starting state itself, overriding whatever pacing the maker left, before
  // the observer can be reached by id.
  live_query->pacing() = ConsumerPacing{};
  auto wrapped = WrappedLiveQuery::make(std::move(live_query), std::move(listing_info), std::move(observed.collections),
                                        observed.requires_timer);

  // Starts at 1 to count the observer being registered. The comparison includes the threshold:
  // with a threshold of 3 and two observers present, the total is 3 and the warning appears. If
  // the registry can't be borrowed the count stays at 1, and the borrow further down decides the
  // outcome.
  std::uint64_t total = 1;
  if (auto registry = live_queries_->try_borrow_to(kCountTotalAction)) {
    auto guard = co_await (**registry)->read();
    total = guard->by_id.size() + 1;
  }
  if (total >= total_threshold) {
    ZLOG_WARN(kRefreshTarget,
              fmt::format("there are at least {} active store observers, which may indicate an issue in your "
                          "application; if this is an application with a UI then you should ensure that you stop all "
                          "store observers and asynchronous tasks when navigating away from a UI component",
                          total_threshold),
              logging::field("active_store_observers", total));
  }

  // Also counts the new observer, but must exceed its threshold: with a threshold of 3, three
  // identical observers pass and the fourth warns. The lock is released between counting and
  // inserting, so parallel registrations may miss each other; only the warnings depend on these
  // counts.
  std::uint64_t duplicates = 1;
  if (auto registry = live_queries_->try_borrow_to(kCountDuplicatesAction)) {
    auto guard = co_await (**registry)->read();
    for (const auto& [other_id, other] : guard->by_id) {
      if (other.hash == wrapped.hash) ++duplicates;
    }
  }
  if (duplicates > duplicate_threshold) {
    ZLOG_WARN(kRefreshTarget,
              fmt::format("there are at least {} identical active store observers for this statement or collection, "
                          "which may indicate an issue in your application; if this is an application with a UI then "
                          "you should ensure that you stop all store observers and asynchronous tasks when navigating "
                          "away from a UI component",
                          duplicate_threshold),
              logging::schema_name("query_info", info), logging::field("duplicate_store_observers", duplicates));
  }

  // The observer and, for the older API, its number go in under one lock: a registration that
  // meets a shut-down store leaves nothing behind.
  auto registry = live_queries_->try_borrow_to(with_legacy_number ? kGenerateLegacyAction : kRegisterAction);
  if (!registry) co_return Out(std::unexpect, LiveQueryError::until_shutdown(registry.error()));
  // Declared outside the locked block so that an observer displaced by a repeated id is destroyed
  // after the lock is released.
  std::optional<WrappedLiveQuery> replaced;
  std::optional<LegacyLiveQueryId> legacy_id;
  {
    auto guard = co_await (**registry)->write();
    // `try_emplace` leaves `wrapped` untouched when the id is already present, which is why it can
    // still be moved into the existing entry below.
    auto [it, inserted] = guard->by_id.try_emplace(id, std::move(wrapped));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(wrapped);
    }
    if (with_legacy_number) {
      legacy_id = guard->next_legacy_id.next();
      guard->by_legacy_id.emplace(*legacy_id, id);
    }
  }
  // A shutdown that emptied the cell meanwhile leaves this registry to die with the guard, and the
  // observer with it: the caller hears so rather than holding an id that was never usable.
  if (live_queries_->load() != registry->shared()) {
    co_return Out(std::unexpect, LiveQueryError::until_shutdown(shutdown::UntilShutdownError(kRegisterAction)));
  }
  // Empty unless a legacy number was asked for.
  co_return Out(legacy_id);
}

runtime::Task<std::expected<void, LiveQueryError>> LiveQueryStore::register_live_query_impl(
    LiveQueryId id, QueryDescription query, bool consumer_signals, ListingInfo listing_info, bool is_legacy,
    EventHandler handler) const {
  auto r = co_await register_inner(id, std::move(query), consumer_signals, std::move(listing_info), is_legacy, false,
                                   std::move(handler));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, LiveQueryError>{};
}

runtime::Task<std::expected<LegacyLiveQueryId, LiveQueryError>> LiveQueryStore::register_live_query_legacy(
    QueryDescription query, bool consumer_signals, ListingInfo listing_info, EventHandler handler) const {
  // The older API has no UUID of its own, so a random one is made here and the caller only gets
  // the number mapped to it.
  auto r = co_await register_inner(LiveQueryId::new_random(), std::move(query), consumer_signals,
                                   std::move(listing_info), true, true, std::move(handler));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The outer dereference is covered by the check above; the inner optional is filled because
  // `with_legacy_number` was passed as true.
  co_return **r;
}

// Hooks the observer up to changes and then runs it for the first time. An unknown id is a warning
// and a success, while a failed first run is returned as an error but leaves the observer
// registered with its refresh task running.
runtime::Task<std::expected<void, LiveQueryError>> LiveQueryStore::start_live_query(LiveQueryId id) const {
  using Out = std::expected<void, LiveQueryError>;
  auto store = store_->try_borrow_to(kStartAction);
  if (!store) co_return Out(std::unexpect, LiveQueryError::until_shutdown(store.error()));
  auto commits = (*store)->commit_info();
  auto registry = live_queries_->try_borrow_to(kStartAction);
  if (!registry) co_return Out{};

  std::shared_ptr<ErasedLiveQuery> live_query;
  std::optional<utils::KronTaskHandle<void>> previous;
  {
    auto guard = co_await (**registry)->write();
    auto it = guard->by_id.find(id);
    if (it == guard->by_id.end()) {
      ZLOG_WARN(kRefreshTarget, "no store observer found with specified ID", logging::display("id", id));
      co_return Out{};
    }
    auto notifier = services_->try_get<zql_shared::CollectionChangeNotifier>();
    if (!notifier) zelto::panic("a CollectionChangeNotifier to be registered");
    auto params = services_->get<configuration::ParameterStore>();
    auto executor = services_->get<utils::TaskExecutor>();
    auto changes = notifier->subscribe();
    triggers_->start(commits, changes);
    // The trigger stream is set up before the first run, so a change committed during that run can
    // still cause a re-run; set up afterwards, it could miss that change.
    auto stream = make_indexed_refresh_trigger_stream(*triggers_, commits, changes, it->second.collections,
                                                      it->second.requires_timer, *params);
    live_query = it->second.live_query;
    auto handle = executor->spawn_scoped(
        utils::TaskSpan::named("live_query", logging::Level::Debug, logging::display("id", id)),
        refresh_task(std::move(stream), live_query));
    // A second start ends the earlier task (after the lock is released).
    previous = std::exchange(it->second.task, std::move(handle));
  }
  // Released here rather than at the end of the coroutine, where the earlier refresh task would
  // otherwise live on through the whole first run beside the new one.
  previous.reset();
  // Runs with the registry lock already released, on the share copied above, so a slow first query
  // holds up neither other observers nor a stop of this one.
  auto first = co_await live_query->dyn_start();
  if (!first) co_return Out(std::unexpect, LiveQueryError::query(std::move(first.error())));
  co_return Out{};
}

runtime::Task<std::expected<void, LiveQueryError>> LiveQueryStore::start_live_query_legacy(
    LegacyLiveQueryId legacy_id) const {
  using Out = std::expected<void, LiveQueryError>;
  auto registry = live_queries_->try_borrow_to(kStartLegacyAction);
  if (!registry) co_return Out(std::unexpect, LiveQueryError::until_shutdown(registry.error()));
  std::optional<LiveQueryId> id;
  {
    // The read guard must be gone before start_live_query is called, as that takes the write lock
    // on the same registry and would wait forever for it.
    auto guard = co_await (**registry)->read();
    auto it = guard->by_legacy_id.find(legacy_id);
    if (it != guard->by_legacy_id.end()) id = it->second;
  }
  if (!id) {
    ZLOG_WARN(kRefreshTarget, "failed to find live query by legacy ID, skipping start_live_query step",
              logging::field("legacy_id", legacy_id));
    co_return Out{};
  }
  co_return co_await start_live_query(*id);
}

runtime::Task<void> LiveQueryStore::stop_live_query(LiveQueryId id) const {
  auto registry = live_queries_->try_borrow_to(kStopAction);
  if (!registry) co_return;
  std::optional<WrappedLiveQuery> removed;
  {
    auto guard = co_await (**registry)->write();
    auto it = guard->by_id.find(id);
    if (it != guard->by_id.end()) {
      // The entry is moved out before the erase, so the lock covers only the map change and not
      // the teardown of the observer.
      removed.emplace(std::move(it->second));
      guard->by_id.erase(it);
    }
  }
  if (!removed) ZLOG_DEBUG(kRefreshTarget, "no live query found with specified ID", logging::display("id", id));
  // Dropped outside the lock: ends its task.
}

runtime::Task<void> LiveQueryStore::stop_live_query_legacy(LegacyLiveQueryId legacy_id) const {
  auto registry = live_queries_->try_borrow_to(kStopAction);
  if (!registry) {
    ZLOG_WARN(kRefreshTarget, "refusing to stop legacy live query, Zelto is shutting down",
              logging::field("legacy_id", legacy_id));
    co_return;
  }
  std::optional<WrappedLiveQuery> removed;
  std::optional<LiveQueryId> id;
  {
    auto guard = co_await (**registry)->write();
    auto legacy = guard->by_legacy_id.find(legacy_id);
    if (legacy != guard->by_legacy_id.end()) {
      // Copied before the erase, which invalidates the iterator. Number and observer go under one
      // write lock, so no reader sees the observer gone while this call has yet to remove its
      // number.
      id = legacy->second;
      guard->by_legacy_id.erase(legacy);
      auto it = guard->by_id.find(*id);
      if (it != guard->by_id.end()) {
        removed.emplace(std::move(it->second));
        guard->by_id.erase(it);
      }
    }
  }
  if (!id) {
    ZLOG_DEBUG(kRefreshTarget, "no live query found with specified Legacy ID", logging::field("legacy_id", legacy_id));
  } else if (!removed) {
    // The number was known but its observer had already been stopped by id; the number has now
    // been removed too.
    ZLOG_DEBUG(kRefreshTarget, "no live query found with specified ID", logging::display("id", *id));
  }
}

// True for any id not in the registry, including one that was never registered, and after
// shutdown. An observer that is registered but not yet started counts as not cancelled.
runtime::Task<bool> LiveQueryStore::is_cancelled(LiveQueryId id) const {
  auto registry = live_queries_->try_borrow_to(kCheckCancelledAction);
  if (!registry) co_return true;
  auto guard = co_await (**registry)->read();
  co_return !guard->by_id.contains(id);
}

void LiveQueryStore::signal_live_query_available_next(LiveQueryId id) const {
  spawn_signal(*services_, live_queries_, id, std::nullopt, "id");
}

void LiveQueryStore::signal_live_query_available_next_legacy(LegacyLiveQueryId legacy_id) const {
  // The id argument is not looked up here, since signal_task uses the one mapped to `legacy_id`.
  spawn_signal(*services_, live_queries_, LiveQueryId::from_bytes({}), legacy_id, "id");
}

// Copies statement and arguments under the read lock, so the result stays valid after observers
// stop. Observers of the older API appear too, under their UUID, because they share `by_id`; the
// order is that of the map.
runtime::Task<std::expected<std::vector<LiveQueryListing>, shutdown::UntilShutdownError>>
LiveQueryStore::live_queries() const {
  using Out = std::expected<std::vector<LiveQueryListing>, shutdown::UntilShutdownError>;
  auto registry = live_queries_->try_borrow_to(kListAction);
  if (!registry) co_return Out(std::unexpect, registry.error());
  std::vector<LiveQueryListing> out;
  auto guard = co_await (**registry)->read();
  out.reserve(guard->by_id.size());
  for (const auto& [id, wrapped] : guard->by_id) {
    out.push_back(LiveQueryListing{wrapped.listing_info.statement, wrapped.listing_info.arguments, id});
  }
  co_return Out(std::move(out));
}

runtime::Task<shutdown::Residue> LiveQueryStore::shutdown() const {
  // The residue is kept until the trigger index has been stopped, then handed to the caller.
  auto residue = co_await shutdown::shutdown_fields(live_queries_, store_, access_factory_, services_);
  // The registry is empty by now, so no stream is left to wake.
  triggers_->stop();
  co_return residue;
}

}  // namespace zelto::core::live_query
