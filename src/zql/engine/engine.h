// The query engine of one instance: the request bookkeeping and the caches that every road to a
// statement shares, kept in step with the engine's system parameters by one background task, and
// the evaluation of a statement on each road (local callers, live queries, other peers).
//
// An Engine is a handle: copies share every member, so the core can register it in its service
// registry and each road keeps its own copy. A call that is awaited needs the engine only until
// it completes; streaming evaluation copies the engine into its task.
//
//   auto engine = Engine::with_config(parameters, nullptr, "");
//   auto outcome = co_await engine.execute(access, "SELECT * FROM cars", std::nullopt, "SDK",
//                                          std::nullopt, false);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/shutdown.h"
#include "types/value/value.h"
#include "zql/access/all_errors.h"
#include "zql/engine/caches/active_requests.h"
#include "zql/request/request.h"
#include "zql/engine/caches/request_history.h"
#include "zql/engine/caches/statement.h"
#include "zql/engine/default_directives.h"
#include "zql/request/execute_response.h"
#include "zql/engine/request_limiter.h"
#include "zql/engine/request_monitor.h"
#include "zql/access/store_access.h"
#include "zql/exchange/exchange.h"
#include "zql/metrics/vitals.h"

namespace zelto::configuration {
class ParameterStore;
}
namespace zelto::zql_shared {
class CollectionChangeNotifier;
}
namespace zelto::zql::resolver {
struct Statement;
struct ParameterUse;
}
namespace zelto::zql::exchange {
template <class T, class E>
class SharedState;
}

namespace zelto::zql::engine {

// The engine's view of the instance's system information: one namespace registered per engine,
// whose sender queues values under keys.
class SystemInfoSender {
 public:
  virtual ~SystemInfoSender() = default;
  // Queues the value under the key; never waits and never fails.
  virtual void send(std::string_view key, types::Value value) = 0;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The namespace's sender; null when the namespace is registered already.
  virtual std::shared_ptr<SystemInfoSender> register_namespace(std::string_view name) = 0;
};

// The namespace the engine registers.
inline constexpr std::string_view kSystemInfoNamespace = "zql";

// Request types the roads record.
inline constexpr std::string_view kRequestTypeSdk = "SDK";
inline constexpr std::string_view kRequestTypeObserver = "observer";
inline constexpr std::string_view kRequestTypeRemote = "remote query";

class Engine final : public shutdown::Shutdown {
 public:
  static constexpr std::string_view kServiceName = "zelto_zql::engine::Engine";
  static constexpr std::string_view kTimedTaskName = "query_engine_timed_task";
  static constexpr std::string_view kStreamingTaskName = "streaming_query";
  // The vitals' window and the history dumps run at this period.
  static constexpr std::uint64_t kVitalsPeriodSeconds = 300;
  // Request-history thresholds: without a server id (a Lume Peer) and with one.
  static constexpr std::uint64_t kPeerHistoryThresholdMs = 10000;
  static constexpr std::uint64_t kServerHistoryThresholdMs = 1000;

  using ActiveRequests = caches::cache::ActiveRequestsCache<request::Request>;
  using RequestHistory = caches::cache::RequestHistoryCache;
  using StatementCache = caches::statement::SharedStatementCache;
  using SharedStatement = caches::statement::SharedStatement;
  using Arguments = access::StoreAccess::Arguments;
  using Outcome = std::expected<request::ExecuteResponse, access::AllErrors>;
  // Where streaming evaluation sends the result rows instead of collecting them.
  using ItemSink = std::unique_ptr<exchange::Sender<value::Item, errors::Error>>;
  using ItemExchange = exchange::SharedState<value::Item, errors::Error>;
  using ResultSender = runtime::oneshot::Sender<Outcome>;

  // Reads and watches the engine's parameters, builds the members and spawns the timed task on
  // the current runtime. `system_info` may be null; when given, the namespace "zql" is
  // registered with it (a second registration ends the process). An empty server id is a Lume
  // Peer's.
  static Engine with_config(const configuration::ParameterStore& parameters, std::shared_ptr<SystemInfo> system_info,
                            std::string_view server_id);
  // The engine with the notifier through which a change of the request history is announced
  // (replacing any earlier one).
  static Engine with_collection_change_notifier(Engine engine,
                                                std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier);

  const std::shared_ptr<const std::string>& server_id() const noexcept { return server_id_; }
  const std::shared_ptr<ActiveRequests>& active_requests() const noexcept { return active_requests_; }
  const std::shared_ptr<RequestHistory>& request_history() const noexcept { return request_history_; }
  const std::shared_ptr<query_vitals::Vitals>& vitals() const noexcept { return vitals_; }
  const std::shared_ptr<StatementCache>& statement_cache() const noexcept { return statement_cache_; }
  const std::shared_ptr<RequestLimiter>& request_limiter() const noexcept { return request_limiter_; }
  const std::shared_ptr<DefaultDirectives>& default_directives() const noexcept { return default_directives_; }
  // Seconds; 0 switches the check off.
  std::uint64_t slow_request_seconds() const noexcept { return slow_request_->load(std::memory_order_acquire); }
  std::uint64_t request_timeout_seconds() const noexcept {
    return request_timeout_->load(std::memory_order_acquire);
  }
  std::shared_ptr<const zql_shared::CollectionChangeNotifier> collection_change_notifier() const;

  // Stops the timed task: parameter changes are no longer applied. Completes at once; a second
  // call does nothing.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const override;

  // Runs one statement text for a local caller: registers and completes the request, parses
  // (or takes the cached statement), lets the store access check it and open the transaction it
  // needs, evaluates, and closes the transaction, committing exactly when evaluation succeeded.
  // `limit` makes the request wait for the request limiter; local callers pass false.
  runtime::Task<Outcome> execute(std::shared_ptr<access::StoreAccess> store_access, std::string text,
                                 std::optional<Arguments> arguments, std::string_view request_type,
                                 std::optional<request::RequestParent> parent, bool limit) const;

  // Evaluates a resolved statement for a registered request inside whatever transaction the
  // store access holds: reuses the cached plan when it is still good, else plans, then runs the
  // plan (or the statement directly when it has none). With a sink the rows go there.
  runtime::Task<Outcome> evaluate_in_txn(std::shared_ptr<access::StoreAccess> store_access, std::shared_ptr<request::Request> request,
                                         std::shared_ptr<SharedStatement> statement_entry,
                                         std::shared_ptr<const resolver::Statement> statement,
                                         std::optional<Arguments> arguments, bool profile, ItemSink sink = {},
                                         std::shared_ptr<const resolver::ParameterUse> use = nullptr) const;

  // The evaluation step of a registered request whose statement is set: check, optional limiter
  // permit, open, evaluate, close. It neither registers nor completes the request.
  runtime::Task<Outcome> do_evaluate(std::shared_ptr<access::StoreAccess> store_access, std::shared_ptr<request::Request> request,
                                     std::shared_ptr<SharedStatement> statement_entry,
                                     std::optional<Arguments> arguments, bool profile, bool limit,
                                     ItemSink sink = {}, std::shared_ptr<const resolver::ParameterUse> use = nullptr) const;

  // Records the outcome on the request and its statement, ends the monitor, removes the request
  // from the active requests and offers it to the history. With `profile` a successful
  // response gets the request's profile as one more row.
  runtime::Task<void> complete_request(std::shared_ptr<request::Request> request, SharedStatement& statement_entry,
                                       Outcome& outcome, bool profile,
                                       std::optional<RequestMonitorHandle> monitor) const;

  // The road of a statement that arrives resolved (from another peer, or a live query's):
  // registers the statement and the request under `request_type`, evaluates without waiting
  // for the limiter and completes the request. `text` is what the request and the statement
  // cache record.
  runtime::Task<Outcome> evaluate_resolved(std::shared_ptr<access::StoreAccess> store_access,
                                           std::shared_ptr<const resolver::Statement> statement, std::string text,
                                           std::optional<Arguments> arguments, std::string_view request_type,
                                           ItemSink sink = {}) const;

  // Evaluates a resolved statement on a task of its own and returns at once the exchange its
  // rows flow into; the outcome goes to `result` when given. The exchange ends when the
  // evaluation ends, also when the store access could not be opened.
  std::shared_ptr<ItemExchange> evaluate_and_stream(std::shared_ptr<access::StoreAccess> store_access,
                                                    std::shared_ptr<const resolver::Statement> statement,
                                                    Arguments arguments, std::string_view request_type,
                                                    std::optional<ResultSender> result) const;

 private:
  struct StopCell {
    std::mutex mutex;
    std::optional<runtime::watch::Sender<bool>> sender;
  };
  struct NotifierCell {
    mutable std::mutex mutex;
    std::shared_ptr<const zql_shared::CollectionChangeNotifier> notifier;
  };

  Engine() = default;

  // Completion and the statement's use counters, as every road ends.
  runtime::Task<void> finish(std::shared_ptr<request::Request> request, SharedStatement& statement_entry, Outcome& outcome,
                             bool profile, std::optional<RequestMonitorHandle> monitor) const;
  std::optional<RequestMonitorHandle> maybe_start_monitor(const std::shared_ptr<request::Request>& request) const;
  // The rest of `do_evaluate` once the statement is accepted and any permit held: open,
  // evaluate, close. A task of its own, so that neither frame outgrows the thread's recycling
  // cache; the permit stays held in `do_evaluate`'s frame until this one ends.
  runtime::Task<Outcome> evaluate_opening(std::shared_ptr<access::StoreAccess> store_access,
                                          std::shared_ptr<request::Request> request,
                                          std::shared_ptr<SharedStatement> statement_entry,
                                          std::shared_ptr<const resolver::Statement> statement,
                                          std::optional<Arguments> arguments, bool profile, ItemSink sink,
                                          std::shared_ptr<const resolver::ParameterUse> use) const;
  // A registered request's text resolved, for `execute`: a plain call, so that the parse's
  // locals stay off the task's frame. An INSERT resolved here takes its documents out of
  // `arguments`, which only the plan's context reads afterwards.
  struct Resolved;
  Resolved resolve_text(const access::StoreAccess& store_access, const std::string& database_id,
                        request::Request& request, std::string_view request_type, bool has_parent,
                        std::optional<Arguments>& arguments) const;
  // `execute` once its request is registered: a task of its own, so that neither frame outgrows
  // the thread's recycling cache.
  runtime::Task<Outcome> evaluate_registered(std::shared_ptr<access::StoreAccess> store_access,
                                             std::shared_ptr<const std::string> app_id,
                                             std::shared_ptr<request::Request> request,
                                             std::optional<Arguments> arguments, std::string_view request_type,
                                             bool has_parent, bool limit) const;

  std::shared_ptr<const std::string> server_id_;
  std::shared_ptr<ActiveRequests> active_requests_;
  std::shared_ptr<RequestHistory> request_history_;
  std::shared_ptr<query_vitals::Vitals> vitals_;
  std::shared_ptr<StatementCache> statement_cache_;
  std::shared_ptr<RequestLimiter> request_limiter_;
  std::shared_ptr<DefaultDirectives> default_directives_;
  std::shared_ptr<std::atomic<std::uint64_t>> slow_request_;
  std::shared_ptr<std::atomic<std::uint64_t>> request_timeout_;
  std::shared_ptr<RequestMonitor<request::Request>> monitor_;
  std::shared_ptr<StopCell> stop_;
  std::shared_ptr<NotifierCell> notifier_;
};

// The kind name a request records for the statement: "select", "mutation", "explain", ...
std::string_view query_type_name(const resolver::Statement& statement) noexcept;

// The text a resolved statement is recorded under: a SELECT's as it was resolved from, any other
// statement's debug form.
std::string recorded_text(const resolver::Statement& statement);

}  // namespace zelto::zql::engine
